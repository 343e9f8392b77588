/*
 * Turns a DeviceSpec into files and options for a Sandbox, runs programs in it, and turns the
 * resulting records back into UiMessage values. Construction goes in a fixed order: the flash
 * description enters the sandbox options, the sandbox is built, the programs are installed, then
 * the device files are written. The first failing stage leaves its text in error_, which is what
 * ok() tests. Messages can be observed in two ways: as uimon recorded them on arrival, between
 * start_ui and ui_messages, or as the sandbox captured them on sending.
 */
#include "sim/device.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <unistd.h>
#include <sstream>

#include "ipc/ipc.h"

namespace sim {

namespace {

std::string hex(uint32_t v)
{
    // "0x" and eight digits take 10 characters and the terminator, so 16 bytes hold any 32-bit
    // value.
    char buf[16];
    snprintf(buf, sizeof(buf), "0x%08x", v);
    return buf;
}

std::string list(const std::vector<int> &blocks)
{
    std::string out;
    for (int b : blocks)
        out += (out.empty() ? "" : ",") + std::to_string(b);
    return out;
}

}  // namespace

// Writes one line per partition and leaves out what is zero, empty or false, so a missing key
// stands for the default. The default device's mtd3 gives "mtd3 size=0x00800000 bad=1".
std::string nand_description(const std::vector<FlashPartition> &partitions)
{
    std::string out;
    for (const FlashPartition &p : partitions) {
        out += "mtd" + std::to_string(p.id) + " size=" + hex(p.size);
        if (p.erasesize != 0)
            out += " erasesize=" + hex(p.erasesize);
        const std::pair<const char *, const std::vector<int> *> lists[] = {
            {"bad", &p.bad_blocks},         {"erase-fail", &p.erase_fail},
            {"write-fail", &p.write_fail},  {"write-short", &p.write_short},
            {"getbad-fail", &p.getbad_fail}};
        for (const auto &[key, blocks] : lists)
            if (!blocks->empty())
                out += std::string(" ") + key + "=" + list(*blocks);
        if (p.getinfo_fail)
            out += " getinfo-fail";
        if (p.program_us != 0)
            out += " tprog=" + std::to_string(p.program_us);
        if (p.erase_us != 0)
            out += " terase=" + std::to_string(p.erase_us);
        if (p.read_us != 0)
            out += " tread=" + std::to_string(p.read_us);
        out += "\n";
    }
    return out;
}

DeviceSpec default_device()
{
    DeviceSpec d;
    d.versions = {{"RomVersion", "1.10.0.20"},
                  {"Mtd2Version", "2.0.0.0"},
                  {"Mtd3Version", "3.0.0.0"},
                  {"Mtd4Version", "4.0.0.0"}};
    d.env_lines = {"HWA_0 0A:3E:91:00:00:01", "SW_OEM 0", "MID_VERSION 1.0.0.0"};
    d.partitions.resize(3);
    // The partitions lie end to end: mtd2 ends at 0x00400000 + 0x00400000 = 0x00800000, where mtd3
    // starts, and mtd3 ends at 0x01000000, where mtd4 starts. Changing one size means moving the
    // starts after it.
    d.partitions[0].id = 2;
    d.partitions[0].start = 0x00400000;
    d.partitions[0].size = 0x00400000;
    d.partitions[1].id = 3;
    d.partitions[1].start = 0x00800000;
    d.partitions[1].size = 0x00800000;
    d.partitions[1].bad_blocks = {1};
    d.partitions[2].id = 4;
    d.partitions[2].start = 0x01000000;
    d.partitions[2].size = 0x00200000;
    return d;
}

std::vector<UiMessage> parse_ui_record(const std::string &record)
{
    // The keys must stand in exactly this order, so a change in the recorder's field order makes
    // lines silently drop out. "len" is matched but not captured, which is why group 3 is msg_id.
    static const std::regex line_re(
        R"re(\{"time":([0-9.]+),"receiver_id":(-?\d+),"len":\d+,"msg_id":(-?\d+),"sender_id":(-?\d+),"param1":(-?\d+),"param2":(-?\d+),)re");
    // Matched apart from the main fields, so that a line without sender details still yields a
    // message, with sender_uid -1, sender_pid 0 and foreign false.
    static const std::regex sender_re(
        R"re("sender_uid":(\d+),"sender_pid":(-?\d+),"foreign":(true|false))re");
    std::vector<UiMessage> out;
    std::istringstream in(record);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, line_re))
            continue;
        UiMessage msg;
        msg.time = strtod(m[1].str().c_str(), nullptr);
        msg.receiver_id = atoi(m[2].str().c_str());
        msg.msg_id = atoi(m[3].str().c_str());
        msg.sender_id = atoi(m[4].str().c_str());
        msg.param1 = atoi(m[5].str().c_str());
        msg.param2 = atoi(m[6].str().c_str());
        std::smatch who;
        if (std::regex_search(line, who, sender_re)) {
            msg.sender_uid = strtoll(who[1].str().c_str(), nullptr, 10);
            msg.sender_pid = atoi(who[2].str().c_str());
            msg.foreign = who[3].str() == "true";
        }
        out.push_back(msg);
    }
    return out;
}

