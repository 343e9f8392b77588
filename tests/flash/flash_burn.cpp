// flash_burn: runs burn_partitions inside a device sandbox, as the upgrade
// run calls it, for the flasher's tests and benchmarks.
//
//   flash_burn IMAGE PLAN
//
// IMAGE is mapped privately and writably, as the run maps a ROM file. PLAN
// holds, as raw bytes of this program's own layout: the EnvTable, an int32
// count, count PartitionHeaders, count int32 burn flags and the int32
// encrypt_type, from which a verified view is made (package_view_plan). The UI messages go to IPC id 210 (kill mode 7: no script),
// followed by one message 0x77 when burn_partitions has returned; the
// mapped image as burn_partitions left it is written to IMAGE.after. Exit
// status: 0, or minus the negative result (81 for -81); 100 when IMAGE or
// PLAN cannot be read.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "basicui/basic_ui.h"
#include "flash/flasher.h"
#include "ipc/ipc.h"
#include "log/log.h"
#include "rompack/package_view.h"
#include "rompack/rom_globals.h"

namespace
{

bool read_file(const char *path, std::vector<uint8_t> *out)
{
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out->insert(out->end(), buf, buf + n);
    fclose(f);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 100;
    std::vector<uint8_t> plan;
    if (!read_file(argv[2], &plan) || plan.size() < sizeof(EnvTable) + 4)
        return 100;
    static EnvTable env;
    memcpy(&env, plan.data(), sizeof(env));
    int32_t count;
    memcpy(&count, plan.data() + sizeof(env), 4);
    const size_t need =
        sizeof(env) + 4 + static_cast<size_t>(count) * (sizeof(PartitionHeader) + 4) + 4;
    if (count < 0 || count > 14 || plan.size() != need)
        return 100;
    std::vector<PartitionHeader> headers(static_cast<size_t>(count));
    std::vector<int32_t> flags(static_cast<size_t>(count));
    const uint8_t *p = plan.data() + sizeof(env) + 4;
    memcpy(headers.data(), p, headers.size() * sizeof(PartitionHeader));
    p += headers.size() * sizeof(PartitionHeader);
    memcpy(flags.data(), p, flags.size() * 4);
    p += flags.size() * 4;
    memcpy(&encrypt_type, p, 4);

    int fd = open(argv[1], O_RDONLY);
    struct stat st {
    };
    if (fd < 0 || fstat(fd, &st) != 0)
        return 100;
    const size_t len = static_cast<size_t>(st.st_size);
    void *map = mmap(nullptr, len > 0 ? len : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return 100;

    (void)log_open("upgrader", 7);
    (void)ipc_set_own_id(IPC_ID_UPGRADER);
    CBasicUI ui;
    (void)ui.SetKillMode(7);
    // The flasher's input as a verification leaves it: the plan's headers
    // and flags, the image's blocks tagged.
    static PackageView view;
    int ret = package_view_plan(&view, static_cast<uint8_t *>(map), len, headers.data(),
                                flags.data(), count, static_cast<uint32_t>(encrypt_type));
    if (ret == 0)
        ret = burn_partitions(static_cast<uint8_t *>(map), len, &env, &view, &ui);
    const std::string after = std::string(argv[1]) + ".after";
    FILE *out = fopen(after.c_str(), "wb");
    if (out == nullptr || fwrite(map, 1, len, out) != len || fclose(out) != 0)
        return 100;
    (void)ipc_send(IPC_ID_UI, 0x77, ret, 0, nullptr, 0);
    return ret < 0 ? -ret : 0;
}
