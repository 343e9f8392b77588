#include "rompack/env_table.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/ini.h"
#include "log/log.h"
#include "rompack/result_codes.h"
#include "shell/trusted_paths.h"

namespace {

// The dump command as the log shows it. The program runs the device's cat
// itself, its output read straight from a pipe: a file at the fixed dump
// path could be another user's (a link to a file of root's, a FIFO that
// feeds a table of its own), so that path is never written or read.
constexpr const char *DUMP_COMMAND_FORMAT = "/tmp/bin/cat /tmp/env.conf > %s";
constexpr const char *DUMP_TOOL = "cat";
constexpr int DUMP_COMMAND_SIZE = 128;
constexpr int DUMP_ATTEMPTS = 5;
// A line is collected in 152 bytes (151 characters). No line longer than
// name, separator and value at their limits (149 characters) can make an
// entry, so a longer one is dropped as a whole.
constexpr int ENV_LINE_SIZE = 152;
constexpr int MTD_PARTITIONS = 14;
constexpr const char *VERSION_SECTION = "Version";
constexpr int VERSION_KEY_SIZE = 64;

// Names of the dump stored as value text; "mtd0" .. "mtd13" come on top.
constexpr const char *TEXT_NAMES[] = {"MID_VERSION", "SW_OEM", "SW_protect", "Mtd2Version"};

// The table being filled and the number of entries filled so far.
struct Filling {
    EnvTable *table;
    int count;
};

bool is_text_name(const char *name)
{
    for (const char *accepted : TEXT_NAMES)
        if (strcmp(name, accepted) == 0)
            return true;
    return false;
}

bool is_mtd_name(const char *name)
{
    char mtd[8];
    for (int n = 0; n < MTD_PARTITIONS; ++n) {
        (void)snprintf(mtd, sizeof(mtd), "mtd%d", n);  // fits: at most "mtd13"
        if (strcmp(name, mtd) == 0)
            return true;
    }
    return false;
}

// Callers have checked the lengths against the field sizes.
void add_text(Filling *f, const char *name, const char *value)
{
    EnvEntry &e = f->table->entry[f->count++];
    memcpy(e.name, name, strlen(name) + 1);
    memcpy(e.value, value, strlen(value) + 1);
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One number of "%x": blanks, an optional sign, an optional 0x prefix and
// hexadecimal digits, whose value must fit 32 bits (a "%x" conversion of a
// wider number would be undefined). Advances *p past it; false when there is
// no number or it does not fit.
bool read_hex_word(const char **p, uint32_t *out)
{
    const char *s = *p;
    while (isspace(static_cast<unsigned char>(*s)))
        ++s;
    const bool negative = *s == '-';
    if (*s == '-' || *s == '+')
        ++s;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && hex_digit(s[2]) >= 0)
        s += 2;
    if (hex_digit(*s) < 0)
        return false;
    uint64_t value = 0;
    for (; hex_digit(*s) >= 0; ++s) {
        value = value * 16 + static_cast<uint64_t>(hex_digit(*s));
        if (value > UINT32_MAX)
            return false;
    }
    // As "%x" does, a minus sign negates modulo 2^32.
    *out = negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    *p = s;
    return true;
}

// "%x,%x" with an overflow check: true with both words, false otherwise.
bool read_mtd_range(const char *value, uint32_t *start, uint32_t *end)
{
    return read_hex_word(&value, start) && *value++ == ',' && read_hex_word(&value, end);
}

bool all_blank(const char *value)
{
    for (; *value != '\0'; ++value)
        if (!isspace(static_cast<unsigned char>(*value)))
            return false;
    return true;
}

void add_line(Filling *f, char *line)
{
    if (f->count >= ENV_MAX_ENTRIES) {
        log_error("env data too many\n");
        return;
    }
    char *sep = strpbrk(line, " \t");
    if (sep == nullptr) {
        log_error("invalid env\n");
        return;
    }
    *sep = '\0';
    const char *name = line;
    const char *value = sep + 1;
    if (strlen(name) > static_cast<size_t>(ENV_NAME_MAX)) {
        log_error("env name too long\n");
        return;
    }
    if (strlen(value) > static_cast<size_t>(ENV_VALUE_MAX)) {
        log_error("env value too long\n");
        return;
    }
    log_debug("pvar:%s pval:%s\n", name, value);

    if (is_text_name(name)) {
        add_text(f, name, value);
        return;
    }
    if (!is_mtd_name(name))
        return;
    if (all_blank(value))  // empty or blank value: nothing to say
        return;
    uint32_t start = 0;
    uint32_t end = 0;
    if (!read_mtd_range(value, &start, &end)) {
        // An entry with an address word that was never read, or cut to 32
        // bits, would hand the checks and the flasher a made-up range.
        log_error("env mtd value invalid\n");
        return;
    }
    EnvEntry &e = f->table->entry[f->count++];
    memcpy(e.name, name, strlen(name) + 1);
    e.start_addr = start;
    e.end_addr = end;
}

void add_line_too_long(const Filling *f)
{
    if (f->count >= ENV_MAX_ENTRIES)
        log_error("env data too many\n");
    else
        log_error("env line too long\n");
}

}  // namespace

