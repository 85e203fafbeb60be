// Crash-safe whole-file replacement of an image file through the kernel's file access.
#pragma once

#include <cstdint>
#include <span>

namespace flashsim {

// Replaces the file at path with image so that the path always names either the old or the
// new content: writes a temporary file beside it, flushes it to the disk and renames it over
// the old file. Returns FLASH_OK, or FLASH_ERR_FILE (also for an empty path) with the old file
// untouched.
int replace_file(const char *path, std::span<const uint8_t> image);

}  // namespace flashsim
