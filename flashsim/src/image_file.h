// Crash-safe whole-file replacement of an image file through the kernel's file access, and the
// checks that keep a save from destroying a file that is not an image of this device.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>

namespace rn8209_flashsim {

// A path with its symbolic links resolved; error is 0 or the negative error number.
struct ResolvedPath {
    std::array<char, PATH_MAX> path{};
    int error = 0;
};
ResolvedPath resolve(const char *path);

// Why a file may not be replaced by an image, as a text for the log; empty when it may.
struct Refusal {
    std::array<char, 160> text{};
    bool refused() const { return text[0] != '\0'; }
};

// An error number as the log shows it: its name, or the number when it has none.
struct ErrorText {
    explicit ErrorText(int error);
    const char *c_str() const { return text.data(); }
    std::array<char, 24> text{};
};

// Logs "nor_flash: Cannot save PATH: REASON" at error level.
void log_failed_save(const char *path, const char *reason);

// Whether what lies at the (resolved) path may be replaced by an image of image_size bytes:
// nothing at all, or a regular file that the process can read and that is not larger than an
// image. Anything else is some other file, which a save must leave alone.
Refusal check_replaceable(const char *path, size_t image_size);

// Whether the two paths name one file: the same path once resolved, or the same inode.
bool same_file(const char *a, const char *b);

// Removes the temporary file that a save to path leaves behind when the process is killed
// during it; true when there was one.
bool remove_stale_temp(const char *path);

// Replaces the file at path with image so that the path always names either the old or the
// new content: resolves the path, checks the file may be replaced, writes a temporary file
// beside the resolved file with its permission bits, flushes it and renames it over the file.
// Returns FLASH_OK, or FLASH_ERR_FILE (also for an empty path) with the old file untouched and
// a "nor_flash: Cannot save" line in the log that names the file and the error.
int replace_file(const char *path, std::span<const uint8_t> image);

}  // namespace rn8209_flashsim
