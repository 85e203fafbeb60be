// Crash-safe replacement of an image file: a temporary file, flushed, then renamed over.
#include "image_file.h"

#include <array>

#include "flashsim/nor_flash_simulator.h"
#include "kernel/kernel_file.h"
#include "kernel/kernel_string.h"

namespace flashsim {
namespace {

constexpr char temp_suffix[] = ".tmp";
constexpr int write_flags = KO_WRONLY | KO_CREAT | KO_TRUNC;
constexpr umode_t file_mode = 0644;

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
    const int length = scnprintf(temp_path.data(), temp_path.size(), "%s%s", path, temp_suffix);
    if (length != static_cast<int>(strlen(path) + sizeof temp_suffix - 1))
        return FLASH_ERR_FILE;
    if (!write_flushed(temp_path.data(), image) ||
        kernel_path_rename(temp_path.data(), path) != 0) {
        kernel_path_unlink(temp_path.data());
        return FLASH_ERR_FILE;
    }
    return FLASH_OK;
}

}  // namespace flashsim
