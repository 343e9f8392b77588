// Process-wide package facts of an upgrade run.
//
// Both are zero at program start. The package verification writes them
// (encrypt_type from the ROM header, upgrader_tool_version from an
// upgrader-tool partition); the partition flasher and the tool handover read
// them. The program is single-threaded, so plain variables suffice.
#pragma once

#include <cstdint>

// 1 = the heads of the package's partitions are AES-128-CBC encrypted; any
// other value = all partition data is plain.
extern int encrypt_type;

// partition_version of the upgrader-tool partition last met, or all zero.
extern uint32_t upgrader_tool_version[4];
