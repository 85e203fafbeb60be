// Flash images written by the earlier pulse-count code load unchanged. The images are made here
// by replaying that code's fixed flash traffic (its clear, its save with the blank check and the
// ring wrap, its calibration close) straight on the flash simulator, at every ring position of
// interest and cut at every operation of a save.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "driver/rn8209_driver.h"
#include "driver_harness.h"
#include "pu/pu_mem_tracker.h"
#include "support/erased_flash.h"

namespace rn8209_test {
namespace {

constexpr uint32_t kSector = FLASH_SECTOR_SIZE;

rn8209_energy_record_t record_of(uint32_t value) {
    rn8209_energy_record_t r{};
    r.marker = 1;
    r.pulses[0].forward_active = value;
    r.pulses[3].quadrant_reactive[1] = value * 2;
    std::memset(r.reserved, 0xFF, sizeof r.reserved);
    r.check = standard_crc32(reinterpret_cast<const uint8_t *>(&r), 252);
    return r;
}

// The earlier code's flash traffic, operation by operation; `budget` operations run, the rest
// are lost to a power cut (-1: no cut).
class LegacyWriter {
  public:
    LegacyWriter(nor_flash_t &flash, uint32_t sector_count)
        : flash_(flash), slots_((sector_count - 4) * 16), sectors_(sector_count) {}

    long budget = -1;

    // Erase both bitmap copies and every record sector, mark slot 0 in A and B, then the fresh
    // record into slot 0.
    void clear() {
        erase(kSector);
        erase(3 * kSector);
        for (uint32_t s = 4; s < sectors_; ++s)
            erase(s * kSector);
        const uint8_t used = 0x7F;
        program(kSector, &used, 1);
        program(3 * kSector, &used, 1);
        const rn8209_energy_record_t fresh = record_of(0);
        program(slot(0), &fresh, sizeof fresh);
        next_ = 1;
    }

    // Calibration close after its full erase: A's byte, the fresh record, B's byte.
    void calibration_close() {
        for (uint32_t s = 0; s < sectors_; ++s)
            erase(s * kSector);
        const uint8_t used = 0x7F;
        const rn8209_energy_record_t fresh = record_of(0);
        program(kSector, &used, 1);
        program(slot(0), &fresh, sizeof fresh);
        program(3 * kSector, &used, 1);
        next_ = 1;
    }

    // One effective save: at the ring end slot 0's sector, copy A and copy B are erased; the
    // slot's sector is erased when the slot is not blank; then A's byte, the record, B's byte.
    void save(uint32_t value) {
        if (next_ == slots_) {
            erase(slot(0));
            erase(kSector);
            erase(3 * kSector);
            next_ = 0;
        }
        const uint32_t k = next_++;
        std::vector<uint8_t> seen(256);
        if (read(slot(k), seen.data(), 256) && !blank(seen))
            erase(slot(k) & ~(kSector - 1));
        const auto used = static_cast<uint8_t>(0xFFu >> (k % 8 + 1));
        const rn8209_energy_record_t r = record_of(value);
        program(kSector + k / 8, &used, 1);
        program(slot(k), &r, sizeof r);
        program(3 * kSector + k / 8, &used, 1);
    }

    uint32_t slot(uint32_t k) const { return (4 + k / 16) * kSector + (k % 16) * 256; }

  private:
    bool step() {
        if (budget == 0)
            return false;
        if (budget > 0)
            --budget;
        return true;
    }
    void erase(uint32_t address) {
        if (step())
            flash_erase_sector(&flash_, address);
    }
    void program(uint32_t address, const void *data, uint32_t length) {
        if (step())
            flash_write_page(&flash_, address, static_cast<const uint8_t *>(data), length);
    }
    bool read(uint32_t address, uint8_t *buf, uint32_t length) {
        return step() && flash_read(&flash_, address, buf, length) == FLASH_OK;
    }
    static bool blank(const std::vector<uint8_t> &bytes) {
        for (uint8_t b : bytes)
            if (b != 0xFF)
                return false;
        return true;
    }

    nor_flash_t &flash_;
    uint32_t slots_;
    uint32_t sectors_;
    uint32_t next_ = 1;
};

nor_flash_t *bound_flash = nullptr;

int32_t read_hook(uint32_t addr, uint8_t *buf, uint16_t len) {
    return flash_read(bound_flash, addr, buf, len) == FLASH_OK ? 0 : -1;
}
int32_t write_hook(uint32_t addr, const uint8_t *buf, uint16_t len) {
    return flash_write_page(bound_flash, addr, buf, len) == FLASH_OK ? 0 : -1;
}
int32_t erase_hook(uint32_t addr) {
    return flash_erase_sector(bound_flash, addr) == FLASH_OK ? 0 : -1;
}

// An instance over the image, as start-up leaves it after its load.
struct Loaded {
    Loaded(nor_flash_t &flash, uint32_t sector_count) {
        bound_flash = &flash;
        inst.crc32 = &standard_crc32;
        inst.flash_sector_size = kSector;
        inst.flash_sector_count = sector_count;
        inst.read_flash = &read_hook;
        inst.write_flash = &write_hook;
        inst.erase_flash = &erase_hook;
        ok = rn8209_load_pulse_cnt(&inst);
        inst.state = RN8209_STATE_READY;
        inst.stash_pending = 1;
        rn8209_save_pulse_cnt(&inst);
    }
    ~Loaded() {
        if (inst.slot_bitmap.copy_a != nullptr)
            PU_FREE(inst.slot_bitmap.copy_a);
        if (inst.slot_bitmap.copy_b != nullptr)
            PU_FREE(inst.slot_bitmap.copy_b);
    }
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;

