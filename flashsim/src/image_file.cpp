// Crash-safe replacement of an image file: a temporary file, flushed, then renamed over.
#include "image_file.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "flashsim/nor_flash_simulator.h"
#include "kernel/kernel_file.h"
#include "kernel/kernel_string.h"

namespace flashsim {
namespace {

constexpr char temp_suffix[] = ".tmp";
constexpr size_t suffix_length = sizeof temp_suffix - 1;
constexpr size_t longest_name = 255;  // bytes of one name in a directory
constexpr int write_flags = KO_WRONLY | KO_CREAT | KO_TRUNC;
constexpr umode_t file_mode = 0644;

// The temporary file's path: the image's path with the suffix appended, the file name cut so
// that the temporary name is still a valid name however long the image's name is. False when
// the path does not fit the buffer.
bool make_temp_path(const char *path, std::span<char> temp_path) {
    const char *slash = strrchr(path, '/');
    const size_t directory_length = slash != nullptr ? static_cast<size_t>(slash + 1 - path) : 0;
    const size_t name_length = strlen(path + directory_length);
    const size_t kept = std::min(name_length, longest_name - suffix_length);
    const size_t wanted = directory_length + kept + suffix_length;
    const int length = scnprintf(temp_path.data(), temp_path.size(), "%.*s%s",
                                 static_cast<int>(directory_length + kept), path, temp_suffix);
    return length == static_cast<int>(wanted);
}

// Writes, flushes and closes the temporary file; true when all of it reached the disk.
bool write_flushed(const char *temp_path, std::span<const uint8_t> image) {
    struct file *filp = filp_open(temp_path, write_flags, file_mode);
    if (IS_ERR_OR_NULL(filp))
        return false;
    int64_t position = 0;
    const ssize_t written = kernel_write(filp, image.data(), image.size(), &position);
    const bool complete = written == static_cast<ssize_t>(image.size());
    const bool flushed = complete && vfs_fsync(filp, 0) == 0;
    filp_close(filp, nullptr);
    return flushed;
}

}  // namespace

int replace_file(const char *path, std::span<const uint8_t> image) {
    if (path[0] == '\0')
        return FLASH_ERR_FILE;
    std::array<char, FLASH_PATH_SIZE + sizeof temp_suffix> temp_path{};
    if (!make_temp_path(path, temp_path))
        return FLASH_ERR_FILE;
    if (!write_flushed(temp_path.data(), image) ||
        kernel_path_rename(temp_path.data(), path) != 0) {
        kernel_path_unlink(temp_path.data());
        return FLASH_ERR_FILE;
    }
    return FLASH_OK;
}

}  // namespace flashsim
