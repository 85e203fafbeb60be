// The calibration sequence of the simulated meter's first run.
#include "service/simulated_calibration.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <numbers>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/calibration.h"
#include "api/commands.h"
#include "kernel/kernel_log.h"
#include "service/calibration_session.h"

namespace rn8209_service {

namespace {

// Drives the emulated chip through a fixed calibration sequence, held as a table that pairs each
// request with the load to apply for it. The loop sets a step's operating point first and then
// runs its request through the meter's calibration session, so the chip measures the very load the
// references describe. Those references are computed from the same voltage, current and angle as
// the points. The first failing step ends the sequence and makes the result false.
struct Step {
    double amps;
    double phi_deg;
    json request;
};

// A calibrate request for a procedure with its references.
json request(
    std::string_view procedure,
    std::initializer_list<std::pair<const rn8209_api::Reference &, double>> references = {}) {
    json r{{rn8209_api::kProcedureField.name, procedure}};
    // The reference's own flag picks the JSON type: a whole one is cut to an integer, so 3200.0
    // goes out as 3200; the others stay doubles.
    for (const auto &[reference, value] : references)
        r[std::string(reference.field)] =
            reference.whole ? json(static_cast<int64_t>(value)) : json(value);
    return r;
}

// The angle is in degrees; at 60 the cosine is 0.5, so the reference is half of volts times amps.
double active_power(double amps, double phi_deg) {
    return kSimulatedVolts * amps * std::cos(phi_deg * std::numbers::pi / 180.0);
}

double reactive_power(double amps, double phi_deg) {
    return kSimulatedVolts * amps * std::sin(phi_deg * std::numbers::pi / 180.0);
}

}  // namespace

bool calibrate_simulated_chip(Meter &meter, const ApplyPoint &apply) {
    const double rated = kSimulatedRatedAmps;
    const double small = 0.05 * rated;
    using namespace rn8209_api;
    // The offsets run at 5 % Ib: active at PF 1, reactive at 90 degrees, where a remaining
    // phase error changes neither reading; the reactive phase last, at 30 degrees.
    const std::vector<Step> steps{
        {0.0, 0.0, request(kBeginProcedure)},
        {0.0, 0.0,
         request("config_param", {{kRatedCurrentReference, rated},
                                  {kPulsesPerKwhReference, kSimulatedPulsesPerKwh}})},
        {rated, 0.0,
         request("active_power_gain",
                 {{kVoltageReference, kSimulatedVolts}, {kCurrentReference, rated}})},
        {rated, 60.0,
         request("active_power_phase", {{kPowerReference, active_power(rated, 60.0)}})},
        {small, 0.0, request("active_power_offset", {{kPowerReference, active_power(small, 0.0)}})},
        {small, 90.0,
         request("reactive_power_offset",
                 {{kReactivePowerReference, reactive_power(small, 90.0)}})},
        {rated, 30.0,
         request("reactive_power_phase", {{kReactivePowerReference, reactive_power(rated, 30.0)}})},
        {rated, 0.0, request(kFinishProcedure)},
    };
    // The callback below captures this bare pointer, so the settings' name must stay alive and
    // unchanged until the loop ends.
    const char *name = meter.settings().name.c_str();
    pr_info(
        "%s: blank flash: calibrating the emulated chip at %.0f V, %.0f A rated, %u "
        "pulses/kWh\n",
        name, kSimulatedVolts, rated, kSimulatedPulsesPerKwh);
    bool ok = true;
    for (const Step &step : steps) {
        apply(rn8209_emu_operating_point_t{kSimulatedVolts, step.amps, 0.0, step.phi_deg, 50.0});
        const StepOutcome outcome =
            meter.calibration().run(kDaemonClient, step.request, [name](const std::string &text) {
                pr_info("%s: calibration: %s\n", name, text.c_str());
            });
        if (!outcome.ok) {
            pr_err("%s: calibration of the emulated chip failed: %s\n", name,
                   outcome.message.c_str());
            // Abort only while the session is open, so that a failed step does not leave it open
            // behind it.
            if (meter.calibration().open())
                meter.calibration().abort();
            ok = false;
            break;
        }
    }
    // Reached after success and after the break alike, so the last step's load does not stay
    // applied.
    apply(kSimulatedPoint);
    return ok;
}

}  // namespace rn8209_service
