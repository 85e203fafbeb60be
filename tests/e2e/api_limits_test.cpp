// The real rn8209d on rn8209-emu against clients that would exhaust it, in real time: one that
// pipelines requests and never reads, a descriptor limit of 64 with 100 clients, 1,000 clients
// connecting at once, connections that each leave a chip request behind, and a reader without
// the admin right asking to save in a loop.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api_client.h"
#include "calibrated_images.h"
#include "child_process.h"
#include "support/file_contents.h"
#include "support/proc_stat.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using rn8209_test::ApiClient;
using rn8209_test::ChildProcess;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNobodyGroup = 65534;
// What a flood of requests that are never read may add to the daemon's resident memory: it must
// not buffer their answers. (A bound on the growth, not on the size: the sanitizer build's own
// overhead puts the idle daemon above 32 MiB already.)
constexpr double kMostGrowthKib = 4 * 1024;
// Slot bitmap copy A (sector 1 of the data image): a bit cleared for every slot a save took.
constexpr size_t kBitmapOffset = 4096;
constexpr size_t kBitmapBytes = 4032 / 8;

json parsed(const std::optional<std::string> &line) {
    return line ? json::parse(*line, nullptr, false) : json();
}

// Records the saves wrote into the data image.
size_t records_in(const std::string &data_file) {
    const std::vector<uint8_t> image = rn8209_test::read_bytes(data_file);
    size_t taken = 0;
    for (size_t i = kBitmapOffset; i < kBitmapOffset + kBitmapBytes && i < image.size(); ++i)
        taken += 8 - static_cast<size_t>(std::popcount(image[i]));
    return taken;
}

// Raises this process's descriptor limit (and with it the daemon's, which inherits it) to at
// least wanted; false when the system does not allow it.
bool descriptors_for(rlim_t wanted) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= wanted)
        return true;
    limit.rlim_cur = wanted;
    limit.rlim_max = std::max(limit.rlim_max, wanted);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

class ApiLimitsTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(rn8209_test::write_calibrated_image(data_file));
        emu = std::make_unique<ChildProcess>(
            std::vector<std::string>{RN8209_EMU_PROGRAM, "--link", tty, "--current", "40"},
            dir.file("emu.log"));
        ASSERT_TRUE(emu->read_line(5s).has_value()) << "rn8209-emu printed no terminal";
    }

    // rn8209d measuring on the emulated chip; with a descriptor limit, started by a shell that
    // sets it first (ulimit -n).
    void start_daemon(int save_interval_s, std::optional<int> descriptor_limit = std::nullopt) {
        std::vector<std::string> argv{RN8209D_PROGRAM,
                                      "--socket",
                                      socket,
                                      "--save-interval",
                                      std::to_string(save_interval_s),
                                      "uart_dev=" + tty,
                                      "flash_data_file=" + data_file,
                                      "flash_meta_file=" + dir.file("flash_meta.bin"),
                                      "link_pacing=reply"};
        if (descriptor_limit) {
            // The shell starts the daemon, under the emulator when this test runs under one.
            argv = rn8209_test::command_for(argv);
            argv.insert(
                argv.begin(),
                {"/bin/sh", "-c",
                 "ulimit -n " + std::to_string(*descriptor_limit) + " && exec \"$@\"", "sh"});
        }
        daemon = std::make_unique<ChildProcess>(argv, dir.file("daemon.log"));
        ASSERT_TRUE(daemon->started());
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline && !measuring())
            std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(measuring()) << log();
    }
    bool measuring() const {
        return parsed(ApiClient(socket).ask(R"({"cmd":"status"})", 5s))["snapshot"]["voltage_v"]
            .is_number();
    }

    double resident_kib() const { return rn8209_test::status_kib(daemon->pid(), "VmRSS"); }
    std::string log() const { return rn8209_test::read_text(dir.file("daemon.log")); }
    static size_t occurrences(const std::string &text, const std::string &part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

    rn8209_test::TempDir dir{"rn8209d-limits-"};
    const std::string tty = dir.file("tty");
    const std::string socket = dir.file("api.sock");
    const std::string data_file = dir.file("flash_data.bin");
    std::unique_ptr<ChildProcess> emu;
    std::unique_ptr<ChildProcess> daemon;
};

