// rn8209d as a user runs it, in real time: against rn8209-emu on a pseudo-terminal, with flash
// images that hold a calibration made for that chip. SIGKILL at random moments, a port that
// vanishes and comes back, a chip that falls silent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "api_client.h"
#include "calibrated_images.h"
#include "child_process.h"
#include "support/file_contents.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using rn8209_test::ApiClient;
using rn8209_test::ChildProcess;
using namespace std::chrono_literals;

constexpr double kMeterConstant = 3200.0;

// What the emulator says of itself, independent of the daemon. Both fields stay 0 when it gives no
// answer.
struct EmuReading {
    uint64_t pulses = 0;
    double true_kwh = 0;
};

// Each test gets its own directory, calibrated data image and running emulator, but no daemon: a
// test may change data_file, meta_file or daemon_line first, then call start_daemon.
class DaemonTest : public testing::Test {
  protected:
    void SetUp() override {
        // Only the data image is written here; the daemon makes the metadata image at its first
        // start. A failure here or in start_emu makes googletest skip the test body.
        ASSERT_TRUE(rn8209_test::write_calibrated_image(data_path));
        start_emu();
    }

    // An emulator that still runs must be ended before this is called again: make_unique starts
    // the new process before the assignment destroys the old one, and both would use the same
    // link. Waiting for the first printed line keeps a daemon from being started before the
    // terminal is there.
    void start_emu(const std::vector<std::string> &line = {}) {
        std::vector<std::string> argv = {RN8209_EMU_PROGRAM, "--link", tty, "--current", "40"};
        argv.insert(argv.end(), line.begin(), line.end());
        emu = std::make_unique<ChildProcess>(argv, dir.path() + "/emu.log", true);
        ASSERT_TRUE(emu->read_line(5s).has_value()) << "rn8209-emu printed no terminal";
    }

    // Built afresh from the members at each call, so a changed path or line setting takes effect
    // at the next start. The entries of daemon_line come last.
    std::vector<std::string> daemon_argv() const {
        std::vector<std::string> argv = {RN8209D_PROGRAM,
                                         "--socket",
                                         socket,
                                         "--save-interval",
                                         "1",
                                         "uart_dev=" + tty,
                                         "flash_data_file=" + data_file,
                                         "flash_meta_file=" + meta_file,
                                         "link_pacing=reply"};
        argv.insert(argv.end(), daemon_line.begin(), daemon_line.end());
        return argv;
    }

    // Shows only that the fork succeeded, not that the program runs or meters, so callers go on to
    // wait for a status. A previous daemon must have been ended first, as the new one starts
    // before the old object is destroyed.
    void start_daemon() {
        daemon = std::make_unique<ChildProcess>(daemon_argv(), dir.path() + "/daemon.log");
        ASSERT_TRUE(daemon->started());
    }

    // Sends SIGTERM; the exit status when the daemon exited normally, else -1.
    int stop_daemon() {
        daemon->signal(SIGTERM);
        const auto exited = daemon->wait(10s);
        // A timeout and a death by signal both give -1, which no exit status equals, so a
        // comparison with 0 or 1 fails for them.
        return exited && WIFEXITED(*exited) ? WEXITSTATUS(*exited) : -1;
    }

    // The latest snapshot, or null when the daemon does not answer.
    json status() {
        ApiClient client(socket);
        if (!client.connected())
            return nullptr;
        const auto line = client.ask(R"({"cmd":"status"})", 5s);
        return line ? json::parse(*line, nullptr, false)["snapshot"] : json(nullptr);
    }

    // Polls the status until the predicate holds; the last snapshot seen.
    template <typename Predicate>
    json wait_for(Predicate holds, std::chrono::milliseconds limit) {
        // The limit is checked between polls, and one status call may itself wait up to 5 s for
        // its answer, so the return can come somewhat late.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        json s;
        while (std::chrono::steady_clock::now() < deadline) {
            s = status();
            if (s.is_object() && holds(s))
                return s;
            std::this_thread::sleep_for(100ms);
        }
        // Also reached when the predicate never held, so callers must test the returned snapshot
        // again; it is null if the daemon did not answer the last poll.
        return s;
    }

