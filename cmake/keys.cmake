# Package keys: PARTITION_HEAD_KEY, PARTITION_HEAD_IV and header_subst_table,
# read from one key file at configure time and turned into the header
# <build>/generated/keys/rom_keys.h, which every target can include as
# "keys/rom_keys.h". The key values are never printed: every message below
# names the file, the line and the rule that was broken, never a value.
#
# Key file format (INI syntax; ';' or '#' starts a comment line):
#   [rompack]
#   partition_head_key = <16 printable ASCII characters>
#   partition_head_iv = <32 hex digits>
#   header_subst_table = <512 hex digits: a permutation of 0..255, byte 0 first>
#   package_signing_public_key = <64 hex digits>[, <64 hex digits>...]   (optional)
#
# The signing keys go to <build>/generated/rompack/rom_signing_keys.h; with
# UPGRADER_REQUIRE_SIGNATURE the device accepts only packages signed by one
# of them.

set(UPGRADER_KEY_FILE "${PROJECT_SOURCE_DIR}/keys/dev.keys" CACHE FILEPATH
    "Key file with the partition head key and IV and the header substitution table")

option(UPGRADER_REQUIRE_SIGNATURE
       "The device refuses packages without a valid signature of a package_signing_public_key" OFF)

get_filename_component(_keys_file "${UPGRADER_KEY_FILE}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
if(NOT EXISTS "${_keys_file}" OR IS_DIRECTORY "${_keys_file}")
  message(FATAL_ERROR "UPGRADER_KEY_FILE: key file ${_keys_file} does not exist")
endif()
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_keys_file}")

function(_upgrader_keys_fail line text)
  message(FATAL_ERROR "UPGRADER_KEY_FILE ${_keys_file}:${line}: ${text}")
endfunction()

# CMake lists split at ';', group at '[' ']' and escape with '\': stand in
# control characters for them before the text is split into lines, and put
# them back per line.
file(READ "${_keys_file}" _keys_text)
string(ASCII 1 _keys_sc)
string(ASCII 2 _keys_lb)
string(ASCII 3 _keys_rb)
string(ASCII 4 _keys_bs)
string(REPLACE "\\" "${_keys_bs}" _keys_text "${_keys_text}")
string(REPLACE ";" "${_keys_sc}" _keys_text "${_keys_text}")
string(REPLACE "[" "${_keys_lb}" _keys_text "${_keys_text}")
string(REPLACE "]" "${_keys_rb}" _keys_text "${_keys_text}")
string(REPLACE "\r" "" _keys_text "${_keys_text}")
string(REPLACE "\n" ";" _keys_lines "${_keys_text}")

