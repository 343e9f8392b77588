// Copies out of the package image that survive the image's end moving.
//
// In file mode the image is a mapping of the package file, whose owner can
// cut the file short at any time; a read of a mapped page past the file's
// new end raises SIGBUS. Every copy out of the image goes through here, so
// that such a read ends the copy, not the program.
#pragma once

#include <cstddef>

// Copies n bytes from src (inside the image) to dst. Returns 0, or -1 when
// the source ended under the copy (SIGBUS; dst then holds an unknown part of
// the bytes). SIGBUS is caught only for the copy's duration; the process's
// own handling of it is the same before and after.
[[nodiscard]] int image_copy(void *dst, const void *src, size_t n);
