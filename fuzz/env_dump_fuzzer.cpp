// The environment dump's line reader against a plain model of its rules:
// any dump gives exactly the table the model builds, byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "env_model.h"
#include "rompack/env_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    EnvTable expected;
    const int expected_count =
        env_model::dump(std::string(reinterpret_cast<const char *>(data), size), &expected);

    // An empty dump is an empty stream (the buffer is then never read).
    static uint8_t empty = 0;
    FILE *dump = fmemopen(size > 0 ? const_cast<uint8_t *>(data) : &empty, size, "r");
    if (dump == nullptr)
        abort();
    EnvTable *table = static_cast<EnvTable *>(malloc(sizeof(EnvTable)));
    memset(table, 0xA5, sizeof(EnvTable));
    const int count = env_dump_read(dump, table);
    fclose(dump);
    if (count != expected_count || memcmp(table, &expected, sizeof(EnvTable)) != 0)
        abort();
    free(table);
    return 0;
}
