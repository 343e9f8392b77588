/*
 * Checks how a value is looked up in INI text, from the whole call down to its steps. Each row of
 * kCases becomes one run of the Lookup test: a temporary directory is made, the row's text is
 * written to a file there unless the row has none, and the result and output buffer of
 * ini_get_value are compared with the row. The tests after it call ini_read_file, ini_find_key and
 * ini_trim directly, for the size limit, the raw span of a value and the trimming in place. Guard
 * bytes and preset values show what a call must leave untouched.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "config/ini.h"

using namespace std::string_literals;

namespace {

// A file whose line holding key k starts at byte `offset` of the file.
std::string key_at(int offset)
{
    std::string text = "[Version]\n";
    // The spaces end one byte short of the offset, and the newline added next takes that byte. For
    // offset 20 the header fills bytes 0 to 9, spaces 10 to 18, the newline is 19 and k is 20. The
    // offset must be at least 11, or the unsigned subtraction wraps around.
    text.append(static_cast<size_t>(offset) - text.size() - 1, ' ');
    text += "\nk=1";
    return text;
}

struct Case {
    // It becomes part of the test's name, so it must be unique and consist of letters, digits and
    // underscores.
    const char *name;
    std::optional<std::string> file;  // nullopt: no file at all
    const char *section;
    const char *key;
    // At most 80, the size of the buffer in Lookup.
    int out_size;
    const char *def;  // may be null
    // 1 if the key was found, even with an empty value; 0 otherwise, even if the default was
    // copied.
    int result;
    const char *out;  // out after the call; out starts as "previous"
};

const Case kCases[] = {
    {"plain", "[Version]\nRomVersion = 1.10.0.21\n", "Version", "RomVersion", 64, "0", 1,
     "1.10.0.21"},
    {"header_with_blanks", "[ Version ]\nRomVersion=1\n", "Version", "RomVersion", 64, "0", 1, "1"},
    {"header_with_comment", "[Version]\t; comment\nRomVersion=1\n", "Version", "RomVersion", 64,
     "0", 1, "1"},
    {"key_on_header_line", "[Version] RomVersion=4\n", "Version", "RomVersion", 64, "0", 1, "4"},
    {"indented_header_is_text", "  [Version]\nRomVersion=1\n", "Version", "RomVersion", 64, "0", 0,
     "0"},
    {"blank_lines_before_first_key", "[Version]\n\n\r\n \t\nRomVersion=2\n", "Version",
     "RomVersion", 64, "0", 1, "2"},
    {"tabs_trimmed_from_key_and_value", "[Version]\n\tRomVersion\t=\t1.2\t\n", "Version",
     "RomVersion", 64, "0", 1, "1.2"},
    {"empty_value", "[Version]\nRomVersion=\n", "Version", "RomVersion", 64, "0", 1, ""},
    {"line_without_equals_skipped", "[Version]\nRomVersion\nRomVersion=3\n", "Version",
     "RomVersion", 64, "0", 1, "3"},
    {"line_starting_with_equals_skipped", "[Version]\n=RomVersion=5\n", "Version", "RomVersion", 64,
     "0", 0, "0"},
    {"equals_first_never_an_empty_key", "[Version]\n=5\n", "Version", "", 64, "0", 0, "0"},
    {"blank_then_equals_is_an_empty_key", "[Version]\nx=1\n =5\n", "Version", "", 64, "0", 1, "5"},
    {"value_keeps_later_equals", "[Version]\nkey = a = b\n", "Version", "key", 64, "0", 1, "a = b"},
    {"semicolon_inside_value", "[Version]\nkey = 1 ; note\n", "Version", "key", 64, "0", 1,
     "1 ; note"},
    {"hash_is_ordinary", "[Version]\n#key=2\nkey=3\n", "Version", "#key", 64, "0", 1, "2"},
    {"comment_line", "[Version]\n;RomVersion=9\n", "Version", "RomVersion", 64, "0", 0, "0"},
    {"comment_line_never_a_key", "[Version]\n;k=9\n", "Version", ";k", 64, "0", 0, "0"},
    {"semicolon_later_is_text", "[Version]\n k;=9\n", "Version", "k;", 64, "0", 1, "9"},
    {"later_equals_never_tried", "[Version]\na=b=c\n", "Version", "a=b", 64, "0", 0, "0"},
    {"case_sensitive_key", "[Version]\nromversion=1\n", "Version", "RomVersion", 64, "0", 0, "0"},
    {"case_sensitive_section", "[version]\nRomVersion=1\n", "Version", "RomVersion", 64, "0", 0,
     "0"},
    {"key_in_other_section", "[Other]\nRomVersion=1\n[Version]\nx=1\n", "Version", "RomVersion", 64,
     "0", 0, "0"},
    {"key_above_first_header", "RomVersion=1\n[Version]\nx=1\n", "Version", "RomVersion", 64, "0",
     0, "0"},
    {"repeated_sections_B", "[A]\nk=1\n[B]\nk=2\n[A]\nk=3\n", "B", "k", 64, "0", 1, "2"},
    {"repeated_sections_first_A_wins", "[A]\nk=1\n[B]\nk=2\n[A]\nk=3\n", "A", "k", 64, "0", 1, "1"},
    {"repeated_sections_second_A_searched", "[A]\nk=1\n[B]\nk=2\n[A]\nk=3\nj=4\n", "A", "j", 64,
     "0", 1, "4"},
    {"crlf_line_ends", "[A]\r\nk=1\r\n[B]\r\nk=2\r\n[A]\r\nk=3\r\nj=4\r\n", "A", "j", 64, "0", 1,
     "4"},
    {"crlf_value_ends_at_cr", "[Version]\r\nRomVersion = 1.2 \r\n", "Version", "RomVersion", 64,
     "0", 1, "1.2"},
    {"cr_line_ends", "[A]\rk=1\r[B]\rk=2\r[A]\rk=3\rj=4\r", "A", "j", 64, "0", 1, "4"},
    {"unterminated_header_swallows_next", "[broken\n[Version]\nRomVersion=1\n", "Version",
     "RomVersion", 64, "0", 0, "0"},
    {"unterminated_header_at_end", "[Version\nRomVersion=1\n", "Version\nRomVersion=1", "x", 64,
     "0", 0, "0"},
    {"last_line_without_newline", "[Version]\nRomVersion=8", "Version", "RomVersion", 64, "0", 1,
     "8"},
    {"nul_ends_text", "[Version]\nx=1\n\0RomVersion=1\n"s, "Version", "RomVersion", 64, "0", 0,
     "0"},
    {"key_ending_at_byte_163840", key_at(INI_FILE_MAX - 3), "Version", "k", 64, "0", 1, "1"},
    {"value_cut_by_limit", key_at(INI_FILE_MAX - 2), "Version", "k", 64, "0", 1, ""},
    {"key_beyond_byte_163840", key_at(INI_FILE_MAX), "Version", "k", 64, "0", 0, "0"},
    {"cut_before_trim", "[Version]\nkey =    1.2.3.4\n", "Version", "key", 8, "0", 1, "1.2"},
    {"cut_to_out_size_1", "[Version]\nkey=1.2.3.4\n", "Version", "key", 1, "0", 1, ""},
    {"value_fits_exactly", "[Version]\nkey=1234567\n", "Version", "key", 8, "0", 1, "1234567"},
    {"value_of_out_size_cut", "[Version]\nkey=12345678\n", "Version", "key", 8, "0", 1, "1234567"},
    {"missing_key_default", "[Version]\nx=1\n", "Version", "RomVersion", 64, "0", 0, "0"},
    {"missing_key_no_default", "[Version]\nx=1\n", "Version", "RomVersion", 64, nullptr, 0,
     "previous"},
    {"missing_file_default", std::nullopt, "Version", "RomVersion", 64, "0", 0, "0"},
    {"missing_file_no_default", std::nullopt, "Version", "RomVersion", 64, nullptr, 0, "previous"},
    {"empty_file", "", "Version", "RomVersion", 64, "0", 0, "0"},
};

// Rows are named in test listings, not dumped as bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class IniTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/ini_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The path is only put together here. Rows without a file rely on nothing having been
        // created.
        path_ = dir_ + "/test.conf";
    }
    void TearDown() override
    {
        (void)unlink(path_.c_str());
        (void)rmdir(dir_.c_str());
    }
    void write(const std::string &text)
    {
        // The string is written with its full length, so a NUL inside it reaches the file, and
        // binary mode keeps the line ends as they are. The stream closes on return, before the
        // lookup reads the file.
        std::ofstream f(path_, std::ios::binary);
        f << text;
    }

    std::string dir_;
    std::string path_;
};

TEST_P(IniTest, Lookup)
{
    const Case &c = GetParam();
    if (c.file)
        write(*c.file);
    // Bytes after out_size must never be written: the sentinel shows it.
    char out[80];
    // All 80 bytes get the guard value first; the start text then covers nine of them, its NUL
    // included.
    memset(out, '#', sizeof(out));
    strcpy(out, "previous");
    EXPECT_EQ(ini_get_value(c.section, c.key, out, c.out_size, c.def, path_.c_str()), c.result);
    EXPECT_STREQ(out, c.out);
    // The guard bytes begin after whichever is longer, the output area or the start text with its
    // NUL. For out_size 8 the check starts at byte 9, for 64 at byte 64.
    for (int i = std::max(c.out_size, 9); i < static_cast<int>(sizeof(out)); ++i)
        ASSERT_EQ(out[i], '#') << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, IniTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &p) {
                             return std::string(p.param.name);
                         });

TEST(IniGetValue, NullArgumentsLeaveOutUntouched)
{
    char out[16] = "previous";
    // A missing file alone would copy the default "d" to out. With a null argument not even that
    // may happen, so the old text must survive all four calls.
    EXPECT_EQ(ini_get_value(nullptr, "k", out, 16, "d", "/nonexistent"), 0);
    EXPECT_EQ(ini_get_value("s", nullptr, out, 16, "d", "/nonexistent"), 0);
    EXPECT_EQ(ini_get_value("s", "k", out, 16, "d", nullptr), 0);
    EXPECT_EQ(ini_get_value("s", "k", nullptr, 16, "d", "/nonexistent"), 0);
    EXPECT_STREQ(out, "previous");
}

TEST(IniGetValue, DefaultFillsRestWithNul)
{
    char out[8];
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(ini_get_value("s", "k", out, 8, "ab", "/nonexistent/file"), 0);
    // The default "ab" takes bytes 0 and 1; the other six must be zeroed and not just the one that
    // ends the string.
    for (int i = 2; i < 8; ++i)
        EXPECT_EQ(out[i], '\0') << i;
    EXPECT_STREQ(out, "ab");
}

TEST(IniReadFile, ReadsAtMostTheLimit)
{
    char tmpl[] = "/tmp/ini_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/big";
    {
        // The inner block closes the stream, so all bytes are in the file before it is read.
        std::ofstream f(path, std::ios::binary);
        f << std::string(INI_FILE_MAX + 100, 'a');
    }
    // Room for the limit, the closing NUL and one guard byte, which must still be 'z' afterwards.
    std::string buffer(INI_FILE_MAX + 2, 'z');
    int length = -1;
    EXPECT_EQ(ini_read_file(path.c_str(), buffer.data(), &length), 1);
    EXPECT_EQ(length, INI_FILE_MAX);
    EXPECT_EQ(buffer[INI_FILE_MAX - 1], 'a');
    EXPECT_EQ(buffer[INI_FILE_MAX], '\0');
    EXPECT_EQ(buffer[INI_FILE_MAX + 1], 'z');

    // Set to -1 again to show that a failed read stores 0 and does not leave the old length.
    length = -1;
    EXPECT_EQ(ini_read_file((path + ".missing").c_str(), buffer.data(), &length), 0);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(ini_read_file(nullptr, buffer.data(), &length), 0);
    EXPECT_EQ(ini_read_file(path.c_str(), nullptr, &length), 0);
    (void)unlink(path.c_str());
    (void)rmdir(tmpl);
}

TEST(IniFindKey, ValueSpanAndNullArguments)
{
    // The span starts right after the equals sign and is not trimmed: for key it runs from 9 up to
    // 13, where the newline is. The last line has no newline, so the span of z ends at the end of
    // the text, from 16 to 17.
    const char *text = "[S]\nkey = v1 \nz=2";
    int begin = -1;
    int end = -1;
    ASSERT_EQ(ini_find_key("S", "key", text, &begin, &end), 1);
    EXPECT_EQ(std::string(text + begin, static_cast<size_t>(end - begin)), " v1 ");
    ASSERT_EQ(ini_find_key("S", "z", text, &begin, &end), 1);
    EXPECT_EQ(std::string(text + begin, static_cast<size_t>(end - begin)), "2");

    // Both are reset, so the final checks prove that no failed search touched them.
    begin = end = -1;
    EXPECT_EQ(ini_find_key("S", "nope", text, &begin, &end), 0);
    EXPECT_EQ(ini_find_key(nullptr, "key", text, &begin, &end), 0);
    EXPECT_EQ(ini_find_key("S", nullptr, text, &begin, &end), 0);
    EXPECT_EQ(ini_find_key("S", "key", nullptr, &begin, &end), 0);
    EXPECT_EQ(begin, -1);
    EXPECT_EQ(end, -1);
}

TEST(IniTrim, SpacesAndTabsOnly)
{
    // A newline counts as text here, so "\na\n" comes back unchanged.
    const struct {
        const char *in;
        const char *out;
    } cases[] = {{" \t a b \t ", "a b"}, {"\t\t", ""}, {"", ""}, {"x", "x"}, {"\na\n", "\na\n"}};
    for (const auto &c : cases) {
        std::string s = c.in;
        // The result is the start of the buffer itself: the text moves forward over leading
        // blanks, and no pointer into the middle is returned. The string object keeps its old
        // size, hence the comparison as a C string.
        EXPECT_EQ(ini_trim(s.data()), s.data());
        EXPECT_STREQ(s.c_str(), c.out) << '"' << c.in << '"';
    }
    EXPECT_EQ(ini_trim(nullptr), nullptr);
}

}  // namespace