set(_keys_line 0)
set(_keys_section "")
foreach(_keys_raw IN LISTS _keys_lines)
  math(EXPR _keys_line "${_keys_line} + 1")
  string(REPLACE "${_keys_sc}" ";" _keys_raw "${_keys_raw}")
  string(REPLACE "${_keys_lb}" "[" _keys_raw "${_keys_raw}")
  string(REPLACE "${_keys_rb}" "]" _keys_raw "${_keys_raw}")
  string(REPLACE "${_keys_bs}" "\\" _keys_raw "${_keys_raw}")
  string(STRIP "${_keys_raw}" _keys_entry)
  if(_keys_entry STREQUAL "" OR _keys_entry MATCHES "^[;#]")
    continue()
  endif()
  if(_keys_entry MATCHES "^\\[(.*)\\]$")
    string(STRIP "${CMAKE_MATCH_1}" _keys_section)
    if(NOT _keys_section STREQUAL "rompack")
      _upgrader_keys_fail(${_keys_line} "unknown section (only [rompack] is allowed)")
    endif()
    continue()
  endif()
  if(NOT _keys_entry MATCHES "^([A-Za-z0-9_]+)[ \t]*=(.*)$")
    _upgrader_keys_fail(${_keys_line} "expected 'name = value', a [section] or a comment")
  endif()
  set(_keys_name "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" _keys_value)
  if(NOT _keys_section STREQUAL "rompack")
    _upgrader_keys_fail(${_keys_line} "${_keys_name} outside the [rompack] section")
  endif()
  if(NOT _keys_name MATCHES "^(partition_head_key|partition_head_iv|header_subst_table|package_signing_public_key)$")
    _upgrader_keys_fail(${_keys_line} "unknown key ${_keys_name}")
  endif()
  if(DEFINED _keys_have_${_keys_name})
    _upgrader_keys_fail(${_keys_line} "${_keys_name} given twice")
  endif()
  set(_keys_have_${_keys_name} ${_keys_line})
  string(LENGTH "${_keys_value}" _keys_length)
  if(_keys_name STREQUAL "partition_head_key")
    if(NOT _keys_length EQUAL 16 OR NOT _keys_value MATCHES "^[ -~]+$")
      _upgrader_keys_fail(${_keys_line} "partition_head_key must be 16 printable ASCII characters")
    endif()
  elseif(_keys_name STREQUAL "package_signing_public_key")
    string(REGEX REPLACE "[, \t]+" ";" _keys_signing "${_keys_value}")
    list(REMOVE_ITEM _keys_signing "")
    if(NOT _keys_signing)
      _upgrader_keys_fail(${_keys_line} "package_signing_public_key needs at least one key")
    endif()
    foreach(_keys_one IN LISTS _keys_signing)
      string(LENGTH "${_keys_one}" _keys_one_length)
      if(NOT _keys_one_length EQUAL 64 OR NOT _keys_one MATCHES "^[0-9A-Fa-f]+$")
        _upgrader_keys_fail(${_keys_line}
          "package_signing_public_key: each key must be 64 hex digits, separated by commas or blanks")
      endif()
    endforeach()
  elseif(_keys_name STREQUAL "partition_head_iv")
    if(NOT _keys_length EQUAL 32 OR NOT _keys_value MATCHES "^[0-9A-Fa-f]+$")
      _upgrader_keys_fail(${_keys_line} "partition_head_iv must be 32 hex digits")
    endif()
  else()
    if(NOT _keys_length EQUAL 512 OR NOT _keys_value MATCHES "^[0-9A-Fa-f]+$")
      _upgrader_keys_fail(${_keys_line} "header_subst_table must be 512 hex digits")
    endif()
  endif()
  set(_keys_value_${_keys_name} "${_keys_value}")
endforeach()

foreach(_keys_name partition_head_key partition_head_iv header_subst_table)
  if(NOT DEFINED _keys_have_${_keys_name})
    message(FATAL_ERROR "UPGRADER_KEY_FILE ${_keys_file}: ${_keys_name} is missing from [rompack]")
  endif()
endforeach()

