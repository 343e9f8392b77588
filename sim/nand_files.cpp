#include "sim/nand_files.h"

#include "sim/helper_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/nand_sim.h"

namespace sim
{

namespace
{

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool put(const std::string &path, const std::string &data, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0;
}

// A file of len bytes of value, written in pieces.
bool fill(const std::string &path, uint64_t len, char value)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const std::string chunk(1 << 20, value);
    uint64_t done = 0;
    bool ok = true;
    while (ok && done < len) {
        size_t n = len - done < chunk.size() ? static_cast<size_t>(len - done) : chunk.size();
        ok = write(fd, chunk.data(), n) == static_cast<ssize_t>(n);
        done += n;
    }
    return close(fd) == 0 && ok;
}

}  // namespace

std::string nand_create(const std::string &root, const std::string &description,
                        const std::string &library)
{
    nandsim::NandDescription desc;
    char error[160];
    if (nandsim::nand_parse(description.data(), description.size(), &desc, error, sizeof(error)) !=
        0)
        return std::string("NAND description: ") + error;
    const std::string dir = root + nandsim::NAND_DIR;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return "mkdir " + dir + ": " + strerror(errno);
    if (!put(dir + "/devices", description) || !put(dir + "/ops.log", "") ||
        !put(dir + "/ops.count", std::string(sizeof(uint32_t), '\0')))
        return "cannot write the files of " + dir;
    const std::string lib = slurp(library);
    if (lib.empty() || !put(dir + "/nandsim.so", lib, 0755))
        return "cannot copy the simulator library " + library;
    std::string proc = "dev:    size   erasesize  name\n";
    for (int i = 0; i < desc.count; ++i) {
        const nandsim::NandDevice &d = desc.dev[i];
        const std::string base = dir + "/mtd" + std::to_string(d.num);
        const uint32_t blocks = d.blocks();
        std::string state(blocks + static_cast<size_t>(blocks) * d.subpages_per_block(), '\0');
        std::string map(blocks, '.');
        for (int k = 0; k < d.bad.count; ++k) {
            state[d.bad.block[k]] = static_cast<char>(nandsim::NAND_BLOCK_BAD);
            map[d.bad.block[k]] = 'B';
        }
        if (!fill(base + ".img", d.size, '\xff') || !put(base + ".state", state) ||
            !put(base + ".map", map + "\n") ||
            !put(root + "/dev/mtd" + std::to_string(d.num), "", 0660) ||
            !put(root + "/dev/mtdblock" + std::to_string(d.num), "", 0660))
            return "cannot make the files of mtd" + std::to_string(d.num);
        char line[96];
        snprintf(line, sizeof(line), "mtd%d: %8.8llx %8.8x \"%s\"\n", d.num,
                 static_cast<unsigned long long>(d.size), d.erasesize, d.name);
        proc += line;
    }
    if (!put(root + "/proc/mtd", proc))
        return "cannot write /proc/mtd";
    return "";
}

namespace
{

// Whether two descriptions name the same devices with the same geometry
// ("" when they do, else why not).
std::string same_devices(const std::string &a_text, const std::string &b_text)
{
    nandsim::NandDescription a, b;
    char error[160];
    if (nandsim::nand_parse(a_text.data(), a_text.size(), &a, error, sizeof(error)) != 0)
        return std::string("NAND description: ") + error;
    if (b_text.empty() ||
        nandsim::nand_parse(b_text.data(), b_text.size(), &b, error, sizeof(error)) != 0)
        return "no simulated flash there";
    bool same = a.count == b.count;
    for (int i = 0; same && i < a.count; ++i) {
        const nandsim::NandDevice &x = a.dev[i], &y = b.dev[i];
        same = x.num == y.num && x.size == y.size && x.erasesize == y.erasesize &&
               x.pagesize == y.pagesize && x.subpage == y.subpage;
    }
    return same ? "" : "the devices or their geometry differ";
}

// Writes data over the file at path in place (programs may have it mapped).
bool overwrite(const std::string &path, const std::string &data)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0 && done == data.size();
}

const char *const kFlashFiles[] = {".img", ".state", ".map"};

}  // namespace

std::string nand_restart(const std::string &root, const std::string &description)
{
    const std::string dir = root + nandsim::NAND_DIR;
    const std::string why = same_devices(description, slurp(dir + "/devices"));
    if (!why.empty())
        return "a new run on the flash of " + root + ": " + why;
    if (!put(dir + "/devices", description) ||
        !put(dir + "/ops.count", std::string(sizeof(uint32_t), '\0')))
        return "cannot write the files of " + dir;
    return "";
}

std::string nand_save(const std::string &root, const std::string &dir)
{
    const std::string from = root + nandsim::NAND_DIR;
    const std::string devices = slurp(from + "/devices");
    nandsim::NandDescription desc;
    char error[160];
    if (devices.empty() ||
        nandsim::nand_parse(devices.data(), devices.size(), &desc, error, sizeof(error)) != 0)
        return "no simulated flash in " + root;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return "mkdir " + dir + ": " + strerror(errno);
    if (!put(dir + "/devices", devices))
        return "cannot write " + dir + "/devices";
    for (int i = 0; i < desc.count; ++i)
        for (const char *ext : kFlashFiles) {
            const std::string name = "/mtd" + std::to_string(desc.dev[i].num) + ext;
            if (!put(dir + name, slurp(from + name)))
                return "cannot write " + dir + name;
        }
    return "";
}

std::string nand_load(const std::string &root, const std::string &dir)
{
    const std::string to = root + nandsim::NAND_DIR;
    const std::string devices = slurp(to + "/devices");
    const std::string why = same_devices(devices, slurp(dir + "/devices"));
    if (!why.empty())
        return "the flash kept in " + dir + ": " + why;
    nandsim::NandDescription desc;
    char error[160];
    (void)nandsim::nand_parse(devices.data(), devices.size(), &desc, error, sizeof(error));
    for (int i = 0; i < desc.count; ++i)
        for (const char *ext : kFlashFiles) {
            const std::string name = "/mtd" + std::to_string(desc.dev[i].num) + ext;
            const std::string data = slurp(dir + name);
            struct stat st {
            };
            if (stat((to + name).c_str(), &st) != 0 ||
                static_cast<uint64_t>(st.st_size) != data.size() || !overwrite(to + name, data))
                return "the flash kept in " + dir + ": " + name + " is missing or of another size";
        }
    if (!put(to + "/ops.count", std::string(sizeof(uint32_t), '\0')))
        return "cannot write the files of " + to;
    return "";
}

uint32_t nand_op_count(const std::string &root)
{
    const std::string raw = slurp(root + nandsim::NAND_DIR + "/ops.count");
    uint32_t n = 0;
    if (raw.size() == sizeof(n))
        memcpy(&n, raw.data(), sizeof(n));
    return n;
}

std::vector<std::string> nand_ops(const std::string &root)
{
    std::vector<std::string> out;
    std::istringstream in(slurp(root + nandsim::NAND_DIR + "/ops.log"));
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

std::string nand_map(const std::string &root, int num)
{
    std::string map = slurp(root + nandsim::NAND_DIR + "/mtd" + std::to_string(num) + ".map");
    if (!map.empty() && map.back() == '\n')
        map.pop_back();
    return map;
}

std::string nand_image(const std::string &root, int num)
{
    return slurp(root + nandsim::NAND_DIR + "/mtd" + std::to_string(num) + ".img");
}

std::string nand_library_path()
{
    return library_path("nandsim.so");
}

}  // namespace sim
