// The calibration session: one client at a time runs the calibration sequence step by step,
// from begin to finish or abort. Begin saves the energy and remembers the calibration in force;
// finish seals and stores the new block, restarts the chip and puts the energy back; abort (also
// when the client goes away) puts back what was in force at begin. While a session is open the
// meter's rotation pauses. Runs on the chip thread.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "api/calibration.h"
#include "driver/rn8209_driver.h"
#include "service/chip_link.h"
#include "service/energy_store.h"
#include "service/json.h"
#include "service/meter_events.h"
#include "service/meter_settings.h"

namespace rn8209_service {

// The answer to one calibrate request: a result, or an error code of the local API with its
// sentence.
struct StepOutcome {
    bool ok = false;
    std::string error;
    std::string message;
    json result;
    json detail;  // members an error line carries besides its code and sentence
};

class CalibrationSession {
  public:
    using Progress = std::function<void(const std::string &text)>;

    // publish: publishes a snapshot of the present state (after begin, finish and abort).
    CalibrationSession(const MeterSettings &settings, ChipLink &link, EnergyStore &store,
                       MeterEvents &events, std::function<void()> publish);

    bool open() const { return owner_ != 0; }
    uint64_t owner() const { return owner_; }

    // Runs the procedure named in the request for a client (ids start at 1).
    StepOutcome run(uint64_t client, const json &request, const Progress &progress);
    // Ends the client's session, if it holds one, as abort does.
    void client_gone(uint64_t client);
    // Puts back the calibration in force at begin and closes the session.
    void abort();
    // The parameter block the meter runs on (the one in force at begin while a session is
    // open), as a calibrate result shows it; null while the meter has none.
    json in_force() const;

  private:
    StepOutcome begin(uint64_t client, const Progress &progress);
    StepOutcome finish(const Progress &progress);
    StepOutcome step(const rn8209_api::Procedure &procedure, const json &request,
                     const Progress &progress);
    json result_of(std::string_view procedure, const json &registers) const;

    const MeterSettings &settings_;
    ChipLink &link_;
    EnergyStore &store_;
    MeterEvents &events_;
    std::function<void()> publish_;
    uint64_t owner_ = 0;
    bool was_calibrated_ = false;
    rn8209_param_block_t params_before_{};
    PulseCounts energy_before_{};
    std::set<std::string, std::less<>> steps_done_;
};

}  // namespace rn8209_service
