// The API server when accept finds no descriptor free (the limit lowered under it, as other parts
// of a process can use up the descriptors): accepting pauses, logged once, instead of being
// retried in a loop, and the clients that waited are served once descriptors are free again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "meter_harness.h"
#include "service/api_server.h"
#include "support/log_capture.h"
#include "support/proc_stat.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kClients = 5;

size_t occurrences(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The thread's CPU time from its stat file, opened while descriptors were still free.
double cpu_seconds(int stat_fd) {
    std::array<char, 1024> text{};
    const ssize_t n = pread(stat_fd, text.data(), text.size() - 1, 0);
    return n > 0 ? rn8209_test::stat_cpu_seconds(std::string(text.data(), static_cast<size_t>(n)))
                 : 0;
}

bool answered(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(ApiServerDescriptorsTest, AnAcceptWithoutAFreeDescriptorPausesWithoutSpinningAndResumes) {
    rn8209_test::MeterHarness h;
    ASSERT_TRUE(h.start_calibrated());
    h.rotations(1);
    rn8209_test::TempDir dir{"rn8209-api-fd-"};
    const std::string socket_path = dir.file("api.sock");
    rn8209_service::ApiServer server(*h.meter, {socket_path, std::nullopt});
    std::string error;
    ASSERT_TRUE(server.listen(&error)) << error;
    rn8209_test::LogCapture log;
    std::atomic<pid_t> api_thread{0};
    std::thread api([&] {
        api_thread = gettid();
        server.run();
    });
    while (api_thread == 0)
        std::this_thread::yield();
    const int stat_fd =
        open(("/proc/self/task/" + std::to_string(api_thread) + "/stat").c_str(), O_RDONLY);
    ASSERT_GE(stat_fd, 0);
    std::vector<int> clients;
    for (size_t i = 0; i < kClients; ++i)
        clients.push_back(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));

    // Every descriptor number below the limit is taken: the next accept fails with EMFILE.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = dup(stat_fd);
    close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    const std::string request = "{\"cmd\":\"status\"}\n";
    for (const int fd : clients) {
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }
    const double cpu_before = cpu_seconds(stat_fd);
    std::this_thread::sleep_for(1500ms);
    const double cpu = cpu_seconds(stat_fd) - cpu_before;
    size_t early = 0;
    for (const int fd : clients)
        early += answered(fd) ? 1 : 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_LT(cpu, 0.15) << "the API thread used " << cpu << " s of CPU in 1.5 s";
    EXPECT_EQ(early, 0u) << "no client can be accepted without a descriptor";
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (const int fd : clients) {
        while (!answered(fd) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(answered(fd)) << "a waiting client was served once descriptors were free";
        close(fd);
    }
    close(stat_fd);
    server.stop();
    api.join();
    EXPECT_EQ(occurrences(log.joined(), "api: cannot accept a client (Too many open files)"), 1u)
        << log.joined();
    EXPECT_EQ(occurrences(log.joined(), "api: accepting clients again"), 1u) << log.joined();
}

}  // namespace
