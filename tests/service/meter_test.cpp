// The service library's meter against the in-process emulated chip in virtual time: the honest
// state of a blank flash, values and energy after the first-run calibration, tariffs, saving,
// restarts after a kill, a chip or port that goes away and comes back, and what an observer of the
// chip thread is told.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "meter_harness.h"
#include "service/api.h"
#include "service/calibration_session.h"
#include "service/tariff_schedule.h"
#include "support/log_capture.h"

namespace {

using rn8209_service::ChipStatus;
using Kinds = std::vector<std::string>;
using rn8209_test::MeterHarness;

// Pulses per kWh, so one pulse is 1/3200 kWh, or 0.3125 Wh. It has to match the pulses_per_kwh the
// calibration requests below send, because these tests convert between pulses and kWh with it.
constexpr double kMeterConstant = 3200.0;

// The truth must be well above zero: it is the divisor, and a negative one would give a negative
// error that passes every upper bound. Tests that reach a zero cosine or sine skip that quantity.
double relative_error(double measured, double truth) {
    return std::abs(measured - truth) / truth;
}

// Counts log texts, not occurrences: a text that holds the part twice counts once. Comparing with
// exactly 1 shows both that the message came and that retries did not repeat it.
int count_containing(const rn8209_test::LogCapture &log, const std::string &part) {
    int n = 0;
    for (const std::string &t : log.texts())
        n += t.find(part) != std::string::npos ? 1 : 0;
    return n;
}

// The chip's health and the meter's state are separate. The chip answers and gives its device id,
// so chip_status is ok, while the missing calibration alone keeps the state at PARAM_BAD and the
// values empty.
TEST(MeterStart, BlankFlashIsUncalibratedWithEveryValueNull) {
    MeterHarness h;
    h.meter->start_up();
    const auto s = h.meter->snapshot();
    EXPECT_EQ(s->state, RN8209_STATE_PARAM_BAD);
    EXPECT_EQ(s->chip_status, ChipStatus::ok);
    EXPECT_EQ(s->device_id, std::optional<uint32_t>(0x820900));
    EXPECT_FALSE(s->voltage_v.has_value());
    EXPECT_FALSE(s->active_power_w.has_value());
    EXPECT_FALSE(s->energy.has_value());
    // The JSON is searched as text because a reader must find the key with an explicit null; a key
    // left out would look the same in the optional fields checked above.
    EXPECT_NE(s->json.find("\"state\":{\"code\":2,\"text\":\"uncalibrated\"}"), std::string::npos);
    EXPECT_NE(s->json.find("\"voltage_v\":null"), std::string::npos);
    // Ticking an uncalibrated meter runs no rotation and saves nothing.
    h.run_for(120);
    EXPECT_EQ(h.meter->snapshot()->rotation_count, 0u);
    EXPECT_EQ(h.persist_count, 0);
}

// Brings the meter to a calibrated, measuring state for each test. GoogleTest builds a new fixture
// object per test, so load, faults and saved energy do not carry over from one test to the next.
class CalibratedMeter : public testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
        // measured values without first checking the calibration.
        ASSERT_TRUE(h.start_calibrated());
        // Tests read the snapshot or take baselines straight away, so completed rotations have to
        // be there already.
        h.rotations(2);
    }
    MeterHarness h;
};

TEST_F(CalibratedMeter, ReportsTheOperatingPointInUnitsWithinATenthOfAPercent) {
    const auto s = h.meter->snapshot();
    ASSERT_TRUE(s->voltage_v && s->current_a && s->active_power_w && s->frequency_hz);
    EXPECT_LT(relative_error(*s->voltage_v, 220.0), 0.001);
    EXPECT_LT(relative_error(*s->current_a, 5.0), 0.001);
    EXPECT_LT(relative_error(*s->active_power_w, 1100.0), 0.001);
    EXPECT_LT(relative_error(*s->apparent_power_va, 1100.0), 0.001);
    EXPECT_LT(relative_error(*s->frequency_hz, 50.0), 0.001);
    EXPECT_NEAR(*s->power_factor, 1.0, 0.001);
    EXPECT_EQ(s->state, RN8209_STATE_READY);
    EXPECT_EQ(s->checksum_ok, std::optional<bool>(true));

    // At 60 degrees the active power is 230 x 12 x 0.5 = 1380 W and the reactive power 2760 x
    // 0.866, about 2390 var. Both powers get 0.2 % here, twice the tolerance of voltage and
    // current.
    h.apply(230.0, 12.0, 60.0);
    h.rotations(2);
    const auto t = h.meter->snapshot();
    EXPECT_LT(relative_error(*t->voltage_v, 230.0), 0.001);
    EXPECT_LT(relative_error(*t->current_a, 12.0), 0.001);
    EXPECT_LT(relative_error(*t->active_power_w, 230.0 * 12.0 * 0.5), 0.002);
    EXPECT_LT(relative_error(*t->reactive_power_var, 230.0 * 12.0 * std::sqrt(3.0) / 2), 0.002);
}

