// Start-up step that switches the raw-Ethernet log transport on for
// "upgrader" when the device's debug file asks for it.
#pragma once

// Reads section LOGSERVER of "/data/debug_file" (enable, mac, process) and the
// device MAC from "/tmp/env.conf" (HWA_0, default 0A:3E:91:00:00:00), and
// starts the transport on "br0" when enable is a non-zero number and process
// is "all" (any case) or a comma-separated list naming "upgrader". Every way
// out logs one line at error level; a failed start is not reported further.
void _cfg_maclog_init();
