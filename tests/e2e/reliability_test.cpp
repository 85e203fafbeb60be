// rn8209d right under every fault and every client, in real time on rn8209-emu (a pty): chip
// resets at random moments of the start-up and of the running meter (values null or right, never
// wrong while ready), restarts by SIGTERM and SIGKILL while the chip counts (no pulse lost), a
// power cut (daemon killed, chip reset), a watcher that sees every snapshot (no energy going down
// but by a clear), 100 clients asking for the chip in a loop, and replies whose tail comes late.
// The random moments come from fixed seeds, so a failure repeats. bench/ and the soak target
// (reliability_soak.cpp) run the same for longer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "meter_rig.h"
#include "support/proc_stat.h"

namespace {

using nlohmann::json;
using rn8209_test::MeterRig;
using namespace std::chrono_literals;

// AddressSanitizer holds freed blocks back from reuse (its quarantine), so that under it the
// daemon's resident memory grows without a leak and says nothing of its bounds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFreedMemoryHeld = true;
#else
constexpr bool kFreedMemoryHeld = false;
#endif

std::string dump_all(const std::vector<json> &snapshots) {
    std::string text;
    for (size_t i = 0; i < snapshots.size() && i < 5; ++i)
        text += snapshots[i].dump() + "\n";
    return text;
}

std::chrono::milliseconds random_ms(std::mt19937 &random, int low, int high) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(low, high)(random));
}

// Resets in the start-up (at the reply pacing it takes under a second, at the fixed one about
// twelve) and while the meter runs: no ready snapshot shows another point than the chip's, the
// meter measures again after each, and a reset while running is logged.
TEST(ChipReset, AtRandomMomentsOfTheStartUpAndOfTheRunningMeterNoWrongValueIsShownAsReady) {
    MeterRig rig("reset");
    ASSERT_TRUE(rig.start_chip({220.0, 40.0}));
    std::mt19937 random(23001);
    size_t running_resets = 0;
    for (int round = 0; round < 5; ++round) {
        const size_t ready_before = rig.ready_seen();
        const bool fixed = round == 4;
        rig.start_daemon(fixed ? std::vector<std::string>{"link_pacing=fixed"}
                               : std::vector<std::string>{});
        std::this_thread::sleep_for(fixed ? random_ms(random, 500, 10000)
                                          : random_ms(random, 0, 1000));
        rig.to_chip("reset");
        ASSERT_TRUE(MeterRig::measuring(rig.wait_for_values(60s)))
            << "round " << round << rig.log();
        std::this_thread::sleep_for(random_ms(random, 1000, 3000));
        rig.to_chip("reset");
        ++running_resets;
        std::this_thread::sleep_for(random_ms(random, 0, 200));
        ASSERT_TRUE(MeterRig::measuring(rig.wait_for_values(60s)))
            << "round " << round << rig.log();
        rig.end_daemon(SIGTERM);
        EXPECT_GT(rig.ready_seen(), ready_before) << "the watcher followed round " << round;
    }
    const std::vector<json> wrong = rig.wrong_while_ready();
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong snapshots marked ready:\n"
                               << dump_all(wrong);
    EXPECT_GE(rig.log_count("the chip was reset"), running_resets) << rig.log();
    bool said_why = false;
    for (const json &s : rig.seen())
        said_why = said_why || s["state"]["text"] == "chip reset";
    EXPECT_TRUE(said_why) << "the state says why the values are null";
    EXPECT_TRUE(rig.energy_decreases().empty());
}