TEST_F(ApiLimitsTest, APipeliningClientThatNeverReadsIsDroppedAndTheDaemonStaysSmall) {
    start_daemon(60);
    const double before_kib = resident_kib();
    ApiClient other(socket);
    ASSERT_EQ(parsed(other.ask(R"({"cmd":"status"})"))["ok"], true);

    const int greedy = rn8209_test::connect_without_waiting(socket);
    ASSERT_GE(greedy, 0);
    std::string requests;
    for (int i = 0; i < 1000; ++i)
        requests += R"({"cmd":"status"})"
                    "\n";
    double peak_kib = 0;
    bool dropped = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!dropped && std::chrono::steady_clock::now() < deadline) {
        const ssize_t sent = send(greedy, requests.data(), requests.size(), MSG_NOSIGNAL);
        dropped = sent < 0 && (errno == EPIPE || errno == ECONNRESET);
        if (sent < 0 && errno == EAGAIN)
            std::this_thread::sleep_for(1ms);
        peak_kib = std::max(peak_kib, resident_kib());
    }
    close(greedy);
    EXPECT_TRUE(dropped) << "the daemon kept a client that reads nothing";
    EXPECT_LT(peak_kib - before_kib, kMostGrowthKib) << before_kib << " KiB before the flood";
    EXPECT_EQ(occurrences(log(), "dropping the client pid " + std::to_string(getpid()) + " (uid " +
                                     std::to_string(getuid()) + ")"),
              1u)
        << log();

    EXPECT_EQ(parsed(other.ask(R"({"cmd":"status","id":2})"))["id"], 2)
        << "the client that reads is served on";
    EXPECT_EQ(parsed(ApiClient(socket).ask(R"({"cmd":"status"})"))["ok"], true);
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(resident_kib(), before_kib + 2048) << "the memory went back down";
}

TEST_F(ApiLimitsTest, AtADescriptorLimitOf64ClientsBeyondTheCapWaitAndSavesGoOnWithTheApiIdle) {
    start_daemon(1, 64);
    constexpr size_t kClients = 100;
    std::vector<std::unique_ptr<ApiClient>> clients;
    for (size_t i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<ApiClient>(socket));
        ASSERT_TRUE(clients.back()->connected()) << "client " << i;
        ASSERT_TRUE(clients.back()->send_line(R"({"cmd":"status"})"));
    }
    std::this_thread::sleep_for(1s);
    std::vector<size_t> served;
    std::vector<size_t> waiting;
    for (size_t i = 0; i < kClients; ++i)
        (clients[i]->read_line(20ms) ? served : waiting).push_back(i);
    ASSERT_FALSE(served.empty());
    ASSERT_FALSE(waiting.empty()) << "the cap below the descriptor limit did not bite";
    EXPECT_EQ(occurrences(log(), "as many as the descriptor limit leaves room for"), 1u) << log();

    // The images still save, on request and every second, and the API thread sleeps meanwhile.
    ApiClient &held = *clients[served.front()];
    const std::string api_thread = rn8209_test::thread_stat_path(daemon->pid(), "rn8209d-api");
    ASSERT_FALSE(api_thread.empty());
    const double cpu_before = rn8209_test::stat_cpu_seconds(rn8209_test::read_text(api_thread));
    const size_t records_before = records_in(data_file);
    const json first = parsed(held.ask(R"({"cmd":"save"})"));
    std::this_thread::sleep_for(3s);
    const json second = parsed(held.ask(R"({"cmd":"save"})"));
    const double cpu =
        rn8209_test::stat_cpu_seconds(rn8209_test::read_text(api_thread)) - cpu_before;
    ASSERT_EQ(first["ok"], true) << first.dump() << log();
    ASSERT_EQ(second["ok"], true) << second.dump() << log();
    EXPECT_NE(first["saved_at"], second["saved_at"]);
    EXPECT_GE(records_in(data_file), records_before + 3) << "saved every second";
    EXPECT_EQ(log().find("could not be written"), std::string::npos) << log();
    EXPECT_LT(cpu, 0.3) << "the API thread used " << cpu << " s of CPU in 3 s";

    // As the served clients leave, the waiting ones get their answers.
    for (const size_t i : served)
        clients[i].reset();
    for (const size_t i : waiting) {
        EXPECT_EQ(parsed(clients[i]->read_line(10s))["ok"], true) << "client " << i;
        clients[i].reset();
    }
}