// Separates two kinds of error: the meter's count against the chip's own count, where one pulse
// may be in transit, and the count against the true energy, where the calibration's gain error
// also enters.
TEST_F(CalibratedMeter, EnergyFollowsTheChipPulseForPulseOverALongRun) {
    h.apply(220.0, 30.0, 0.0);  // 6.6 kW: about 5.9 pulses per second
    // The rotation brings the meter up to date at the new load before the three baselines are
    // taken; pulses still unread here would show up later as a surplus.
    h.rotations(1);
    const uint64_t chip_before = rn8209_emu_active_pulses(h.emu);
    const uint32_t meter_before = h.import_pulses();
    const double truth_before = rn8209_emu_true_active_energy_kwh(h.emu);
    h.run_for(3 * 3600.0);  // three hours, about 63,000 pulses
    // Differences are compared because the two counters need not start from the same number. They
    // are signed so that a meter one pulse behind gives -1 and not a huge unsigned value.
    const int64_t chip = static_cast<int64_t>(rn8209_emu_active_pulses(h.emu) - chip_before);
    const int64_t registered = static_cast<int64_t>(h.import_pulses() - meter_before);
    // 6.6 kW for 3 h is 19.8 kWh, or 63,360 pulses. The lower bound keeps the comparison below
    // from passing on a meter and a chip that both stood still.
    EXPECT_GT(registered, 60000);
    EXPECT_LE(std::llabs(registered - chip), 1) << "registered " << registered << ", chip " << chip;
    const double truth = (rn8209_emu_true_active_energy_kwh(h.emu) - truth_before) * kMeterConstant;
    // For 63,360 true pulses the allowance is 0.1 %, about 63 pulses, plus one for the fraction of
    // a pulse not yet counted.
    EXPECT_LE(std::abs(static_cast<double>(registered) - truth), 0.001 * truth + 1.0);
    // Readers are shown the energy of the last save.
    ASSERT_TRUE(h.meter->store().save());
    // The snapshot shows the save only once a later rotation has published it. The tolerance of
    // 1e-6 kWh is about 0.003 pulse, so one pulse too many or too few fails.
    h.rotations(1);
    EXPECT_NEAR(h.import_kwh(), h.saved_import_pulses / kMeterConstant, 1e-6);
}

TEST_F(CalibratedMeter, SavesAtTheIntervalOnlyWhenTheEnergyChanged) {
    const int before = h.persist_count;
    h.run_for(30);
    EXPECT_EQ(h.persist_count, before) << "no save before the interval";
    // This makes 65 s in all since the baseline, enough for one save but not for a second.
    h.run_for(35);
    EXPECT_EQ(h.persist_count, before + 1);
    EXPECT_TRUE(h.meter->snapshot()->saved_at_ms.has_value());

    h.apply(220.0, 0.0, 0.0);  // no load: the counters stand still
    h.run_for(65);             // the save due now writes the last pulses
    const int settled = h.persist_count;
    // Long enough for several save intervals to pass, so an unconditional periodic save would show
    // up in the count.
    h.run_for(300);
    EXPECT_EQ(h.persist_count, settled) << "nothing changed, nothing written";

    h.apply(220.0, 5.0, 0.0);
    // At 1100 W ten seconds bring about 10 pulses, so the stop has something new to write. The
    // baseline is read after them because a save may fall due as soon as the energy changes again.
    h.run_for(10);
    const int before_stop = h.persist_count;
    h.meter->shut_down();
    EXPECT_EQ(h.persist_count, before_stop + 1) << "the stop saves";
    EXPECT_EQ(h.saved_import_pulses, h.import_pulses());
}

TEST_F(CalibratedMeter, FlashTroubleIsCountedInTheSnapshotAndLoggedOnceWhenItFirstAppears) {
    rn8209_test::LogCapture log;
    // The driver's fault counters are global totals that earlier tests in the same process may
    // have raised, so the checks below compare with this copy and not with zero.
    const rn8209_flash_faults_t before = rn8209_flash_faults;
    meter_flash->bad_blocks[1] = 1;  // slot-bitmap copy A refuses every mark
    meter_flash->bad_blocks[5] = 1;  // the record ring's second sector will not erase
    h.apply(220.0, 60.0, 0.0);
    // 60 A is 13.2 kW, about 23 pulses in 2 s, so each save has new energy to write. The repeated
    // saves move the record ring on until it comes to the sector that will not erase.
    for (int n = 0; n < 24; ++n) {
        h.run_for(2);
        ASSERT_TRUE(h.meter->store().save()) << "save " << n;
    }
    h.rotations(1);
    const auto s = h.meter->snapshot();
    EXPECT_TRUE(s->flash->can_save);
    // The bad sector is skipped once during these saves, whereas the bitmap copy fails again and
    // again. Even so each kind of trouble is logged a single time; the counters carry the
    // repetition.
    EXPECT_EQ(s->flash->skipped_sectors, before.skipped_sectors + 1);
    EXPECT_EQ(s->flash->last_skipped_sector, std::optional<uint32_t>(5));
    EXPECT_GT(s->flash->bitmap_write_failures, before.bitmap_write_failures + 1);
    EXPECT_NE(s->json.find("\"last_skipped_sector\":5"), std::string::npos) << s->json;
    EXPECT_EQ(count_containing(log, "record sector would not erase"), 1) << log.joined();
    EXPECT_EQ(count_containing(log, "(sector 5)"), 1) << log.joined();
    EXPECT_EQ(count_containing(log, "slot-bitmap copy refused a mark"), 1) << log.joined();

    // The energy survives the failing sectors: a meter started from the flash has all of it.
    const uint32_t counted = h.import_pulses();
    // The stop comes before the new meter is made so that the last pulses are in the flash;
    // without that save the new meter could lack what was counted since the loop's last one.
    h.meter->shut_down();
    h.make_meter();
    h.meter->start_up();
    EXPECT_EQ(h.import_pulses(), counted);
}

