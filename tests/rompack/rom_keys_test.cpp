// The configure-time key file reader (cmake/keys.cmake), run by CMake on a
// one-line project in a temp dir.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "keys/rom_keys.h"

namespace {

// The source tree's root, as CMake gives it: __FILE__ can be relative to
// the build directory (ccache with a base directory makes it so).
std::string source_root()
{
    return UPGRADER_SOURCE_DIR;
}

// A file that cannot be opened gives an empty string and no error, so a header that CMake did not
// write shows up as a failed search for its text.
std::string read_text(const std::string &file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// configure() runs a real CMake on the project that SetUp writes, and the tests judge it by its
// status, its log and the headers it leaves under b/generated. Each test has a directory of its
// own, so nothing carries over between tests.
class KeyFileConfigure : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/rom_keys_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // NONE spares CMake the search for compilers. The temporary stream closes at the end of
        // the statement, so the file is complete before configure() runs.
        std::ofstream(dir_ + "/CMakeLists.txt") << "cmake_minimum_required(VERSION 3.25)\nproject(k NONE)\n"
                                                 << "include(" << source_root() << "/cmake/keys.cmake)\n";
    }
    void TearDown() override
    {
        if (!dir_.empty())
            (void)system(("rm -rf '" + dir_ + "'").c_str());  // best effort clean-up
    }

    // Configures with the given key file text; returns cmake's exit status
    // and its output in *log.
    int configure(const std::string &keys, std::string *log, const std::string &options = "")
    {
        std::ofstream(dir_ + "/test.keys") << keys;
        (void)system(("rm -rf '" + dir_ + "/b'").c_str());  // a fresh cache for the options
        // The options go in unquoted, so one string can carry several -D settings. Both output
        // streams share the log, because CMake writes its errors to standard error.
        const std::string cmd = "cmake -S " + dir_ + " -B " + dir_ + "/b -DUPGRADER_KEY_FILE=" + dir_ +
                                "/test.keys " + options + " >" + dir_ + "/log 2>&1";
        // system() gives the raw wait status: an exit status of 1 arrives as 256. Compare the
        // result with 0, not with a particular exit status.
        const int rc = system(cmd.c_str());
        *log = read_text(dir_ + "/log");
        return rc;
    }

    std::string dir_;
};

std::string hex(const uint8_t *bytes, int n)
{
    std::string out;
    char b[3];
    for (int i = 0; i < n; ++i) {
        snprintf(b, sizeof(b), "%02x", bytes[i]);
        out += b;
    }
    return out;
}

std::string keys_text(const std::string &key, const std::string &iv, const std::string &table)
{
    return "; test keys\n[rompack]\npartition_head_key = " + key + "\npartition_head_iv = " + iv +
           "\nheader_subst_table = " + table + "\n";
}

