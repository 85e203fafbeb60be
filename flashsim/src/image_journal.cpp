// The journal of flash changes and the in-place save of the image files it drives.
#include "image_journal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "image_file.h"
#include "kernel/kernel_alloc.h"
#include "kernel/kernel_file.h"
#include "kernel/kernel_string.h"

namespace rn8209_flashsim {
namespace {

constexpr uint32_t kPageSize = 256;  // the flash's program page: the unit of a direct change
static_assert(FLASH_TOTAL_SIZE % kPageSize == 0);

constexpr std::array<uint8_t, FLASH_SECTOR_SIZE> make_erased() {
    std::array<uint8_t, FLASH_SECTOR_SIZE> sector{};
    sector.fill(0xFF);
    return sector;
}
constexpr std::array<uint8_t, FLASH_SECTOR_SIZE> kErasedSector = make_erased();

nor_flash_image_state *state_of(nor_flash_t *flash) {
    return flash != nullptr ? flash->image_state : nullptr;
}

void clear_journal(nor_flash_image_state &state) {
    state.entry_count = 0;
    state.bytes_used = 0;
    state.overflowed = false;
}

void append(nor_flash_image_state &state, uint32_t address, uint32_t length, const uint8_t *bytes) {
    if (state.overflowed || state.entry_count == state.entries.size() ||
        state.bytes_used + length > state.bytes.size()) {
        state.overflowed = true;
        return;
    }
    state.entries[state.entry_count++] = {address, length, static_cast<uint32_t>(state.bytes_used)};
    if (length > 0)
        std::memcpy(state.bytes.data() + state.bytes_used, bytes, length);
    state.bytes_used += length;
}

FileIdentity identity_of(const char *path) {
    kernel_path_info info{};
    if (kernel_path_stat(path, &info) != 0)
        return {};
    return {info.device, info.inode, true};
}

// The file at path is the one the identity names and still has the image's size.
bool still_the_file(const char *path, const FileIdentity &identity, int64_t size) {
    kernel_path_info info{};
    return identity.known && kernel_path_stat(path, &info) == 0 &&
           info.kind == KERNEL_FILE_REGULAR && info.device == identity.device &&
           info.inode == identity.inode && info.size == size;
}

// An image file open for writing in place, with the failure to report.
class InPlace {
  public:
    InPlace(const char *path) : path_(path) {
        filp_ = filp_open(path, KO_WRONLY, 0);
        if (IS_ERR_OR_NULL(filp_))
            filp_ = nullptr;
    }
    ~InPlace() {
        if (filp_ != nullptr)
            filp_close(filp_, nullptr);
    }
    InPlace(const InPlace &) = delete;
    InPlace &operator=(const InPlace &) = delete;

    bool opened() const { return filp_ != nullptr; }

    // Writes the bytes at offset and flushes them to the disk before anything later is written.
    bool write_flushed(uint32_t offset, std::span<const uint8_t> bytes) {
        int64_t position = offset;
        const ssize_t written = kernel_write(filp_, bytes.data(), bytes.size(), &position);
        if (written != static_cast<ssize_t>(bytes.size())) {
            if (written < 0)
                scnprintf(reason_.data(), reason_.size(), "cannot write it in place (%s)",
                          ErrorText(static_cast<int>(written)).c_str());
            else
                scnprintf(reason_.data(), reason_.size(),
                          "wrote only %zd of %zu bytes in place at %u", written, bytes.size(),
                          offset);
            return false;
        }
        if (const int flushed = vfs_fsync(filp_, 1); flushed != 0) {
            scnprintf(reason_.data(), reason_.size(), "cannot flush it (%s)",
                      ErrorText(flushed).c_str());
            return false;
        }
        return true;
    }

    int fail() const {
        log_failed_save(path_, reason_.data());
        return FLASH_ERR_FILE;
    }