namespace {

SandboxOptions with_flash(SandboxOptions options, const DeviceSpec &spec, bool flash)
{
    // With kernel flash, or with no flash wanted, options.nand stays as the caller passed it.
    if (!spec.kernel_flash && flash)
        options.nand = nand_description(spec.partitions);
    return options;
}

}  // namespace

// The options must be complete before the Sandbox is made, hence with_flash inside the initializer
// list. Nothing is thrown here for a failed stage: the caller has to check ok() before using the
// device.
Device::Device(const DeviceSpec &spec, SandboxOptions options, bool flash)
    : spec_(spec), sb_(std::make_unique<Sandbox>(with_flash(std::move(options), spec, flash))),
      flash_(flash)
{
    if (!sb_->ok()) {
        error_ = sb_->error();
        return;
    }
    const std::string upgrader = spec.upgrader.empty() ? build_path("upgrader") : spec.upgrader;
    if (!sb_->install(upgrader, DEVICE_UPGRADER) ||
        !sb_->install(build_path("uimon"), DEVICE_UIMON) ||
        !sb_->install(build_path("shmfeed"), DEVICE_SHMFEED)) {
        error_ = "cannot install the upgrader " + upgrader + ", uimon and shmfeed of " + build_path("") +
                 " in the device root " + sb_->root() + ": " + strerror(errno);
        return;
    }
    if (!write_device_files())
        error_ = "cannot write the device files";
}

Device::~Device() = default;

bool Device::write_device_files()
{
    Sandbox &sb = *sb_;
    // This directory holds uimon's record and ready file. An existing one counts as failure. From
    // here on, ok && skips the remaining writes after the first failure.
    bool ok = mkdir(sb.host_path("/tmp/devsim").c_str(), 0755) == 0 &&
              sb.write_file("/proc/misc_vq0/hwid", spec_.hwid + "\n") &&
              sb.write_file("/proc/misc_vq0/mcu_ver", spec_.mcu_ver + "\n");

    std::string env;
    // The second address is the first one past the partition: the default mtd2 gives "mtd2
    // 0x00400000,0x00800000".
    for (const FlashPartition &p : spec_.partitions)
        env += "mtd" + std::to_string(p.id) + " " + hex(p.start) + "," + hex(p.start + p.size) +
               "\n";
    for (const std::string &l : spec_.env_lines)
        env += l + "\n";
    ok = ok && sb.write_file("/tmp/env.conf", env);

    std::string versions = "[Version]\n";
    for (const auto &[key, value] : spec_.versions)
        versions += key + "=" + value + "\n";
    ok = ok && sb.write_file("/app/version.conf", versions);

    // The applications the scripts would stop are not there: the scripts
    // only succeed.
    for (const char *script : {"/app/scripts/killapps.sh", "/app/scripts/killapps_nofcgi.sh",
                               "/app/scripts/killapps_novorn.sh", "/app/scripts/killapps_notesk.sh"})
        ok = ok && sb.write_file(script, "#!/bin/sh\nexit 0\n", 0755);
    ok = ok && sb.write_file("/config/etc/network.conf", "dhcp=1\n");

    for (const FlashPartition &p : spec_.partitions) {
        for (const char *kind : {"/dev/mtd", "/dev/mtdblock"}) {
            const std::string dev = kind + std::to_string(p.id);
            struct stat st{};
            // Three cases: without flash, empty plain files; with simulated flash, nothing is
            // created here; with kernel flash, a node copying the type, mode and device number of
            // the host's node, which must therefore exist under the same name.
            if (!flash_)  // the files only, as the simulator's placeholders
                ok = ok && sb.write_file(dev, "", 0660);
            else
                ok = ok && (!spec_.kernel_flash ||
                            (stat(dev.c_str(), &st) == 0 &&
                             mknod(sb.host_path(dev).c_str(), st.st_mode, st.st_rdev) == 0));
        }
    }
    return ok;
}

