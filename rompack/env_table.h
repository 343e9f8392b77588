// The device environment table: the flash address ranges of the MTD
// partitions and the device's identity values, taken from the environment
// dump (/tmp/env.conf), and the installed versions, taken from section
// "Version" of /app/version.conf. Built once per verification run and only
// read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int ENV_MAX_ENTRIES = 50;
constexpr int ENV_NAME_MAX = 49;   // characters of a stored name
constexpr int ENV_VALUE_MAX = 99;  // characters of a stored value text
constexpr int ENV_NAME_SIZE = 52;
constexpr int ENV_VALUE_SIZE = 100;

// Where the dump command copies the environment to, and what the loader reads.
constexpr const char *ENV_SOURCE_FILE = "/tmp/env.conf";
constexpr const char *ENV_DUMP_FILE = "/tmp/oxbrine_env_file";
constexpr const char *ENV_VERSION_FILE = "/app/version.conf";

// One name and its value. Entries "mtd0" .. "mtd13" hold the partition's
// address range in place of a value text; every other entry a NUL-terminated
// value text.
struct EnvEntry {
    char name[ENV_NAME_SIZE];
    union {
        char value[ENV_VALUE_SIZE];
        struct {
            uint32_t start_addr;  // first byte of the partition in flash
            uint32_t end_addr;    // one past its last byte
        };
    };
};

// Filled from index 0 upward; the entries after the last filled one are all
// zero bytes.
struct EnvTable {
    EnvEntry entry[ENV_MAX_ENTRIES];
};

static_assert(sizeof(EnvEntry) == 152, "EnvEntry is a 152-byte record");
static_assert(offsetof(EnvEntry, value) == 52, "value follows the 52-byte name");
static_assert(offsetof(EnvEntry, start_addr) == 52, "start_addr shares the value's place");
static_assert(offsetof(EnvEntry, end_addr) == 56, "end_addr follows start_addr");
static_assert(sizeof(EnvTable) == 7600, "EnvTable is 50 entries of 152 bytes");

// Clears table, logs "shellcmd:/tmp/bin/cat /tmp/env.conf >
// /tmp/oxbrine_env_file" and dumps the environment: /tmp/env.conf, opened
// without following a link and only when it is a regular file with one name
// that only root can write, is the input of the device's cat
// (/tmp/bin/cat, checked and started as shell/trusted_paths.h says), whose
// output is read from a pipe as it comes; the fixed dump file is neither
// written nor read. While the dump prints nothing it runs again, up to five
// runs in all (each logged). Then reads the dump's lines into the table and
// adds RomVersion and Mtd0Version .. Mtd13Version from /app/version.conf.
// Lines that are malformed, too long or not among the accepted names are
// dropped (some with an error line).
// Returns 0 when the table is filled; -1 when /tmp/env.conf does not exist
// or cat cannot run, exits non-zero or is killed (table all zero; an error
// line says why when cat could not be started); -88
// (UPD_MSG_READ_ENV_FAILED, not logged here) when /tmp/env.conf is not a file
// to trust (after the line saying why: "/tmp/env.conf (<what it is>) is not a
// regular file only root can write, not read"; table all zero) or the table
// overflows (table as far as it was filled). A null table gives -1.
[[nodiscard]] int env_table_load(EnvTable *table);

// The line-reading step of env_table_load on an open dump: clears table and
// fills it from the dump's lines (the name checks and drops as described
// there). Returns the number of entries filled, 0..50 (50 also when lines
// were dropped for want of room); -1 for a null argument (nothing changed).
[[nodiscard]] int env_dump_read(FILE *dump, EnvTable *table);

// Finds the first of the 50 entries whose name equals name exactly. Returns 0
// and stores its position in *index, or -1 (index unchanged) when none does
// or an argument is null.
[[nodiscard]] int env_lookup(const EnvTable *table, const char *name, int *index);