    // All three are required, so that neither a state text alone nor an answering chip without
    // values yet counts as metering.
    static bool measuring(const json &s) {
        return s["state"]["text"] == "ready" && s["chip"]["status"] == "ok" &&
               s["voltage_v"].is_number();
    }

    // Asks over the emulator's standard input and reads its lines until the true energy, which
    // ends the search; the pulse line has to come before it. Other lines, such as output left from
    // earlier, are skipped, up to 60 in all.
    EmuReading emu_reading() {
        emu->write_stdin("show\n");
        EmuReading r;
        for (int i = 0; i < 60; ++i) {
            const auto line = emu->read_line(2s);
            if (!line)
                break;
            if (line->rfind("active pulses", 0) == 0)
                r.pulses = std::stoull(line->substr(line->find_last_of(' ') + 1));
            if (line->rfind("true active energy", 0) == 0) {
                std::sscanf(line->c_str(), "true active energy %lf", &r.true_kwh);
                break;
            }
        }
        return r;
    }

    // Holds the latest start only, since ChildProcess truncates the file each time. Checks on a
    // run's messages must come before the next start_daemon.
    std::string daemon_log() { return rn8209_test::read_text(dir.path() + "/daemon.log"); }

    // Declared first because the paths below are built from it. Members are destroyed in reverse
    // order, so the daemon is killed first, then the emulator, and the directory goes last.
    rn8209_test::TempDir dir{"rn8209d-e2e-"};
    const std::string tty = dir.path() + "/tty";
    const std::string socket = dir.path() + "/api.sock";
    const std::string data_path = dir.path() + "/flash_data.bin";
    std::string data_file = data_path;
    std::string meta_file = dir.path() + "/flash_meta.bin";
    std::vector<std::string> daemon_line;  // uart_baud=, uart_parity=
    std::unique_ptr<ChildProcess> emu;
    std::unique_ptr<ChildProcess> daemon;
};

// A chip wired at 19200 8E1: at the wrong parity the daemon finds it silent, as on a board; at
// the chip's settings it meters and counts the energy.
TEST_F(DaemonTest, MetersOnlyAtTheChipsLineSettings) {
    // Ends the emulator that SetUp started with default line settings, before another takes over
    // the same link.
    emu.reset();
    start_emu({"--baud", "19200", "--parity", "even"});
    // The baud rate is right and only the parity differs, so the silence can come from nothing but
    // the parity.
    daemon_line = {"uart_baud=19200", "uart_parity=odd"};
    start_daemon();
    const json silent =
        wait_for([](const json &s) { return s["chip"]["status"] == "not_answering"; }, 30s);
    EXPECT_EQ(silent["chip"]["status"], "not_answering") << silent.dump();
    EXPECT_NE(daemon_log().find(" line 19200 8O1\n"), std::string::npos) << daemon_log();
    // A daemon that never reached its chip must still stop normally.
    EXPECT_EQ(stop_daemon(), 0);

    daemon_line = {"uart_baud=19200", "uart_parity=even"};
    start_daemon();
    const json first = wait_for(measuring, 30s);
    ASSERT_TRUE(measuring(first)) << first.dump() << daemon_log();
    const double start_kwh = first["energy"]["import_active_kwh"].get<double>();
    const json later = wait_for(
        [&](const json &s) { return s["energy"]["import_active_kwh"].get<double>() > start_kwh; },
        30s);
    EXPECT_GT(later["energy"]["import_active_kwh"].get<double>(), start_kwh) << later.dump();
    EXPECT_EQ(stop_daemon(), 0);
}

