// Handover to a newer upgrader tool that the package verification extracted.
#pragma once

// Where the verification extracts the tool; a program started from exactly
// this path is the tool itself.
constexpr const char *UPGRADER_TOOL_PATH = "/tmp/upgrader_tool";
// Size of the buffer for the tool's version text.
constexpr int TOOL_VERSION_TEXT_SIZE = 100;

// Starts "/tmp/upgrader_tool" in the background when a tool other than this
// program's own version is waiting there. Tests, in this order:
//   1. no "/tmp/upgrader_tool" (not even a dangling link) -> -1
//   2. program_path (argv[0]) is exactly "/tmp/upgrader_tool", or null -> -1
//   3. the text of upgrader_tool_version equals UPGRADER_VERSION -> -1
//   4. the file must be a regular file (not a symbolic link) with no other
//      name (one link), owned by the effective user and not writable by group
//      or others; otherwise an error line says which, and -1.
// Then starts the very file that was checked (from its open descriptor, no
// second look-up by path), with argv[0] "/tmp/upgrader_tool" and, when
// rom_path is not null, rom_path as its one further argument, unaltered and
// without a shell. Of this process's descriptors the tool gets 0, 1 and 2
// only (and, for a script, the one its interpreter reads it from). The tool becomes a child of init: this call does not wait
// for it and leaves no child process behind.
// Returns 0 when the start was made (whether the tool then runs is not
// seen), -1 otherwise. Logs nothing except the refusals of test 4.
[[nodiscard]] int upgrader_tool_check(const char *program_path, const char *rom_path);
