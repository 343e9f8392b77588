/*
 * Moves a simulated device between a sandbox and a host folder, and settles and writes that
 * folder. prepare_keep_dir picks or vets the folder and marks it through write_kept_file.
 * keep_device saves the flash under dir/flash and then copies /config and /data beside it;
 * load_device restores that layout in the same order. Failure is a false or empty return with the
 * reason in *error.
 */
#include "kept_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "sim/nand_files.h"

namespace devsim {

namespace {

// The device files that outlive a reboot: what the kept device carries
// besides its flash.
const char *const PERSISTENT_DIRS[] = {"/config", "/data"};

// Replaces the contents of directory to with those of from, but for the
// files of from named in leave_out.
bool copy_tree(const std::string &from, const std::string &to, std::string *error,
               const std::vector<std::string> &leave_out = {})
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::exists(to, ec))
        for (const fs::directory_entry &e : fs::directory_iterator(to, ec))
            fs::remove_all(e.path(), ec);
    if (!ec)
        fs::create_directories(to, ec);
    // A missing source still succeeds, with the target left empty: a kept folder without /data
    // gives the booted device an empty /data.
    if (!ec && fs::exists(from, ec))
        for (const fs::directory_entry &e : fs::directory_iterator(from, ec)) {
            if (std::find(leave_out.begin(), leave_out.end(), e.path().string()) != leave_out.end())
                continue;
            // Links are copied as links, since following them would read whatever they name on the
            // host. No overwrite option is given, so this relies on the emptying above.
            fs::copy(e.path(), fs::path(to) / e.path().filename(),
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
            // Leaves at once, as the next copy would reset ec and lose the error.
            if (ec)
                break;
        }
    if (ec)
        *error = "cannot copy " + from + " to " + to + ": " + ec.message();
    return !ec;
}

}  // namespace

std::string prepare_keep_dir(const std::string &wanted, const std::string &prefix, bool force,
                             std::string *error)
{
    namespace fs = std::filesystem;
    std::string dir = wanted;
    if (wanted.empty()) {
        const char *tmp = getenv("TMPDIR");
        const std::string parent = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
        std::string tmpl = parent + "/" + prefix + "-XXXXXX";
        // mkdtemp writes the chosen name over the X's in tmpl, so dir takes tmpl only afterwards.
        if (mkdtemp(&tmpl[0]) == nullptr) {
            *error = "cannot create a folder for the kept files in " + parent + ": " + strerror(errno);
            return "";
        }
        dir = tmpl;
    } else {
        std::error_code ec;
        const bool made = fs::create_directories(wanted, ec);
        if (ec) {
            *error = "cannot create the folder " + wanted + " (--keep): " + ec.message();
            return "";
        }
        if (!made && !fs::is_directory(wanted, ec)) {
            *error = wanted + " (--keep) is not a folder";
            return "";
        }
        if (!made && !force && !fs::exists(wanted + "/" + KEEP_MARK, ec)) {
            std::vector<std::string> names;
            for (const fs::directory_entry &e : fs::directory_iterator(wanted, ec))
                names.push_back(e.path().filename().string());
            std::sort(names.begin(), names.end());
            if (!names.empty()) {
                std::string shown;
                // Five files a to e are shown as "a, b, c, ... (5 in all)", whatever order the
                // directory lists them in.
                for (size_t i = 0; i < names.size() && i < 3; ++i)
                    shown += (i == 0 ? "" : ", ") + names[i];
                if (names.size() > 3)
                    shown += ", ... (" + std::to_string(names.size()) + " in all)";
                *error = "the folder " + wanted + " (--keep) holds files that devsim did not keep there (" +
                         shown + "); devsim would replace such files (mtdN.img, report.json): give a new "
                         "or empty folder, or --force";
                return "";
            }
        }
    }
    // Also written into a folder taken with force, so a later call accepts it without force.
    if (!write_kept_file(dir + "/" + KEEP_MARK,
                         "This folder holds files that devsim kept; a later devsim --keep of it may "
                         "replace them.\n",
                         error))
        return "";
    return dir;
}

bool write_kept_file(const std::string &path, const std::string &text, std::string *error)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = fd < 0 ? errno : 0;
    struct stat st {};
    // Only a regular file may be removed on failure, not a device or pipe given as path. When open
    // fails this stays false, and a file already there is left alone.
    const bool regular = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    size_t done = 0;
    while (err == 0 && done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A short write just advances done. A return of 0 sets no errno and could repeat forever,
        // so it ends the loop as a full disk.
        if (n <= 0)
            err = n < 0 ? errno : ENOSPC;
        else
            done += static_cast<size_t>(n);
    }
    // close runs whatever err holds, so the descriptor is not leaked; its own error counts only
    // when no earlier one is recorded.
    if (fd >= 0 && close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0) {
        // Nothing half written stays under the name.
        if (regular)
            (void)unlink(path.c_str());
        *error = path + ": " + strerror(err);
        return false;
    }
    return true;
}

// Keeps the device of a run (its flash and persistent files) in dir.
bool keep_device(sim::Sandbox &sb, const std::string &dir, const std::vector<std::string> &leave_out,
                 std::string *error)
{
    const std::string flash = dir + "/flash";
    std::error_code ec;
    std::filesystem::create_directories(flash, ec);
    *error = ec ? ec.message() : sim::nand_save(sb.root(), flash, true);
    if (!error->empty())
        return false;
    // copy_tree compares host paths, so the device paths are translated first.
    std::vector<std::string> left_out;
    for (const std::string &p : leave_out)
        left_out.push_back(sb.host_path(p));
    for (const char *d : PERSISTENT_DIRS)
        if (!copy_tree(sb.host_path(d), dir + d, error, left_out))
            return false;
    return true;
}

// Boots the device kept in dir: its flash and persistent files replace the
// new device's, before any program runs.
bool load_device(sim::Sandbox &sb, const std::string &dir, bool with_flash, std::string *error)
{
    *error = with_flash ? sim::nand_load(sb.root(), dir + "/flash") : "";
    if (!error->empty())
        return false;
    // copy_tree empties the new device's folder first, so its own files do not mix with the kept
    // ones. A failure at /data comes after /config was replaced.
    for (const char *d : PERSISTENT_DIRS)
        if (!copy_tree(dir + d, sb.host_path(d), error))
            return false;
    return true;
}

}  // namespace devsim