bool Device::start_ui()
{
    ui_id_ = sb_->start({DEVICE_UIMON, "--services", "--quiet", "--record", DEVICE_UI_RECORD,
                         "--ready", DEVICE_UI_READY});
    if (ui_id_ < 0)
        return false;
    // Waiting for the ready file keeps the caller from sending before uimon listens.
    return sb_->wait_for_file(DEVICE_UI_READY);
}

std::vector<UiMessage> Device::ui_messages()
{
    // The record is read after the wait, so that it includes what uimon writes until it exits. The
    // result of the wait is ignored, and the record is read even if uimon did not end in time.
    if (ui_id_ > 0 && sb_->signal(ui_id_, SIGTERM))
        (void)sb_->wait(ui_id_, 30);
    // A second call then signals nothing and only parses the record again.
    ui_id_ = -1;
    return parse_ui_record(sb_->read_file(DEVICE_UI_RECORD));
}

std::vector<UiMessage> Device::sent_messages() const
{
    std::vector<UiMessage> out;
    const std::string dir = IPC_SOCKET_DIR;
    for (const SentMessage &s : sb_->sent()) {
        // Skips sends to other sockets and messages too short for a header, which the memcpy below
        // would read past.
        if (s.to.compare(0, dir.size(), dir) != 0 || s.data.size() < IPC_HEADER_SIZE)
            continue;
        IpcMsg head;
        memcpy(&head, s.data.data(), IPC_HEADER_SIZE);
        UiMessage m;
        m.time = s.time;
        m.paused = s.paused;
        // What follows the directory prefix is the receiver's number, as 210 in /var/ipc/210.
        m.receiver_id = atoi(s.to.c_str() + dir.size());
        m.msg_id = head.msg_id;
        m.sender_id = head.sender_id;
        m.param1 = head.param1;
        m.param2 = head.param2;
        // The device program runs as the sandbox's root, which is the
        // owner's user on this side.
        m.sender_uid = s.sender_uid;
        // An unknown sender, uid -1, does not count as foreign.
        m.foreign = s.sender_uid >= 0 && s.sender_uid != static_cast<long long>(geteuid());
        out.push_back(m);
    }
    return out;
}

bool Device::put_package(const std::string &device_path, const std::vector<uint8_t> &bytes)
{
    // The string is built from the iterator range, so zero bytes inside the package are kept.
    return sb_->write_file(device_path, std::string(bytes.begin(), bytes.end()));
}

bool Device::put_package_file(const std::string &device_path, const std::string &host_file)
{
    return sb_->install(host_file, device_path, 0644);
}

bool Device::feed_buffer(const std::string &device_path, uint32_t state)
{
    // shmfeed reports on stdout, which is the caller's: keep it quiet.
    Outcome out = sb_->run({"/bin/sh", "-c",
                            std::string("exec ") + DEVICE_SHMFEED + " load '" + device_path +
                                "' --state " + std::to_string(state) + " > /dev/null"},
                           60);
    return out.exited(0);
}

int Device::start_upgrader(const std::vector<std::string> &argv)
{
    // The program path is passed apart from argv, which leaves argv[0] free to be any name the
    // caller wants the upgrader to see.
    return sb_->start(argv, DEVICE_UPGRADER);
}

}  // namespace sim
