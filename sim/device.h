// The simulated device: a device sandbox dressed as the device the upgrader
// runs on (board files, environment dump, installed versions, scripts, MTD
// partitions), with uimon standing in for the UI process and the state
// listeners, and the real upgrader installed as /app/bin/upgrader.
//
// devsim and the end-to-end tests build their devices here, so both see the
// same device.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/sandbox.h"

namespace sim {

// Device paths the simulated device uses.
constexpr const char *DEVICE_UPGRADER = "/app/bin/upgrader";
constexpr const char *DEVICE_UIMON = "/app/bin/uimon";
constexpr const char *DEVICE_SHMFEED = "/app/bin/shmfeed";
constexpr const char *DEVICE_UI_RECORD = "/tmp/devsim/ui.jsonl";
constexpr const char *DEVICE_UI_READY = "/tmp/devsim/uimon.ready";
// 128 KiB: the erase block the upgrader requires (and the default one).
constexpr uint32_t DEVICE_ERASE_BLOCK = 0x20000;

// One MTD partition of the device: /dev/mtdN and /dev/mtdblockN, and the
// "mtdN start,end" line of the environment dump.
struct FlashPartition {
    int id = 0;                   // N, 0..13
    uint32_t start = 0;           // flash address of the first byte (env dump only)
    uint32_t size = 0;            // bytes, a multiple of DEVICE_ERASE_BLOCK
    std::vector<int> bad_blocks;  // block numbers inside the partition
    // Faults of the NAND simulator (sim/nand_sim.h), by block number: each
    // holds for every operation on the block.
    std::vector<int> erase_fail;   // MEMERASE erases the block, then fails (EIO)
    std::vector<int> write_fail;   // a write programs its first page there, then fails (EIO)
    std::vector<int> write_short;  // a write stores only half its pages
    std::vector<int> getbad_fail;  // MEMGETBADBLOCK fails (EIO)
    bool getinfo_fail = false;     // MEMGETINFO fails (EIO)
    uint32_t erasesize = 0;        // the erase size the device reports; 0: 128 KiB
    // The simulator's timing model, microseconds (0: no time): a page
    // program, a block erase, a page read.
    uint32_t program_us = 0;
    uint32_t erase_us = 0;
    uint32_t read_us = 0;
};

// Typical times of SLC NAND (a 2 KiB page): page program 200 us, block erase
// 2 ms, page read 25 us.
constexpr uint32_t SLC_PROGRAM_US = 200;
constexpr uint32_t SLC_ERASE_US = 2000;
constexpr uint32_t SLC_READ_US = 25;

// The NAND simulator's description of the partitions (one "mtdN ..." line
// each).
std::string nand_description(const std::vector<FlashPartition> &partitions);

struct DeviceSpec {
    std::string hwid = "version=5";  // /proc/misc_vq0/hwid
    std::string mcu_ver = "0";       // /proc/misc_vq0/mcu_ver
    // Section [Version] of /app/version.conf: RomVersion, MtdNVersion.
    std::map<std::string, std::string> versions;
    // Further lines of /tmp/env.conf ("NAME VALUE"), after the mtdN lines.
    std::vector<std::string> env_lines;
    std::vector<FlashPartition> partitions;
    // The flash is the machine's own MTD devices (a VM with the kernel's
    // nandsim): the root's /dev/mtdN and /dev/mtdblockN are made as the
    // kernel's nodes and no simulator is loaded; the partitions' fault
    // lists do not apply.
    bool kernel_flash = false;
    // The device program installed as /app/bin/upgrader: a host file, or ""
    // for the build's upgrader.
    std::string upgrader;
};

// The sensible default device: hwid version=5, mcu_ver 0, RomVersion
// 1.10.0.20, partitions mtd2 (4 MiB, Mtd2Version 2.0.0.0), mtd3 (8 MiB,
// block 1 bad, Mtd3Version 3.0.0.0) and mtd4 (2 MiB, Mtd4Version 4.0.0.0),
// all erased; HWA_0, SW_OEM and MID_VERSION in the dump.
DeviceSpec default_device();

// One message as uimon recorded it, or as its sender sent it.
struct UiMessage {
    double time = 0;  // arrival (sent: sending), seconds since the epoch
    double paused = 0;  // sent: the seconds of pauses asked for before it (SyslogLine::paused)
    int receiver_id = 0;
    int msg_id = 0;
    int sender_id = 0;
    int param1 = 0;
    int param2 = 0;
    // Who sent it, as the kernel told uimon (sent: the capture, in the
    // host's view): -1 and 0 when not known. A foreign message came from
    // another user's process than the upgrader's (anyone may write to the
    // UI's socket).
    long long sender_uid = -1;
    int sender_pid = 0;
    bool foreign = false;
};

// Parses uimon's JSON-lines record (lines that do not parse are skipped).
std::vector<UiMessage> parse_ui_record(const std::string &record);

class Device {
public:
    // Builds the sandbox with the simulated flash of spec and writes the
    // device files into it; the upgrader (spec.upgrader, or the build's),
    // uimon and shmfeed of the build are installed. Every program started in it loads the NAND simulator.
    // flash false: the device files without the flash (no simulator, no
    // /dev/mtdN), for work that never reaches it, such as a verification
    // run in a process of the caller's (run_fn).
    explicit Device(const DeviceSpec &spec, SandboxOptions options = {}, bool flash = true);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    Sandbox &sandbox() { return *sb_; }
    const DeviceSpec &spec() const { return spec_; }

    // Starts uimon on ids 210 and 1..10, recording to DEVICE_UI_RECORD, and
    // waits until it listens. False when it does not come up.
    bool start_ui();
    // The sandbox's program id of uimon (-1 when it is not running).
    int ui_program() const { return ui_id_; }
    // Stops uimon (when it still runs) and returns every message recorded.
    std::vector<UiMessage> ui_messages();
    // Every IPC message (to /var/ipc/N) the device's programs sent, in the
    // order they sent them, from the clock library's record (a sandbox with
    // fast_clock or record_clock): what they sent, whether or not a
    // receiver took it in before the end (a power cut ends the device at
    // once).
    std::vector<UiMessage> sent_messages() const;

    // Puts a package file into the device root. False on failure.
    bool put_package(const std::string &device_path, const std::vector<uint8_t> &bytes);
    // The same, of the host file at host_file (copied by the kernel).
    bool put_package_file(const std::string &device_path, const std::string &host_file);
    // Loads a package into the shared image buffer with shmfeed, the state
    // word set to state. False when shmfeed fails.
    bool feed_buffer(const std::string &device_path, uint32_t state);

    // Starts /app/bin/upgrader with argv (argv[0] as given, e.g. "upgrader"
    // or "/tmp/upgrader_tool"); returns the sandbox's program id, or -1.
    int start_upgrader(const std::vector<std::string> &argv);

    // Partition N's flash contents and block map (sim/nand_sim.h), and the
    // operation log of all partitions.
    std::string flash_image(int id) const { return sb_->nand_image(id); }
    std::string flash_map(int id) const { return sb_->nand_map(id); }
    std::vector<std::string> flash_ops() const { return sb_->nand_ops(); }

private:
    bool write_device_files();

    DeviceSpec spec_;
    std::unique_ptr<Sandbox> sb_;
    std::string error_;
    bool flash_ = true;
    int ui_id_ = -1;
};

}  // namespace sim