    uint32_t value() const { return inst.record.pulses[0].forward_active; }
    bool intact() const {
        const rn8209_energy_record_t want = record_of(value());
        return std::memcmp(&inst.record, &want, sizeof want) == 0;
    }
    rn8209_t inst{};
    bool ok = false;
};

struct LegacyCase {
    const char *name;
    uint32_t sector_count;
    bool calibrated;  // the ring began with a calibration close rather than a clear
    uint32_t saves;
};

void PrintTo(const LegacyCase &c, std::ostream *os) {
    *os << c.name;
}

// The ring as the earlier code left it: a clear or a calibration close, then saves of 10, 20, ...
void lay_case(LegacyWriter &writer, const LegacyCase &c) {
    if (c.calibrated)
        writer.calibration_close();
    else
        writer.clear();
    for (uint32_t i = 1; i <= c.saves; ++i)
        writer.save(10 * i);
}

const LegacyCase kLegacyCases[] = {
    {"FreshClear", 8, false, 0},
    {"FreshCalibration", 8, true, 0},
    {"SlotSeven", 8, false, 7},
    {"SlotEight", 8, false, 8},
    {"SectorEnd", 8, false, 15},
    {"SectorStart", 8, true, 16},
    {"RingEnd", 8, false, 63},
    {"WrappedToSlotZero", 8, false, 64},
    {"SecondPassSectorStart", 8, false, 64 + 16},
    {"ThirdPass", 8, true, 2 * 64 + 21},
    // The full-ring images last: the cut sweep below takes the others.
    {"FullRingEnd", 256, false, 4031},
    {"FullRingWrapped", 256, false, 4032},
    {"FullRingSecondPass", 256, true, 4032 + 17},
};

class LegacyImageTest : public ::testing::TestWithParam<LegacyCase> {};

TEST_P(LegacyImageTest, LoadsTheLastSaveAndSavesOn) {
    const LegacyCase &c = GetParam();
    ErasedFlash image;
    LegacyWriter writer(image.flash, c.sector_count);
    lay_case(writer, c);
    {
        Loaded loaded(image.flash, c.sector_count);
        ASSERT_TRUE(loaded.ok);
        ASSERT_TRUE(loaded.intact());
        EXPECT_EQ(loaded.value(), 10 * c.saves);
        for (uint32_t i = 1; i <= 3; ++i) {
            loaded.inst.record = record_of(10 * c.saves + i);
            ASSERT_TRUE(rn8209_save_pulse_cnt(&loaded.inst));
        }
    }
    Loaded again(image.flash, c.sector_count);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.value(), 10 * c.saves + 3);
}

// Images the earlier code left when the power went during one of its saves: the load takes the
// last save it completed or the one in flight, and nothing else.
class LegacyCutImageTest : public ::testing::TestWithParam<LegacyCase> {};

TEST_P(LegacyCutImageTest, LoadsTheLastOrTheInFlightSave) {
    const LegacyCase &c = GetParam();
    for (long cut = 0; cut < 60; ++cut) {
        SCOPED_TRACE(::testing::Message() << "cut after operation " << cut);
        ErasedFlash image;
        LegacyWriter writer(image.flash, c.sector_count);
        lay_case(writer, c);
        writer.budget = cut;
        writer.save(10 * (c.saves + 1));
        Loaded loaded(image.flash, c.sector_count);
        ASSERT_TRUE(loaded.ok);
        ASSERT_TRUE(loaded.intact());
        EXPECT_TRUE(loaded.value() == 10 * c.saves || loaded.value() == 10 * (c.saves + 1))
            << loaded.value();
        if (writer.budget != 0)
            break;  // the whole save ran: every later cut gives the same image
    }
}

std::string case_name(const ::testing::TestParamInfo<LegacyCase> &info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Images, LegacyImageTest, ::testing::ValuesIn(kLegacyCases), case_name);

// The cut images are swept on the small ring.
INSTANTIATE_TEST_SUITE_P(Images, LegacyCutImageTest,
                         ::testing::ValuesIn(std::begin(kLegacyCases), std::end(kLegacyCases) - 3),
                         case_name);

}  // namespace
}  // namespace rn8209_test
