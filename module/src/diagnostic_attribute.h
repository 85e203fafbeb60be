// The diagnostic attribute's answer buffer, as the load prepares it.
#pragma once

// Puts the answer a freshly loaded module holds ("voltage 220.0 current 5.0") into the buffer.
void rn8209_device_buff_reset();
