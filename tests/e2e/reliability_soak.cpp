// The reliability soak, run on demand (`cmake --build --preset default --target soak`, not in
// the suite): rn8209d on rn8209-emu for RN8209_SOAK_MINUTES minutes (30 by default) under a
// seeded random schedule of faults (RN8209_SOAK_SEED, 23), with ten clients asking for the
// chip all the while: SIGKILL and SIGTERM restarts, chip resets, power cuts (daemon killed and
// chip reset), a lost port (the chip's program ends and starts again), and replies whose tail
// comes 600 ms or 2 s late. After each fault the chip stops counting until every pulse it counted
// is in a save, and the meter's count since the last such point is compared with the chip's
// where no reset came between. It prints its figures and fails on any wrong value shown as
// ready, any fall of the energy a client saw, or any pulse lost.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "meter_rig.h"

namespace {

using nlohmann::json;
using rn8209_test::MeterRig;
using namespace std::chrono_literals;

long env_number(const char *name, long fallback) {
    const char *text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atol(text) : fallback;
}

enum class Fault { sigkill, sigterm, chip_reset, power_cut, port_lost, late_tail };
constexpr std::array<const char *, 6> kFaultNames{"SIGKILL",   "SIGTERM",   "chip reset",
                                                  "power cut", "port lost", "late tail"};

TEST(ReliabilitySoak, RandomFaultsAndClientsForAsLongAsAsked) {
    const auto minutes = std::chrono::minutes(env_number("RN8209_SOAK_MINUTES", 30));
    std::mt19937 random(static_cast<uint32_t>(env_number("RN8209_SOAK_SEED", 23)));
    MeterRig rig("soak");
    const auto start_chip = [&rig] { return rig.start_chip({220.0, 40.0}); };
    ASSERT_TRUE(start_chip());
    rig.start_daemon();
    ASSERT_TRUE(MeterRig::measuring(rig.wait_for_values())) << rig.log();

    std::atomic<bool> asking{true};
    std::atomic<uint64_t> answers{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 10; ++c) {
        clients.emplace_back([&, c] {
            const std::array<const char *, 3> requests{R"({"cmd":"registers"})",
                                                       R"({"cmd":"read","register":"SYSCON"})",
                                                       R"({"cmd":"save"})"};
            for (size_t n = static_cast<size_t>(c); asking; ++n) {
                rn8209_test::ApiClient client(rig.socket());
                if (client.ask(requests[n % requests.size()], 30s))
                    ++answers;
                else
                    std::this_thread::sleep_for(200ms);
            }
        });
    }

    std::map<std::string, int> faults;
    uint64_t compared_intervals = 0;
    double largest_loss = 0;
    std::optional<double> settled = rig.settled_import_pulses();
    uint64_t chip_settled = rig.chip_pulses();
    const auto end = std::chrono::steady_clock::now() + minutes;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(3000, 40000)(random)));
        const auto fault = static_cast<Fault>(std::uniform_int_distribution<int>(0, 5)(random));
        ++faults[kFaultNames[static_cast<size_t>(fault)]];
        bool chip_counted_on = true;
        switch (fault) {
            case Fault::sigkill:
            case Fault::sigterm:
                rig.end_daemon(fault == Fault::sigkill ? SIGKILL : SIGTERM);
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 5000)(random)));
                rig.start_daemon_again();
                break;
            case Fault::chip_reset:
                rig.to_chip("reset");
                chip_counted_on = false;
                break;
            case Fault::power_cut:
                rig.end_daemon(SIGKILL);
                rig.to_chip("reset");
                rig.start_daemon_again();
                chip_counted_on = false;
                break;
            case Fault::port_lost:
                ASSERT_TRUE(start_chip());  // the old chip's program ends, a new one starts
                chip_counted_on = false;
                break;
            case Fault::late_tail:
                rig.to_chip(std::bernoulli_distribution(0.5)(random) ? "fault split 600"
                                                                     : "fault split 2000");
                std::this_thread::sleep_for(10s);
                rig.to_chip("fault split 0");
                break;
        }
        ASSERT_TRUE(MeterRig::measuring(rig.wait_for_values(120s)))
            << kFaultNames[static_cast<size_t>(fault)] << rig.log();
        const std::optional<double> now = rig.settled_import_pulses();
        const uint64_t chip_now = rig.chip_pulses();
        if (chip_counted_on && settled && now && chip_now >= chip_settled) {
            ++compared_intervals;
            const double loss = static_cast<double>(chip_now - chip_settled) - (*now - *settled);
            largest_loss = std::max(largest_loss, std::abs(loss));
        }
        settled = now;
        chip_settled = chip_now;
    }
    asking = false;
    for (std::thread &t : clients)
        t.join();

    const std::vector<json> wrong_snapshots = rig.wrong_while_ready();
    const size_t wrong = wrong_snapshots.size();
    for (size_t i = 0; i < wrong && i < 5; ++i)
        std::printf("soak: wrong while ready: %s\n", wrong_snapshots[i].dump().c_str());
    const size_t decreases = rig.energy_decreases().size();
    std::printf("soak: %lld minutes, seed %ld\n", static_cast<long long>(minutes.count()),
                env_number("RN8209_SOAK_SEED", 23));
    for (const auto &[name, count] : faults)
        std::printf("soak: %d x %s\n", count, name.c_str());
    std::printf(
        "soak: %zu snapshots seen (%zu ready with values), %zu wrong while ready, %zu falls of "
        "the energy seen, %llu intervals compared with the chip, largest difference %.0f "
        "pulses, %llu client answers, widest reading spread %lld ms\n",
        rig.seen().size(), rig.ready_seen(), wrong, decreases,
        static_cast<unsigned long long>(compared_intervals), largest_loss,
        static_cast<unsigned long long>(answers.load()),
        static_cast<long long>(rig.widest_spread_ms()));
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(decreases, 0u);
    EXPECT_LE(largest_loss, 1.0);
}

}  // namespace
