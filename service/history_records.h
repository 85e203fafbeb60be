// The history's records as the local API shows them (api/history.h, api/snapshot.h): profile
// rows and period energies in kWh from their pulses, events with their client, the store's
// health as the snapshot's report.
#pragma once

#include "api/history.h"
#include "api/snapshot.h"
#include "service/energy_periods.h"
#include "service/history_event.h"
#include "service/history_store.h"
#include "service/profile_row.h"

namespace rn8209_service {

rn8209_api::HistoryRow api_row(const ProfileRow &row);
rn8209_api::EventEntry api_event(const HistoryEvent &event);
rn8209_api::HistoryReport api_report(const HistoryHealth &health);
// What the snapshot says of a daemon that keeps no history.
rn8209_api::HistoryReport history_off();
// Energies of a period, kWh and kvarh by block as the snapshot shows them.
rn8209_api::Energies api_energies(const PulseEnergy &energy);
rn8209_api::PeriodEnergies api_periods(const PeriodEnergies &periods);

}  // namespace rn8209_service
