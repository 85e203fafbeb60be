// The client library: the default socket rule, connection failures and the line framing of
// answers, each against a real Unix-domain socket.
#include "tools/client/rn8209_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "api/commands.h"
#include "support/case_name.h"
#include "support/stale_socket.h"
#include "support/temp_dir.h"

namespace {

using rn8209_client::Connection;
using rn8209_client::Error;
using rn8209_client::Failure;
using namespace std::chrono_literals;

// Drives the client library over real Unix sockets. The path rule runs in a child process, with
// the environment set through ScopedEnv. The other tests connect to a stale or missing socket, or
// to a ScriptedPeer, whose thread serves one connection while the test's own thread makes the
// calls. error_of turns a thrown Error into a value whose kind, code and text can be compared. A
// Connection must be declared after its peer: it is then destroyed first, the script reads end of
// file, and the peer's destructor can join the thread.
class ScopedEnv {
  public:
    // A null value removes the variable for the lifetime of the object.
    ScopedEnv(const char *name, const char *value) : name_(name) {
        // The old value is copied before setenv runs, because a later setenv may invalidate the
        // pointer that getenv returned.
        if (const char *old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        // The optional keeps "was not set" apart from "was set to an empty string"; each is
        // restored as it was.
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    // Only the pointer is kept, so the name has to outlive the object. The callers pass string
    // literals.
    const char *name_;
    std::optional<std::string> old_;
};

// A null pointer in either directory field means that the variable is unset.
struct PathCase {
    const char *name;
    const char *runtime_directory;
    const char *xdg_runtime_dir;
    bool as_root;
    const char *expected;
};

class DefaultSocketPath : public testing::TestWithParam<PathCase> {};

// Runs the rule in a child that drops to uid 65534 for the non-root cases.
std::string path_as(bool root, const std::string &name) {
    // Already the wanted user, so no child is needed.
    if (root && geteuid() == 0)
        return rn8209_client::default_socket_path(name);
    int out[2];
    if (pipe(out) != 0)
        return "pipe failed";
    // The uid is dropped in a child because setuid called by root cannot be undone: in this
    // process it would leave the later tests without root. The child inherits the environment that
    // the test has just set.
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        if (!root && geteuid() == 0 && setuid(65534) != 0)
            _exit(1);
        const std::string path = rn8209_client::default_socket_path(name);
        if (write(out[1], path.data(), path.size()) < 0)
            _exit(1);
        // _exit skips the exit handlers and buffered output that the child has copied from the
        // test program; exit would run them a second time.
        _exit(0);
    }
    // The parent's copy of the write end must go, or the read below would never see end of file
    // and the loop would hang.
    close(out[1]);
    std::string result;
    char buffer[256];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        result.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    // Reaps the child. Its status is not looked at: a child that failed has written no path, and
    // the comparison with the expected one shows it.
    waitpid(pid, nullptr, 0);
    return result;
}

TEST_P(DefaultSocketPath, FollowsTheRuleOfTheDaemon) {
    const PathCase &c = GetParam();
    if (c.as_root && geteuid() != 0)
        GTEST_SKIP() << "needs root";
    ScopedEnv runtime("RUNTIME_DIRECTORY", c.runtime_directory);
    ScopedEnv xdg("XDG_RUNTIME_DIR", c.xdg_runtime_dir);
    EXPECT_EQ(path_as(c.as_root, "kitchen"), c.expected);
}

// RUNTIME_DIRECTORY comes first, and of several directories joined by colons the first one counts:
// "/run/a:/run/b" gives /run/a/rn8209.sock, without the name "kitchen". The "Root" row sets
// XDG_RUNTIME_DIR to show that root does not follow it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultSocketPath,
    testing::Values(
        PathCase{"SystemdService", "/run/rn8209", nullptr, true, "/run/rn8209/rn8209.sock"},
        PathCase{"SystemdFirstOfSeveral", "/run/a:/run/b", nullptr, false, "/run/a/rn8209.sock"},
        PathCase{"Root", nullptr, "/run/user/0", true, "/run/rn8209/kitchen.sock"},
        PathCase{"User", nullptr, "/run/user/1000", false, "/run/user/1000/rn8209-kitchen.sock"},
        PathCase{"UserWithoutRuntimeDir", nullptr, nullptr, false, "/tmp/rn8209-kitchen.sock"}),
    rn8209_test::CaseName());

// Throws and returns the error, or fails the test.
template <typename F>
std::optional<Error> error_of(F &&f) {
    try {
        f();
    } catch (const Error &e) {
        return e;
    }
    // Reached when the call ended without an Error. The callers assert on the result before they
    // use it; an exception of another type passes through and fails the test.
    return std::nullopt;
}

TEST(ClientConnect, NoSocketFileIsNoDaemon) {
    rn8209_test::TempDir dir("client_test_");
    const std::string path = dir.file("missing.sock");
    const auto e = error_of([&] { Connection c(path); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), Failure::no_daemon);
    EXPECT_EQ(std::string(e->what()), "no daemon at " + path + ": no such file or directory");
}

TEST(ClientConnect, SocketWithoutListenerIsConnectionRefused) {
    rn8209_test::TempDir dir("client_test_");
    const std::string path = dir.file("stale.sock");
    // The file exists but nobody listens, so connect reports a refusal and not a missing file. The
    // two cases share the start of their message and differ in kind.
    ASSERT_TRUE(rn8209_test::leave_stale_socket(path));
    const auto e = error_of([&] { Connection c(path); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), Failure::connection_refused);
    EXPECT_EQ(std::string(e->what()), "no daemon at " + path + ": connection refused");
}

TEST(ClientConnect, OverlongPathIsNoDaemon) {
    // 5 + 200 + 5 = 210 characters, while sun_path has room for 108 bytes on Linux.
    const std::string path = "/tmp/" + std::string(200, 'x') + ".sock";
    const auto e = error_of([&] { Connection c(path); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), Failure::no_daemon);
}

// A listening socket whose one accepted peer runs SCRIPT on its descriptor in a thread.
class ScriptedPeer {
  public:
    // The socket is listening before the constructor returns, so a client may connect at once; the
    // kernel queues it until the thread reaches accept.
    explicit ScriptedPeer(std::function<void(int)> script) : dir_("client_test_") {
        path_ = dir_.file("peer.sock");
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(listener_, 1);
        // The closure owns the script, but whatever the script captures by reference must live
        // until the destructor has joined the thread.
        thread_ = std::thread([this, script = std::move(script)] {
            const int peer = accept(listener_, nullptr, nullptr);
            if (peer >= 0) {
                script(peer);
                // Closing after the script is what gives the client its end of file, so a script
                // that must keep the connection open has to wait inside itself.
                close(peer);
            }
        });
    }
    ~ScriptedPeer() {
        // Joined before the listener is closed, because the thread uses that descriptor. The join
        // waits for accept, so a test that builds a peer has to connect to it.
        thread_.join();
        close(listener_);
    }
    const std::string &path() const { return path_; }

