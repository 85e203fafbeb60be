// rn8209-web: a web page with the live readings of one or more rn8209d meters, and the same data
// as JSON. Read-only: it only ever watches the daemons.
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "meter_feeds.h"
#include "tools/common/log.h"
#include "tools/web/live_board.h"
#include "tools/web/login_guard.h"
#include "tools/web/page_assets.h"
#include "tools/web/password_file.h"
#include "tools/web/web_options.h"
#include "web_server.h"

namespace {

constexpr std::string_view kProgram = "rn8209-web";

void error(const std::string &text) {
    rn8209_tools::log(rn8209_tools::Priority::error, kProgram, text);
}

}  // namespace

int main(int argc, char **argv) {
    const rn8209_web::ParseOutcome parsed = rn8209_web::parse_options(
        std::vector<std::string>(argv + 1, argv + argc), RN8209_WEB_ASSETS_DIR);
    if (!parsed.options) {
        std::fputs(parsed.text.c_str(), parsed.exit_code == 0 ? stdout : stderr);
        return parsed.exit_code;
    }
    const rn8209_web::WebOptions &options = *parsed.options;

    std::unique_ptr<rn8209_web::LoginGuard> guard;
    if (!options.password_file.empty()) {
        std::string problem;
        auto users = rn8209_web::PasswordFile::load(options.password_file, problem);
        if (!users) {
            error(problem);
            return 2;
        }
        guard = std::make_unique<rn8209_web::LoginGuard>(std::move(*users));
    }
    std::string problem;
    const auto assets = rn8209_web::PageAssets::load(options.assets, problem);
    if (!assets) {
        error(problem);
        return 1;
    }

    std::vector<std::string> names;
    for (const rn8209_web::MeterSource &m : options.meters)
        names.push_back(m.name);
    rn8209_web::LiveBoard board(names);
    rn8209_web::WebServer server(options, board, *assets, std::move(guard));

    // The stop signals are taken by sigwait below, in no other thread (every thread started from
    // here on inherits the mask). A client that goes away must be an error, not the end.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!server.prepare(problem)) {
        error(problem);
        return 2;
    }
    if (options.check_only) {
        std::fputs("rn8209-web: the settings are valid\n", stdout);
        return 0;
    }
    if (!server.bind(problem)) {
        error(problem);
        return 1;
    }
    const int feeds_stop = eventfd(0, EFD_CLOEXEC);
    if (feeds_stop < 0) {
        error("cannot create the stop event");
        return 1;
    }
    rn8209_web::MeterFeeds feeds(options.meters, board);
    std::thread following([&] { feeds.run(feeds_stop); });
    std::thread serving([&] { server.run(); });

    int signal_number = 0;
    sigwait(&stop, &signal_number);
    rn8209_tools::log(rn8209_tools::Priority::info, kProgram, "stopping");
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(feeds_stop, &one, sizeof one);
    server.stop();
    following.join();
    serving.join();
    close(feeds_stop);
    rn8209_tools::log(rn8209_tools::Priority::info, kProgram, "stopped");
    return 0;
}
