// What devsim reads out of a run's records: the simulator's operation log
// (the erase and write calls numbered as a power cut counts them, the
// failed calls and the blocks they left failed), the result code behind a
// failure ID with a plain phrase, and the lines of the device's log that
// belong to the failure. Pure functions, shared by devsim and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace devsim {

// One line of the simulator's operation log (sim/nand_sim.h).
struct FlashOp {
    std::string line;    // as logged
    std::string device;  // "mtd2", "mtdblock2"
    int mtd = -1;        // the N of the device
    std::string kind;    // getinfo, getbad, markbad, erase, write, reprogram, badwrite
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string result;  // "ok", "cut", an errno name, a byte count or 0/1 for getbad
    uint32_t call = 0;   // the erase or write call (from 1) that --power-cut K counts; 0 for others
    // The call failed: an errno result, or a write that stored less than
    // asked (a short write).
    bool failed = false;
};

std::vector<FlashOp> parse_flash_ops(const std::vector<std::string> &lines);

// The operation log as devsim keeps it: a heading, then each line behind
// its call number (K of --power-cut K; "-" for the queries that are not
// counted).
std::string numbered_ops_log(const std::vector<FlashOp> &ops);

// The erase and write calls of the run.
uint32_t flash_calls(const std::vector<FlashOp> &ops);

// The operation as a report shows it: {call, partition, device, operation,
// offset, length, block, result, line}; block is the erase block of the
// partition at offset (erase_block bytes each).
nlohmann::ordered_json op_json(const FlashOp &op, uint32_t erase_block);

// A call of op_json as words: "mtd3 write 0x40000 0x20000" (without its
// result).
std::string call_words(const nlohmann::ordered_json &op);

// The first failed erase, write or query of the flash, or nullptr.
const FlashOp *first_failure(const std::vector<FlashOp> &ops);

// Marks with F, in the block map letters of partition mtd, every block that
// a failed erase or write left, unless a later erase of it succeeded.
void mark_failed_blocks(const std::vector<FlashOp> &ops, int mtd, uint32_t erase_block,
                        std::string *letters);

// A plain phrase for a result code ("a write to the flash failed"), "" for
// a value without a name.
std::string result_phrase(int code);

// The report's signature member in words: the trailer, its key id, and
// whether the device checks it and what it finds ("trailer present, key id
// 1a2b..., checked by the device: good (the development signing key)").
std::string signature_words(const nlohmann::ordered_json &signature);
// The code of a result name ("UPD_MSG_FLASH_WRITE_ERR" -> -81), 0 for none.
int result_code_of(const std::string &name);

// The last result name of a failure (UPD_MSG_..., not the "same version"
// notes) that log lines ({level, text}) carry at error level, "" for none.
std::string logged_failure_name(const nlohmann::ordered_json &log);

// The indexes of the log lines that belong to the failure named name: its
// line and the error lines right around it that say something went wrong
// (the watchdog settings and other lines that end in "ret=0" are not).
std::vector<size_t> failure_lines(const nlohmann::ordered_json &log, const std::string &name);

// How the run ended, in words: "the device rebooted: the upgrader requested
// it", "the upgrader exited with status 0, no reboot", ... (the report's end,
// exit_status, signal, power_cut and handed_over); after a handover, how the
// tool's run ended: "the device rebooted: the tool requested it, after the
// upgrader handed over to /tmp/upgrader_tool 1.10.0.22".
std::string ending_sentence(const nlohmann::ordered_json &report);
// Each program of a run that handed over (the report's programs), in
// words: "/app/bin/upgrader 1.10.0.21 (pid 4, 62 log lines): handed over,
// exited with status 0". None for a run of one program.
std::vector<std::string> program_lines(const nlohmann::ordered_json &report);
// The verdict in words: "succeeded", "failed", "the power was cut", ...
std::string verdict_words(const std::string &verdict);

}  // namespace devsim