// Runs one calibrate request through the meter's session on this thread.
rn8209_service::StepOutcome calibrate(MeterHarness &h, const nlohmann::json &request) {
    // The session lives in the meter, so successive calls continue the same one: begin opens it,
    // and finish or abort closes it. Progress lines are dropped here; tests that need them call
    // run themselves.
    return h.meter->calibration().run(1, request, [](const std::string &) {});
}

// The first step of a session at no load: a 5 A meter at 3200 pulses/kWh.
bool configured_at_no_load(MeterHarness &h) {
    // The step takes the RMS offsets and so needs voltage without current. The load stays at zero
    // afterwards, so a caller has to apply one before the next step that measures power.
    h.apply(220.0, 0.0, 0.0);
    return calibrate(
               h, {{"procedure", "config_param"}, {"rated_current_a", 5}, {"pulses_per_kwh", 3200}})
        .ok;
}

// A refusal must leave three traces: an answer with the register and its range, one log line, and
// unchanged parameters. With 32768 counts standing for a gain of 1, a gain of +9 would need about
// 294,912, far over 32767.
TEST_F(CalibratedMeter, ACorrectionTheRegisterCannotHoldIsLoggedAndAnsweredWithItsRange) {
    rn8209_test::LogCapture log;
    ASSERT_TRUE(calibrate(h, {{"procedure", "begin"}}).ok);
    ASSERT_TRUE(configured_at_no_load(h));
    h.apply(220.0, 5.0, 0.0);
    // Ten times the power the chip measures: a gain of +9, far beyond the register's +-1.
    const auto refused =
        calibrate(h, {{"procedure", "active_power_gain"}, {"voltage_v", 220}, {"current_a", 50}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "out_of_range");
    EXPECT_NE(refused.message.find("ACTIVE_POWER_GAIN_A would need "), std::string::npos)
        << refused.message;
    EXPECT_NE(refused.message.find("outside -32768 to 32767"), std::string::npos)
        << refused.message;
    EXPECT_EQ(count_containing(log,
                               "calibration step active_power_gain refused: "
                               "ACTIVE_POWER_GAIN_A would need "),
              1)
        << log.joined();
    EXPECT_EQ(h.meter->instance().params.active_power_gain_a, 0u) << "nothing was recorded";

    // The session stays open: the right reference calibrates.
    EXPECT_TRUE(
        calibrate(h, {{"procedure", "active_power_gain"}, {"voltage_v", 220}, {"current_a", 5}})
            .ok);
    // A step that fails for another reason is no refusal: the chip gives no readings.
    h.line_dead = true;
    // The error is chip_failed and not out_of_range: a caller can correct its reference after a
    // refusal, but not when the readings themselves are missing.
    const auto failed = calibrate(h, {{"procedure", "effective_value"}});
    EXPECT_EQ(failed.error, "chip_failed") << failed.message;
    h.line_dead = false;
    ASSERT_TRUE(calibrate(h, {{"procedure", "abort"}}).ok);
}

// A reactive phase error of 0.1 rad beside a reactive offset of +30,000 counts: the first pass
// measures the offset with the phase correction still holding part of it and needs more than
// the register holds. That step is left uncorrected, said so, and sending it again refines from
// the corrections now in place: the two passes calibrate what one cannot.
TEST_F(CalibratedMeter, AFirstPassRefusedIsLeftToTheSecondPassWhichCalibratesIt) {
    rn8209_emu_front_end_t fe = rn8209_emu_nominal_front_end();
    fe.reactive_phase_error_rad = 0.1;
    fe.power_offset_a = 30000;
    fe.reactive_offset = 30000;
    // The front end changes after the fixture has calibrated the nominal one, so the calibration
    // in force no longer fits and the session below has to find new corrections.
    rn8209_emu_set_front_end(h.emu, &fe);
    // Taken before begin and compared again after it: opening a session must leave this block as
    // it was, because abort returns to it.
    const nlohmann::json in_force = h.meter->calibration().in_force();
    ASSERT_TRUE(in_force.is_object());
    EXPECT_EQ(in_force["pulses_per_kwh"], 3200);

    ASSERT_TRUE(calibrate(h, {{"procedure", "begin"}}).ok);
    EXPECT_EQ(nlohmann::json(h.meter->calibration().in_force()), in_force)
        << "the block abort puts back";
    ASSERT_TRUE(configured_at_no_load(h));
    h.apply(220.0, 5.0, 0.0);
    ASSERT_TRUE(
        calibrate(h, {{"procedure", "active_power_gain"}, {"voltage_v", 220}, {"current_a", 5}})
            .ok);
    // One calibration step: the load to apply and the request that states the true power at that
    // load. The two must agree, since the correction is worked out from their ratio or difference.
    struct Step {
        double amps, phi;
        nlohmann::json request;
    };
    // The references follow from 220 V: 1100 W x cos 60 = 550 W, 1100 x sin 30 = 550 var, 220 x
    // 0.25 = 55 W, and 55 x sin 30 = 27.5 var. The offsets are taken at a twentieth of the rated
    // current, where a fixed error in counts weighs twenty times as much against the power.
    const std::vector<Step> pass{
        {5.0, 60.0, {{"procedure", "active_power_phase"}, {"power_w", 550}}},
        {5.0, 30.0, {{"procedure", "reactive_power_phase"}, {"reactive_power_var", 550}}},
        {0.25, 0.0, {{"procedure", "active_power_offset"}, {"power_w", 55}}},
        {0.25, 30.0, {{"procedure", "reactive_power_offset"}, {"reactive_power_var", 27.5}}},
    };
    std::vector<std::string> progress;
    for (const Step &step : pass) {
        h.apply(220.0, step.amps, step.phi);
        const auto done = h.meter->calibration().run(
            1, step.request, [&](const std::string &line) { progress.push_back(line); });
        ASSERT_TRUE(done.ok) << step.request.dump() << ": " << done.message;
        // A deferred step still answers ok, so the result has to be searched for the key. Here
        // only the reactive offset may be deferred; the other three steps must fit on the first
        // pass.
        const bool deferred = done.result.contains("deferred");
        EXPECT_EQ(deferred, step.request["procedure"] == "reactive_power_offset")
            << done.result.dump();
        if (deferred) {
            EXPECT_EQ(done.result["deferred"]["register"], "REACTIVE_POWER_OFFSET_A");
            // A positive offset is removed by a negative correction, so the value needed lies
            // beyond the lower end of the register's range.
            EXPECT_LT(done.result["deferred"]["needed"].get<double>(), -32768.0);
            EXPECT_EQ(done.result["registers"]["REACTIVE_POWER_OFFSET_A"], 0) << "left uncorrected";
            // The reason is the last line but one of the progress gathered over all steps so far.
            // The size check comes first because with fewer than two lines the unsigned index
            // would wrap.
            ASSERT_GE(progress.size(), 2u);
            const std::string &why = progress[progress.size() - 2];
            EXPECT_NE(why.find("left uncorrected for the second pass"), std::string::npos) << why;
        }
    }
    // The same loads and requests go out again in the same order. A deferral is now a failure, and
    // the first progress line must say that the step refines the corrections in place.
    for (const Step &step : pass) {
        h.apply(220.0, step.amps, step.phi);
        std::string first_line;
        const auto done = h.meter->calibration().run(1, step.request, [&](const std::string &l) {
            if (first_line.empty())
                first_line = l;
        });
        ASSERT_TRUE(done.ok) << step.request.dump() << ": " << done.message;
        EXPECT_FALSE(done.result.contains("deferred")) << done.result.dump();
        EXPECT_NE(first_line.find(": refining"), std::string::npos) << first_line;
    }
    ASSERT_TRUE(calibrate(h, {{"procedure", "finish"}}).ok);
    h.rotations(2);
    // The result is checked with the session finished, through ordinary snapshots. The loads
    // include 5 A at 90 degrees, which neither pass used, so the corrections must hold away from
    // their own reference points.
    for (const auto &[amps, phi, tolerance] : std::vector<std::tuple<double, double, double>>{
             {5.0, 0.0, 0.001}, {5.0, 60.0, 0.002}, {0.25, 0.0, 0.001}, {5.0, 90.0, 0.002}}) {
        h.apply(220.0, amps, phi);
        h.rotations(2);
        const auto s = h.meter->snapshot();
        const double rad = phi * M_PI / 180.0;
        // At 90 degrees the true active power is practically zero, and at 0 degrees the true
        // reactive power is zero; a relative error has no meaning there. At 5 A and 60 degrees
        // both are checked, 550 W and about 953 var.
        if (phi < 90.0) {
            EXPECT_LT(relative_error(*s->active_power_w, 220.0 * amps * std::cos(rad)), tolerance)
                << amps << " A at " << phi << " degrees: " << *s->active_power_w;
        }
        if (phi > 0.0) {
            EXPECT_LT(relative_error(*s->reactive_power_var, 220.0 * amps * std::sin(rad)),
                      tolerance)
                << amps << " A at " << phi << " degrees: " << *s->reactive_power_var;
        }
    }
}

// The second pass that still cannot fit its correction is refused with the refusal's detail.
TEST_F(CalibratedMeter, ASecondPassRefusedAnswersOutOfRangeWithTheRefusal) {
    ASSERT_TRUE(calibrate(h, {{"procedure", "begin"}}).ok);
    ASSERT_TRUE(configured_at_no_load(h));
    // A reference ten times the power applied: no offset register explains it.
    h.apply(220.0, 0.25, 0.0);
    const nlohmann::json wrong{{"procedure", "active_power_offset"}, {"power_w", 550}};
    // The load gives 55 W and the request claims 550 W. The first time the step answers ok with a
    // deferral, so ok alone does not mean corrected; sending it again turns the same misfit into
    // an error.
    const auto first = calibrate(h, wrong);
    ASSERT_TRUE(first.ok) << first.message;
    EXPECT_TRUE(first.result.contains("deferred"));
    const auto second = calibrate(h, wrong);
    EXPECT_EQ(second.error, "out_of_range");
    EXPECT_EQ(second.detail["refusal"]["register"], "ACTIVE_POWER_OFFSET_A") << second.detail;
    EXPECT_EQ(second.detail["refusal"]["maximum"], 32767);
    ASSERT_TRUE(calibrate(h, {{"procedure", "abort"}}).ok);
}

TEST_F(CalibratedMeter, ConfigParamTakesAChosenStartingCurrentOrKeepsTheDefaultOne) {
    ASSERT_TRUE(calibrate(h, {{"procedure", "begin"}}).ok);
    h.apply(220.0, 0.0, 0.0);  // the step also takes the RMS offsets: voltage, no current
    // Runs config_param with the extra keys merged over the usual request and returns the starting
    // threshold written, after checking that both threshold registers agree.
    const auto threshold = [this](const nlohmann::json &extra) -> double {
        nlohmann::json request{
            {"procedure", "config_param"}, {"rated_current_a", 5}, {"pulses_per_kwh", 3200}};
        request.update(extra);
        const auto step = calibrate(h, request);
        EXPECT_TRUE(step.ok) << request.dump() << ": " << step.message;
        // A fatal assertion cannot be used in a lambda that returns a value, so a failed step
        // returns -1, which also fails the caller's comparisons.
        if (!step.ok)
            return -1;
        EXPECT_EQ(step.result["registers"]["START_THRESHOLD_1"],
                  step.result["registers"]["START_THRESHOLD_2"]);
        return step.result["registers"]["START_THRESHOLD_1"].get<double>();
    };
    // Without a starting current: 0.4 % of 5 A, 20 mA.
    const double default_threshold = threshold(nlohmann::json::object());
    // Above 4 counts, a quarter of the threshold differs from the whole by more than 3 counts. The
    // tolerance of one count below can then tell a chosen starting current from an ignored one.
    ASSERT_GT(default_threshold, 4.0);
    EXPECT_NEAR(threshold({{"starting_current_a", 0.02}}), default_threshold, 1.0);
    // 0.005 A is 0.1 % of 5 A, a quarter of the default 0.02 A, so the threshold must shrink in
    // the same proportion, give or take one count of rounding.
    EXPECT_NEAR(threshold({{"starting_current_a", 0.005}}), default_threshold / 4.0, 1.0)
        << "class 0.2S starts at 0.1 % In";
    // The previous request chose 0.005 A; leaving the key out must bring the default back and not
    // keep that choice.
    EXPECT_DOUBLE_EQ(threshold(nlohmann::json::object()), default_threshold);

    // A negative current is turned down as a malformed request naming its field, unlike a
    // correction that is well formed but does not fit its register.
    const auto negative = calibrate(h, {{"procedure", "config_param"},
                                        {"rated_current_a", 5},
                                        {"pulses_per_kwh", 3200},
                                        {"starting_current_a", -1}});
    EXPECT_EQ(negative.error, "bad_request");
    EXPECT_NE(negative.message.find("starting_current_a"), std::string::npos);
    ASSERT_TRUE(calibrate(h, {{"procedure", "abort"}}).ok);
}

TEST_F(CalibratedMeter, ARestartAfterAKillLosesAtMostThePulsesSinceTheLastSaveAndNeverCountsTwice) {
    h.apply(220.0, 30.0, 0.0);
    for (int round = 0; round < 4; ++round) {
        // The rounds last 60, 77, 94 and 111 s, which shifts the kill to different points between
        // two saves.
        h.run_for(60.0 + 17.0 * round);  // one save at 60 s, then pulses not yet saved
        const uint32_t before_kill = h.import_pulses();
        const uint32_t saved = h.saved_import_pulses;
        ASSERT_LE(saved, before_kill);
        // SIGKILL: the meter goes without shut_down; the chip keeps counting meanwhile.
        kernel_clock_advance_ns(5'000'000'000ull);
        // The flash has to be put back to what was persisted before the new meter starts, because
        // start_up loads its energy from there. Whatever the killed meter held only in memory is
        // gone.
        h.flash_from_images();
        h.make_meter();
        h.meter->start_up();
        ASSERT_EQ(h.meter->instance().state, RN8209_STATE_READY);
        const uint32_t loaded = h.import_pulses();
        EXPECT_EQ(loaded, saved) << "round " << round;
        // Read after start_up, so the pulses the chip counted during the 5 s outage, about 29 at
        // this load, are not part of what the meter may add.
        const uint64_t chip_at_start = rn8209_emu_active_pulses(h.emu);
        h.run_for(20);
        // What the meter adds after the restart is what the chip counted since, never more.
        EXPECT_LE(h.import_pulses() - loaded, rn8209_emu_active_pulses(h.emu) - chip_at_start + 1);
        EXPECT_GE(h.import_pulses(), loaded);
    }
}

TEST_F(CalibratedMeter, ASilentChipIsReportedOnceRetriedAndResumedWithItsEnergy) {
    rn8209_test::LogCapture log;
    h.apply(220.0, 30.0, 0.0);
    h.run_for(20);
    const uint32_t before = h.import_pulses();
    const uint64_t chip_before = rn8209_emu_active_pulses(h.emu);
    rn8209_emu_faults_t faults{};
    faults.absent = 1;
    rn8209_emu_set_faults(h.emu, &faults);
    // Long enough for repeated attempts. link_failures shows that the chip was tried and failed,
    // while the log must still hold one message for the whole outage.
    h.run_for(120);
    auto s = h.meter->snapshot();
    EXPECT_EQ(s->chip_status, ChipStatus::not_answering);
    EXPECT_FALSE(s->voltage_v.has_value()) << "no stale value while the chip is silent";
    EXPECT_FALSE(s->active_power_w.has_value());
    EXPECT_GT(s->link_failures, 0u);
    EXPECT_EQ(count_containing(log, "does not answer"), 1) << log.joined();

    faults.absent = 0;
    rn8209_emu_set_faults(h.emu, &faults);
    h.run_for(60);
    s = h.meter->snapshot();
    EXPECT_EQ(s->chip_status, ChipStatus::ok);
    EXPECT_EQ(s->state, RN8209_STATE_READY);
    ASSERT_TRUE(s->active_power_w.has_value());
    EXPECT_LT(relative_error(*s->active_power_w, 6600.0), 0.001);
    EXPECT_EQ(count_containing(log, "answers again"), 1);
    // The chip counted on through the silence; the meter takes those pulses, once.
    const uint64_t chip = rn8209_emu_active_pulses(h.emu) - chip_before;
    EXPECT_LE(h.import_pulses() - before, chip + 1);
    // 12 pulses are about 2 s at this load. The slack is added on the left and not subtracted from
    // the chip's count, which is unsigned and would wrap if it were smaller.
    EXPECT_GE(h.import_pulses() - before + 12, chip) << "at most two rotations' pulses unread";
}

TEST_F(CalibratedMeter, AVanishedPortIsReportedAndTheMeterResumesWhenItReturns) {
    rn8209_test::LogCapture log;
    h.run_for(10);
    const uint32_t before = h.import_pulses();
    h.port_present = false;
    h.run_for(90);
    // A missing port has a status of its own, distinct from not_answering, where the port is there
    // but the chip stays silent.
    EXPECT_EQ(h.meter->snapshot()->chip_status, ChipStatus::no_port);
    EXPECT_EQ(count_containing(log, "port is gone"), 1) << log.joined();
    h.port_present = true;
    h.run_for(60);
    const auto s = h.meter->snapshot();
    EXPECT_EQ(s->chip_status, ChipStatus::ok);
    EXPECT_TRUE(s->voltage_v.has_value());
    EXPECT_GE(h.import_pulses(), before);
}

TEST_F(CalibratedMeter, AChipResetIsNoticedAndReprogrammedWithoutLosingTheCountedEnergy) {
    rn8209_test::LogCapture log;
    h.apply(220.0, 30.0, 0.0);
    h.run_for(40);
    const uint32_t before = h.import_pulses();
    rn8209_emu_reset(h.emu);  // registers back to reset values, counters cleared
    h.run_for(60);
    EXPECT_EQ(count_containing(log, "was reset"), 1) << log.joined();
    const auto s = h.meter->snapshot();
    EXPECT_EQ(s->state, RN8209_STATE_READY);
    ASSERT_TRUE(s->active_power_w.has_value());
    // The right power is the proof of reprogramming: the reset wiped the calibration registers, so
    // 6600 W within 0.1 % needs them written again.
    EXPECT_LT(relative_error(*s->active_power_w, 6600.0), 0.001);
    // The chip's counters restart from zero, yet the meter's total must not follow them down.
    EXPECT_GE(h.import_pulses(), before);
}

// The energy command's BCD forms are the decimal energies' own counters cut after the decimals
// asked for: the same numbers, also where a float would round them.
TEST_F(CalibratedMeter, TheEnergyCommandsBcdIsItsDecimalEnergyCutAfterTheDecimalsAskedFor) {
    rn8209_service::PulseCounts counts = h.meter->store().counted();
    // Rounding and cutting differ for this count: with no decimals it is 9999, not 10000, and with
    // four it is 99999896, which fills all eight BCD digits. Near 10,000 a float moves in steps of
    // about 0.001 kWh, too coarse for the fourth decimal.
    counts[0].forward_active = 31'999'967;  // 9,999.9896875 kWh: more digits than a float holds
    h.meter->store().restore(counts);
    for (int decimals = 0; decimals <= 4; ++decimals) {
        nlohmann::json answer;
        uint32_t pulses = 0;
        rn8209_service::WatchStart watch;
        rn8209_service::handle_request(
            *h.meter, rn8209_service::Peer{1, 0, 0, true},
            R"({"cmd":"energy","bcd_decimals":)" + std::to_string(decimals) + "}",
            [&](std::string line, bool) {
                answer = nlohmann::json::parse(line);
                pulses = h.saved_import_pulses;  // the energy of the last save is answered
            },
            &watch);
        // The answer may arrive only while this rotation runs, so the variables the callback fills
        // and the watch must live until after it.
        h.rotations(1);
        ASSERT_TRUE(answer["bcd"]["import_active_kwh"].is_string()) << answer.dump();
        const std::string hex = answer["bcd"]["import_active_kwh"].get<std::string>();
        uint64_t digits = 0;
        // The string holds four bytes of two decimal digits each, lowest byte first, so the pairs
        // are read from the end: "96989999" gives 99999896.
        for (int pair = 3; pair >= 0; --pair)
            digits = digits * 100 + std::stoul(hex.substr(static_cast<size_t>(2 * pair), 2));
        uint64_t scale = 1;
        for (int d = 0; d < decimals; ++d)
            scale *= 10;
        // The 64-bit scale makes the product 64-bit; 31,999,967 x 10,000 would overflow 32 bits.
        // The integer division cuts the rest off, as the BCD form must.
        EXPECT_EQ(digits, pulses * scale / 3200)
            << decimals << " decimals, " << pulses << " pulses";
        EXPECT_NEAR(answer["energy"]["import_active_kwh"].get<double>(), pulses / kMeterConstant,
                    1e-6);
    }
}

// Records what the chip thread tells its observer.
class RecordingObserver : public rn8209_service::MeterObserver {
  public:
    // Keeps the rotation numbers alone, in the order told, so a skipped or repeated rotation shows
    // as a gap or a duplicate.
    void rotation_completed(const rn8209_service::Snapshot &snapshot) override {
        rotations.push_back(snapshot.rotation_count);
    }
    void meter_event(const rn8209_service::HistoryEvent &event) override {
        // Equal times are allowed, since several events can fall within one millisecond.
        EXPECT_GE(event.time_ms, last_time_ms) << "events come in the order they happened";
        last_time_ms = event.time_ms;
        events.push_back(event);
    }
    // The kinds of the events since the last call.
    Kinds take() {
        // Empties the list, so each check sees just the events since the previous one. References
        // into events must be used before this call; the rotation numbers are left alone.
        Kinds kinds;
        for (const auto &e : events)
            kinds.push_back(e.kind);
        events.clear();
        return kinds;
    }

    std::vector<uint64_t> rotations;
    std::vector<rn8209_service::HistoryEvent> events;
    int64_t last_time_ms = 0;
};

TEST_F(CalibratedMeter, AnObserverFollowsEveryRotationAndEachEventOnce) {
    RecordingObserver seen;
    h.meter->set_observer(&seen);
    const uint64_t first = h.meter->snapshot()->rotation_count + 1;
    h.rotations(3);
    // The numbers must follow on from the last snapshot without a gap, which also shows that each
    // rotation is told once.
    EXPECT_EQ(seen.rotations, (std::vector<uint64_t>{first, first + 1, first + 2}));
    EXPECT_TRUE(seen.take().empty()) << "a plain rotation is no event";

    rn8209_emu_reset(h.emu);
    h.run_for(40);
    // The count is asserted before the second event is indexed. The reset is told first, then the
    // restoring of the energy with its amount.
    ASSERT_EQ(seen.events.size(), 2u);
    const nlohmann::json &restored = seen.events[1].details;
    EXPECT_GT(restored["energy"]["import_active_kwh"].get<double>(), 0.0) << restored.dump();
    EXPECT_EQ(seen.take(), (Kinds{"chip_reset", "energy_restored"}));

    rn8209_emu_faults_t faults{};
    faults.absent = 1;
    rn8209_emu_set_faults(h.emu, &faults);
    h.run_for(60);  // several retries, one loss
    faults.absent = 0;
    rn8209_emu_set_faults(h.emu, &faults);
    h.run_for(40);
    EXPECT_EQ(seen.take(), (Kinds{"chip_lost", "chip_back", "energy_restored"}));

    h.port_present = false;
    h.run_for(60);
    h.port_present = true;
    h.run_for(40);
    // The chip is reported lost before its port is, and they return in the opposite order; the
    // energy is restored last, once the chip can take it.
    EXPECT_EQ(seen.take(),
              (Kinds{"chip_lost", "port_lost", "port_back", "chip_back", "energy_restored"}));

    ASSERT_TRUE(h.meter->link().write_register(RN8209_REG_CFG_20, 4660));
    // No rotation runs between the write and this check, so the event has to be told during the
    // write itself.
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.events[0].kind, "write");
    EXPECT_EQ(seen.events[0].details["register"], "CFG_20");
    EXPECT_EQ(seen.events[0].details["new"], 4660);
    seen.take();

    meter_flash->bad_blocks[1] = 1;  // slot-bitmap copy A refuses every mark
    // Five seconds at 1100 W bring about 5 pulses, so the save has changed energy to write and
    // therefore marks the bitmap.
    h.run_for(5);
    ASSERT_TRUE(h.meter->store().save());
    h.rotations(2);
    // The block is made good again before the clear and the calibrations below; further refused
    // marks would add flash_fault events to the lists they expect.
    meter_flash->bad_blocks[1] = 0;
    ASSERT_EQ(seen.events.size(), 1u) << "one save, one event";
    EXPECT_EQ(seen.events[0].kind, "flash_fault");
    EXPECT_EQ(seen.events[0].details["fault"],
              "a slot-bitmap copy refused a mark; the other copy holds it");
    EXPECT_EQ(seen.events[0].details["count"], rn8209_flash_faults.bitmap_write_failures);
    seen.take();

    ASSERT_TRUE(h.meter->store().clear());
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_GT(seen.events[0].details["energy"]["import_active_kwh"].get<double>(), 0.0)
        << "the energy before the clear";
    EXPECT_EQ(seen.take(), (Kinds{"clear_energy"}));

    // Runs a whole calibration, with the callback setting the emulated chip's load for each step.
    // The observer gets the start, one restoring of the energy and the finish, not the single
    // steps.
    ASSERT_TRUE(rn8209_service::calibrate_simulated_chip(
        *h.meter, [this](const rn8209_emu_operating_point_t &p) {
            rn8209_emu_set_operating_point(h.emu, &p);
        }));
    EXPECT_EQ(seen.take(), (Kinds{"calibration_begin", "energy_restored", "calibration_finish"}));
    ASSERT_TRUE(calibrate(h, {{"procedure", "begin"}}).ok);
    ASSERT_TRUE(calibrate(h, {{"procedure", "abort"}}).ok);
    const Kinds aborted = seen.take();
    // Only the first and last events of an aborted session are fixed here; what is told between
    // them is left open.
    ASSERT_FALSE(aborted.empty());
    EXPECT_EQ(aborted.front(), "calibration_begin");
    EXPECT_EQ(aborted.back(), "calibration_abort");
    EXPECT_EQ(seen.rotations.back(), h.meter->snapshot()->rotation_count);
}

class TariffMeter : public testing::Test {
  protected:
    // The tariff schedule is given when the harness is built. There is no SetUp because the test
    // must set the wall clock before it starts the meter.
    MeterHarness h{MeterHarness::with_tariffs()};
};

TEST_F(TariffMeter, CountsIntoTheTariffTheScheduleNamesAtEachTime) {
    // Monday 06:50 local (UTC here) after the calibration.
    h.wall_offset = std::chrono::hours(6) + std::chrono::minutes(50);
    ASSERT_TRUE(h.start_calibrated());
    h.apply(220.0, 30.0, 0.0);
    h.rotations(2);
    EXPECT_EQ(h.meter->snapshot()->tariff, std::optional<uint8_t>(2));
    // Reads the live record at each call, not a copy. Index 0 is the total over all tariffs, and 1
    // to 4 are the tariffs.
    const auto pulses = [&](int t) { return h.meter->instance().record.pulses[t].forward_active; };
    // Tariff 1 is compared with this baseline and not with zero, so pulses it may already hold do
    // not matter.
    const uint32_t t1_early = pulses(1);
    h.run_for(5 * 60);  // still before 07:00
    EXPECT_EQ(pulses(1), t1_early);
    EXPECT_GT(pulses(2), 0u);

    h.run_for(10 * 60);  // past 07:00
    EXPECT_EQ(h.meter->snapshot()->tariff, std::optional<uint8_t>(1));
    // Taken after the switch at 07:00, so tariff 2 already holds its last pulses and must not move
    // in the 5 minutes that follow, about 1,760 pulses at this load.
    const uint32_t t2_day = pulses(2);
    h.run_for(5 * 60);
    EXPECT_EQ(pulses(2), t2_day) << "tariff 2 stands still during the day";
    EXPECT_GT(pulses(1), t1_early);
    // Every pulse went to exactly one tariff.
    EXPECT_EQ(pulses(0), pulses(1) + pulses(2) + pulses(3) + pulses(4));
}

}  // namespace