TEST_F(DaemonTest, ServesTheOperatingPointInUnitsAndSavesAtStop) {
    start_daemon();
    const json s = wait_for(measuring, 20s);
    ASSERT_TRUE(measuring(s)) << s.dump() << daemon_log();
    // The tolerances here are 0.1 % of the operating point: 0.22 of 220 V, 0.04 of 40 A and 8.8 of
    // 8800 W.
    EXPECT_NEAR(s["voltage_v"].get<double>(), 220.0, 0.22);
    EXPECT_NEAR(s["current_a"].get<double>(), 40.0, 0.04);
    EXPECT_NEAR(s["active_power_w"].get<double>(), 8800.0, 8.8);
    EXPECT_EQ(s["chip"]["checksum_ok"], true);
    const double first = s["energy"]["import_active_kwh"].get<double>();
    const json later = wait_for(
        [first](const json &t) { return t["energy"]["import_active_kwh"].get<double>() > first; },
        10s);
    EXPECT_GT(later["energy"]["import_active_kwh"].get<double>(), first) << "the energy grows";

    daemon->signal(SIGTERM);
    const auto exited = daemon->wait(10s);
    ASSERT_TRUE(exited.has_value());
    EXPECT_TRUE(WIFEXITED(*exited) && WEXITSTATUS(*exited) == 0);
    EXPECT_NE(daemon_log().find("energy saved"), std::string::npos) << daemon_log();
    // Taken from a snapshot before the stop. Pulses counted after it only add to the total, so the
    // next start is checked for at least this much, not for equality.
    const double at_stop = later["energy"]["import_active_kwh"].get<double>();

    start_daemon();
    const json again = wait_for(measuring, 20s);
    ASSERT_TRUE(measuring(again)) << daemon_log();
    EXPECT_GE(again["energy"]["import_active_kwh"].get<double>(), at_stop)
        << "the next start loads the energy saved at stop";
}

TEST_F(DaemonTest, ImagesThatCannotBeSavedAtStopEndTheDaemonWithStatusOne) {
    // The images get a directory of their own, so that it can be removed under the running daemon
    // while the socket, terminal and log stay in place.
    const std::string images = dir.path() + "/images";
    ASSERT_EQ(mkdir(images.c_str(), 0700), 0);
    data_file = images + "/flash_data.bin";
    meta_file = images + "/flash_meta.bin";
    ASSERT_EQ(std::rename(data_path.c_str(), data_file.c_str()), 0);
    start_daemon();
    const json s = wait_for(measuring, 20s);
    ASSERT_TRUE(measuring(s)) << s.dump() << daemon_log();
    // Shows that the store was usable up to here, so the status 1 below comes from the removal.
    EXPECT_EQ(s["flash"]["can_save"], true);

    std::filesystem::remove_all(images);
    EXPECT_EQ(stop_daemon(), 1) << daemon_log();
    EXPECT_NE(daemon_log().find("the final save of the flash images failed"), std::string::npos)
        << daemon_log();
}

TEST_F(DaemonTest, ARefusedImageFileIsReportedAndTheStopEndsWithStatusOne) {
    // A directory stands where the daemon expects a file, so this path cannot be used as an image.
    // The data image stays good, and the daemon must go on metering.
    meta_file = dir.path() + "/meta_is_a_directory";
    ASSERT_EQ(mkdir(meta_file.c_str(), 0700), 0);
    start_daemon();
    const json s = wait_for(measuring, 20s);
    ASSERT_TRUE(measuring(s)) << s.dump() << daemon_log();
    EXPECT_EQ(s["flash"]["can_save"], false) << s.dump();
    EXPECT_NE(daemon_log().find("the energy store cannot be saved: the metadata image file was "
                                "refused"),
              std::string::npos)
        << daemon_log();
    EXPECT_EQ(stop_daemon(), 1) << daemon_log();

    // A good image path on the next start: the store can be saved again and the stop succeeds.
    meta_file = dir.path() + "/flash_meta.bin";
    start_daemon();
    const json again = wait_for(measuring, 20s);
    ASSERT_TRUE(measuring(again)) << daemon_log();
    EXPECT_EQ(again["flash"]["can_save"], true);
    EXPECT_EQ(stop_daemon(), 0) << daemon_log();
}

