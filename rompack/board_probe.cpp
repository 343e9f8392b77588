#include "rompack/board_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "rompack/rom_format.h"
#include "shell/shell.h"

namespace {

constexpr int HW_TEXT_SIZE = 32;
constexpr int MCU_VER_SIZE = 24;

}  // namespace

int read_hw_version(int *hw)
{
    char line[POPEN_LINE_SIZE] = {};
    char text[HW_TEXT_SIZE];
    const int id = static_cast<int>(HW_DEVICE_ID);
    const char *eq = nullptr;
    if (popen_read_line(HWID_COMMAND, line) == 0 && strstr(line, "version") != nullptr)
        eq = strchr(line, '=');
    // The board revision takes the fourth word; a long one is cut with the rest.
    if (eq != nullptr)
        (void)snprintf(text, sizeof(text), "%d.0.0.%s.0.0.0.0", id, eq + 1);
    else
        (void)snprintf(text, sizeof(text), "%d.0.0.0.0.0.0.0", id);
    // Words that cannot be read keep the caller's values.
    (void)sscanf(text, "%d.%d.%d.%d.%d.%d.%d.%d", &hw[0], &hw[1], &hw[2], &hw[3], &hw[4], &hw[5],
                 &hw[6], &hw[7]);
    log_info("hw_version: %d.%d.%d.%d.%d.%d.%d.%d\n", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5],
             hw[6], hw[7]);
    return 0;
}

int read_mcu_type(int *type)
{
    int fd = open(MCU_VER_FILE, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log_error("open %s error\n", MCU_VER_FILE);
        return -1;
    }
    char text[MCU_VER_SIZE] = {};
    ssize_t n;
    do {
        n = read(fd, text, sizeof(text));
    } while (n < 0 && errno == EINTR);
    (void)close(fd);  // read-only: nothing to lose
    text[MCU_VER_SIZE - 1] = '\0';
    log_error("mcu_ver=%s", text);

    // The board's 32-bit strtol saturates at the int32 limits; do the same
    // where long is wider.
    long wide = strtol(text, nullptr, 10);
    if (wide > INT32_MAX)
        wide = INT32_MAX;
    if (wide < INT32_MIN)
        wide = INT32_MIN;
    const int number = static_cast<int>(wide);
    log_error("nVersion=%d %x", number, static_cast<unsigned int>(number));
    *type = static_cast<int>((static_cast<uint32_t>(number) >> 16) & 0xFF);
    return 0;
}
