// What the image files hold and what changed in the flash since: the device operations record
// each change in a journal, in order, and a save writes only those changes into the files, in
// place, one flash operation at a time with a flush after each. A save cut at any moment so
// leaves the data file as the flash was after some of the operations, the one in flight torn at
// most, which is what a power cut does to the flash itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "flashsim/nor_flash_simulator.h"

struct nor_flash_image_state;

namespace rn8209_flashsim {

// One change of the flash: an erase of the sector at address (length 0), or a program of length
// bytes at address whose result (the bytes as stored after it) is kept in the journal.
struct JournalEntry {
    uint32_t address;
    uint32_t length;
    uint32_t offset;  // of the stored bytes in the journal's byte store
};

// A file as it was when this device last wrote or read it: the same file (device and inode) of
// the same size may be updated in place.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool known = false;
};

// How many changes a save replays; more, and the save rewrites the whole file instead (a
// calibration or a clear that erases most of the flash).
inline constexpr size_t kJournalEntries = 256;
inline constexpr size_t kJournalBytes = 16384;

}  // namespace rn8209_flashsim

struct nor_flash_image_state {
    // The data file's contents as last written or read (valid while data_identity.known).
    uint8_t *saved_data;
    std::array<uint8_t, FLASH_META_FILE_SIZE> saved_meta;
    rn8209_flashsim::FileIdentity data_identity;
    rn8209_flashsim::FileIdentity meta_identity;
    std::array<rn8209_flashsim::JournalEntry, rn8209_flashsim::kJournalEntries> entries;
    size_t entry_count;
    std::array<uint8_t, rn8209_flashsim::kJournalBytes> bytes;
    size_t bytes_used;
    bool overflowed;  // the journal lost a change: the next save rewrites the data file whole
};

namespace rn8209_flashsim {

// Creates the state of a new device (nothing known about its files); null when memory runs out.
nor_flash_image_state *create_image_state();
void destroy_image_state(nor_flash_image_state *state);

// Called by the device operations after they changed the flash: an erase of the sector at
// address, or length bytes programmed at address (read back from the flash). Nothing for a
// device without image state.
void journal_erase(nor_flash_t *flash, uint32_t address);
void journal_program(nor_flash_t *flash, uint32_t address, uint32_t length);

// The data file now holds exactly the flash (after a whole write or a complete load of the file
// at path), or its contents are not known any more.
void data_file_matches(nor_flash_t *flash, const char *path);
void data_file_unknown(nor_flash_t *flash);
// The metadata file now holds exactly image (written or read), or is not known any more.
void meta_file_matches(nor_flash_t *flash, const char *path, std::span<const uint8_t> image);
void meta_file_unknown(nor_flash_t *flash);

// What an in-place save did: FLASH_OK; FLASH_ERR_FILE after a failure it logged (the file then
// holds the flash as it was after some of the changes, and the next save rewrites it whole); or
// kWholeFile when the file cannot be updated in place (not known, replaced, resized, journal
// overflowed, or it cannot be opened for writing) and must be rewritten whole.
inline constexpr int kWholeFile = -1;
int save_data_in_place(nor_flash_t *flash, const char *path);
int save_meta_in_place(nor_flash_t *flash, const char *path, std::span<const uint8_t> image);

}  // namespace rn8209_flashsim