TEST_F(DaemonTest, SigkillAtRandomMomentsNeitherLosesSavedEnergyNorCountsAPulseTwice) {
    // The fixed seed repeats the same pauses at each run, so a failing round can be reproduced.
    std::mt19937 random(20261221);
    // The shortest pause, 1.5 s, exceeds the save interval of 1 set in daemon_argv; the 2 s range
    // lets the kill fall at different points of the save cycle.
    std::uniform_int_distribution<int> pause_ms(1500, 3500);
    start_daemon();
    ASSERT_TRUE(measuring(wait_for(measuring, 20s))) << daemon_log();
    double highest_saved_bound = 0;
    for (int round = 0; round < 4; ++round) {
        const json before = status();
        ASSERT_TRUE(before.is_object());
        // Energy seen now is in a save one interval later; the kill comes after that.
        const double seen = before["energy"]["import_active_kwh"].get<double>();
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
        daemon->signal(SIGKILL);
        daemon->wait(5s);
        highest_saved_bound = std::max(highest_saved_bound, seen);

        start_daemon();
        // Waits for the energy alone, not for full metering, to catch the loaded total as early as
        // possible.
        const json after = wait_for(
            [](const json &s) { return s["energy"]["import_active_kwh"].is_number(); }, 20s);
        ASSERT_TRUE(after.is_object()) << daemon_log();
        const double loaded = after["energy"]["import_active_kwh"].get<double>();
        // Read after the daemon's energy: the chip keeps counting through all rounds, so its later
        // count is an upper bound for the earlier total.
        const EmuReading chip = emu_reading();
        EXPECT_GE(loaded, highest_saved_bound) << "round " << round << ": energy went back";
        // Half a pulse allows for rounding but not for a whole extra pulse: with 100 pulses at the
        // chip, a total of 101 gives 101 > 100.5 and fails.
        EXPECT_LE(loaded * kMeterConstant, static_cast<double>(chip.pulses) + 0.5)
            << "round " << round << ": more pulses than the chip gave";
        // Allows 0.1 % metering error plus one pulse.
        EXPECT_LE(loaded, chip.true_kwh * 1.001 + 1 / kMeterConstant)
            << "round " << round << ": more than the true energy";
        // The next round must begin with a daemon that counts again, or its kill would test
        // nothing new.
        ASSERT_TRUE(measuring(wait_for(measuring, 20s))) << daemon_log();
    }
}

TEST_F(DaemonTest, APortThatVanishesAndComesBackIsReportedAndResumed) {
    start_daemon();
    json s = wait_for(measuring, 20s);
    ASSERT_TRUE(measuring(s)) << daemon_log();
    const double before = s["energy"]["import_active_kwh"].get<double>();
    emu->signal(SIGTERM);  // the pty and its link go away
    emu->wait(5s);
    s = wait_for([](const json &t) { return t["chip"]["status"] == "no_port"; }, 15s);
    EXPECT_EQ(s["chip"]["status"], "no_port") << s.dump();
    EXPECT_TRUE(s["voltage_v"].is_null()) << "no stale value";
    EXPECT_TRUE(s["energy"]["import_active_kwh"].is_null()) << "the driver reports no energy now";

    start_emu();
    s = wait_for(measuring, 40s);
    ASSERT_TRUE(measuring(s)) << s.dump() << daemon_log();
    EXPECT_NEAR(s["active_power_w"].get<double>(), 8800.0, 8.8);
    // The emulator is a new process with its own count, so the total must come from what the
    // daemon kept, not from the chip.
    EXPECT_GE(s["energy"]["import_active_kwh"].get<double>(), before);
    const std::string log = daemon_log();
    EXPECT_NE(log.find("port"), std::string::npos);
    EXPECT_NE(log.find("answers again"), std::string::npos) << log;
}

TEST_F(DaemonTest, AChipThatFallsSilentIsReportedAndCountsOnWhenItAnswersAgain) {
    start_daemon();
    json s = wait_for(measuring, 20s);
    ASSERT_TRUE(measuring(s)) << daemon_log();
    const double before = s["energy"]["import_active_kwh"].get<double>();
    // The terminal stays open and only the chip stops replying, which is why the expected status
    // is not_answering and not no_port.
    emu->write_stdin("fault absent 1\n");
    s = wait_for([](const json &t) { return t["chip"]["status"] == "not_answering"; }, 15s);
    EXPECT_EQ(s["chip"]["status"], "not_answering") << s.dump();
    EXPECT_TRUE(s["active_power_w"].is_null());
    EXPECT_GT(s["chip"]["link_failures"].get<int>(), 0);
    // The last energy seen before the silence serves as the mark that the total must pass
    // afterwards.
    const double during = before;

    emu->write_stdin("fault absent 0\n");
    s = wait_for(measuring, 40s);
    ASSERT_TRUE(measuring(s)) << daemon_log();
    const json later = wait_for(
        [during](const json &t) { return t["energy"]["import_active_kwh"].get<double>() > during; },
        10s);
    EXPECT_GT(later["energy"]["import_active_kwh"].get<double>(), during);
    const EmuReading chip = emu_reading();
    EXPECT_LE(later["energy"]["import_active_kwh"].get<double>() * kMeterConstant,
              static_cast<double>(chip.pulses) + 0.5);
    const std::string log = daemon_log();
    // The first and last place of the message coincide unless it was logged more than once.
    EXPECT_EQ(log.find("does not answer"), log.rfind("does not answer")) << "logged once: " << log;
}

