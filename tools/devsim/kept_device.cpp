#include "kept_device.h"

#include <algorithm>
#include <filesystem>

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
    if (!ec && fs::exists(from, ec))
        for (const fs::directory_entry &e : fs::directory_iterator(from, ec)) {
            if (std::find(leave_out.begin(), leave_out.end(), e.path().string()) != leave_out.end())
                continue;
            fs::copy(e.path(), fs::path(to) / e.path().filename(),
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
            if (ec)
                break;
        }
    if (ec)
        *error = "cannot copy " + from + " to " + to + ": " + ec.message();
    return !ec;
}

}  // namespace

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
bool load_device(sim::Sandbox &sb, const std::string &dir, std::string *error)
{
    *error = sim::nand_load(sb.root(), dir + "/flash");
    if (!error->empty())
        return false;
    for (const char *d : PERSISTENT_DIRS)
        if (!copy_tree(dir + d, sb.host_path(d), error))
            return false;
    return true;
}

}  // namespace devsim
