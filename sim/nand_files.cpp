/*
 * Keeps a simulated NAND flash as plain files below a device root, so that a chip can be made, run
 * again, stored elsewhere, put back and inspected. The description in the devices file ties it
 * together: operations that change a flash parse it to learn which devices there are, and a kept
 * flash is taken over only after same_devices has found equal geometry. Creation comes first,
 * since the rest works on the directory it leaves. Existing flash files are overwritten in place
 * through copy_over, and the ECC figures are reset whenever a chip starts anew.
 */
#include "sim/nand_files.h"

#include "sim/helper_paths.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/nand_ecc.h"
#include "sim/nand_sim.h"

namespace sim
{

namespace
{

// An unreadable file and an empty one both give "", so a caller that needs the file has to treat
// "" as missing, as nand_create does with the library and same_devices with the kept description.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the whole file. The mode counts only when the file is created, and the umask still
// applies to it. Missing directories are not made, so the parent must exist.
bool put(const std::string &path, const std::string &data, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            // A write that returns 0 sets no errno, so ENOSPC stands in for it. The value is put
            // back after close, which may overwrite errno, because the callers turn it into their
            // message with strerror.
            const int err = n < 0 ? errno : ENOSPC;
            close(fd);
            errno = err;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts as part of the
    // write.
    return close(fd) == 0;
}

// A file of len bytes of value, written in pieces.
bool fill(const std::string &path, uint64_t len, char value)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // One buffer of 1 MiB serves every write, so memory use does not grow with the chip: 2.5 MiB
    // go out as 1, 1 and 0.5 MiB.
    const std::string chunk(1 << 20, value);
    uint64_t done = 0;
    bool ok = true;
    // A short write is followed by another, which says why (errno).
    while (ok && done < len) {
        // The comparison is made in 64 bits and the cast follows only for the smaller value, so a
        // large len is not cut off where size_t has 32 bits.
        size_t n = len - done < chunk.size() ? static_cast<size_t>(len - done) : chunk.size();
        const ssize_t w = write(fd, chunk.data(), n);
        ok = w > 0;
        done += ok ? static_cast<uint64_t>(w) : 0;
    }
    // Saved before close can change it. If only the close fails, its own errno is left for the
    // caller.
    const int err = errno;
    const bool closed = close(fd) == 0;
    if (!ok)
        errno = err;
    return closed && ok;
}

bool make_path(const std::string &path)
{
    // Makes each prefix that ends before a slash, then the whole path: "/a/b" leads to mkdir of
    // "/a" and "/a/b". Starting at 1 skips the empty prefix before a leading slash. EEXIST is
    // accepted, so a path that is partly or fully there is no error.
    for (size_t at = 1; at <= path.size(); ++at)
        if (at == path.size() || path[at] == '/')
            if (mkdir(path.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST)
                return false;
    return true;
}

// The ECC figures in a state file's text after a (re)start of the device:
// no corrections or failures yet, every bad block counted, as the kernel
// counts them when it scans a chip.
void restart_stats(const nandsim::NandDevice &d, std::string *state)
{
    nandsim::NandStats st{};
    // The second bound matters when the text comes from slurp and is shorter than the device's
    // block count, or empty: only flags that are present are read.
    for (uint32_t b = 0; b < d.blocks() && b < state->size(); ++b)
        if ((*state)[b] & nandsim::NAND_BLOCK_BAD)
            ++st.badblocks;
    // The resize gives the text its full size before the figures are copied in, so the memcpy
    // stays inside the string even if the text was short. In nand_create this also adds the room
    // for the figures behind the block and subpage bytes.
    state->resize(nandsim::nand_state_size(d), '\0');
    memcpy(&(*state)[nandsim::nand_stats_offset(d)], &st, sizeof(st));
}

// /sys/class/mtd/mtdN: the attributes of the kernel's MTD class that libmtd
// reads (mtdinfo, ubiformat), and mtdNro's device number.
bool put_sysfs(const std::string &root, const nandsim::NandDevice &d)
{
    const std::string dir = root + "/sys/class/mtd/mtd" + std::to_string(d.num);
    const nandsim::NandOobLayout lay = nandsim::nand_oob_layout(d);
    const std::pair<const char *, std::string> attrs[] = {
        {"dev", std::to_string(nandsim::NAND_MTD_MAJOR) + ":" + std::to_string(2 * d.num)},
        {"name", d.name},
        {"type", "nand"},
        {"flags", "0x400"},
        {"size", std::to_string(d.size)},
        {"erasesize", std::to_string(d.erasesize)},
        {"writesize", std::to_string(d.pagesize)},
        {"subpagesize", std::to_string(d.subpage)},
        {"oobsize", std::to_string(d.oobsize)},
        {"oobavail", std::to_string(lay.avail())},
        {"numeraseregions", "0"},
        {"ecc_strength", lay.ecc_bytes != 0 ? "1" : "0"},
        {"ecc_step_size", lay.ecc_bytes != 0 ? "256" : "0"},
        {"bitflip_threshold", lay.ecc_bytes != 0 ? "1" : "0"},
    };
    // Each device has two directories because the read-only node has its own number: the minors
    // are 2 * num and 2 * num + 1, so mtd3 gets 6 and mtd3ro gets 7.
    if (!make_path(dir) || !make_path(dir + "ro"))
        return false;
    for (const auto &[name, value] : attrs)
        if (!put(dir + "/" + name, value + "\n"))
            return false;
    return put(dir + "ro/dev", std::to_string(nandsim::NAND_MTD_MAJOR) + ":" +
                                   std::to_string(2 * d.num + 1) + "\n");
}

}  // namespace

namespace
{
// Declared ahead because nand_create uses them before their definitions. Unnamed namespaces in one
// source file are the same namespace, so the later definitions belong to these declarations.
std::string same_devices(const std::string &a_text, const std::string &b_text);
bool copy_kept_flash(const std::string &kept, const std::string &dir, const nandsim::NandDevice &d);
bool restart_all_stats(const std::string &dir, const std::string &devices);
}  // namespace

std::string nand_create(const std::string &root, const std::string &description,
                        const std::string &library, const std::string &kept)
{
    // Compared before anything is written, so a kept flash that does not match leaves root as it
    // was.
    if (!kept.empty()) {
        const std::string why = same_devices(description, slurp(kept + "/devices"));
        if (!why.empty())
            return "the flash kept in " + kept + ": " + why;
    }
    nandsim::NandDescription desc;
    char error[160];
    if (nandsim::nand_parse(description.data(), description.size(), &desc, error, sizeof(error)) !=
        0)
        return std::string("NAND description: ") + error;
    const std::string dir = root + nandsim::NAND_DIR;
    // Makes one level only, so root must exist already. Its dev and proc directories must too,
    // since put creates files but no directories; the sysfs ones are made by make_path.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return "mkdir " + dir + ": " + strerror(errno);
    if (!put(dir + "/devices", description) || !put(dir + "/ops.log", "") ||
        !put(dir + "/ops.count", std::string(sizeof(uint32_t), '\0')))
        return "cannot write the files of " + dir + ": " + strerror(errno);
    // An empty result is reported as ENOENT, because slurp does not tell why it read nothing and
    // errno could be left over from an earlier call.
    const std::string lib = slurp(library);
    if (lib.empty() || !put(dir + "/nandsim.so", lib, 0755))
        return "cannot copy the simulator library " + library + ": " + strerror(lib.empty() ? ENOENT : errno);
    std::string proc = "dev:    size   erasesize  name\n";
    for (int i = 0; i < desc.count; ++i) {
        const nandsim::NandDevice &d = desc.dev[i];
        const std::string base = dir + "/mtd" + std::to_string(d.num);
        const uint32_t blocks = d.blocks();
        // One flag byte per block, followed by one byte per subpage. With 1024 blocks of 256
        // subpages that is 1024 + 262144 bytes. The cast widens the product before it can overflow
        // 32 bits.
        std::string state(blocks + static_cast<size_t>(blocks) * d.subpages_per_block(), '\0');
        std::string map(blocks, '.');
        // A bad block has the kernel's marker in the spare areas of its
        // first two pages, the rest erased.
        std::string oob(static_cast<size_t>(nandsim::nand_oob_size(d)), '\xff');
        const uint32_t marker = nandsim::nand_oob_layout(d).bad_pos;
        for (int k = 0; k < d.bad.count; ++k) {
            const uint32_t b = d.bad.block[k];
            state[b] = static_cast<char>(nandsim::NAND_BLOCK_BAD);
            map[b] = 'B';
            const uint64_t page = static_cast<uint64_t>(b) * d.pages_per_block();
            // The second bound keeps the marker inside the block when a block has a single page.
            // For block 3 with 64 pages per block and 64 spare bytes per page, pages 192 and 193
            // are marked, at offsets 12288 and 12352 when the marker is byte 0.
            for (uint64_t p = page; p < page + 2 && p < page + d.pages_per_block(); ++p)
                oob[static_cast<size_t>(p * d.oobsize + marker)] = '\0';
        }
        restart_stats(d, &state);
        // The erased texts prepared above are written only without a kept flash; otherwise the
        // four files come from kept, with the bad blocks recorded there. The chain stops at its
        // first failure, so errno still belongs to that step when the message is built.
        const bool made = kept.empty() ? fill(base + ".img", d.size, '\xff') &&
                                             put(base + ".state", state) &&
                                             put(base + ".map", map + "\n") && put(base + ".oob", oob)
                                       : copy_kept_flash(kept, dir, d);
        if (!made || !put_sysfs(root, d) ||
            !put(root + "/dev/mtd" + std::to_string(d.num), "", 0660) ||
            !put(root + "/dev/mtdblock" + std::to_string(d.num), "", 0660))
            return "cannot make the files of mtd" + std::to_string(d.num) + " in " + dir + ": " +
                   strerror(errno);
        char line[96];
        // Follows the kernel's /proc/mtd format with sizes in hex: 128 MiB in blocks of 128 KiB
        // gives 08000000 00020000.
        snprintf(line, sizeof(line), "mtd%d: %8.8llx %8.8x \"%s\"\n", d.num,
                 static_cast<unsigned long long>(d.size), d.erasesize, d.name);
        proc += line;
    }
    if (!put(root + "/proc/mtd", proc))
        return "cannot write /proc/mtd: " + std::string(strerror(errno));
    // A kept flash starts its ECC figures again, as nand_load does.
    if (!kept.empty() && !restart_all_stats(dir, description))
        return "cannot write the files of " + dir + ": " + strerror(errno);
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
    // The two texts fail differently: an error in a is reported with the parser's reason, while an
    // empty or unparsable b means that the other directory holds no flash.
    if (nandsim::nand_parse(a_text.data(), a_text.size(), &a, error, sizeof(error)) != 0)
        return std::string("NAND description: ") + error;
    if (b_text.empty() ||
        nandsim::nand_parse(b_text.data(), b_text.size(), &b, error, sizeof(error)) != 0)
        return "no simulated flash there";
    // Devices are compared by position, so the same devices listed in another order count as
    // different. Names, bad blocks and faults are not looked at. Testing the counts first keeps
    // the index valid in both arrays.
    bool same = a.count == b.count;
    for (int i = 0; same && i < a.count; ++i) {
        const nandsim::NandDevice &x = a.dev[i], &y = b.dev[i];
        same = x.num == y.num && x.size == y.size && x.erasesize == y.erasesize &&
               x.pagesize == y.pagesize && x.subpage == y.subpage;
    }
    return same ? "" : "the devices or their geometry differ";
}

// Copies the file at from over the file at to in place (programs may have
// it mapped), by the kernel (copy_file_range, or sendfile across file
// systems); size: from's size, which to has.
bool copy_over(const std::string &from, const std::string &to, uint64_t size)
{
    // The target is opened without O_CREAT and O_TRUNC: it must exist, and it keeps its inode and
    // length, so mappings of it stay valid and see the new bytes. Callers give it the right size
    // beforehand. A size of 0 copies nothing and succeeds.
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(to.c_str(), O_WRONLY | O_CLOEXEC);
    loff_t in_off = 0, out_off = 0;
    bool ok = in >= 0 && out >= 0, kernel_copy = true;
    while (ok && static_cast<uint64_t>(out_off) < size) {
        const size_t left = static_cast<size_t>(size - static_cast<uint64_t>(out_off));
        ssize_t n;
        if (kernel_copy) {
            n = copy_file_range(in, &in_off, out, &out_off, left, 0);
            // These errors mean that the call does not work for this pair of files, so the rest
            // goes through sendfile. Both offsets keep what has been copied, and the loop goes on
            // from there.
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                          errno == EOPNOTSUPP)) {
                kernel_copy = false;
                continue;
            }
        } else {
            // Unlike copy_file_range, sendfile writes at the output's own file position, hence the
            // lseek, and the offsets are advanced by hand.
            off_t at = static_cast<off_t>(in_off);
            ok = lseek(out, static_cast<off_t>(out_off), SEEK_SET) == out_off;
            n = ok ? sendfile(out, in, &at, left) : -1;
            if (n > 0) {
                in_off += n;
                out_off += n;
            }
        }
        // A return of 0 means the source ended before size bytes were copied, which is a failure;
        // without this the loop would never end. An interrupted call is tried again.
        ok = n > 0 || (n < 0 && errno == EINTR);
    }
    if (in >= 0)
        close(in);
    if (out >= 0)
        ok = close(out) == 0 && ok;
    return ok;
}

