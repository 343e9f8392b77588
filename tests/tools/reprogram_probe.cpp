// A stand-in for the upgrader in devsim runs: it erases the first block of
// /dev/mtd2 and programs the block's first page twice, which the NAND
// simulator records as a page programmed twice without an erase; then it
// ends with status 0.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

int main()
{
    const int fd = open("/dev/mtd2", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return 1;
    mtd_info_user info{};
    if (ioctl(fd, MEMGETINFO, &info) != 0 || info.writesize == 0 || info.writesize > 65536)
        return 2;
    erase_info_user erase{0, info.erasesize};
    if (ioctl(fd, MEMERASE, &erase) != 0)
        return 3;
    static char page[65536];
    memset(page, 0x5A, info.writesize);
    for (int i = 0; i < 2; ++i)
        if (pwrite(fd, page, info.writesize, 0) != static_cast<ssize_t>(info.writesize))
            return 4;
    return close(fd) == 0 ? 0 : 5;
}