TEST_F(ApiLimitsTest, AThousandClientsConnectingAtOnceAreAllAnswered) {
    constexpr size_t kClients = 1000;
    const int somaxconn = std::atoi(rn8209_test::read_text("/proc/sys/net/core/somaxconn").c_str());
    if (somaxconn < static_cast<int>(kClients))
        GTEST_SKIP() << "the system allows a listen backlog of " << somaxconn << " only";
    ASSERT_TRUE(descriptors_for(3 * kClients));
    start_daemon(60);
    std::vector<int> fds;
    for (size_t i = 0; i < kClients; ++i) {
        const int fd = rn8209_test::connect_without_waiting(socket);
        ASSERT_GE(fd, 0) << "connect " << i << " refused: " << std::strerror(-fd);
        fds.push_back(fd);
    }
    const std::string request = R"({"cmd":"status"})"
                                "\n";
    for (const int fd : fds)
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    std::vector<std::string> answers(kClients);
    std::vector<pollfd> polled;
    for (const int fd : fds)
        polled.push_back(pollfd{fd, POLLIN, 0});
    size_t complete = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (complete < kClients && std::chrono::steady_clock::now() < deadline) {
        if (poll(polled.data(), polled.size(), 100) <= 0)
            continue;
        for (size_t i = 0; i < kClients; ++i) {
            if ((polled[i].revents & POLLIN) == 0)
                continue;
            char chunk[8192];
            const ssize_t n = recv(polled[i].fd, chunk, sizeof chunk, 0);
            if (n > 0)
                answers[i].append(chunk, static_cast<size_t>(n));
            if (n <= 0 || answers[i].find('\n') != std::string::npos) {
                polled[i].fd = -polled[i].fd - 1;  // no more polling of this one
                ++complete;
            }
        }
    }
    size_t ok = 0;
    for (const std::string &a : answers)
        ok += parsed(a.substr(0, a.find('\n')))["ok"] == true ? 1 : 0;
    for (const int fd : fds)
        close(fd);
    EXPECT_EQ(ok, kClients);
}

// A 20 KB line whose "id" nests 10,000 arrays: refused before any of it is built, whose copy or
// text would recurse 10,000 levels deep on the API thread's stack.
TEST_F(ApiLimitsTest, ARequestNestedTenThousandDeepIsRefusedAndTheConnectionGoesOn) {
    start_daemon(60);
    ApiClient client(socket);
    const json refused = parsed(client.ask(R"({"cmd":"status","id":)" + std::string(10000, '[') +
                                           std::string(10000, ']') + "}"));
    EXPECT_EQ(refused["error"], "bad_request") << refused.dump();
    EXPECT_EQ(refused["message"], "the line nests arrays and objects deeper than 64 levels");
    const json status = parsed(client.ask(R"({"cmd":"status","id":[[[[1]]]]})"));
    EXPECT_EQ(status["ok"], true);
    EXPECT_EQ(status["id"], json::parse("[[[[1]]]]"));
    EXPECT_FALSE(daemon->wait(0ms).has_value()) << "the daemon ended: " << log();
}

TEST_F(ApiLimitsTest, ClientsThatLeaveChipRequestsBehindQueueOnlyAFewOfThem) {
    start_daemon(60);
    for (int i = 0; i < 200; ++i) {
        ApiClient leaver(socket);
        ASSERT_TRUE(leaver.send_line(R"({"cmd":"registers"})"));
        std::this_thread::sleep_for(10ms);  // time for the daemon to read the request
    }
    // Each registers request takes the chip 50 frames; 200 queued would keep it for a minute.
    ApiClient reader(socket);
    const auto start = std::chrono::steady_clock::now();
    const json answer = parsed(reader.ask(R"({"cmd":"read","register":"VOLTAGE_RMS"})", 60s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_LT(took, 15s);
}

TEST_F(ApiLimitsTest, SaveAskedInALoopWithoutTheAdminRightWritesAtMostOncePerSaveInterval) {
    ASSERT_EQ(geteuid(), 0u) << "the test changes its uid in a child";
    constexpr int kInterval = 3;
    constexpr auto kLoop = 6s;
    start_daemon(kInterval);
    chmod(dir.path().c_str(), 0755);
    chmod(socket.c_str(), 0666);
    const size_t before = records_in(data_file);
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobodyGroup) != 0 || setuid(kNobody) != 0)
            _exit(3);
        ApiClient client(socket);
        int answered = 0;
        for (const auto end = std::chrono::steady_clock::now() + kLoop;
             std::chrono::steady_clock::now() < end; ++answered) {
            const json saved = parsed(client.ask(R"({"cmd":"save"})"));
            if (saved["ok"] != true)
                _exit(1);
        }
        _exit(answered > 100 ? 0 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "1: a save was refused; 2: too few answers";
    const size_t written = records_in(data_file) - before;
    // The periodic saves and at most one asked for in each interval, with one of each at the
    // edges of the loop.
    const size_t intervals = std::chrono::seconds(kLoop).count() / kInterval;
    EXPECT_LE(written, 2 * intervals + 2) << "the images were rewritten on every request";

    // The admin right saves at once.
    ApiClient admin(socket);
    const json first = parsed(admin.ask(R"({"cmd":"save"})"));
    std::this_thread::sleep_for(500ms);
    const size_t records_before = records_in(data_file);
    const json second = parsed(admin.ask(R"({"cmd":"save"})"));
    EXPECT_NE(first["saved_at"], second["saved_at"]);
    EXPECT_EQ(records_in(data_file), records_before + 1);
}

}  // namespace