// Moves the file at from to to: renamed, or copied and removed when they
// are on different file systems.
bool move_file(const std::string &from, const std::string &to)
{
    if (rename(from.c_str(), to.c_str()) == 0)
        return true;
    if (errno != EXDEV)
        return false;
    struct stat st {
    };
    // Only EXDEV leads here. copy_over needs a target that exists at full size, so it is created
    // empty and extended first. The source is removed last, so a copy that fails leaves it in
    // place.
    if (stat(from.c_str(), &st) != 0 || !put(to, ""))
        return false;
    if (truncate(to.c_str(), st.st_size) != 0 ||
        !copy_over(from, to, static_cast<uint64_t>(st.st_size)))
        return false;
    return unlink(from.c_str()) == 0;
}

// The files that make up one device's flash. The operation log and the call count are not among
// them, so they are not carried along when a flash is saved or loaded.
const char *const kFlashFiles[] = {".img", ".state", ".map", ".oob"};

// Device d's flash files in dir (the simulator's directory) made from the
// ones that nand_save kept in kept, each of the size the device gives it.
bool copy_kept_flash(const std::string &kept, const std::string &dir, const nandsim::NandDevice &d)
{
    const std::string name = "/mtd" + std::to_string(d.num);
    for (const char *ext : kFlashFiles) {
        struct stat st {
        };
        if (stat((kept + name + ext).c_str(), &st) != 0 || !put(dir + name + ext, "") ||
            truncate((dir + name + ext).c_str(), st.st_size) != 0 ||
            !copy_over(kept + name + ext, dir + name + ext, static_cast<uint64_t>(st.st_size)))
            return false;
    }
    // The copies take their sizes from the kept files, so the image is measured against the
    // description at the end.
    struct stat img {
    };
    return stat((dir + name + ".img").c_str(), &img) == 0 &&
           static_cast<uint64_t>(img.st_size) == d.size;
}