// Public signing keys, and the configurations that require signatures.
TEST_F(KeyFileConfigure, SigningKeysAndTheRequirement)
{
    uint8_t table[256];
    for (int i = 0; i < 256; ++i)
        table[i] = static_cast<uint8_t>(i);
    const std::string base = keys_text("0123456789abcdef", "00112233445566778899aabbccddeeff", hex(table, 256));
    // Both are 64 digits long. The second starts with a zero digit, and its first two bytes
    // differ, so the header check below sees both a lost zero and a wrong byte order.
    const std::string a(64, 'a'), b = "0b" + std::string(62, '1');
    std::string dev;
    {
        std::ifstream in(source_root() + "/keys/dev-signing.pub");
        std::string line;
        while (std::getline(in, line))
            if (!line.empty() && line[0] != '#')
                dev = line;
    }
    // Were the development key file missing, dev would be empty and the rows below would test a
    // file without keys.
    ASSERT_EQ(dev.size(), 64u);
    std::string log;
    ASSERT_EQ(configure(base + "package_signing_public_key = " + a + ", " + b + "\n", &log), 0) << log;
    const std::string header = read_text(dir_ + "/b/generated/rompack/rom_signing_keys.h");
    EXPECT_NE(header.find("PACKAGE_SIGNING_KEY_COUNT = 2;"), std::string::npos) << header;
    EXPECT_NE(header.find("{0xaa, 0xaa,"), std::string::npos) << header;
    EXPECT_NE(header.find("{0x0b, 0x11,"), std::string::npos) << header;
    ASSERT_EQ(configure(base, &log), 0) << log;
    EXPECT_NE(read_text(dir_ + "/b/generated/rompack/rom_signing_keys.h").find("PACKAGE_SIGNING_KEY_COUNT = 0;"),
              std::string::npos);

    struct Case {
        std::string keys;
        std::string options;
        int fails;
        std::string message;  // "" = no warning
    };
    // The warning about the development key needs both settings: the rows that give it just one of
    // them expect a silent, successful run.
    const std::string release = "-DCMAKE_BUILD_TYPE=Release -DUPGRADER_REQUIRE_SIGNATURE=ON";
    const Case cases[] = {
        {"package_signing_public_key = " + a.substr(1) + "\n", "", 1, "each key must be 64 hex digits"},
        {"package_signing_public_key = ,\n", "", 1, "needs at least one key"},
        {"", "-DUPGRADER_REQUIRE_SIGNATURE=ON", 1, "has no package_signing_public_key"},
        {"package_signing_public_key = " + a + " " + dev + "\n", release, 0, "public development signing key"},
        {"package_signing_public_key = " + dev + "\n", "-DUPGRADER_REQUIRE_SIGNATURE=ON", 0, ""},
        {"package_signing_public_key = " + dev + "\n", "-DCMAKE_BUILD_TYPE=Release", 0, ""},
        {"package_signing_public_key = " + a + "\n", release, 0, ""},
    };
    for (const Case &c : cases) {
        const int rc = configure(base + c.keys, &log, c.options);
        // Compared as yes or no, since rc is a wait status and fails is 0 or 1.
        EXPECT_EQ(rc != 0, c.fails != 0) << c.keys << c.options << "\n" << log;
        // CMake wraps long messages: compare with the line breaks and indents squeezed.
        std::string squeezed;
        for (char ch : log) {
            ch = ch == '\n' ? ' ' : ch;
            // For "key\n  must", the line break becomes a blank and the two blanks after it are
            // dropped, which leaves "key must". The test for empty comes first because back()
            // needs a character.
            if (ch != ' ' || squeezed.empty() || squeezed.back() != ' ')
                squeezed += ch;
        }
        log = squeezed;
        if (c.message.empty())
            EXPECT_EQ(log.find("signing key"), std::string::npos) << log;
        else
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
}

// One good file, then files that each break one rule. The failures must name the rule, and the
// line where there is one, but must not print the key or the IV.
TEST_F(KeyFileConfigure, GoodFileGivesTheHeaderBadFilesFailWithoutShowingValues)
{
    uint8_t reversed[256];
    for (int i = 0; i < 256; ++i)
        reversed[i] = static_cast<uint8_t>(255 - i);
    const std::string table = hex(reversed, 256);
    const std::string iv = "00112233445566778899aabbccddeeff";
    // The semicolon, brackets, backslash and hash all have a meaning in CMake's own language, so a
    // reader that passes the value on carelessly would split or change it.
    const std::string key = "Key;With[Odd]\\#";  // 15 characters; one more below
    std::string log;
    ASSERT_EQ(configure(keys_text(key + "x", iv, table), &log), 0) << log;
    const std::string header = read_text(dir_ + "/b/generated/keys/rom_keys.h");
    // 17 is the 16 characters and a closing zero. The fourth byte, 0x3b, is the semicolon, which
    // shows that the key was not split there.
    EXPECT_NE(header.find("PARTITION_HEAD_KEY[17] = {0x4b, 0x65, 0x79, 0x3b, 0x57"), std::string::npos) << header;
    EXPECT_NE(header.find("PARTITION_HEAD_IV[16] = {0x00, 0x11, 0x22"), std::string::npos);
    EXPECT_NE(header.find("header_subst_table[256] = {0xff, 0xfe, 0xfd"), std::string::npos);
    EXPECT_EQ(log.find(key), std::string::npos);

    // The text keeps its 512 digits, so the length check passes and the permutation check has to
    // catch it.
    std::string dup = table;
    dup.replace(2, 2, "ff");  // 0xff twice, 0xfe missing
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {keys_text(key + "x", iv, dup), "test.keys:5: header_subst_table is not a permutation of 0..255"},
        {keys_text(key, iv, table), "test.keys:3: partition_head_key must be 16 printable ASCII characters"},
        {keys_text(key + "x", iv + "0", table), "test.keys:4: partition_head_iv must be 32 hex digits"},
        {keys_text(key + "x", iv, table.substr(2)), "test.keys:5: header_subst_table must be 512 hex digits"},
        {keys_text(key + "x", iv, table) + "extra = 1\n", "test.keys:6: unknown key extra"},
        {"[rompack]\npartition_head_iv = " + iv + "\n", "partition_head_key is missing"},
        {"partition_head_iv = " + iv + "\n", "test.keys:1: partition_head_iv outside the [rompack] section"},
    };
    for (const Case &c : cases) {
        EXPECT_NE(configure(c.text, &log), 0) << c.text;
        // CMake wraps long messages; compare with the line breaks removed.
        std::string flat;
        for (char ch : log)
            flat += ch == '\n' ? ' ' : ch;
        std::string squeezed;
        for (char ch : flat)
            if (ch != ' ' || squeezed.empty() || squeezed.back() != ' ')
                squeezed += ch;
        EXPECT_NE(squeezed.find(c.message), std::string::npos) << "want: " << c.message << "\n" << log;
        // The search is for the 15 characters that the short and the full key share, so it covers
        // both.
        EXPECT_EQ(log.find(key), std::string::npos) << log;
        EXPECT_EQ(log.find(iv), std::string::npos) << log;
    }
}

TEST(RomKeys, BuiltInKeyIsSixteenPrintableCharacters)
{
    for (int i = 0; i < 16; ++i) {
        EXPECT_GE(PARTITION_HEAD_KEY[i], 0x20);
        EXPECT_LE(PARTITION_HEAD_KEY[i], 0x7E);
    }
    EXPECT_EQ(PARTITION_HEAD_KEY[16], '\0');
}

}  // namespace
