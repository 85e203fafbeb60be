// rn8209ctl and rn8209-mqtt against a socket whose answers nest 200,000 arrays deep (400 KB,
// well within the length an answer may have) in a key a reader does not know, beside a snapshot
// that reads: a one-line error that says so, no crash (rn8209ctl --json status, which writes the
// snapshot as it came, ran out of stack in the writer).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2e/child_process.h"
#include "support/case_name.h"
#include "support/file_contents.h"
#include "support/sample_snapshot.h"
#include "support/temp_dir.h"
#include "tools/run_program.h"

namespace {

using rn8209_test::ChildProcess;
using rn8209_test::read_text;
using rn8209_test::run_program;
using namespace std::chrono_literals;

// A socket that answers version as a daemon does and every other request with a snapshot that
// holds a key nested 200,000 arrays deep; one connection after another, until destroyed.
class DeepDaemon {
  public:
    DeepDaemon() {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(listener_, 4);
        thread_ = std::thread([this] {
            for (int fd; (fd = accept(listener_, nullptr, nullptr)) >= 0; close(fd))
                answer(fd);
        });
    }
    ~DeepDaemon() {
        shutdown(listener_, SHUT_RDWR);  // accept returns
        thread_.join();
        close(listener_);
    }
    const std::string &path() const { return path_; }
    const rn8209_test::TempDir &dir() const { return dir_; }

  private:
    void answer(int fd) const {
        std::string snapshot = rn8209_api::dump(rn8209_api::Json(rn8209_test::ready_snapshot()));
        snapshot.pop_back();  // its closing brace
        const std::string deep = R"({"ok":true,"snapshot":)" + snapshot + R"(,"later":)" +
                                 std::string(200000, '[') + std::string(200000, ']') + "}}\n";
        const std::string version = R"({"ok":true,"version":"0.1.0","schema":1,"name":"deep"})"
                                    "\n";
        std::string pending;
        char chunk[4096];
        for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
            pending.append(chunk, static_cast<size_t>(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;
                 pending.erase(0, end + 1)) {
                const std::string &reply =
                    pending.substr(0, end).find("\"version\"") != std::string::npos ? version
                                                                                    : deep;
                if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0)
                    return;
            }
        }
    }

    rn8209_test::TempDir dir_{"rn8209-deep-"};
    std::string path_ = dir_.file("api.sock");
    int listener_ = -1;
    std::thread thread_;
};

std::string too_deep(const std::string &socket) {
    return "the daemon at " + socket +
           " sent a line that nests arrays and objects deeper than 64 levels";
}

struct CtlCase {
    const char *name;
    std::vector<std::string> args;
};

void PrintTo(const CtlCase &c, std::ostream *os) {
    *os << c.name;
}

class CtlDeepReply : public testing::TestWithParam<CtlCase> {};

TEST_P(CtlDeepReply, IsAFailureInOneLine) {
    DeepDaemon daemon;
    std::vector<std::string> argv{RN8209CTL_PROGRAM, "--socket", daemon.path()};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    const auto run = run_program(argv);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.err, "rn8209ctl: " + too_deep(daemon.path()) + "\n");
    EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(Commands, CtlDeepReply,
                         testing::Values(CtlCase{"Status", {"status"}},
                                         CtlCase{"StatusJson", {"--json", "status"}},
                                         CtlCase{"Registers", {"registers"}},
                                         CtlCase{"MonitorJson", {"--json", "monitor"}}),
                         rn8209_test::CaseName());

// The bridge says what the daemon sent, follows it again with back-off, and stops cleanly.
TEST(MqttDeepReply, IsLoggedAndTheBridgeGoesOn) {
    DeepDaemon daemon;
    const std::string err = daemon.dir().file("mqtt.err");
    ChildProcess bridge({RN8209_MQTT_PROGRAM, "--socket", daemon.path(), "--broker", "127.0.0.1:1"},
                        err);
    const std::string expected = "<4>rn8209-mqtt: " + too_deep(daemon.path()) + "; reconnecting";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (read_text(err).find(expected) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline && !bridge.wait(50ms)) {
    }
    EXPECT_NE(read_text(err).find(expected), std::string::npos) << read_text(err);
    ASSERT_FALSE(bridge.wait(0ms)) << "the bridge ended: " << read_text(err);
    bridge.signal(SIGTERM);
    const std::optional<int> status = bridge.wait(10s);
    ASSERT_TRUE(status) << read_text(err);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_text(err);
}

}  // namespace
