// A stand-in for a newer upgrader tool carried in a package: it records its
// argument vector and the descriptors it was started with, then ends.
//
// Record (/tmp/tool.record, written aside and renamed into place):
//   the arguments, each followed by a NUL, then a line "fd N TARGET" per
//   open descriptor.
// Before it, /tmp/tool.lock: "held" when this process holds the
// upgrader_process lock (0xC002: held, and this process its holder, as the
// handover leaves it), else "not held".
#include <dirent.h>
#include <fcntl.h>
#include <sys/sem.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    const int semid = semget(0xC002, 1, 0);
    const bool held = semid >= 0 && semctl(semid, 0, GETVAL) == 0 && semctl(semid, 0, GETPID) == getpid();
    if (FILE *lock = fopen("/tmp/tool.lock", "w")) {
        fputs(held ? "held\n" : "not held\n", lock);
        if (fclose(lock) != 0)
            return 1;
    }
    std::string record;
    for (int i = 0; i < argc; ++i) {
        record += argv[i];
        record += '\0';
    }
    DIR *dir = opendir("/proc/self/fd");
    if (dir != nullptr) {
        const int own = dirfd(dir);
        while (dirent *e = readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            const int fd = atoi(e->d_name);
            if (fd == own)
                continue;
            char target[PATH_MAX] = {};
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(link.c_str(), target, sizeof(target) - 1) < 0)
                target[0] = '?';
            record += "fd " + std::to_string(fd) + " " + target + "\n";
        }
        closedir(dir);
    }
    const char *part = "/tmp/tool.record.part";
    int fd = open(part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return 1;
    const bool ok = write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    close(fd);
    return ok && rename(part, "/tmp/tool.record") == 0 ? 0 : 1;
}
