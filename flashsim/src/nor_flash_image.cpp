// Creation and destruction of the simulated flash, and its two image files: the raw 1 MiB data
// file and the metadata file with the wear state.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "flashsim/nor_flash_simulator.h"
#include "image_file.h"
#include "image_journal.h"
#include "kernel/kernel_alloc.h"
#include "kernel/kernel_file.h"
#include "kernel/kernel_log.h"
#include "kernel/kernel_string.h"

namespace {

// The metadata file holds the counters as the little-endian memory image of the arrays.
static_assert(std::endian::native == std::endian::little);

// The literal's terminating zero is not part of the file, so it is taken off. With 256 sectors the
// parts then lie back to back: counters at 13 to 1036, flags at 1037 to 1292, the total at 1293 to
// 1296, which makes 1297 bytes.
constexpr size_t kMagicSize = sizeof(FLASH_META_MAGIC) - 1;
constexpr size_t kCountersSize = FLASH_SECTOR_COUNT * sizeof(uint32_t);
constexpr size_t kFlagsSize = FLASH_SECTOR_COUNT;
constexpr size_t kTotalSize = sizeof(uint32_t);
static_assert(kMagicSize == 13);
constexpr size_t kCountersOffset = kMagicSize;
constexpr size_t kFlagsOffset = kCountersOffset + kCountersSize;
constexpr size_t kTotalOffset = kFlagsOffset + kFlagsSize;
static_assert(kCountersOffset == 13 && kFlagsOffset == 1037 && kTotalOffset == 1293);
static_assert(kTotalOffset + kTotalSize == FLASH_META_FILE_SIZE);

constexpr size_t kLongestPath = FLASH_PATH_SIZE - 2;  // longer paths are cut to this
constexpr umode_t kFileMode = 0644;

using MetaImage = std::array<uint8_t, FLASH_META_FILE_SIZE>;

// The metadata file's bytes for the device's wear state.
MetaImage meta_image(const nor_flash_t *flash) {
    // Byte copies are needed because the counters start at the odd offset 13, where a uint32_t may
    // not be accessed directly. The four parts cover the whole array, so no byte keeps its initial
    // zero.
    MetaImage image{};
    std::memcpy(image.data(), FLASH_META_MAGIC, kMagicSize);
    std::memcpy(image.data() + kCountersOffset, flash->erase_counts, kCountersSize);
    std::memcpy(image.data() + kFlagsOffset, flash->bad_blocks, kFlagsSize);
    std::memcpy(image.data() + kTotalOffset, &flash->total_erase_count, kTotalSize);
    return image;
}

// The file opened read-only, or null when the path is empty or the open fails.
struct file *open_for_reading(const char *path, umode_t mode) {
    if (path[0] == '\0')
        return nullptr;
    struct file *filp = filp_open(path, KO_RDONLY, mode);
    // Error pointers and null both become null, so the loaders have one failure to test for.
    return IS_ERR_OR_NULL(filp) ? nullptr : filp;
}

// What flash_init does with one image path before it loads anything.
enum class Found { kNothing, kImage, kRefused };

// Looks at an image path at creation: nothing there, a file to load, or something that is not
// an image of this device, which is logged and left alone for the whole run. A temporary file
// of an interrupted save is removed.
Found look_at(const char *path, const char *which, size_t image_size) {
    // A path that cannot be resolved is checked as it was given, so the refusal check runs in
    // either case.
    const rn8209_flashsim::ResolvedPath resolved = rn8209_flashsim::resolve(path);
    const rn8209_flashsim::Refusal refusal = rn8209_flashsim::check_replaceable(
        resolved.error == 0 ? resolved.path.data() : path, image_size);
    if (refusal.refused()) {
        _printk(KERN_ERR
                "nor_flash: Not using the %s file %s: %s; it is neither loaded nor "
                "saved\n",
                which, path, refusal.text.data());
        return Found::kRefused;
    }
    // This comes after the refusal check, so nothing is removed for a path that this device must
    // leave alone. Any failure of the stat below counts as no file, and flash_init then starts
    // without loading it.
    rn8209_flashsim::remove_stale_temp(path);
    kernel_path_info info{};
    return kernel_path_stat(path, &info) == 0 ? Found::kImage : Found::kNothing;
}

// One read of exactly the span's size at the running position.
bool read_exactly(struct file *filp, std::span<uint8_t> into, int64_t *position) {
    // The size is cast to the signed type so that a negative error code compares as unequal. An
    // error and a short read are thus the same failure, and bytes that did arrive stay in the
    // target.
    return kernel_read(filp, into.data(), into.size(), position) ==
           static_cast<ssize_t>(into.size());
}

// The precondition of the metadata load and save, which work on these two arrays and the total and
// do not touch flash->memory.
bool has_wear_state(const nor_flash_t *flash) {
    return flash != nullptr && flash->erase_counts != nullptr && flash->bad_blocks != nullptr;
}

void set_path(char (&field)[FLASH_PATH_SIZE], const char *path, const char *fallback) {
    // strscpy counts the terminating zero in its limit, so kLongestPath + 1 lets at most
    // kLongestPath characters through. A null or empty path selects the fallback.
    strscpy(field, path != nullptr && path[0] != '\0' ? path : fallback, kLongestPath + 1);
}

// False, with the reason logged, when a save must leave the path alone: it was refused at
// creation, or it names the other image's file too.
bool may_save(const nor_flash_t *flash, const char *path, uint8_t refused, const char *other) {
    if (refused != 0) {
        _printk(KERN_ERR "nor_flash: Cannot save %s: it was refused at start (see above)\n", path);
        return false;
    }
    // flash_init makes the same comparison, but this one runs at each save and so also catches two
    // paths that came to name one file later. Saving either image would then destroy the other.
    if (rn8209_flashsim::same_file(flash->data_file_path, flash->meta_file_path)) {
        _printk(KERN_ERR "nor_flash: Cannot save %s: it is the %s file too\n", path, other);
        return false;
    }
    return true;
}

// Frees without saving; flash_close saves first. The flash memory came from kvmalloc and so needs
// kvfree. flash_init also calls this for a half-built device, whose missing arrays are null, which
// kfree and kvfree accept.
void release(nor_flash_t *flash) {
    rn8209_flashsim::destroy_image_state(flash->image_state);
    kvfree(flash->memory);
    kfree(flash->erase_counts);
    kfree(flash->bad_blocks);
    kfree(flash);
}

}  // namespace

