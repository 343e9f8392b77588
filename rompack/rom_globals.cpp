/*
 * Gives the header's two extern variables their one definition.
 */
#include "rompack/rom_globals.h"

int encrypt_type = 0;
uint32_t upgrader_tool_version[4] = {0, 0, 0, 0};