TEST_F(DaemonTest, TellsTheServiceManagerItIsReadyAndFeedsTheWatchdog) {
    const std::string path = dir.path() + "/notify";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Bound before the daemon starts, so its first message finds a receiver and waits in the
    // socket until it is read.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    // In microseconds, so 2 s; the 15 s deadline below covers several such periods.
    setenv("WATCHDOG_USEC", "2000000", 1);
    start_daemon();
    // The child took its copy of the environment at the fork. Removing the variables now keeps
    // them from programs started later in this process.
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    std::string messages;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline &&
           (messages.find("READY=1") == std::string::npos ||
            messages.find("WATCHDOG=1") == std::string::npos)) {
        // The short poll returns to the loop condition, so the deadline holds even when nothing
        // arrives.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char datagram[4096];
        const ssize_t n = recv(fd, datagram, sizeof datagram, 0);
        // The newline keeps separate datagrams from running together in the collected text.
        if (n > 0)
            messages.append(datagram, static_cast<size_t>(n)).append("\n");
    }
    close(fd);
    EXPECT_NE(messages.find("READY=1"), std::string::npos) << messages;
    EXPECT_NE(messages.find("WATCHDOG=1"), std::string::npos) << messages;
    daemon->signal(SIGTERM);
    daemon->wait(10s);
}

// The daemon in a terminal (tmux): its start-up, then a line of live values every few seconds.
TEST_F(DaemonTest, ATerminalShowsTheStartUpAndThenLiveValues) {
    const std::string session = "rn8209d-e2e-" + std::to_string(getpid());
    std::string command;
    // Single quotes keep each argument whole in the shell that tmux runs; the outer double quotes
    // below are for the shell of std::system.
    for (const std::string &arg : rn8209_test::command_for(daemon_argv()))
        command += "'" + arg + "' ";
    // A server of its own, named by process id, so that kill-server below leaves other tmux
    // sessions alone.
    const std::string tmux = "tmux -L " + session;
    ASSERT_EQ(
        std::system((tmux + " new-session -d -x 200 -y 50 -s view \"" + command + "\"").c_str()),
        0);
    std::string screen;
    const auto deadline = std::chrono::steady_clock::now() + 25s;
    while (std::chrono::steady_clock::now() < deadline &&
           screen.find("meter: ready  220.00 V  40.0000 A") == std::string::npos) {
        std::this_thread::sleep_for(500ms);
        FILE *pane = popen((tmux + " capture-pane -p -t view").c_str(), "r");
        ASSERT_NE(pane, nullptr);
        // Keeps only the newest capture, so the checks below judge one screen.
        screen.clear();
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pane)) > 0;)
            screen.append(buffer, n);
        pclose(pane);
    }
    // This daemon runs under tmux and not in the daemon member, so the fixture would not end it.
    // The last capture is already in screen.
    std::system((tmux + " kill-server").c_str());
    EXPECT_NE(screen.find("serving the local API on " + socket), std::string::npos) << screen;
    EXPECT_NE(screen.find("meter: ready  220.00 V  40.0000 A  "), std::string::npos) << screen;
    EXPECT_NE(screen.find(" W  PF 1.000  50.00 Hz  import "), std::string::npos) << screen;
    EXPECT_NE(screen.find(" kWh"), std::string::npos) << screen;
}

}  // namespace
