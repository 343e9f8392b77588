#include "kept_device.h"

#include <filesystem>

#include "sim/nand_files.h"

namespace devsim {

namespace {

// The device files that outlive a reboot: what the kept device carries
// besides its flash.
const char *const PERSISTENT_DIRS[] = {"/config", "/data"};

// Replaces the contents of directory to with those of from.
bool copy_tree(const std::string &from, const std::string &to, std::string *error)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::exists(to, ec))
        for (const fs::directory_entry &e : fs::directory_iterator(to, ec))
            fs::remove_all(e.path(), ec);
    if (!ec)
        fs::create_directories(to, ec);
    if (!ec && fs::exists(from, ec))
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec)
        *error = "cannot copy " + from + " to " + to + ": " + ec.message();
    return !ec;
}

}  // namespace

// Keeps the device of a run (its flash and persistent files) in dir.
bool keep_device(sim::Sandbox &sb, const std::string &dir, std::string *error)
{
    const std::string flash = dir + "/flash";
    std::error_code ec;
    std::filesystem::create_directories(flash, ec);
    *error = ec ? ec.message() : sim::nand_save(sb.root(), flash);
    if (!error->empty())
        return false;
    for (const char *d : PERSISTENT_DIRS)
        if (!copy_tree(sb.host_path(d), dir + d, error))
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
