// Writes the seed corpora of the harnesses into the folder given (fuzz/corpus
// of the source tree): packages built by the package writer, and small
// environment dumps, INI files, IPC messages and Ethernet frames.
// usage: make_corpus DIR
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ipc/ipc.h"
#include "rompack/rom_signature.h"
#include "rompack/rom_writer.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Creates only the last component of dir, so its parent must exist; main makes the root first. The
// mkdir result is ignored because a folder left from an earlier run is fine, and any other failure
// shows when fopen fails. A file of the same name is overwritten.
bool put(const std::string &dir, const std::string &name, const Bytes &bytes)
{
    (void)mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so that the file is closed even after a short write. Its result counts
    // because buffered bytes may fail to reach the disk only then.
    return fclose(f) == 0 && ok;
}

bool put_text(const std::string &dir, const std::string &name, const std::string &text)
{
    return put(dir, name, Bytes(text.begin(), text.end()));
}

// Deterministic filler, so each run writes the same seeds. Values wrap modulo 256: seed 1 gives
// 31, 38, 45 and so on.
Bytes pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return b;
}

// The seed sets both the data and the second version word, so partitions with different seeds
// differ in both.
RomPartitionSpec part(uint32_t id, uint32_t type, size_t size, unsigned seed)
{
    RomPartitionSpec p;
    p.partition_id = id;
    p.partition_type = type;
    p.partition_version[0] = 1;
    p.partition_version[1] = seed;
    p.partition_version[3] = 21;
    p.data = pattern(size, seed);
    return p;
}

// Gives a spec with common defaults; callers change single fields of the result before it is
// built.
RomPackageSpec package(std::vector<RomPartitionSpec> parts)
{
    RomPackageSpec s;
    s.rom_version[0] = 2;
    s.rom_version[1] = 3;
    s.scramble_key[0] = 41;
    s.partitions = std::move(parts);
    return s;
}

// The device check's harness takes a byte choosing the device before the package.
struct Prefix {
    bool present;
    uint8_t device;
    // Borrowed, not owned: the key must outlive every use of the Prefix.
    const Bytes *secret = nullptr;  // set: the package signed with this key
};

// The development signing key of keys/ (for the signed device's corpus).
Bytes dev_signing_secret()
{
    std::ifstream in(std::string(UPGRADER_SOURCE_DIR) + "/keys/dev-signing.secret");
    std::string line, hex;
    // Blank lines and # lines are skipped; if several others exist, the last one wins.
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            hex = line;
    Bytes key;
    // Two hex digits make one byte, so "0aff" gives 0x0a, 0xff; an odd last digit is dropped. A
    // file that can't be opened gives an empty key, which put_package refuses by its size.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        key.push_back(static_cast<uint8_t>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return key;
}

// Builds the image, then signs it, then adds the device byte. The order matters: the signature
// covers the package bytes alone, the trailer follows them directly, and the harness takes the
// device byte off the front.
bool put_package(const std::string &dir, const std::string &name, const RomPackageSpec &spec,
                 Prefix prefix)
{
    Bytes image;
    if (rom_build(spec, &image) != 0)
        return false;
    if (prefix.secret != nullptr) {
        uint8_t trailer[SIGNATURE_TRAILER_BYTES];
        // The size is checked before signature_create gets the bare pointer, which carries no
        // length.
        if (prefix.secret->size() != SIGNING_SECRET_KEY_BYTES ||
            signature_create(image.data(), image.size(), prefix.secret->data(), trailer) != 0)
            return false;
        image.insert(image.end(), trailer, trailer + sizeof(trailer));
    }
    if (prefix.present)
        image.insert(image.begin(), prefix.device);
    return put(dir, name, image);
}