  private:
    rn8209_test::TempDir dir_;
    std::string path_;
    int listener_ = -1;
    std::thread thread_;
};

void put(int fd, const std::string &text) {
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
}

// Reads one byte at a time so that nothing after the newline is taken from the next line. It also
// returns at end of file, which lets a script use it to wait for the client to close.
std::string take_line(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

TEST(ClientFraming, AnswerSplitAcrossWritesAndTwoLinesInOneWrite) {
    ScriptedPeer peer([](int fd) {
        EXPECT_EQ(take_line(fd), R"({"cmd":"version"})");
        put(fd, R"({"ok": true, "vers)");
        // The first write stops inside the key "version". The pause gives the client time to read
        // that half by itself before the rest arrives together with two more lines.
        std::this_thread::sleep_for(20ms);
        put(fd,
            "ion\": \"0.1.0\"}\n{\"ok\": true, \"progress\": \"step\"}\n{\"ok\": true, \"done\": "
            "true}\n");
        take_line(fd);  // until the client closes
    });
    Connection c(peer.path());
    // The write that completes this answer also carries the next two lines, so the client has to
    // keep them for the calls of next() below.
    EXPECT_EQ(c.call({{"cmd", "version"}})["version"], "0.1.0");
    EXPECT_EQ(c.next()["progress"], "step");
    EXPECT_TRUE(c.next()["done"]);
}

TEST(ClientFraming, ProgressLinesGoToTheCallbackUntilDone) {
    ScriptedPeer peer([](int fd) {
        take_line(fd);
        put(fd,
            "{\"ok\":true,\"progress\":\"one\"}\n{\"ok\":true,\"progress\":\"two\"}\n"
            "{\"ok\":true,\"done\":true,\"result\":{\"procedure\":\"begin\"}}\n");
        take_line(fd);
    });
    Connection c(peer.path());
    std::vector<std::string> progress;
    // The two progress lines go to the callback, and the line with "done" ends the call and is
    // returned.
    const auto done = c.call_with_progress(
        {{"cmd", "calibrate"}, {"procedure", "begin"}},
        [&](const std::string &text) { progress.push_back(text); }, 5s);
    EXPECT_EQ(progress, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(done["result"]["procedure"], "begin");
}

struct FaultCase {
    const char *name;
    const char *answer;  // what the peer sends before closing
    Failure kind;
    const char *code;
};

class ClientFault : public testing::TestWithParam<FaultCase> {};

TEST_P(ClientFault, IsThrownWithItsKind) {
    const FaultCase &f = GetParam();
    ScriptedPeer peer([&](int fd) {
        take_line(fd);
        // With an empty answer this writes nothing, and the peer closes straight after the
        // request.
        put(fd, f.answer);
    });
    Connection c(peer.path());
    const auto e = error_of([&] { c.call({{"cmd", "status"}}); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), f.kind) << e->what();
    EXPECT_EQ(e->code(), f.code);
}

// A number as the error and no message still count as an error answer, with the code "error". A
// line cut off before its newline is reported as a daemon that went away, not as bad JSON.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientFault,
    testing::Values(FaultCase{"ErrorAnswer",
                              "{\"ok\":false,\"error\":\"not_permitted\",\"message\":\"write needs "
                              "the admin right\"}\n",
                              Failure::answer, "not_permitted"},
                    FaultCase{"ErrorAnswerWithoutTexts", "{\"ok\":false,\"error\":7}\n",
                              Failure::answer, "error"},
                    FaultCase{"ClosedBeforeAnswer", "", Failure::daemon_gone, ""},
                    FaultCase{"ClosedMidLine", "{\"ok\":true,\"snap", Failure::daemon_gone, ""},
                    FaultCase{"NotJson", "hello\n", Failure::protocol, ""},
                    FaultCase{"NotAnObject", "[1,2]\n", Failure::protocol, ""},
                    FaultCase{"NoOkField", "{\"snapshot\":{}}\n", Failure::protocol, ""}),
    rn8209_test::CaseName());

TEST(ClientFault, ErrorAnswerMessageNamesCodeAndSentence) {
    ScriptedPeer peer([](int fd) {
        take_line(fd);
        put(fd, "{\"ok\":false,\"error\":\"busy\",\"message\":\"another client calibrates\"}\n");
    });
    Connection c(peer.path());
    const auto e = error_of([&] { c.call({{"cmd", "calibrate"}}); });
    ASSERT_TRUE(e);
    EXPECT_EQ(std::string(e->what()), "busy: another client calibrates");
}

TEST(ClientFault, SilentPeerTimesOut) {
    ScriptedPeer peer([](int fd) {
        take_line(fd);
        take_line(fd);  // never answers; returns when the client closes
    });
    {
        Connection c(peer.path());
        const auto e = error_of([&] { c.call({{"cmd", "status"}}, 100ms); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind(), Failure::timeout);
        EXPECT_EQ(std::string(e->what()),
                  "no answer from the daemon at " + peer.path() + " within 100 ms");
    }
}

TEST(ClientFault, EndlessLineIsAProtocolFault) {
    ScriptedPeer peer([](int fd) {
        take_line(fd);
        const std::string chunk(64 * 1024, 'x');
        // With the limit of 8388608 bytes that the message below names, 128 chunks of 65536 reach
        // it exactly. The <= sends one more, so the line goes over.
        for (size_t sent = 0; sent <= rn8209_api::kLongestAnswerLine; sent += chunk.size()) {
            // The client may give up and close while this still sends. MSG_NOSIGNAL turns that
            // into an error return, where a plain write would raise SIGPIPE and end the test
            // program.
            if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0)
                break;
        }
    });
    Connection c(peer.path());
    const auto e = error_of([&] { c.call({{"cmd", "status"}}); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), Failure::protocol);
    EXPECT_EQ(std::string(e->what()),
              "the daemon at " + peer.path() + " sent a line longer than 8388608 bytes");
}

// An answer as long as a page of history may be is taken whole.
TEST(ClientFraming, AnAnswerOfSeveralMebibytesIsTakenWhole) {
    // 6 << 20 is 6291456 characters, below the limit of the test above. Declared before the peer
    // because the script refers to it from the thread.
    const std::string rows(6 << 20, '1');
    ScriptedPeer peer([&rows](int fd) {
        take_line(fd);
        put(fd, R"({"ok":true,"rows":")" + rows + "\"}\n");
        take_line(fd);
    });
    Connection c(peer.path());
    EXPECT_EQ(c.call({{"cmd", "status"}})["rows"], rows);
}

TEST(ClientFault, AnAnswerNestedDeeperThanTheApiAllowsIsAProtocolFault) {
    ScriptedPeer peer([](int fd) {
        take_line(fd);
        // About 400000 bytes are far below the line limit, so the depth is the only thing to
        // refuse. A recursive parser with no depth limit could run out of stack here.
        put(fd, R"({"ok":true,"snapshot":)" + std::string(200000, '[') + std::string(200000, ']') +
                    "}\n");
        take_line(fd);
    });
    Connection c(peer.path());
    const auto e = error_of([&] { c.call({{"cmd", "status"}}); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), Failure::protocol);
    EXPECT_EQ(std::string(e->what()),
              "the daemon at " + peer.path() +
                  " sent a line that nests arrays and objects deeper than 64 levels");
}

TEST(ClientFault, SendToClosedPeerIsDaemonGoneNotSigpipe) {
    ScriptedPeer peer([](int) {});
    Connection c(peer.path());
    // Gives the peer's thread time to accept and close, so that the sends below meet a closed
    // socket.
    std::this_thread::sleep_for(50ms);
    const auto e = error_of([&] {
        // Either a send or the final next may be the first to notice. Both have to give the same
        // kind, and the SIGPIPE that such a write raises by default must not end the program.
        for (int i = 0; i < 100; ++i)
            c.send({{"cmd", "status"}, {"pad", std::string(4096, 'p')}});
        c.next(1s);
    });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), Failure::daemon_gone);
}

}  // namespace