// SIGTERM and SIGKILL at random moments while the chip counts 7.8 pulses a second: after each
// restart the meter holds every pulse the chip counted (within one), the save interval being
// the default minute.
TEST(Restart, BySigtermOrSigkillWhileTheChipCountsLosesNoPulseAndSeenEnergyNeverFalls) {
    MeterRig rig("restart");
    ASSERT_TRUE(rig.start_chip({220.0, 0.0}));
    rig.start_daemon();
    ASSERT_TRUE(MeterRig::measuring(rig.wait_for_values())) << rig.log();
    const std::optional<double> start = rig.settled_import_pulses();
    ASSERT_TRUE(start.has_value());
    const uint64_t chip_start = rig.chip_pulses();
    rig.set_current(40);
    std::mt19937 random(23002);
    for (int round = 0; round < 6; ++round) {
        std::this_thread::sleep_for(random_ms(random, 1500, 5000));
        const int sig = std::bernoulli_distribution(0.5)(random) ? SIGKILL : SIGTERM;
        rig.end_daemon(sig);
        std::this_thread::sleep_for(random_ms(random, 300, 3000));
        rig.start_daemon_again();
        ASSERT_TRUE(MeterRig::measuring(rig.wait_for_values())) << rig.log();
        const std::optional<double> pulses = rig.settled_import_pulses();
        ASSERT_TRUE(pulses.has_value());
        const double chip = static_cast<double>(rig.chip_pulses() - chip_start);
        EXPECT_NEAR(*pulses - *start, chip, 1.0)
            << "round " << round << (sig == SIGKILL ? " (SIGKILL)" : " (SIGTERM)");
    }
    EXPECT_GE(rig.log_count("pulses the chip counted since"), 6u) << rig.log();
    EXPECT_TRUE(rig.energy_decreases().empty());
}

// A power cut of the board: the daemon dies and the chip restarts from its reset values. What
// the chip counted after the last save is gone, but no client saw it (readers are shown saved
// energy), so none sees the energy go down; a clear does lower it, and the snapshot counts it.
TEST(PowerCut, NeverLowersTheEnergyAClientSawAndAClearIsCounted) {
    MeterRig rig("power-cut");
    ASSERT_TRUE(rig.start_chip({220.0, 40.0}));
    rig.start_daemon({"--save-interval", "1"});
    ASSERT_TRUE(MeterRig::measuring(rig.wait_for_values())) << rig.log();
    std::mt19937 random(23003);
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(random_ms(random, 2000, 7000));
        rig.end_daemon(SIGKILL);
        rig.to_chip("reset");
        rig.start_daemon_again();
        ASSERT_TRUE(MeterRig::measuring(rig.wait_for_values())) << rig.log();
    }
    // The start-up's own line; the energy_restored event's journal line quotes the reason too.
    EXPECT_EQ(rig.log_count("; the chip was reset since that save: the pulses it counted after it "
                            "could not be recovered"),
              3u)
        << rig.log();
    EXPECT_TRUE(rig.energy_decreases().empty());

    const json cleared = rig.ask(R"({"cmd":"clear_energy","confirm":true})");
    ASSERT_EQ(cleared["ok"], true) << cleared.dump();
    EXPECT_EQ(cleared["snapshot"]["energy_cleared"]["count"], 1);
    EXPECT_TRUE(cleared["snapshot"]["energy_cleared"]["at"].is_string());
    std::this_thread::sleep_for(2s);
    rig.end_daemon(SIGTERM);
    rig.start_daemon_again();
    json again = rig.wait_for_values();  // not const: a missing key reads as null
    EXPECT_EQ(again["energy_cleared"]["count"], 1) << "the clear is kept beside the images";
    EXPECT_TRUE(rig.energy_decreases().empty()) << "the clear's drop is marked";
    bool dropped = false;
    double highest = 0;
    for (const json &s : rig.seen()) {
        if (!s["energy"].is_object() || !s["energy"]["import_active_kwh"].is_number())
            continue;
        const double kwh = s["energy"]["import_active_kwh"].get<double>();
        dropped = dropped || kwh < highest;
        highest = std::max(highest, kwh);
    }
    EXPECT_TRUE(dropped) << "the clear lowered the energy";
}

