// What devsim rehearse reads from the reports of its runs (report.h): a
// run's outcome, whether it is what the device's expect key says, and the
// first way a run after a power cut differs from the uninterrupted run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace devsim {

// The whole file ("" when it cannot be read).
std::string read_text(const std::string &path);
// Its lines, without the newlines.
std::vector<std::string> lines_of(const std::string &path);

// The erase and write calls of a run (its operations' by_kind).
uint32_t erase_and_write_calls(const nlohmann::ordered_json &report);
// The n-th (from 1) erase or write line of an operation log, the last one
// for n 0; "" when there is none.
std::string erase_or_write(const std::vector<std::string> &ops, uint32_t n);
// An operation log line as the rehearsal says it, with the erase block of
// the report's partition: "mtd3 write 0x40000 (block 2) EIO".
std::string describe_op(const nlohmann::ordered_json &report, const std::string &line);

// A run's outcome (the members of rehearse.h's devices[].outcome).
nlohmann::ordered_json outcome_of(const nlohmann::ordered_json &report);

// What a device's expect key may say: installed, up_to_date, refused [ID],
// failed [ID], no_reboot (after a handover, how the tool's run ended).
// Returns "" when text is one of them, else what is wrong.
std::string check_expect(const std::string &text);
// The outcome is what expect (a checked text, or null: installed or
// up_to_date) says.
bool meets(const nlohmann::ordered_json &expect, const nlohmann::ordered_json &outcome);

// The first way the run after a cut (repair) differs from the
// uninterrupted one (base), "" when it does not: how it ended (verdict,
// failure ID), then per partition the flash contents (the kept images) and
// a block left interrupted or with a page programmed twice that the
// uninterrupted run does not have.
std::string first_difference(const nlohmann::ordered_json &base,
                             const nlohmann::ordered_json &repair);

}  // namespace devsim
