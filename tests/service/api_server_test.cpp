// The local API server on a real Unix socket, with the meter running in its own thread on the
// in-process emulated chip in virtual time: answers, watchers, bad requests, rights, and clients
// that go away in the middle of a command.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api_client.h"
#include "meter_harness.h"
#include "service/api_server.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using rn8209_test::ApiClient;
using rn8209_test::MeterHarness;

// The child in as_nobody takes both ids. Passing this same gid to start() as the admin group is
// what gives that child the right to write.
constexpr gid_t kNobodyGroup = 65534;
constexpr uid_t kNobody = 65534;

// With exceptions off, malformed text gives a discarded value and a missing line gives null.
// Neither is an object, so a test that checks is_object() first fails cleanly instead of throwing
// when it indexes a const value.
json parsed(const std::optional<std::string> &line) {
    return line ? json::parse(*line, nullptr, false) : json();
}

// Three threads work together: the test's own thread plays the clients, server_thread runs the API
// loop, and meter_thread ticks the meter, whose publish listener calls back into the server. The
// server refers to the meter inside h, so h is declared first and destroyed last. TearDown joins
// both threads before any member goes away.
class ApiServerTest : public testing::Test {
  protected:
    // Calibration and one rotation run on the calling thread before the others exist, so there is
    // a measurement by the time a client asks. listen() comes before the server thread, so a
    // client may connect as soon as this returns, even if run() has not begun.
    void start(std::optional<gid_t> admin_group = std::nullopt) {
        ASSERT_TRUE(h.start_calibrated());
        h.rotations(1);
        socket_path = dir.path() + "/api.sock";
        server = std::make_unique<rn8209_service::ApiServer>(
            *h.meter, rn8209_service::ServerSettings{socket_path, admin_group, std::nullopt});
        std::string error;
        ASSERT_TRUE(server->listen(&error)) << error;
        // Set before the meter thread starts, so no tick runs while the listener is being
        // replaced. It uses server without a check, so the server must outlive the meter thread.
        h.meter->set_publish_listener([this] { server->snapshot_published(); });
        server_thread = std::thread([this] { server->run(); });
        meter_thread = std::thread([this] {
            while (!stop_meter) {
                h.meter->tick();
                // This is a real pause, so rotations and energy build up only as real time passes;
                // that is why the tests below sleep or poll after changing the load.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    // The meter thread is joined first because its listener calls the server. The joinable() and
    // null checks cover a start() that ended early and a test that has already joined the threads
    // or reset the server.
    void TearDown() override {
        stop_meter = true;
        if (meter_thread.joinable())
            meter_thread.join();
        if (server) {
            server->stop();
            if (server_thread.joinable())
                server_thread.join();
        }
    }
    uint64_t rotations() const { return h.meter->snapshot()->rotation_count; }
    // Sets the emulated chip's operating point from the chip thread, which owns the emulator
    // while the meter runs; returns once it is applied.
    void apply(double volts, double amps, double phi_deg) {
        // The posted job holds the promise and the three arguments by reference. They stay alive
        // because this call blocks until the job has set the promise; the wait has no limit, so
        // the meter thread must be running.
        std::promise<void> applied;
        h.meter->post([&](rn8209_service::Meter &) {
            h.apply(volts, amps, phi_deg);
            applied.set_value();
        });
        applied.get_future().wait();
    }

    MeterHarness h;
    rn8209_test::TempDir dir{"rn8209-api-"};
    std::string socket_path;
    std::unique_ptr<rn8209_service::ApiServer> server;
    std::thread server_thread;
    std::thread meter_thread;
    std::atomic<bool> stop_meter{false};
};

// A missing path counts as no socket, which the last check of the next test relies on.
bool is_socket(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A daemon that stops removes its own socket file, and never the one of a daemon that took the
// path over after the file was removed under it.
TEST_F(ApiServerTest, AStoppingServerRemovesOnlyItsOwnSocketFile) {
    start();
    ASSERT_TRUE(is_socket(socket_path));
    // Only the name goes: the first server keeps its listening socket open, while the successor
    // can create a new file under the same path.
    unlink(socket_path.c_str());
    // The successor only listens and is never run or stopped, so the removal of its file at the
    // end has to come from its destructor.
    auto successor = std::make_unique<rn8209_service::ApiServer>(
        *h.meter, rn8209_service::ServerSettings{socket_path, std::nullopt, std::nullopt});
    std::string error;
    ASSERT_TRUE(successor->listen(&error)) << error;

    stop_meter = true;  // the meter thread tells the server of every snapshot
    meter_thread.join();
    server->stop();
    server_thread.join();
    // Both stop() and the destructor have now run, so a removal in either would show in the next
    // check. The null pointer also makes TearDown skip the server.
    server.reset();
    EXPECT_TRUE(is_socket(socket_path)) << "the successor's socket file is left alone";

    successor.reset();
    EXPECT_FALSE(is_socket(socket_path)) << "a server removes its own socket file";
}

TEST_F(ApiServerTest, StatusAndVersionAnswerFromTheSnapshotWithTheRequestsId) {
    start();
    ApiClient client(socket_path);
    ASSERT_TRUE(client.connected());
    const json status = parsed(client.ask(R"({"cmd":"status","id":"a-1"})"));
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status["ok"], true);
    EXPECT_EQ(status["id"], "a-1");
    const json &s = status["snapshot"];
    EXPECT_EQ(s["schema"], 1);
    EXPECT_EQ(s["state"]["text"], "ready");
    EXPECT_EQ(s["chip"]["status"], "ok");
    EXPECT_EQ(s["chip"]["device_id"], 0x820900);
    // The tolerances are a thousandth of each expected value: 0.22 of 220 V, 0.005 of 5 A and 1.1
    // of 1100 W, which is 220 x 5 at a phase angle of zero.
    EXPECT_NEAR(s["voltage_v"].get<double>(), 220.0, 0.22);
    EXPECT_NEAR(s["current_a"].get<double>(), 5.0, 0.005);
    EXPECT_NEAR(s["active_power_w"].get<double>(), 1100.0, 1.1);
    EXPECT_EQ(s["tariff"], nullptr);
    EXPECT_EQ(s["energy"]["tariffs"].size(), 4u);
    EXPECT_EQ(s["energy"]["quadrant_reactive_kvarh"].size(), 4u);

    // The id comes back as it was sent, here an array instead of a string. The whole object is
    // compared, so a field added to the version answer fails this test, while the order of the
    // keys does not matter.
    const json version = parsed(client.ask(R"({"cmd":"version","id":[1,2]})"));
    EXPECT_EQ(version,
              json::parse(R"({"ok":true,"version":"0.1.0","schema":1,"name":"meter","id":[1,2]})"));
}

TEST_F(ApiServerTest, AWatcherGetsASnapshotAfterEveryRotation) {
    start();
    ApiClient watcher(socket_path);
    ASSERT_TRUE(watcher.send_line(R"({"cmd":"watch","id":9})"));
    uint64_t last = 0;
    for (int i = 0; i < 5; ++i) {
        const json line = parsed(watcher.read_line());
        ASSERT_TRUE(line.is_object());
        EXPECT_EQ(line["id"], 9);
        const uint64_t count = line["snapshot"]["rotation"]["count"].get<uint64_t>();
        // The first line only sets the base. Later counts must grow but need not grow by one, so a
        // watcher that misses a rotation still passes.
        if (i > 0) {
            EXPECT_GT(count, last);
        }
        last = count;
    }
}

// One request line and the error code it must get; the name only labels failures.
struct BadRequest {
    const char *name;
    std::string line;
    const char *code;
};

TEST_F(ApiServerTest, BadRequestsGetErrorsAndTheConnectionAndTheMeterKeepGoing) {
    start();
    // Several cases sit just past a limit: 300 does not fit a one-byte address, and 65536 needs 17
    // bits. The odd hex forms matter because strtoul-style parsing would accept a sign, a space or
    // a second 0x after the prefix. The deep id makes a line of about 20,000 bytes, below the 64
    // KiB limit, so the nesting is refused and not the length.
    const std::vector<BadRequest> cases{
        {"NotJson", "{\"cmd\":", "bad_json"},
        {"NotAnObject", "[1,2,3]", "bad_json"},
        {"InvalidUtf8", "{\"cmd\":\"\xff\"}", "bad_json"},
        {"NoCmd", R"({"register":"SYSCON"})", "unknown_command"},
        {"CmdNotAString", R"({"cmd":7})", "unknown_command"},
        {"UnknownCmd", R"({"cmd":"reboot"})", "unknown_command"},
        {"ReadWithoutRegister", R"({"cmd":"read"})", "bad_request"},
        {"RegisterOfWrongType", R"({"cmd":"read","register":true})", "bad_request"},
        {"RegisterNameUnknown", R"({"cmd":"read","register":"NOPE"})", "unknown_register"},
        {"RegisterAddressUnused", R"({"cmd":"read","register":"0x70"})", "unknown_register"},
        {"RegisterAddressTooLarge", R"({"cmd":"read","register":300})", "unknown_register"},
        {"RegisterAddressSigned", R"({"cmd":"read","register":"0x+24"})", "unknown_register"},
        {"RegisterAddressSpaced", R"({"cmd":"read","register":"0x 24"})", "unknown_register"},
        {"RegisterAddressTwoPrefixes", R"({"cmd":"read","register":"0x0x24"})", "unknown_register"},
        {"RegisterAddressNegativeZero", R"({"cmd":"read","register":"0x-0"})", "unknown_register"},
        {"IdNestedTenThousandDeep",
         R"({"cmd":"status","id":)" + std::string(10000, '[') + std::string(10000, ']') + "}",
         "bad_request"},
        {"WriteReadOnly", R"({"cmd":"write","register":"VOLTAGE_RMS","value":1})", "bad_request"},
        {"WriteTooWide", R"({"cmd":"write","register":"PULSE_CONST","value":65536})",
         "bad_request"},
        {"WriteNegative", R"({"cmd":"write","register":"PULSE_CONST","value":-1})", "bad_request"},
        {"WriteFloat", R"({"cmd":"write","register":"PULSE_CONST","value":1.5})", "bad_request"},
        {"BcdDecimalsOutOfRange", R"({"cmd":"energy","bcd_decimals":5})", "bad_request"},
        {"ClearWithoutConfirm", R"({"cmd":"clear_energy","confirm":"yes"})", "bad_request"},
        {"UnknownProcedure", R"({"cmd":"calibrate","procedure":"guess"})", "bad_request"},
        {"StepWithoutSession",
         R"({"cmd":"calibrate","procedure":"active_power_gain","voltage_v":220,"current_a":5})",
         "not_ready"},
    };
    // All cases share this one connection, so each answer also shows that the bad request before
    // it neither closed the connection nor left anything behind in it.
    ApiClient client(socket_path);
    const uint64_t before = rotations();
    for (const BadRequest &c : cases) {
        const json answer = parsed(client.ask(c.line));
        ASSERT_TRUE(answer.is_object()) << c.name;
        EXPECT_EQ(answer["ok"], false) << c.name;
        EXPECT_EQ(answer["error"], c.code) << c.name << ": " << answer.dump();
        EXPECT_TRUE(answer["message"].is_string() && !answer["message"].get<std::string>().empty())
            << c.name;
    }
    const json status = parsed(client.ask(R"({"cmd":"status"})"));
    EXPECT_EQ(status["ok"], true);
    EXPECT_EQ(status["snapshot"]["state"]["text"], "ready");
    // Waits at most 200 x 10 ms, two seconds, and stops as soon as three rotations have passed
    // since before the first bad request.
    for (int i = 0; i < 200 && rotations() < before + 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(rotations(), before + 3) << "the meter kept running";
}

TEST_F(ApiServerTest, ALineLongerThan64KiBIsRefusedAndTheRestOfItDiscarded) {
    start();
    ApiClient client(socket_path);
    // 23 bytes before the padding, 70,000 of padding and 2 after it make 70,025, well past the
    // limit. If the tail were taken for a request of its own, its error would arrive first and the
    // check of id 2 below would fail.
    const std::string huge = R"({"cmd":"status","pad":")" + std::string(70000, 'x') + "\"}";
    const json refused = parsed(client.ask(huge));
    EXPECT_EQ(refused["error"], "line_too_long");
    // The line's tail is gone: the next answer belongs to the next request.
    const json status = parsed(client.ask(R"({"cmd":"status","id":2})"));
    EXPECT_EQ(status["ok"], true);
    EXPECT_EQ(status["id"], 2);
    // A line of exactly 65,536 bytes is still read.
    std::string limit = R"({"cmd":"version","pad":")";
    // The opening is 24 bytes and the closing quote and brace are 2, so 65,510 bytes of padding
    // bring the line to exactly 65,536. The newline that send_line adds is not counted.
    limit += std::string(65536 - limit.size() - 2, 'y') + "\"}";
    ASSERT_EQ(limit.size(), 65536u);
    EXPECT_EQ(parsed(client.ask(limit))["version"], "0.1.0");
}

TEST_F(ApiServerTest, RegistersAreReadByNameOrAddressAndWrittenWithTheValueReadBack) {
    start();
    ApiClient client(socket_path);
    // Three spellings of one register: its name in lower case, the JSON number 36 and the string
    // 0x24, which is 2 x 16 + 4 = 36. The raw strings bring their own quotes, so 36 is sent
    // without any.
    for (const char *r : {R"("voltage_rms")", "36", R"("0x24")"}) {
        const json answer =
            parsed(client.ask(std::string(R"({"cmd":"read","register":)") + r + "}"));
        ASSERT_EQ(answer["ok"], true) << r;
        EXPECT_EQ(answer["register"]["name"], "VOLTAGE_RMS");
        EXPECT_EQ(answer["register"]["address"], 36);
        EXPECT_EQ(answer["register"]["width"], 3);
        EXPECT_EQ(answer["register"]["access"], "ro");
        // This is the raw register count, not volts, with the same tolerance of a thousandth.
        EXPECT_NEAR(answer["register"]["value"].get<double>(), 3355443, 3355443 * 0.001);
    }
    const json written = parsed(client.ask(R"({"cmd":"write","register":"CFG_20","value":4660})"));
    ASSERT_EQ(written["ok"], true) << written.dump();
    EXPECT_EQ(written["register"]["value"], 4660);
    const json all = parsed(client.ask(R"({"cmd":"registers"})"));
    ASSERT_EQ(all["registers"].size(), 50u);
    // The positions are checked too: SYSCON comes first and the device id is at index 48, so a
    // change in the order of the register list shows up here.
    EXPECT_EQ(all["registers"][0]["name"], "SYSCON");
    EXPECT_EQ(all["registers"][48]["value"], 0x820900);
}

TEST_F(ApiServerTest, EnergyInBcdIsTheDriversFormLeastSignificantByteFirst) {
    start();
    ApiClient client(socket_path);
    // 220 V at 60 A is 13.2 kW, a heavy load that builds up a measurable energy during the short
    // sleep.
    apply(220.0, 60.0, 0.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const json answer = parsed(client.ask(R"({"cmd":"energy","bcd_decimals":3})"));
    ASSERT_EQ(answer["ok"], true);
    const std::string hex = answer["bcd"]["import_active_kwh"].get<std::string>();
    ASSERT_EQ(hex.size(), 8u);
    // Digits by pairs, least significant pair first.
    double value = 0;
    // Pairs are taken from the end of the string, and each is read as decimal because BCD digits
    // are decimal digits. For example 56341200 gives 00, 12, 34, 56, hence 123456, which with
    // three decimals is 123.456 kWh.
    for (int pair = 3; pair >= 0; --pair)
        value = value * 100 + std::stoi(hex.substr(static_cast<size_t>(2 * pair), 2));
    const double kwh = answer["energy"]["import_active_kwh"].get<double>();
    EXPECT_GT(kwh, 0.0);
    // Three decimals resolve 0.001 kWh, so the tolerance allows one step of the last digit and a
    // little for floating point.
    EXPECT_NEAR(value / 1000.0, kwh, 0.0011);
    EXPECT_TRUE(answer["bcd"]["tariffs"][0]["import_reactive_kvarh"].is_string())
        << "every energy has its BCD form";
}

TEST_F(ApiServerTest, SaveAndClearEnergyAnswerWithWhatTheyDid) {
    start();
    ApiClient client(socket_path);
    apply(220.0, 60.0, 0.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const json saved = parsed(client.ask(R"({"cmd":"save"})"));
    ASSERT_EQ(saved["ok"], true);
    EXPECT_TRUE(saved["saved_at"].is_string());
    // Read after the answer to save, so what save itself stored is not counted and the clear has
    // to store again.
    const int persists = h.persist_count;
    const json cleared = parsed(client.ask(R"({"cmd":"clear_energy","confirm":true})"));
    ASSERT_EQ(cleared["ok"], true) << cleared.dump();
    // Compared with a small bound instead of zero because the load is still on and the meter keeps
    // counting after the clear.
    EXPECT_LT(cleared["snapshot"]["energy"]["import_active_kwh"].get<double>(), 0.001);
    EXPECT_GT(h.persist_count, persists);
}

// Runs a request as uid 65534 (nobody) in a forked child; the child's exit code says whether the
// answer carried the expected error code (0) or not (1); 2 when it could not connect.
int as_nobody(const std::string &socket_path, const std::string &request,
              const std::string &expected_code) {
    // The child has only the thread that called fork; the server and the meter go on in the
    // parent, and the child reaches them through the socket like any other process.
    const pid_t pid = fork();
    if (pid == 0) {
        // The order matters: once setuid has given up root, the groups can no longer be changed.
        // Clearing the supplementary groups leaves the child no rights inherited from root's. Exit
        // code 3 means that one of these steps failed.
        if (setgroups(0, nullptr) != 0 || setgid(kNobodyGroup) != 0 || setuid(kNobody) != 0)
            _exit(3);
        // Connected only after the ids have changed, because the kernel records the peer's
        // credentials at connect time.
        ApiClient client(socket_path);
        if (!client.connected())
            _exit(2);
        const auto answer = client.ask(request);
        const json j = parsed(answer);
        // An empty expected code asks for success, so the answer must then carry ok as true.
        const bool match = expected_code.empty() ? (j.is_object() && j["ok"] == true)
                                                 : (j.is_object() && j["error"] == expected_code);
        // _exit ends the child without running destructors or exit handlers, which would otherwise
        // act on its copies of the fixture and of the test framework.
        _exit(match ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, so it cannot be mistaken for a match.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Connecting needs search permission on the directory and write permission on the socket file.
// With both granted, a refusal comes from the server and not from the file system. Call it after
// start(), since the socket file must exist.
void open_to_everyone(const std::string &dir, const std::string &socket) {
    chmod(dir.c_str(), 0755);
    chmod(socket.c_str(), 0666);
}

TEST_F(ApiServerTest, AUserWithoutTheRightIsRefusedWritesAndCalibrationButMayRead) {
    ASSERT_EQ(geteuid(), 0u) << "the test changes its uid in a child";
    start();
    open_to_everyone(dir.path(), socket_path);
    // The register is read before and after the refused requests, so the test shows that the write
    // had no effect and not only that it was answered with an error.
    const json before = parsed(ApiClient(socket_path).ask(R"({"cmd":"read","register":"CFG_21"})"));
    EXPECT_EQ(as_nobody(socket_path, R"({"cmd":"write","register":"CFG_21","value":17})",
                        "not_permitted"),
              0);
    EXPECT_EQ(as_nobody(socket_path, R"({"cmd":"calibrate","procedure":"begin"})", "not_permitted"),
              0);
    EXPECT_EQ(as_nobody(socket_path, R"({"cmd":"clear_energy","confirm":true})", "not_permitted"),
              0);
    EXPECT_EQ(as_nobody(socket_path, R"({"cmd":"status"})", ""), 0);
    const json after = parsed(ApiClient(socket_path).ask(R"({"cmd":"read","register":"CFG_21"})"));
    EXPECT_EQ(after["register"]["value"], before["register"]["value"]) << "nothing changed";
    EXPECT_FALSE(h.meter->calibrating());
}

TEST_F(ApiServerTest, AMemberOfTheAdminGroupMayWrite) {
    ASSERT_EQ(geteuid(), 0u);
    // The same write from the same user is refused in the test above; only the admin group given
    // here differs.
    start(kNobodyGroup);
    open_to_everyone(dir.path(), socket_path);
    EXPECT_EQ(as_nobody(socket_path, R"({"cmd":"write","register":"CFG_21","value":17})", ""), 0);
}

TEST_F(ApiServerTest, ACalibratingClientThatGoesAwayLeavesTheFormerCalibrationAndEnergy) {
    start();
    apply(220.0, 60.0, 0.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        // The inner scope is the point of the test: leaving it destroys the holder, which closes
        // its connection while the session is open.
        ApiClient holder(socket_path);
        const json begun = parsed(holder.ask(R"({"cmd":"calibrate","procedure":"begin"})"));
        ASSERT_EQ(begun["ok"], true) << begun.dump();
        EXPECT_EQ(begun["result"]["state"]["text"], "calibrating");
        ApiClient other(socket_path);
        // One session at a time: a second client cannot begin while the holder has it, but it
        // still gets a status, with no voltage in it during calibration.
        EXPECT_EQ(parsed(other.ask(R"({"cmd":"calibrate","procedure":"begin"})"))["error"], "busy");
        const json during = parsed(other.ask(R"({"cmd":"status"})"));
        EXPECT_EQ(during["snapshot"]["state"]["text"], "calibrating");
        EXPECT_TRUE(during["snapshot"]["voltage_v"].is_null());
        // The holder sends a step and goes away before its answer.
        holder.send_line(R"({"cmd":"calibrate","procedure":"effective_value"})");
    }
    ApiClient client(socket_path);
    json status;
    // Polls for about five seconds. Both conditions are needed because the power is read as a
    // number next, and a state of ready alone does not promise that measured values are back.
    for (int i = 0; i < 500; ++i) {
        status = parsed(client.ask(R"({"cmd":"status"})"));
        if (status["snapshot"]["state"]["text"] == "ready" &&
            !status["snapshot"]["voltage_v"].is_null())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(status["snapshot"]["state"]["text"], "ready");
    // 220 V x 60 A gives 13,200 W, again to a thousandth. A calibration left half changed by the
    // abandoned step would shift it.
    EXPECT_NEAR(status["snapshot"]["active_power_w"].get<double>(), 13200.0, 13.2)
        << "the former calibration is in force";
    EXPECT_GT(status["snapshot"]["energy"]["import_active_kwh"].get<double>(), 0.0)
        << "the energy from before begin is kept";
}

TEST_F(ApiServerTest, AClientThatLeavesInTheMiddleOfACommandHarmsNoOne) {
    start();
    // Each client leaves without reading its answer and with an unfinished line in the server's
    // hands; five in a row would show a fault that builds up.
    for (int i = 0; i < 5; ++i) {
        ApiClient leaver(socket_path);
        leaver.send_line(R"({"cmd":"registers"})");
        leaver.send_raw(R"({"cmd":"sta)");  // and half a line
    }
    ApiClient client(socket_path);
    EXPECT_EQ(parsed(client.ask(R"({"cmd":"registers"})"))["registers"].size(), 50u);
    EXPECT_EQ(parsed(client.ask(R"({"cmd":"status"})"))["ok"], true);
}

// Collects the lines of one calibrate request: its progress lines and the final one.
struct StepLines {
    std::vector<std::string> progress;
    json last;
};

// Works like ApiClient::ask but keeps the progress lines. The command is added to a copy, so
// callers give only the procedure and its values. A timeout or a closed connection yields null,
// which also ends the loop and leaves last as null.
StepLines calibrate(ApiClient &client, const json &request) {
    StepLines out;
    json line_request = request;
    line_request["cmd"] = "calibrate";
    client.send_line(line_request.dump());
    for (;;) {
        const json line = parsed(client.read_line(std::chrono::seconds(60)));
        if (!line.is_object() || !line.contains("progress")) {
            out.last = line;
            return out;
        }
        out.progress.push_back(line["progress"].get<std::string>());
    }
}

TEST_F(ApiServerTest, ACorrectionOutOfRangeAnswersWithTheRegisterAndItsRangeAndTheSessionGoesOn) {
    start();
    ApiClient client(socket_path);
    ASSERT_EQ(calibrate(client, {{"procedure", "begin"}}).last["ok"], true);
    apply(220.0, 5.0, 0.0);
    // The chip carries 5 A while the request claims 50 A. The reference is then 11,000 W against
    // 1,100 W measured, and a tenfold correction is more than the gain register can hold.
    const json refused =
        calibrate(client,
                  {{"procedure", "active_power_gain"}, {"voltage_v", 220}, {"current_a", 50}})
            .last;
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "out_of_range") << refused.dump();
    const std::string message = refused.value("message", "");
    EXPECT_NE(message.find("ACTIVE_POWER_GAIN_A would need "), std::string::npos) << message;
    EXPECT_NE(message.find("outside "), std::string::npos) << message;
    const json snapshot = parsed(client.ask(R"({"cmd":"status"})"))["snapshot"];
    EXPECT_EQ(snapshot["state"]["text"], "calibrating") << "the session stays open";
    EXPECT_EQ(snapshot["flash"]["can_save"], true);
    EXPECT_EQ(calibrate(client, {{"procedure", "abort"}}).last["ok"], true);
}

TEST_F(ApiServerTest, AWholeCalibrationThroughTheApiKeepsTheEnergyAndRefinesOnASecondPass) {
    start();
    apply(220.0, 60.0, 0.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ApiClient client(socket_path);
    // Taken before the session begins; the last check of the test compares the energy after finish
    // with it.
    const double before =
        parsed(client.ask(R"({"cmd":"status"})"))["snapshot"]["energy"]["import_active_kwh"];
    ASSERT_GT(before, 0.0);

    // The current and phase angle are put on the chip at 220 V before the request is sent, so each
    // step measures the load that its reference values describe.
    struct Step {
        double amps;
        double phi;
        json request;
    };
    // The references follow from the load: 220 x 5 x cos 60 is 550 W, 220 x 0.25 is 55 W, the same
    // current at 90 degrees is 55 var, and 220 x 5 x sin 30 is 550 var. Change a current or an
    // angle together with its reference, or the step calibrates to a wrong value.
    const std::vector<Step> steps{
        {0, 0, {{"procedure", "begin"}}},
        {0, 0, {{"procedure", "config_param"}, {"rated_current_a", 5}, {"pulses_per_kwh", 3200}}},
        {5, 0, {{"procedure", "active_power_gain"}, {"voltage_v", 220}, {"current_a", 5}}},
        {5, 60, {{"procedure", "active_power_phase"}, {"power_w", 550}}},
        {5, 60, {{"procedure", "active_power_phase"}, {"power_w", 550}}},  // the second pass
        {0.25, 0, {{"procedure", "active_power_offset"}, {"power_w", 55}}},
        {0.25, 90, {{"procedure", "reactive_power_offset"}, {"reactive_power_var", 55}}},
        {5, 30, {{"procedure", "reactive_power_phase"}, {"reactive_power_var", 550}}},
        {5, 0, {{"procedure", "finish"}}},
    };
    std::vector<std::string> progress;
    // Gathers the progress of all steps, since the search for the refining message runs after the
    // loop.
    for (const Step &step : steps) {
        apply(220.0, step.amps, step.phi);
        const StepLines lines = calibrate(client, step.request);
        ASSERT_EQ(lines.last["ok"], true) << step.request.dump() << ": " << lines.last.dump();
        EXPECT_EQ(lines.last["done"], true);
        EXPECT_EQ(lines.last["result"]["procedure"], step.request["procedure"]);
        EXPECT_FALSE(lines.progress.empty()) << step.request.dump();
        progress.insert(progress.end(), lines.progress.begin(), lines.progress.end());
        if (step.request["procedure"] == "config_param") {
            EXPECT_EQ(lines.last["result"]["params"]["pulses_per_kwh"], 3200);
            EXPECT_TRUE(lines.last["result"]["registers"].contains("PULSE_CONST"));
        }
    }
    const auto refined = std::find_if(progress.begin(), progress.end(), [](const std::string &p) {
        return p.find("active_power_phase: refining") != std::string::npos;
    });
    EXPECT_NE(refined, progress.end()) << "the second run of a phase step refines";

    apply(220.0, 5.0, 0.0);
    json s;
    for (int i = 0; i < 500; ++i) {
        // The is_number() check comes before the conversion because the power can be null, and
        // converting null to a double throws. The loop also waits for the value to settle within
        // 1.1 W, for about five seconds at most.
        s = parsed(client.ask(R"({"cmd":"status"})"))["snapshot"];
        if (s["state"]["text"] == "ready" && s["active_power_w"].is_number() &&
            std::abs(s["active_power_w"].get<double>() - 1100.0) < 1.1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(s["state"]["text"], "ready");
    EXPECT_NEAR(s["active_power_w"].get<double>(), 1100.0, 1.1);
    EXPECT_GE(s["energy"]["import_active_kwh"].get<double>(), before)
        << "the energy from before the calibration is kept";
}

}  // namespace
