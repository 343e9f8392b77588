// Host side of the NAND simulator: makes the simulator's files in a device
// root and reads back what the programs did (formats in sim/nand_sim.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim
{

// Makes <root>/nandsim from description (the devices file, each device's
// image of 0xFF bytes, state and block map, an empty ops.log, a copy of the
// library at library), the placeholders <root>/dev/mtdN and
// <root>/dev/mtdblockN, and <root>/proc/mtd. Returns "" on success, else
// what failed.
// kept: a folder that nand_save wrote for the same devices and geometry,
// whose flash (contents, states, block maps) the new devices start with
// instead of erased ones ("" for erased).
std::string nand_create(const std::string &root, const std::string &description,
                        const std::string &library, const std::string &kept = "");

// Prepares root's simulated flash for a new run on it (after a power cut,
// say): the description is replaced (same devices with the same geometry;
// the power cut and the faults may differ) and the count of erase and write
// calls starts again from 0. The flash, its states, block maps and the
// operation log stay. Returns "" on success, else what failed.
std::string nand_restart(const std::string &root, const std::string &description);
// Copies the simulated flash of root (contents, states with the bad blocks,
// block maps) and its description into dir (made when missing), to run on
// the same device again later. move: the files are moved instead (renamed,
// copied only across file systems), for a root whose programs have ended
// and that is removed next.
std::string nand_save(const std::string &root, const std::string &dir, bool move = false);
// Puts the flash that nand_save kept in dir into root, whose simulator
// nand_create made with the same devices and geometry (the power cut and the
// faults may differ): contents, states and block maps replace root's, and
// the count of erase and write calls starts from 0; root's operation log
// stays its own. Done before the programs that use the flash start. Returns
// "" on success, else what failed.
std::string nand_load(const std::string &root, const std::string &dir);
// The erase and write calls counted since the count was last zeroed.
uint32_t nand_op_count(const std::string &root);

// The operation log, one entry per line, without the newlines.
std::vector<std::string> nand_ops(const std::string &root);
// The block map of mtdN without its newline ("" when there is none).
std::string nand_map(const std::string &root, int num);
// The flash contents of mtdN ("" when there is none).
std::string nand_image(const std::string &root, int num);
// The path of that file (mtdN.img in root's simulator directory).
std::string nand_image_path(const std::string &root, int num);

// Path of the preload library built beside the tests.
std::string nand_library_path();

}  // namespace sim
