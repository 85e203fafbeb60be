// Internal to the driver: what the pulse-count persistence tells the other driver sources.
#pragma once

#include "driver/rn8209_driver.h"

// True when the instance's flash geometry holds at least one record slot and a slot bitmap
// that fits its sector, with every address inside 32 bits.
bool rn8209_pulse_layout_usable(const rn8209_t *inst);