// The ECC figures of every device of the description in dir after a new
// start.
bool restart_all_stats(const std::string &dir, const std::string &devices)
{
    nandsim::NandDescription desc;
    char error[160];
    if (nandsim::nand_parse(devices.data(), devices.size(), &desc, error, sizeof(error)) != 0)
        return false;
    for (int i = 0; i < desc.count; ++i) {
        const nandsim::NandDevice &d = desc.dev[i];
        const std::string path = dir + "/mtd" + std::to_string(d.num) + ".state";
        std::string state = slurp(path);
        restart_stats(d, &state);
        // In place: the programs of the device may have it mapped.
        const size_t at = nandsim::nand_stats_offset(d);
        // Only the figures are written back, at their offset and without truncation; the block and
        // subpage bytes in the file are not touched.
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        const ssize_t n = fd < 0 ? -1
                                 : pwrite(fd, state.data() + at, sizeof(nandsim::NandStats),
                                          static_cast<off_t>(at));
        // The close is evaluated before n, so the descriptor is released even when pwrite fell
        // short.
        if (fd < 0 || close(fd) != 0 || n != static_cast<ssize_t>(sizeof(nandsim::NandStats)))
            return false;
    }
    return true;
}

}  // namespace

std::string nand_restart(const std::string &root, const std::string &description)
{
    const std::string dir = root + nandsim::NAND_DIR;
    // The new text is checked against the one stored in root before it replaces it, so a refused
    // restart changes nothing.
    const std::string why = same_devices(description, slurp(dir + "/devices"));
    if (!why.empty())
        return "a new run on the flash of " + root + ": " + why;
    if (!put(dir + "/devices", description) ||
        !put(dir + "/ops.count", std::string(sizeof(uint32_t), '\0')) ||
        !restart_all_stats(dir, description))
        return "cannot write the files of " + dir + ": " + strerror(errno);
    return "";
}