extern "C" {

// Returns null only when memory runs out; a refused or unreadable image file still gives a working
// device. The image state has to exist before the loads, because they record in it what the files
// hold.
nor_flash_t *flash_init(const char *data_path, const char *meta_path) {
    auto *flash = static_cast<nor_flash_t *>(kzalloc(sizeof(nor_flash_t), GFP_KERNEL));
    if (flash == nullptr)
        return nullptr;
    set_path(flash->data_file_path, data_path, FLASH_DEFAULT_DATA_FILE);
    set_path(flash->meta_file_path, meta_path, FLASH_DEFAULT_META_FILE);
    flash->memory = static_cast<uint8_t *>(kvmalloc(FLASH_TOTAL_SIZE, GFP_KERNEL));
    flash->erase_counts = static_cast<uint32_t *>(kzalloc(kCountersSize, GFP_KERNEL));
    flash->bad_blocks = static_cast<uint8_t *>(kzalloc(kFlagsSize, GFP_KERNEL));
    flash->image_state = rn8209_flashsim::create_image_state();
    if (flash->memory == nullptr || flash->erase_counts == nullptr ||
        flash->bad_blocks == nullptr || flash->image_state == nullptr) {
        release(flash);
        return nullptr;
    }
    // Starts the flash as erased. This must come before the load, since a data file shorter than
    // the flash overwrites only the beginning and the rest has to read as 0xFF.
    std::fill_n(flash->memory, FLASH_TOTAL_SIZE, uint8_t{0xFF});
    flash->total_erase_count = 0;
    // flash_erase_sector refuses to work while this is zero.
    flash->initialized = 1;

    if (rn8209_flashsim::same_file(flash->data_file_path, flash->meta_file_path)) {
        _printk(KERN_ERR
                "nor_flash: The data file and the metadata file are one file: %s; it is "
                "neither loaded nor saved\n",
                flash->data_file_path);
        flash->data_file_refused = 1;
        flash->meta_file_refused = 1;
    } else {
        // Both paths are examined before either is loaded, and the flags set from the results hold
        // for the life of the device, as may_save checks them at each save.
        const Found data = look_at(flash->data_file_path, "data", FLASH_TOTAL_SIZE);
        const Found meta = look_at(flash->meta_file_path, "metadata", FLASH_META_FILE_SIZE);
        flash->data_file_refused = data == Found::kRefused;
        flash->meta_file_refused = meta == Found::kRefused;
        if (data == Found::kImage) {
            _printk(KERN_INFO "nor_flash: Loading existing data file: %s\n", flash->data_file_path);
            flash_load_data(flash);
        }
        if (meta == Found::kImage) {
            _printk(KERN_INFO "nor_flash: Loading existing metadata file: %s\n",
                    flash->meta_file_path);
            flash_load_metadata(flash);
        }
    }
    _printk(KERN_INFO "nor_flash: Flash initialized: %d KB, %d sectors\n",
            static_cast<int>(FLASH_TOTAL_SIZE / 1024), static_cast<int>(FLASH_SECTOR_COUNT));
    _printk(KERN_INFO "nor_flash: Data file: %s\n", flash->data_file_path);
    _printk(KERN_INFO "nor_flash: Metadata file: %s\n", flash->meta_file_path);
    // This first save creates files that do not exist yet. may_save would turn a refused path away
    // as well, but with a second error in the log. A failed save does not fail the creation.
    if (flash->data_file_refused == 0)
        flash_save_data(flash);
    if (flash->meta_file_refused == 0)
        flash_save_metadata(flash);
    return flash;
}

// Drops the result of the save; a caller that must know whether the files were written uses
// flash_close.
void flash_deinit(nor_flash_t *flash) {
    flash_close(flash);
}

int flash_close(nor_flash_t *flash) {
    if (flash == nullptr)
        return FLASH_ERR_PARAM;
    // The result has to be taken before the release. The device is freed even if saving failed, so
    // the pointer is invalid afterwards whatever is returned, except for the null case above.
    const int saved = flash_save_all(flash);
    release(flash);
    return saved;
}

int flash_load_data(nor_flash_t *flash) {
    if (flash == nullptr || flash->memory == nullptr)
        return FLASH_ERR_PARAM;
    struct file *filp = open_for_reading(flash->data_file_path, kFileMode);
    if (filp == nullptr)
        return FLASH_ERR_FILE;
    // A shorter file fills the start of the flash; a longer one gives its first 1 MiB.
    const int64_t file_size = kernel_file_size(filp);
    // A negative size counts as 0. A 4096-byte file fills sector 0 only and still returns
    // FLASH_OK, but it is marked unknown below, so the next save cannot update it in place.
    const auto size = static_cast<size_t>(std::clamp<int64_t>(file_size, 0, FLASH_TOTAL_SIZE));
    int64_t position = 0;
    const bool complete = read_exactly(filp, {flash->memory, size}, &position);
    filp_close(filp, nullptr);
    // Only a whole image can later be updated in place.
    if (complete && size == FLASH_TOTAL_SIZE)
        rn8209_flashsim::data_file_matches(flash, flash->data_file_path);
    else
        rn8209_flashsim::data_file_unknown(flash);
    return complete ? FLASH_OK : FLASH_ERR_FILE;
}

// Tries the cheap way first: replaying the journal into the existing file. Only kWholeFile leads
// on to the full rewrite; FLASH_ERR_FILE from the in-place save goes straight to the caller.
int flash_save_data(nor_flash_t *flash) {
    if (flash == nullptr || flash->memory == nullptr)
        return FLASH_ERR_PARAM;
    if (!may_save(flash, flash->data_file_path, flash->data_file_refused, "metadata"))
        return FLASH_ERR_FILE;
    const char *path = flash->data_file_path;
    const rn8209_flashsim::ResolvedPath resolved = rn8209_flashsim::resolve(path);
    if (resolved.error == 0) {
        const int in_place = rn8209_flashsim::save_data_in_place(flash, resolved.path.data());
        if (in_place != rn8209_flashsim::kWholeFile)
            return in_place;
    }
    const int written = rn8209_flashsim::replace_file(path, {flash->memory, FLASH_TOTAL_SIZE});
    // After a successful rewrite the file is known again and later saves may go in place. After a
    // failure its contents are not relied on, which forces another whole write.
    if (written == FLASH_OK)
        rn8209_flashsim::data_file_matches(flash, resolved.path.data());
    else
        rn8209_flashsim::data_file_unknown(flash);
    return written;
}

// Stops at the first part that fails. A file cut at 1100 bytes gives all counters and the first 63
// flags, leaves the total as it was, and returns FLASH_ERR_FILE.
int flash_load_metadata(nor_flash_t *flash) {
    if (!has_wear_state(flash))
        return FLASH_ERR_PARAM;
    struct file *filp = open_for_reading(flash->meta_file_path, kFileMode);
    if (filp == nullptr)
        return FLASH_ERR_FILE;
    int64_t position = 0;
    std::array<uint8_t, kMagicSize> magic{};
    // The magic goes into a local buffer and is compared before the device is touched, so a file
    // with another beginning leaves the wear state unchanged.
    bool complete = read_exactly(filp, magic, &position) &&
                    std::memcmp(magic.data(), FLASH_META_MAGIC, kMagicSize) == 0;
    // The parts go straight into the device in file order; a short read keeps what arrived.
    complete =
        complete &&
        read_exactly(filp, {reinterpret_cast<uint8_t *>(flash->erase_counts), kCountersSize},
                     &position) &&
        read_exactly(filp, {flash->bad_blocks, kFlagsSize}, &position) &&
        read_exactly(filp, {reinterpret_cast<uint8_t *>(&flash->total_erase_count), kTotalSize},
                     &position);
    // The size must be asked before the file is closed. A file with extra bytes after the total
    // loads with FLASH_OK but is not whole, so it is not recorded as matching.
    const bool whole = complete && kernel_file_size(filp) == FLASH_META_FILE_SIZE;
    filp_close(filp, nullptr);
    // The image rebuilt from the arrays just loaded equals the file byte for byte, as both have
    // the same layout.
    if (whole)
        rn8209_flashsim::meta_file_matches(flash, flash->meta_file_path, meta_image(flash));
    else
        rn8209_flashsim::meta_file_unknown(flash);
    return complete ? FLASH_OK : FLASH_ERR_FILE;
}

int flash_save_metadata(nor_flash_t *flash) {
    if (!has_wear_state(flash))
        return FLASH_ERR_PARAM;
    // One snapshot serves the in-place save, the rewrite and the record of what the file holds, so
    // the three cannot differ.
    const MetaImage image = meta_image(flash);
    if (!may_save(flash, flash->meta_file_path, flash->meta_file_refused, "data"))
        return FLASH_ERR_FILE;
    const char *path = flash->meta_file_path;
    const rn8209_flashsim::ResolvedPath resolved = rn8209_flashsim::resolve(path);
    if (resolved.error == 0) {
        const int in_place =
            rn8209_flashsim::save_meta_in_place(flash, resolved.path.data(), image);
        if (in_place != rn8209_flashsim::kWholeFile)
            return in_place;
    }
    const int written = rn8209_flashsim::replace_file(path, image);
    if (written == FLASH_OK)
        rn8209_flashsim::meta_file_matches(flash, resolved.path.data(), image);
    else
        rn8209_flashsim::meta_file_unknown(flash);
    return written;
}

// The metadata is saved even if the data save failed. When both fail, the data error is the one
// returned.
int flash_save_all(nor_flash_t *flash) {
    const int data_result = flash_save_data(flash);
    const int meta_result = flash_save_metadata(flash);
    return data_result != FLASH_OK ? data_result : meta_result;
}

}  // extern "C"
