// rn8209-exporter: Prometheus metrics of one rn8209d meter over HTTP.
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <prometheus/text_serializer.h>

#include "meter_source.h"
#include "tools/client/rn8209_client.h"
#include "tools/common/endpoint.h"
#include "tools/common/log.h"
#include "tools/exporter/exporter_options.h"

namespace {

constexpr std::string_view kProgram = "rn8209-exporter";
constexpr std::string_view kDefaultMeterName = "meter";
// Prometheus scrapes one at a time; a second thread answers a curl meanwhile.
constexpr std::size_t kServerThreads = 2;
constexpr const char *kTextFormat = "text/plain; version=0.0.4; charset=utf-8";

void block_stop_signals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

// Waits for SIGTERM or SIGINT, blocked in every thread (the HTTP server's included).
void wait_for_stop() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    int signal = 0;
    // sigwait needs the signals to be blocked already, which block_stop_signals did. One that
    // arrived during start-up is still pending and ends the wait at once.
    sigwait(&stop, &signal);
}

}  // namespace

int main(int argc, char **argv) {
    const rn8209_exporter::ParseOutcome parsed =
        rn8209_exporter::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) {
        std::fputs(parsed.text.c_str(), parsed.exit_code == 0 ? stdout : stderr);
        return parsed.exit_code;
    }
    const rn8209_exporter::ExporterOptions &options = *parsed.options;
    const std::string socket = options.socket.empty()
                                   ? rn8209_client::default_socket_path(
                                         options.name.empty() ? kDefaultMeterName : options.name)
                                   : options.socket;
    block_stop_signals();
    signal(SIGPIPE, SIG_IGN);  // a scraper that goes away is an error of that answer only
    const std::string listen = rn8209_tools::endpoint_text(options.listen);

    // /metrics holds the meter's families only: no metrics of the HTTP server itself.
    const rn8209_exporter::MeterSource source(socket, options.name);
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    // No SO_REUSEPORT (cpp-httplib's default): a second exporter on the port must fail, not
    // share its scrapes.
    server.set_socket_options([](int fd) {
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    server.Get("/metrics", [&source](const httplib::Request &, httplib::Response &response) {
        response.set_content(prometheus::TextSerializer().Serialize(source.collect()), kTextFormat);
    });
    if (options.listen.host.find(':') != std::string::npos)
        server.set_address_family(AF_INET6);
    if (!server.bind_to_port(options.listen.host, options.listen.port)) {
        rn8209_tools::log(rn8209_tools::Priority::error, kProgram,
                          "cannot listen on " + listen +
                              " (is the port taken, or the address not one of this machine's?)");
        return 1;
    }
    rn8209_tools::log(rn8209_tools::Priority::info, kProgram,
                      "serving http://" + listen + "/metrics for the daemon at " + socket);
    std::thread serving([&server] { server.listen_after_bind(); });
    wait_for_stop();
    server.stop();
    serving.join();
    rn8209_tools::log(rn8209_tools::Priority::info, kProgram, "stopped");
    return 0;
}