bool packages(const std::string &dir, Prefix prefix)
{
    bool ok = put_package(dir, "empty", package({}), prefix);
    // The call stands before "&& ok" here and below, so one failed seed doesn't stop the others
    // from being written, yet the failure is kept.
    ok = put_package(dir, "flash2", package({part(0, 0, 64, 1), part(2, 0, 37, 2)}), prefix) && ok;
    RomPackageSpec enc = package({part(3, 0, 1100, 3), part(255, 3, 1030, 4)});
    enc.encrypt_type = 1;
    enc.process_type = 1;
    ok = put_package(dir, "encrypted_config", enc, prefix) && ok;
    ok = put_package(dir, "tool",
                     package({part(1, 0, 16, 5), part(256, 1, 48, 6), part(4, 0, 8, 7)}), prefix) &&
         ok;
    RomPackageSpec plain = package({part(5, 0, 20, 8)});
    plain.rom_header_size = 100;
    ok = put_package(dir, "plain_header", plain, prefix) && ok;
    RomPackageSpec wide = package({part(6, 0, 12, 9), part(300, 7, 4, 10)});
    // Set on the first partition only; the second keeps the default header size.
    wide.partitions[0].partition_header_size = 60;
    wide.rom_header_size = 160;
    wide.scramble_key[0] = 200;
    ok = put_package(dir, "wide_headers", wide, prefix) && ok;
    // The board and version checks: a package not for CS32F035 boards, one
    // for another device, and a tool of the program's own version.
    RomPackageSpec compat = package({part(7, 0, 8, 11)});
    compat.compat_flags = 0x20;
    // On a board with the CS32F035 (device byte bits 0..1 = 1).
    ok = put_package(dir, "not_cs32f035", compat,
                     {prefix.present, static_cast<uint8_t>(prefix.device | 1)}) &&
         ok;
    RomPackageSpec other = package({part(8, 0, 8, 12)});
    other.device_id = 0x233;
    ok = put_package(dir, "other_device", other, prefix) && ok;
    RomPackageSpec same = package({part(257, 1, 24, 13), part(9, 0, 8, 14)});
    const uint32_t own[VERSION_WORDS] = {1, 10, 0, 21};
    // Replaces the version 13 gave through part(); the tool must stay at index 0 for this to hit
    // it.
    memcpy(same.partitions[0].partition_version, own, sizeof(own));
    ok = put_package(dir, "tool_same_version", same, prefix) && ok;
    // The flag lives in the device byte, so without that byte this seed would only repeat "tool".
    // With main's 8 the byte becomes 8 | 4 = 12.
    if (prefix.present) {
        // A leftover tool file (device byte bit 2): the tool is not extracted.
        ok = put_package(dir, "tool_present",
                         package({part(1, 0, 16, 5), part(256, 1, 48, 6), part(4, 0, 8, 7)}),
                         {true, static_cast<uint8_t>(prefix.device | 4)}) &&
             ok;
    }
    return ok;
}

// len is the length the message claims, send_len the number of bytes kept; they differ on purpose
// in "cut". send_len must not exceed sizeof(IpcMsg), as the bytes are copied straight from the
// struct, in host byte order.
Bytes message(int32_t len, int32_t msg_id, int32_t p1, int32_t p2, size_t send_len)
{
    IpcMsg m{};
    m.len = len;
    m.msg_id = msg_id;
    m.sender_id = IPC_ID_UPGRADER;
    m.param1 = p1;
    m.param2 = p2;
    for (int i = 0; i < IPC_MAX_DATA; ++i)
        m.data[i] = static_cast<unsigned char>(i);
    const auto *b = reinterpret_cast<const uint8_t *>(&m);
    return Bytes(b, b + send_len);
}

// Nested calls put the outermost byte first.
Bytes with_byte(uint8_t first, const Bytes &rest)
{
    Bytes b{first};
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

bool ipc_messages(const std::string &dir)
{
    bool ok = put(dir, "progress", with_byte(1, message(20, 0x360002, 30, 0, 20)));
    ok = put(dir, "failed", with_byte(1, message(20, 0x360001, -91, 3, 20))) && ok;
    ok = put(dir, "state", with_byte(0, message(20, 4, 2, 0, 20))) && ok;
    ok = put(dir, "data", with_byte(1, message(52, 0x77, 1, 2, 52))) && ok;
    ok = put(dir, "short_header", with_byte(0, message(12, 4, 0, 0, 12))) && ok;
    // Claims 100 bytes but holds 60, so the peer closes in mid-message and the harness expects -1
    // and no callback.
    ok = put(dir, "cut", with_byte(1, message(100, 0x360003, 0, 0, 60))) && ok;
    return ok;
}

bool frames(const std::string &dir)
{
    // The first twelve bytes are the two addresses that the echo swaps.
    Bytes frame = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0xF1, 0x23};
    const std::string text = "upgrader pid12,tid12,l6: rom_upgrade_check start\n";
    frame.insert(frame.end(), text.begin(), text.end());
    // After the mode byte comes the buffer length, low byte first: 0x00, 0x04 is 1024, more than
    // the frame. Below, 0x10, 0x00 is 16, which cuts the text, and 0x78, 0x05 is 1400 against a
    // 1500-byte frame.
    bool ok = put(dir, "recv", with_byte(0, with_byte(0x00, with_byte(0x04, frame))));
    ok = put(dir, "echo", with_byte(1, with_byte(0x10, with_byte(0x00, frame)))) && ok;
    Bytes big = frame;
    big.resize(1500, 0x55);
    ok = put(dir, "long", with_byte(0, with_byte(0x78, with_byte(0x05, big)))) && ok;
    return ok;
}

bool env_dumps(const std::string &dir)
{
    // The mtd addresses are hexadecimal, mtd2 uses a tab as separator, and bootdelay is not an
    // accepted name, so it makes no entry.
    bool ok =
        put_text(dir, "device",
                 "mtd0 0,100000\nmtd1 100000,300000\nmtd2\t300000,1300000\nMID_VERSION 1.2.3.4\n"
                 "SW_OEM acme\nSW_protect 0\nMtd2Version 1.10.0.21\nbootdelay 3\n");
    // By the model only mtd13 makes an entry (0x20 to 0x40): mtd3 has no hex digits, mtd4 no
    // comma, two lines no separator, and mtd5 no newline to end it.
    ok = put_text(dir, "bad_lines",
                  "mtd3 zz\nmtd4 10\nnoseparator\nmtd13 0x20,0x40\nMID_VERSION\n"
                  "mtd5 1,2 trailing") &&
         ok;
    // The first line has 7 + 150 = 157 characters, over the model's 151, and is skipped whole; the
    // second has 106 and passes that check.
    ok = put_text(dir, "long_line",
                  "SW_OEM " + std::string(150, 'a') + "\nSW_OEM " + std::string(99, 'b') + "\n") &&
         ok;
    return ok;
}

