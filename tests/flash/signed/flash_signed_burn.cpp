// flash_signed_burn: the verification and the flasher of a device that
// requires package signatures, run inside a device sandbox with the NAND
// simulator as the upgrade run calls them.
//
//   flash_signed_burn IMAGE [OFFSET]
//
// IMAGE is mapped shared and writable, as the shared image buffer is. With
// OFFSET, the byte there is changed between rom_pack_check and
// burn_partitions, as another process that can write the buffer could.
// Exit status: 0, or minus the negative result (81 for -81); 100 when IMAGE
// cannot be mapped or the tools cannot be copied.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "basicui/basic_ui.h"
#include "flash/flasher.h"
#include "ipc/ipc.h"
#include "log/log.h"
#include "rompack/rom_check.h"

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3)
        return 100;
    const int fd = open(argv[1], O_RDWR);
    struct stat st {
    };
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0)
        return 100;
    const size_t len = static_cast<size_t>(st.st_size);
    void *map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    (void)close(fd);
    if (map == MAP_FAILED || system("cp /bin/ /tmp/ -rf") != 0)
        return 100;
    auto *image = static_cast<uint8_t *>(map);

    (void)log_open("upgrader", 7);
    (void)ipc_set_own_id(IPC_ID_UPGRADER);
    static EnvTable env;
    static PackageView view;
    int ret = rom_pack_check(image, len, &env, &view);
    if (ret == 0) {
        if (argc == 3)
            image[strtoul(argv[2], nullptr, 0)] ^= 0x01;
        CBasicUI ui;
        (void)ui.SetKillMode(7);
        ret = burn_partitions(image, len, &env, &view, &ui);
    }
    log_info("flash_signed_burn: %d", ret);
    return ret < 0 ? -ret : 0;
}
