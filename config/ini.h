// One-shot lookups in "[section]" / "key = value" files.
#pragma once

// Most bytes of a file that a lookup reads.
constexpr int INI_FILE_MAX = 163840;

// Looks up key in section of the file at path. Returns 1 with the trimmed
// value in out (cut to out_size - 1 characters before trimming), or 0 when
// the file cannot be read or the key is not found: then def, if not null, is
// copied into out (bounded by out_size, NUL-filled), else out is unchanged.
// Null section, key, out or path: 0 and out untouched.
int ini_get_value(const char *section, const char *key, char *out, int out_size, const char *def,
                  const char *path);

// Internal steps, exposed for tests.
int ini_read_file(const char *path, char *buffer, int *length);
int ini_find_key(const char *section, const char *key, const char *text, int *value_begin,
                 int *value_end);
char *ini_trim(char *text);