// The whole load: the version file, a "\n\0\n" separator, then the dump.
bool env_loads(const std::string &dir)
{
    // The explicit length is needed: without it the string would end at the NUL and hold one
    // character.
    const std::string sep("\n\0\n", 3);
    bool ok = put_text(dir, "device",
                       "[Version]\nRomVersion = 2.3.0.0\nMtd0Version=1.0.0.1\nMtd13Version=9\n" +
                           sep + "mtd0 0,100000\nmtd13 100000,200000\nMtd2Version 1.2.0.21\n");
    std::string full;
    // Repeated names are not merged, so each line takes its own entry, up to the table's limit,
    // before the three versions are added.
    for (int i = 0; i < 48; ++i)
        full += "SW_OEM " + std::to_string(i) + "\n";
    ok = put_text(dir, "nearly_full",
                  "[Version]\nMtd1Version=1\nMtd2Version=2\nMtd3Version=3\n" + sep + full) &&
         ok;
    // Without a separator the harness takes all of it as the dump and writes an empty version
    // file.
    ok = put_text(dir, "no_versions", "mtd1 10,20\n") && ok;
    return ok;
}

// The board files: hwid, a NUL, then mcu_ver.
bool board_files(const std::string &dir)
{
    // Built by count, since a "\0" literal would convert to an empty string.
    const std::string nul(1, '\0');
    bool ok = put_text(dir, "revision", "board version=3\n" + nul + "65536\n");
    ok =
        put_text(dir, "long_revision", "version=" + std::string(300, '7') + nul + "-99999999999") &&
        ok;
    ok = put_text(dir, "no_version", "hw=1\nversion=2\n" + nul + "16711680") && ok;
    return ok;
}

bool ini_files(const std::string &dir)
{
    // out_size - 1, flags, section, NUL, key, NUL, file text
    auto file = [](uint8_t out_size, uint8_t flags, const std::string &section,
                   const std::string &key, const std::string &text) {
        // Stored less one because the harness adds it back: 100 is written as 99, so one byte
        // covers sizes from 1 up.
        std::string s(1, static_cast<char>(out_size - 1));
        s += static_cast<char>(flags);
        s += section + std::string(1, '\0') + key + std::string(1, '\0') + text;
        return s;
    };
    bool ok = put_text(dir, "version",
                       file(100, 0, "Version", "Mtd2Version",
                            "[Version]\nRomVersion = 1.2.3.4\nMtd2Version=1.10.0.21\n"));
    // The first mac belongs to another section and must not be found; the wanted one has blanks in
    // its header, a CRLF line end and blanks around the value.
    ok =
        put_text(
            dir, "sections",
            file(
                16, 0, "net", "mac",
                "; comment\n[other]\nmac=1\n[ net ]\r\n  mac = 02:00:00:00:00:01 \n[net]\nip=1")) &&
        ok;
    // With 5 bytes of output the value is cut to 4 characters, "long".
    ok = put_text(dir, "no_newline", file(5, 0, "a", "k", "[a]\nk=long value without end")) && ok;
    // The harness puts INI_FILE_MAX - 64 newlines before this text, so the lookup scans nearly up
    // to the limit before it meets the section.
    ok = put_text(dir, "past_limit", file(20, 0x80, "s", "k", "[s]\nk=v\n")) && ok;
    return ok;
}

// The writer's harness reads its fields from the bytes; any bytes will do.
bool writer_inputs(const std::string &dir)
{
    bool ok = put(dir, "small", pattern(96, 1));
    ok = put(dir, "many_partitions", pattern(3000, 2)) && ok;
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_corpus DIR\n");
        return 2;
    }
    const std::string root = argv[1];
    (void)mkdir(root.c_str(), 0755);
    const Bytes secret = dev_signing_secret();
    // Stops at the first folder that fails; files already written stay. Device byte 8 leaves bits
    // 0 to 2 clear for packages() to set.
    const bool ok = packages(root + "/rom_inspect", {false, 0}) &&
                    packages(root + "/rom_check", {true, 8}) &&
                    packages(root + "/rom_check_signed", {true, 8, &secret}) && ipc_messages(root + "/ipc") &&
                    frames(root + "/maclog_recv") && env_dumps(root + "/env_dump") &&
                    env_loads(root + "/env_load") && board_files(root + "/board_probe") &&
                    ini_files(root + "/ini") && writer_inputs(root + "/rom_writer");
    if (!ok) {
        fprintf(stderr, "make_corpus: writing %s failed\n", root.c_str());
        return 1;
    }
    return 0;
}