  private:
    const char *path_;
    struct file *filp_ = nullptr;
    std::array<char, 120> reason_{};
};

// Replays the journal into the file and the saved copy, one change at a time, then writes the
// pages that changed without an operation (a test or a tool that wrote the memory itself).
bool replay(nor_flash_t *flash, nor_flash_image_state &state, InPlace &file) {
    for (size_t i = 0; i < state.entry_count; ++i) {
        const JournalEntry &entry = state.entries[i];
        const std::span<const uint8_t> bytes =
            entry.length == 0
                ? std::span<const uint8_t>(kErasedSector)
                : std::span<const uint8_t>(state.bytes.data() + entry.offset, entry.length);
        if (!file.write_flushed(entry.address, bytes))
            return false;
        std::memcpy(state.saved_data + entry.address, bytes.data(), bytes.size());
    }
    for (uint32_t page = 0; page < FLASH_TOTAL_SIZE; page += kPageSize) {
        const std::span<const uint8_t> now{flash->memory + page, kPageSize};
        if (std::memcmp(state.saved_data + page, now.data(), kPageSize) == 0)
            continue;
        if (!file.write_flushed(page, now))
            return false;
        std::memcpy(state.saved_data + page, now.data(), kPageSize);
    }
    return true;
}

}  // namespace

nor_flash_image_state *create_image_state() {
    auto *state =
        static_cast<nor_flash_image_state *>(kzalloc(sizeof(nor_flash_image_state), GFP_KERNEL));
    if (state == nullptr)
        return nullptr;
    state->saved_data = static_cast<uint8_t *>(kvmalloc(FLASH_TOTAL_SIZE, GFP_KERNEL));
    if (state->saved_data == nullptr) {
        kfree(state);
        return nullptr;
    }
    return state;
}

void destroy_image_state(nor_flash_image_state *state) {
    if (state == nullptr)
        return;
    kvfree(state->saved_data);
    kfree(state);
}

void journal_erase(nor_flash_t *flash, uint32_t address) {
    if (nor_flash_image_state *state = state_of(flash))
        append(*state, address & ~(FLASH_SECTOR_SIZE - 1), 0, nullptr);
}

void journal_program(nor_flash_t *flash, uint32_t address, uint32_t length) {
    if (nor_flash_image_state *state = state_of(flash))
        append(*state, address, length, flash->memory + address);
}

void data_file_matches(nor_flash_t *flash, const char *path) {
    nor_flash_image_state *state = state_of(flash);
    if (state == nullptr)
        return;
    std::memcpy(state->saved_data, flash->memory, FLASH_TOTAL_SIZE);
    state->data_identity = identity_of(path);
    clear_journal(*state);
}

void data_file_unknown(nor_flash_t *flash) {
    if (nor_flash_image_state *state = state_of(flash)) {
        state->data_identity = {};
        clear_journal(*state);
    }
}

void meta_file_matches(nor_flash_t *flash, const char *path, std::span<const uint8_t> image) {
    if (nor_flash_image_state *state = state_of(flash)) {
        std::ranges::copy(image, state->saved_meta.begin());
        state->meta_identity = identity_of(path);
    }
}

void meta_file_unknown(nor_flash_t *flash) {
    if (nor_flash_image_state *state = state_of(flash))
        state->meta_identity = {};
}

int save_data_in_place(nor_flash_t *flash, const char *path) {
    nor_flash_image_state *state = state_of(flash);
    if (state == nullptr || state->overflowed ||
        !still_the_file(path, state->data_identity, FLASH_TOTAL_SIZE))
        return kWholeFile;
    InPlace file(path);
    if (!file.opened())
        return kWholeFile;
    const bool saved = replay(flash, *state, file);
    clear_journal(*state);
    if (!saved) {
        state->data_identity = {};
        return file.fail();
    }
    return FLASH_OK;
}

int save_meta_in_place(nor_flash_t *flash, const char *path, std::span<const uint8_t> image) {
    nor_flash_image_state *state = state_of(flash);
    if (state == nullptr || !still_the_file(path, state->meta_identity, FLASH_META_FILE_SIZE))
        return kWholeFile;
    // The changed bytes as one span: the whole file lies in one page of the page cache, so one
    // write lands whole or not at all when the process is killed; and the erase counters stay
    // below 2^24, so their top bytes (the only ones that cross a 512-byte disk sector) never
    // change and a torn disk write mixes whole counters only. The magic is never written again.
    const auto differs = [&](size_t i) { return image[i] != state->saved_meta[i]; };
    size_t first = 0;
    while (first < image.size() && !differs(first))
        ++first;
    if (first == image.size())
        return FLASH_OK;
    size_t end = image.size();
    while (!differs(end - 1))
        --end;
    InPlace file(path);
    if (!file.opened())
        return kWholeFile;
    if (!file.write_flushed(static_cast<uint32_t>(first), image.subspan(first, end - first))) {
        state->meta_identity = {};
        return file.fail();
    }
    std::copy(image.begin() + first, image.begin() + end, state->saved_meta.begin() + first);
    return FLASH_OK;
}

}  // namespace rn8209_flashsim