std::string nand_save(const std::string &root, const std::string &dir, bool move)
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
        return "cannot write " + dir + "/devices: " + strerror(errno);
    for (int i = 0; i < desc.count; ++i)
        for (const char *ext : kFlashFiles) {
            const std::string name = "/mtd" + std::to_string(desc.dev[i].num) + ext;
            // Even when moving, the devices file has been copied and stays in root; only the flash
            // files leave it. Without move, each file passes through memory as a whole.
            if (move ? !move_file(from + name, dir + name) : !put(dir + name, slurp(from + name)))
                return "cannot write " + dir + name + ": " + strerror(errno);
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
    // The same text was parsed within same_devices just before, so the result needs no second
    // check.
    nandsim::NandDescription desc;
    char error[160];
    (void)nandsim::nand_parse(devices.data(), devices.size(), &desc, error, sizeof(error));
    for (int i = 0; i < desc.count; ++i)
        for (const char *ext : kFlashFiles) {
            const std::string name = "/mtd" + std::to_string(desc.dev[i].num) + ext;
            struct stat st {
            }, kept {
            };
            // Sizes must agree because copy_over neither lengthens nor shortens its target. Files
            // are checked and replaced one by one, so those before a failing one already hold the
            // kept contents.
            if (stat((to + name).c_str(), &st) != 0 || stat((dir + name).c_str(), &kept) != 0 ||
                st.st_size != kept.st_size ||
                !copy_over(dir + name, to + name, static_cast<uint64_t>(kept.st_size)))
                return "the flash kept in " + dir + ": " + name + " is missing or of another size";
        }
    // Root's devices file is not replaced, so the power cut and faults of its own description stay
    // in force.
    if (!put(to + "/ops.count", std::string(sizeof(uint32_t), '\0')) ||
        !restart_all_stats(to, devices))
        return "cannot write the files of " + to;
    return "";
}

uint32_t nand_op_count(const std::string &root)
{
    const std::string raw = slurp(root + nandsim::NAND_DIR + "/ops.count");
    uint32_t n = 0;
    // The count is a raw 32-bit number in the host's byte order. A missing file or one of another
    // length reads as 0.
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
    // Drops the newline that nand_create adds, leaving one character per block, so that an index
    // into the result is a block number.
    if (!map.empty() && map.back() == '\n')
        map.pop_back();
    return map;
}

std::string nand_image(const std::string &root, int num)
{
    return slurp(root + nandsim::NAND_DIR + "/mtd" + std::to_string(num) + ".img");
}

// Does not check that the file exists. Useful for a large chip, since nand_image reads the whole
// flash into memory.
std::string nand_image_path(const std::string &root, int num)
{
    return root + nandsim::NAND_DIR + "/mtd" + std::to_string(num) + ".img";
}

std::string nand_library_path()
{
    return library_path("nandsim.so");
}

}  // namespace sim
