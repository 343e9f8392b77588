// What the report pages read of a report and how they write it: members
// looked up by type (a member of another type counts as missing), and text
// made safe and fixed for HTML, so that the same report gives the same
// bytes. Shared by the units of the run report page (html_report.h).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace devsim::page
{

using json = nlohmann::ordered_json;

// The member key of object j, or nullptr when j is no object, or the member
// is missing or null.
const json *member(const json &j, const char *key);
// The member as text: a string as it is, a number or boolean as JSON writes
// it; fallback for anything else.
std::string text_of(const json &j, const char *key, const std::string &fallback = "");
// Whether the member is a number.
bool has_number(const json &j, const char *key);
// The member's number, or fallback when it is none.
double number_of(const json &j, const char *key, double fallback = 0);
// The member's number as an integer (a fraction cut off), or fallback when
// it is none.
long long integer_of(const json &j, const char *key, long long fallback = 0);
// The member's array, or an empty one.
const json &array_of(const json &j, const char *key);
// The member is the boolean true.
bool flag_of(const json &j, const char *key);
// The member's object, or an empty one.
const json &object_of(const json &j, const char *key);

// s with the HTML specials escaped and the control characters other than
// white space replaced (they would make the page invalid).
std::string esc(const std::string &s);
// v with decimals fixed digits.
std::string fixed(int decimals, double v);
// v in its shortest form (%g), 0 without a sign.
std::string shortest(double v);
// v as 0x and lower-case hex digits.
std::string hex(uint64_t v);
// The part of path behind its last '/'.
std::string base_name(const std::string &path);

}  // namespace devsim::page