// Characters after the last newline are no line.
int env_dump_read(FILE *dump, EnvTable *table)
{
    if (dump == nullptr || table == nullptr)
        return -1;
    memset(table, 0, sizeof(*table));
    Filling filling{table, 0};
    Filling *f = &filling;
    char line[ENV_LINE_SIZE];
    int len = 0;
    bool too_long = false;
    for (int c = getc(dump); c != EOF; c = getc(dump)) {
        if (c != '\n') {
            if (len < ENV_LINE_SIZE - 1)
                line[len++] = static_cast<char>(c);
            else
                too_long = true;
            continue;
        }
        line[len] = '\0';
        if (too_long)
            add_line_too_long(f);
        else
            add_line(f, line);
        len = 0;
        too_long = false;
    }
    return f->count;
}

namespace {

// Outcome of one run of the dump.
enum class Dump { Failed, Empty, Read };

// cat's output as a stream that resumes a read a signal cut short: stdio
// would take the interruption for the end of the dump (and cat would then
// die of SIGPIPE).
ssize_t read_pipe(void *cookie, char *buf, size_t size)
{
    const int fd = *static_cast<const int *>(cookie);
    ssize_t n = 0;
    do {
        n = read(fd, buf, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

int close_pipe(void *cookie)
{
    return close(*static_cast<const int *>(cookie));
}

// One run of the dump: the device's cat with /tmp/env.conf, opened and
// checked here, as its input, and its output read as it comes.
// Dump::Failed with *result -1 when cat cannot run, exits non-zero or is
// killed (table all zero), -88 when /tmp/env.conf is not a file to trust;
// Dump::Empty when it printed nothing; Dump::Read with *count entries filled.
Dump run_dump(EnvTable *table, int *count, int *result)
{
    const int source = open_root_file(ENV_SOURCE_FILE);
    if (source < 0) {
        // A missing file is what made cat fail; anything else is refused.
        *result = errno == ENOENT ? -1 : UPD_MSG_READ_ENV_FAILED;
        return Dump::Failed;
    }
    int out = -1;
    pid_t pid = 0;
    const int started = device_tool_start(DUMP_TOOL, source, &out, &pid);
    (void)close(source);
    if (started != 0) {
        *result = -1;
        return Dump::Failed;
    }
    cookie_io_functions_t io{};
    io.read = read_pipe;
    io.close = close_pipe;
    FILE *dump = fopencookie(&out, "r", io);
    Dump outcome = Dump::Failed;
    if (dump == nullptr) {
        (void)close(out);  // the child then ends on a broken pipe: a failed dump
    } else {
        const int first = getc(dump);
        if (first == EOF) {
            outcome = Dump::Empty;
        } else {
            (void)ungetc(first, dump);
            *count = env_dump_read(dump, table);
            outcome = Dump::Read;
        }
        (void)fclose(dump);
    }
    int status = 0;
    pid_t waited = 0;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (outcome == Dump::Failed || waited != pid || ((status >> 8) & 0xFF) != 0 ||
        (status & 0x7F) != 0) {
        memset(table, 0, sizeof(*table));
        *count = 0;
        *result = -1;
        return Dump::Failed;
    }
    return outcome;
}

}  // namespace

int env_table_load(EnvTable *table)
{
    if (table == nullptr)
        return -1;
    memset(table, 0, sizeof(*table));

    char command[DUMP_COMMAND_SIZE];
    (void)snprintf(command, sizeof(command), DUMP_COMMAND_FORMAT, ENV_DUMP_FILE);
    Filling f{table, 0};
    for (int attempt = 0; attempt < DUMP_ATTEMPTS; ++attempt) {
        log_info("shellcmd:%s\n", command);
        int result = 0;
        const Dump d = run_dump(table, &f.count, &result);
        if (d == Dump::Failed)
            return result;
        if (d == Dump::Read)
            break;
    }
    if (f.count >= ENV_MAX_ENTRIES) {
        log_error("env data too many\n");
        return UPD_MSG_READ_ENV_FAILED;
    }

    char value[ENV_VALUE_SIZE] = {};
    if (ini_get_value(VERSION_SECTION, "RomVersion", value, ENV_VALUE_SIZE, nullptr,
                      ENV_VERSION_FILE) == 1) {
        add_text(&f, "RomVersion", value);
        log_debug("%s:%s\n", "RomVersion", value);
    }
    char key[VERSION_KEY_SIZE];
    for (int n = 0; n < MTD_PARTITIONS; ++n) {
        (void)snprintf(key, sizeof(key), "Mtd%dVersion", n);  // fits: at most 12 characters
        if (ini_get_value(VERSION_SECTION, key, value, ENV_VALUE_SIZE, nullptr, ENV_VERSION_FILE) !=
            1)
            continue;
        if (f.count >= ENV_MAX_ENTRIES) {
            log_error("env data too many\n");
            return UPD_MSG_READ_ENV_FAILED;
        }
        add_text(&f, key, value);
        log_debug("%s:%s\n", key, value);
    }
    return 0;
}

int env_lookup(const EnvTable *table, const char *name, int *index)
{
    if (table == nullptr || name == nullptr || index == nullptr)
        return -1;
    // A name that does not fit the field never equals a stored one.
    const size_t len = strlen(name);
    if (len >= static_cast<size_t>(ENV_NAME_SIZE))
        return -1;
    for (int i = 0; i < ENV_MAX_ENTRIES; ++i) {
        if (strncmp(table->entry[i].name, name, len + 1) == 0) {
            *index = i;
            return 0;
        }
    }
    return -1;
}
