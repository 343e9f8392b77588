// Result codes of the package checks and the partition flasher, and their
// messages. Every code, its number and its message come from one table,
// UPD_RESULT_TABLE; the enum, the names and the messages are generated from it.
#pragma once

#include <cstdint>

// X(name, value, message): message is the logged text, or nullptr for values
// that log nothing. -83 has a name of its own but logs the text of -84.
#define UPD_RESULT_TABLE(X)                                                          \
    X(UPD_MSG_ARG_ADDR_ERR, -100, "UPD_MSG_ARG_ADDR_ERR\n")                          \
    X(UPD_MSG_ROM_HEADER_RROM_ERR, -99, "UPD_MSG_ROM_HEADER_RROM_ERR\n")             \
    X(UPD_MSG_ROM_HEADER_CHECKSUM_ERR, -98, "UPD_MSG_ROM_HEADER_CHECKSUM_ERR\n")     \
    X(UPD_MSG_ROM_CHECKSUM_ERR, -97, "UPD_MSG_ROM_CHECKSUM_ERR\n")                   \
    X(UPD_MSG_OEM_VERSION_ERR, -96, "UPD_MSG_OEM_VERSION_ERR\n")                     \
    X(UPD_MSG_MACHINE_ID_ERR, -95, "UPD_MSG_MACHINE_ID_ERR\n")                       \
    X(UPD_MSG_MATCH_ID_ERR, -94, "UPD_MSG_MATCH_ID_ERR\n")                           \
    X(UPD_MSG_PART_HEADER_RPAT_ERR, -93, "UPD_MSG_PART_HEADER_RPAT_ERR\n")           \
    X(UPD_MSG_PART_HEADER_CHECKSUM_ERR, -92, "UPD_MSG_PART_HEADER_CHECKSUM_ERR\n")   \
    X(UPD_MSG_PART_CHECKSUM_ERR, -91, "UPD_MSG_PART_CHECKSUM_ERR\n")                 \
    X(UPD_MSG_PARTITION_ID_ERROR, -90, "UPD_MSG_PARTITION_ID_ERROR\n")               \
    X(UPD_MSG_PARTITION_TYPE_ERROR, -89, "UPD_MSG_PARTITION_TYPE_ERROR\n")           \
    X(UPD_MSG_READ_ENV_FAILED, -88, "UPD_MSG_READ_ENV_FAILED\n")                     \
    X(UPD_MSG_READ_HWVERSION_FAILED, -87, "UPD_MSG_READ_HWVERSION_FAILED\n")         \
    X(UPD_MSG_ROM_VERSION_SAME, -86, "UPD_MSG_ROM_VERSION_SAME\n")                   \
    X(UPD_MSG_MTD_ENV_LOSED, -85, "UPD_MSG_MTD_ENV_LOSED\n")                         \
    X(UPD_MSG_MTD_ADDR_ERR, -84, "UPD_MSG_MTD_ADDR_ERR\n")                           \
    X(UPD_MSG_MTD_OPEN_ERR, -83, "UPD_MSG_MTD_ADDR_ERR\n")                           \
    X(UPD_MSG_FLASH_ERASE_ERR, -82, "UPD_MSG_FLASH_ERASE_ERR\n")                     \
    X(UPD_MSG_FLASH_WRITE_ERR, -81, "UPD_MSG_FLASH_WRITE_ERR\n")                     \
    X(UPD_MSG_SET_ENV_FAILED, -80, "UPD_MSG_SET_ENV_FAILED\n")                       \
    X(UPD_MSG_PART_NUM_ERR, -79, "UPD_MSG_PART_NUM_ERR\n")                           \
    X(UPD_MSG_PACKAGE_SIGNATURE_ERR, -78, "UPD_MSG_PACKAGE_SIGNATURE_ERR\n")         \
    X(UPD_MSG_ROM_VERSION_OLDER, -77, "UPD_MSG_ROM_VERSION_OLDER\n")                 \
    X(UPD_MSG_MCU_TYPE_IS_NOT_PROTYPE, -72, "UPD_MSG_MCU_TYPE_IS_NOT_PROTYPE\n")     \
    X(UPD_MSG_MODEL_VERSION_ERR, -71, "UPD_MSG_MODEL_VERSION_ERR\n")                 \
    X(UPD_MSG_PART_VERSION_SAME, 1, "UPD_MSG_PART_VERSION_SAME\n")                   \
    X(UPD_RET_SPECIAL_SKIPPED, 2, nullptr)                                           \
    X(UPD_RET_TOOL_EXTRACTED, 11, nullptr)                                           \
    X(UPD_RET_CONFIG_MODIFIED, 13, nullptr)

// The named values. Any int32_t is a valid UpdResult; 0 is success and -1 the
// generic failure, neither of which has a name or a message.
enum UpdResult : int32_t {
#define UPD_RESULT_ENUM(name, value, message) name = (value),
    UPD_RESULT_TABLE(UPD_RESULT_ENUM)
#undef UPD_RESULT_ENUM
};

// The message text of code ("UPD_MSG_...\n"), or nullptr when code logs nothing.
const char *upd_msg_text(int code);

// The name of code ("UPD_MSG_PART_CHECKSUM_ERR"), or nullptr for an unnamed value.
const char *upd_result_name(int code);

// Logs the message of code at error level; logs nothing for a value without
// a message. Changes no state.
void print_upd_msg(int code);