# "0a1bff..." -> "0x0a, 0x1b, 0xff, ..." (lower case, so the permutation test
# below compares like with like).
function(_upgrader_hex_bytes hex out)
  string(TOLOWER "${hex}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${hex}")
  string(REGEX REPLACE ", $" "" bytes "${bytes}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

string(HEX "${_keys_value_partition_head_key}" _keys_key_hex)
_upgrader_hex_bytes("${_keys_key_hex}" UPGRADER_PARTITION_HEAD_KEY_BYTES)
_upgrader_hex_bytes("${_keys_value_partition_head_iv}" UPGRADER_PARTITION_HEAD_IV_BYTES)
_upgrader_hex_bytes("${_keys_value_header_subst_table}" UPGRADER_HEADER_SUBST_TABLE_BYTES)

string(REPLACE ", " ";" _keys_table_list "${UPGRADER_HEADER_SUBST_TABLE_BYTES}")
list(REMOVE_DUPLICATES _keys_table_list)
list(LENGTH _keys_table_list _keys_distinct)
if(NOT _keys_distinct EQUAL 256)
  math(EXPR _keys_missing "256 - ${_keys_distinct}")
  _upgrader_keys_fail(${_keys_have_header_subst_table}
    "header_subst_table is not a permutation of 0..255 (${_keys_missing} byte values are missing)")
endif()

set(UPGRADER_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
file(CONFIGURE OUTPUT "${UPGRADER_GENERATED_DIR}/keys/rom_keys.h" @ONLY CONTENT
"// Generated at configure time from the package key file (UPGRADER_KEY_FILE).
// Do not edit, do not commit, and never print these values.
#pragma once

#include <cstdint>

// The partition key: 16 printable characters, NUL-terminated.
inline constexpr char PARTITION_HEAD_KEY[17] = {@UPGRADER_PARTITION_HEAD_KEY_BYTES@, 0x00};

// The initialisation vector of every encrypted partition head.
inline constexpr uint8_t PARTITION_HEAD_IV[16] = {@UPGRADER_PARTITION_HEAD_IV_BYTES@};

// The header substitution table, a permutation of 0..255; the header
// descrambling maps each stored byte b to header_subst_table[b].
inline constexpr uint8_t header_subst_table[256] = {@UPGRADER_HEADER_SUBST_TABLE_BYTES@};
")
include_directories("${UPGRADER_GENERATED_DIR}")

# rom_signing_keys.h in dir with the public keys of the list keys.
function(_upgrader_signing_header dir keys)
  set(rows "")
  list(LENGTH keys count)
  foreach(key IN LISTS keys)
    _upgrader_hex_bytes("${key}" bytes)
    string(APPEND rows "    {${bytes}},\n")
  endforeach()
  if(count EQUAL 0)
    set(rows "    {},  // none: a device that requires signatures accepts no package\n")
  endif()
  file(CONFIGURE OUTPUT "${dir}/rompack/rom_signing_keys.h" @ONLY CONTENT
"// Generated at configure time from the package key file's
// package_signing_public_key. Do not edit.
#pragma once

#include <cstddef>
#include <cstdint>

// The public keys whose package signatures the device accepts.
inline constexpr size_t PACKAGE_SIGNING_KEY_COUNT = @count@;
inline constexpr uint8_t PACKAGE_SIGNING_PUBLIC_KEYS[@count@ > 0 ? @count@ : 1][32] = {
@rows@};
")
endfunction()

set(_keys_signing_list "")
if(DEFINED _keys_value_package_signing_public_key)
  string(REGEX REPLACE "[, \t]+" ";" _keys_signing_list "${_keys_value_package_signing_public_key}")
  list(REMOVE_ITEM _keys_signing_list "")
  string(TOLOWER "${_keys_signing_list}" _keys_signing_list)
endif()
_upgrader_signing_header("${UPGRADER_GENERATED_DIR}" "${_keys_signing_list}")

# The public development signing key (keys/dev-signing.pub), for the tests
# of the signature requirement and for the warning below.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../keys/dev-signing.pub" _keys_dev_signing REGEX "^[0-9A-Fa-f]+$")
string(TOLOWER "${_keys_dev_signing}" _keys_dev_signing)
_upgrader_signing_header("${UPGRADER_GENERATED_DIR}/dev-signing" "${_keys_dev_signing}")

if(UPGRADER_REQUIRE_SIGNATURE)
  if(NOT _keys_signing_list)
    message(FATAL_ERROR "UPGRADER_REQUIRE_SIGNATURE: the key file ${_keys_file} has no "
                        "package_signing_public_key: the device would accept no package")
  endif()
  list(FIND _keys_signing_list "${_keys_dev_signing}" _keys_dev_at)
  if(NOT _keys_dev_at EQUAL -1 AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    message(WARNING "UPGRADER_REQUIRE_SIGNATURE: this release build accepts packages signed with "
                    "the public development signing key (keys/dev-signing.pub), whose secret half "
                    "is in the source repository: anyone can sign packages for it")
  endif()
endif()

if(_keys_file STREQUAL "${PROJECT_SOURCE_DIR}/keys/dev.keys" AND CMAKE_BUILD_TYPE STREQUAL "Release")
  message(WARNING "UPGRADER_KEY_FILE is the development key file: this release build "
                  "only accepts and builds packages with the public development keys")
endif()

unset(_keys_text)
unset(_keys_lines)
unset(_keys_value_partition_head_key)
unset(_keys_value_partition_head_iv)
unset(_keys_value_header_subst_table)
unset(_keys_value_package_signing_public_key)
unset(_keys_key_hex)
unset(_keys_table_list)
unset(UPGRADER_PARTITION_HEAD_KEY_BYTES)
unset(UPGRADER_PARTITION_HEAD_IV_BYTES)
unset(UPGRADER_HEADER_SUBST_TABLE_BYTES)
