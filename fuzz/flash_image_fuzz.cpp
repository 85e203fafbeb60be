// Flash image files as found on disk: any metadata or data file (the first input byte picks
// which one the rest becomes, the other is absent or blank) loads or is refused, never read
// beyond, and the flash that comes up is whole.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "flashsim/nor_flash_simulator.h"
#include "fuzz_support.h"

namespace {

const std::string &scratch_dir() {
    static const std::string kDir = [] {
        rn8209_fuzz::silence_kernel_log();
        char pattern[] = "/tmp/rn8209-fuzz-flash-XXXXXX";
        const char *made = mkdtemp(pattern);
        return std::string(made != nullptr ? made : "/tmp");
    }();
    return kDir;
}

void write_file(const std::string &path, const uint8_t *data, size_t size) {
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        if (size != 0)
            std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const std::string data_path = scratch_dir() + "/flash_data.bin";
    const std::string meta_path = scratch_dir() + "/flash_meta.bin";
    std::remove(data_path.c_str());
    std::remove(meta_path.c_str());
    write_file((data[0] & 1) != 0 ? data_path : meta_path, data + 1, size - 1);

    nor_flash_t *flash = flash_init(data_path.c_str(), meta_path.c_str());
    if (flash != nullptr) {
        uint8_t byte = 0;
        for (uint32_t sector = 0; sector < FLASH_SECTOR_COUNT; ++sector) {
            (void)flash_get_sector_erase_count(flash, sector);
            (void)flash_is_bad_block(flash, sector);
        }
        if (flash_read_byte(flash, FLASH_MAX_ADDRESS, &byte) != FLASH_OK)
            std::abort();
        flash_deinit(flash);
    }
    return 0;
}