// 100 clients asking for all registers, single registers and saves in a loop: the rotation goes
// on at its period (jobs run in the rest of it), its readings stay one burst, and the daemon's
// memory does not grow.
TEST(Clients, AHundredAskingForTheChipInALoopSlowTheRotationByAtMostTheBudget) {
    MeterRig rig("clients");
    ASSERT_TRUE(rig.start_chip({220.0, 40.0}));
    rig.start_daemon();
    ASSERT_TRUE(MeterRig::measuring(rig.wait_for_values())) << rig.log();
    // The rotation count, asked again while the daemon is busy with the clients' requests (a
    // lookup that cannot abort: this build's JSON has no exceptions).
    const auto rotations = [&rig] {
        for (int attempt = 0; attempt < 6; ++attempt) {
            const json s = rig.status();
            const auto rotation = s.find("rotation");  // end() for a null answer
            if (rotation == s.end())
                continue;
            const auto count = rotation->find("count");
            if (count != rotation->end() && count->is_number_unsigned())
                return count->get<uint64_t>();
        }
        ADD_FAILURE() << "no status with a rotation count in six tries";
        return uint64_t{0};
    };
    const uint64_t idle_start = rotations();
    std::this_thread::sleep_for(6s);
    const uint64_t idle = rotations() - idle_start;
    const double rss_before = rn8209_test::status_kib(rig.daemon_pid(), "VmRSS");

    std::atomic<bool> asking{true};
    std::atomic<uint64_t> answered{0};
    std::vector<std::thread> clients;
    const std::array<const char *, 3> requests{
        R"({"cmd":"registers"})", R"({"cmd":"read","register":"CFG_10"})", R"({"cmd":"save"})"};
    for (int c = 0; c < 100; ++c) {
        clients.emplace_back([&, c] {
            rn8209_test::ApiClient client(rig.socket());
            for (size_t n = static_cast<size_t>(c); asking; ++n) {
                if (!client.ask(requests[n % requests.size()], 60s))
                    return;
                ++answered;
            }
        });
    }
    const uint64_t loaded_start = rotations();
    std::this_thread::sleep_for(12s);
    const uint64_t loaded = rotations() - loaded_start;
    const double rss_loaded = rn8209_test::status_kib(rig.daemon_pid(), "VmRSS");
    asking = false;
    for (std::thread &t : clients)
        t.join();
    std::printf(
        "%llu rotations in 6 s idle, %llu in 12 s with 100 clients (%llu answers); "
        "resident %.0f KiB before, %.0f KiB under load; widest reading spread %lld ms\n",
        static_cast<unsigned long long>(idle), static_cast<unsigned long long>(loaded),
        static_cast<unsigned long long>(answered.load()), rss_before, rss_loaded,
        static_cast<long long>(rig.widest_spread_ms()));
    // The budget: the rest of the period, and half a rotation beyond it.
    EXPECT_GE(static_cast<double>(loaded) / 12.0, 0.5 * static_cast<double>(idle) / 6.0)
        << idle << " rotations in 6 s idle, " << loaded << " in 12 s under load";
    EXPECT_GT(answered.load(), 100u);
    if (!kFreedMemoryHeld) {
        EXPECT_LT(rss_loaded - rss_before, 8 * 1024.0) << rss_before << " KiB before";
    }
    // One burst each: 10 reads are 51 ms on the wire at 9600 baud.
    EXPECT_LE(rig.widest_spread_ms(), 80) << "readings of one snapshot spread out";
}

// Every reply's tail 600 ms or 2 s late, in both pacings: whatever the link refuses, no value a
// misaligned reply would give is shown as ready, and the meter measures again once the line is
// clean.
TEST(LateTail, OfEveryReplyGivesNoWrongValueMarkedReadyInEitherPacing) {
    for (const char *pacing : {"reply", "fixed"}) {
        MeterRig rig(std::string("late-") + pacing);
        ASSERT_TRUE(rig.start_chip({220.0, 40.0}));
        rig.start_daemon({std::string("link_pacing=") + pacing});
        ASSERT_TRUE(MeterRig::measuring(rig.wait_for_values())) << rig.log();
        for (const char *split : {"600", "2000"}) {
            rig.to_chip(std::string("fault split ") + split);
            std::this_thread::sleep_for(10s);
            rig.to_chip("fault split 0");
            ASSERT_TRUE(MeterRig::measuring(rig.wait_for_values(90s)))
                << pacing << " after split " << split << rig.log();
        }
        EXPECT_GT(rig.ready_seen(), 5u) << pacing << ": the watcher followed the meter";
        const std::vector<json> wrong = rig.wrong_while_ready();
        EXPECT_TRUE(wrong.empty()) << pacing << ": " << wrong.size() << " wrong:\n"
                                   << dump_all(wrong);
        EXPECT_TRUE(rig.energy_decreases().empty()) << pacing;
        rig.end_daemon(SIGTERM);
    }
}

}  // namespace
