// The whole environment load, env_table_load, in a throw-away device root:
// the dump command copies a fuzzed /tmp/env.conf, and a fuzzed
// /app/version.conf adds the installed versions. The table must hold the
// model's entries of the dump, then RomVersion and Mtd0Version ..
// Mtd13Version as the version file's lookups give them, and the result must
// say whether they fitted (the table as far as it was filled otherwise).
//
// Input: the version file's bytes up to the first "\n\0\n" separator, then
// the dump.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/ini.h"
#include "device_root.h"
#include "env_model.h"
#include "rompack/env_table.h"
#include "rompack/result_codes.h"

namespace
{

constexpr char SEPARATOR[] = "\n\0\n";
constexpr size_t SEPARATOR_LEN = 3;

// The table the load must give, and its result.
int expected_load(const std::string &dump, EnvTable *table)
{
    int count = env_model::dump(dump, table);
    if (count >= ENV_MAX_ENTRIES)
        return UPD_MSG_READ_ENV_FAILED;
    for (int n = -1; n < 14; ++n) {
        const std::string key = n < 0 ? "RomVersion" : "Mtd" + std::to_string(n) + "Version";
        char value[ENV_VALUE_SIZE] = {};
        if (ini_get_value("Version", key.c_str(), value, ENV_VALUE_SIZE, nullptr,
                          ENV_VERSION_FILE) != 1)
            continue;
        if (count >= ENV_MAX_ENTRIES)
            return UPD_MSG_READ_ENV_FAILED;
        EnvEntry &e = table->entry[count++];
        memcpy(e.name, key.c_str(), key.size() + 1);
        memcpy(e.value, value, strlen(value) + 1);
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    std::string error;
    if (!device_root_enter(*argc, *argv, &error)) {
        fprintf(stderr, "env_load_fuzzer: no device root: %s\n", error.c_str());
        exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t sep = input.find(std::string(SEPARATOR, SEPARATOR_LEN));
    const std::string version = sep == std::string::npos ? "" : input.substr(0, sep);
    const std::string dump = sep == std::string::npos ? input : input.substr(sep + SEPARATOR_LEN);
    if (!device_root_write(ENV_SOURCE_FILE, dump) || !device_root_write(ENV_VERSION_FILE, version))
        abort();

    auto expected = std::make_unique<EnvTable>();
    const int expected_result = expected_load(dump, expected.get());
    auto table = std::make_unique<EnvTable>();
    memset(table.get(), 0xA5, sizeof(EnvTable));
    const int result = env_table_load(table.get());
    if (result != expected_result) {
        fprintf(stderr, "env_table_load gave %d, expected %d\n", result, expected_result);
        abort();
    }
    // Also on overflow: the table as far as it was filled.
    if (memcmp(table.get(), expected.get(), sizeof(EnvTable)) != 0)
        abort();
    return 0;
}
