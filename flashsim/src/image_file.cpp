// Crash-safe replacement of an image file: a temporary file beside the resolved path, flushed,
// then renamed over; and the checks before it.
#include "image_file.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "flashsim/nor_flash_simulator.h"
#include "kernel/kernel_file.h"
#include "kernel/kernel_log.h"
#include "kernel/kernel_string.h"

namespace rn8209_flashsim {
namespace {

constexpr char kTempSuffix[] = ".tmp";
// sizeof counts the closing zero byte, so the 5 bytes of ".tmp" give a length of 4.
constexpr size_t kSuffixLength = sizeof kTempSuffix - 1;
constexpr size_t kLongestName = 255;  // bytes of one name in a directory
// KO_TRUNC empties a temporary file that is already there, so none of its bytes can survive past
// the end of the new image.
constexpr int kWriteFlags = KO_WRONLY | KO_CREAT | KO_TRUNC;
constexpr umode_t kNewFileMode = 0644;

using TempPath = std::array<char, PATH_MAX + sizeof kTempSuffix>;

// The temporary file's path: the (resolved) path with the suffix appended, the file name cut so
// that the temporary name is still a valid name however long the image's name is. False when
// the path does not fit the buffer.
bool make_temp_path(const char *path, TempPath &temp_path) {
    // Without a slash the directory part has length 0 and the whole path counts as the file name.
    const char *slash = strrchr(path, '/');
    const size_t directory_length = slash != nullptr ? static_cast<size_t>(slash + 1 - path) : 0;
    const size_t name_length = strlen(path + directory_length);
    // At most 251 bytes of the name are kept: a name of 253 bytes loses its last 2, and with the
    // suffix comes to exactly 255.
    const size_t kept = std::min(name_length, kLongestName - kSuffixLength);
    const size_t wanted = directory_length + kept + kSuffixLength;
    const int length = scnprintf(temp_path.data(), temp_path.size(), "%.*s%s",
                                 static_cast<int>(directory_length + kept), path, kTempSuffix);
    // scnprintf returns what it really stored, so a path cut by the end of the buffer comes out
    // shorter than wanted. For "/a/b.bin" the directory part is 3, the name 5 and the suffix 4, so
    // 12 is expected.
    return length == static_cast<int>(wanted);
}

// Writes, flushes and closes the temporary file; an empty refusal when all of it reached the
// disk.
Refusal write_flushed(const char *temp_path, std::span<const uint8_t> image, umode_t mode) {
    // Stays empty unless a step below fails; each step runs only when the one before it succeeded.
    Refusal failure;
    struct file *filp = filp_open(temp_path, kWriteFlags, mode);
    if (IS_ERR_OR_NULL(filp)) {
        const ErrorText error(static_cast<int>(PTR_ERR(filp)));
        scnprintf(failure.text.data(), failure.text.size(), "cannot create %s (%s)", temp_path,
                  error.c_str());
        return failure;
    }
    int64_t position = 0;
    // There is one write and no retry: a short count is a failure, because a partial image must
    // not reach the rename.
    const ssize_t written = kernel_write(filp, image.data(), image.size(), &position);
    if (written < 0) {
        const ErrorText error(static_cast<int>(written));
        scnprintf(failure.text.data(), failure.text.size(), "cannot write %s (%s)", temp_path,
                  error.c_str());
    } else if (written != static_cast<ssize_t>(image.size())) {
        scnprintf(failure.text.data(), failure.text.size(), "wrote only %zd of %zu bytes to %s",
                  written, image.size(), temp_path);
    } else if (const int flushed = vfs_fsync(filp, 0); flushed != 0) {
        const ErrorText error(flushed);
        scnprintf(failure.text.data(), failure.text.size(), "cannot flush %s (%s)", temp_path,
                  error.c_str());
    }
    // Reached after a failed write or flush too, so the open file is not leaked; the reason is
    // already stored as text.
    filp_close(filp, nullptr);
    return failure;
}

}  // namespace

ErrorText::ErrorText(int error) {
    const char *name = errname(error);
    if (name != nullptr)
        scnprintf(text.data(), text.size(), "%s", name);
    else
        scnprintf(text.data(), text.size(), "error %d", error);
}

void log_failed_save(const char *path, const char *reason) {
    _printk(KERN_ERR "nor_flash: Cannot save %s: %s\n", path[0] != '\0' ? path : "(no file name)",
            reason);
}

ResolvedPath resolve(const char *path) {
    ResolvedPath resolved;
    resolved.error = kernel_path_resolve(path, resolved.path.data(), resolved.path.size());
    return resolved;
}

Refusal check_replaceable(const char *path, size_t image_size) {
    Refusal refusal;
    kernel_path_info info{};
    const int looked_up = kernel_path_stat(path, &info);
    // With no file there, nothing can be destroyed, so the empty refusal lets the save create it.
    if (looked_up == -ENOENT)
        return refusal;
    char *const text = refusal.text.data();
    const size_t room = refusal.text.size();
    // The kind is tested before the file is opened, since opening something like a FIFO can block.
    // A shorter file passes the size test: for an image of 1297 bytes, 1297 is accepted and 1298
    // refused.
    if (looked_up != 0) {
        scnprintf(text, room, "cannot look it up (%s)", ErrorText(looked_up).c_str());
    } else if (info.kind == KERNEL_FILE_DIRECTORY) {
        scnprintf(text, room, "it is a directory");
    } else if (info.kind != KERNEL_FILE_REGULAR) {
        scnprintf(text, room, "it is not a regular file");
    } else if (info.size > static_cast<int64_t>(image_size)) {
        scnprintf(text, room, "it holds %lld bytes, more than an image of %zu: some other file",
                  static_cast<long long>(info.size), image_size);
    } else if (struct file *filp = filp_open(path, KO_RDONLY, 0); IS_ERR_OR_NULL(filp)) {
        scnprintf(text, room, "cannot read it (%s)",
                  ErrorText(static_cast<int>(PTR_ERR(filp))).c_str());
    } else {
        // The open only proves that the file can be read; nothing is read from it.
        filp_close(filp, nullptr);
    }
    return refusal;
}

bool same_file(const char *a, const char *b) {
    const ResolvedPath first = resolve(a);
    const ResolvedPath second = resolve(b);
    // Equal resolved paths settle the matter without a lookup, which would fail for a file that
    // does not exist yet.
    if (first.error == 0 && second.error == 0 &&
        strcmp(first.path.data(), second.path.data()) == 0) {
        return true;
    }
    // Catches hard links, whose paths differ. An inode number is unique only within its device, so
    // both must match; if either lookup fails, the answer is false.
    kernel_path_info one{};
    kernel_path_info other{};
    return kernel_path_stat(a, &one) == 0 && kernel_path_stat(b, &other) == 0 &&
           one.device == other.device && one.inode == other.inode;
}

bool remove_stale_temp(const char *path) {
    const ResolvedPath resolved = resolve(path);
    TempPath temp_path{};
    kernel_path_info info{};
    // The name is built by the same two steps as in replace_file, so both arrive at the same
    // temporary file. The order matters: temp_path may be used only once make_temp_path has
    // succeeded. Anything but a regular file is left in place.
    if (resolved.error != 0 || !make_temp_path(resolved.path.data(), temp_path) ||
        kernel_path_stat(temp_path.data(), &info) != 0 || info.kind != KERNEL_FILE_REGULAR) {
        return false;
    }
    if (kernel_path_unlink(temp_path.data()) != 0)
        return false;
    _printk(KERN_INFO "nor_flash: Removed a temporary file left by an interrupted save: %s\n",
            temp_path.data());
    return true;
}

int replace_file(const char *path, std::span<const uint8_t> image) {
    if (path[0] == '\0') {
        log_failed_save(path, "no file name");
        return FLASH_ERR_FILE;
    }
    const ResolvedPath resolved = resolve(path);
    if (resolved.error != 0) {
        Refusal failure;
        scnprintf(failure.text.data(), failure.text.size(), "cannot resolve the path (%s)",
                  ErrorText(resolved.error).c_str());
        log_failed_save(path, failure.text.data());
        return FLASH_ERR_FILE;
    }
    // Working on the resolved path makes the rename replace the file behind a symbolic link and
    // not the link itself. The log lines still show the path as the caller gave it.
    const char *target = resolved.path.data();
    if (const Refusal refusal = check_replaceable(target, image.size()); refusal.refused()) {
        log_failed_save(path, refusal.text.data());
        return FLASH_ERR_FILE;
    }
    TempPath temp_path{};
    if (!make_temp_path(target, temp_path)) {
        log_failed_save(path, "the path is too long");
        return FLASH_ERR_FILE;
    }
    // The new file keeps the permission bits of the one it replaces.
    kernel_path_info existing{};
    const umode_t mode = kernel_path_stat(target, &existing) == 0 ? existing.mode : kNewFileMode;
    Refusal failure = write_flushed(temp_path.data(), image, mode);
    if (!failure.refused()) {
        // The rename comes only after a successful flush; otherwise a power cut could leave the
        // final name on incomplete data. Both names are in one directory, so the rename stays
        // within one file system.
        if (const int renamed = kernel_path_rename(temp_path.data(), target); renamed != 0) {
            scnprintf(failure.text.data(), failure.text.size(), "cannot rename %s over it (%s)",
                      temp_path.data(), ErrorText(renamed).c_str());
        }
    }
    if (failure.refused()) {
        // The result is ignored because the temporary file may never have been created, and the
        // first failure is the one to report.
        kernel_path_unlink(temp_path.data());
        log_failed_save(path, failure.text.data());
        return FLASH_ERR_FILE;
    }
    return FLASH_OK;
}

}  // namespace rn8209_flashsim
