// The total of several meters (a three-phase installation is three chips): the powers and the
// energies added up. Voltage, current and frequency do not add and have no total. A total is only
// given when every meter reports the value: a sum that leaves a meter out would be a wrong number.
#pragma once

#include <vector>

#include "api/json.h"
#include "api/snapshot.h"

namespace rn8209_web {

// The total of SNAPSHOTS (a null for a meter whose daemon is away): the active, reactive and
// apparent powers under their snapshot keys, the power factor (the active over the apparent power
// sum) and the energy object, each null unless every meter gives it.
rn8209_api::Json meter_total(const std::vector<const rn8209_api::Snapshot *> &snapshots);

}  // namespace rn8209_web
