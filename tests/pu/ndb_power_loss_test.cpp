// The record store through power loss, over the real flash simulator: a table of scenarios and
// one runner. Each scenario brings the ring to a point (the wrap, or the entry into the second
// record sector), then cuts or tears one operation of each of one or more consecutive saves,
// restarting the store after each. After every restart the load must return the newest intact
// record (the last completed save, or the one in flight when its record was written), never an
// older one; then the ring must save on normally through its next wrap.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "flashsim/nor_flash_simulator.h"
#include "module/rn8209_platform_hooks.h"
#include "pu/pu_ndb.h"
#include "support/case_name.h"
#include "support/erased_flash.h"
#include "support/flash_faults.h"

namespace {

using rn8209_test::ErasedFlash;
using rn8209_test::FlashFaults;
using rn8209_test::Tear;

constexpr uint32_t kSector = FLASH_SECTOR_SIZE;
constexpr uint32_t kBase = 16 * kSector;
constexpr uint32_t kLength = 20;  // R = 32, P = 128, M = 256 in a 3-sector area
constexpr uint32_t kRecordSize = kLength + 12;
constexpr uint32_t kSlots = 256;

// The module's table CRC-32, the checksum the meter's store runs with.
uint32_t crc32(const uint8_t *bytes, uint32_t length) {
    return kernel_crc_cb(bytes, length);
}

std::array<uint8_t, kLength> payload(uint32_t n) {
    std::array<uint8_t, kLength> data{};
    for (uint32_t i = 0; i < kLength; ++i)
        data[i] = static_cast<uint8_t>(n * 31 + i);
    return data;
}

uint32_t slot_address(uint32_t slot) {
    return kBase + kSector * (1 + slot / 128) + kRecordSize * (slot % 128);
}

// One fault: the operation `at` of a save is cut, or torn as `tear` says.
struct Fault {
    long at;
    Tear tear;
    uint32_t seed;
};

struct FaultedSave {
    bool record_written;  // its record was programmed completely before the power went
    bool cut_reached;     // the save came as far as the faulted operation
};

// The area's bytes and erase counters at the starting point of a scenario; the store touches
// nothing else of the flash.
struct AreaImage {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> erase_counts;
};
constexpr uint32_t kAreaSectors = 3;

AreaImage take_area(const ErasedFlash &flash) {
    const auto first = flash.memory.begin() + kBase;
    const auto counts = flash.erase_counts.begin() + kBase / kSector;
    return {{first, first + kAreaSectors * kSector}, {counts, counts + kAreaSectors}};
}

// A store over the flash that can be restarted as after a power cut.
class Meter {
  public:
    Meter(ErasedFlash &flash, const AreaImage *start) : erased_(flash) {
        if (start != nullptr) {
            std::ranges::copy(start->bytes, erased_.memory.begin() + kBase);
            std::ranges::copy(start->erase_counts, erased_.erase_counts.begin() + kBase / kSector);
        }
    }
    ~Meter() { pu_ndb_release(&ndb_); }
    Meter(const Meter &) = delete;
    Meter &operator=(const Meter &) = delete;

    // A fresh store loads the area; success when it returned the record of serial `expected`
    // with that record's data (0: a blank area), and the query agrees.
    ::testing::AssertionResult restart_expecting(uint32_t expected) {
        pu_ndb_release(&ndb_);
        ndb_ = pu_ndb_t{};
        ndb_.sector_size = kSector;
        ndb_.sector_count = 3;
        ndb_.base_address = kBase;
        ndb_.read_hook = &FlashFaults::read_hook<uint32_t>;
        ndb_.write_hook = &FlashFaults::program_hook<uint32_t>;
        ndb_.erase_hook = &FlashFaults::erase_hook;
        ndb_.crc_hook = &crc32;
        std::array<uint8_t, kLength> loaded{};
        const int result = pu_ndb_load_data(&ndb_, loaded.data(), kLength);
        if (result != 1)
            return ::testing::AssertionFailure() << "load returned " << result;
        const uint32_t serial = pu_ndb_get_total_serial(&ndb_);
        if (serial != expected) {
            return ::testing::AssertionFailure()
                   << "loaded serial " << serial << ", the newest intact is " << expected;
        }
        if (expected != 0 && loaded != payload(expected))
            return ::testing::AssertionFailure() << "the data of another record";
        std::array<uint8_t, kLength> newest{};
        const int queried = pu_ndb_get_last_x_data(&ndb_, 0, newest.data(), kLength);
        if (expected != 0 && queried == PU_NDB_QUERY_OK && newest != payload(expected))
            return ::testing::AssertionFailure() << "the query's newest is another record";
        return ::testing::AssertionSuccess();
    }

    bool save(uint32_t serial) {
        return pu_ndb_save_data(&ndb_, payload(serial).data(), kLength) == 1;
    }

    FaultedSave faulted_save(uint32_t serial, const Fault &fault) {
        faults_.restore_power();
        faults_.clear_trace();
        faults_.cut_after(fault.at, fault.tear, fault.seed);
        save(serial);
        const std::vector<rn8209_test::FlashOp> &ops = faults_.trace();
        FaultedSave out{false, faults_.power_lost()};
        for (long i = 0; i < fault.at && i < static_cast<long>(ops.size()); ++i)
            out.record_written |= ops[i].kind == 'w' && ops[i].length == kRecordSize;
        faults_.restore_power();
        return out;
    }

    void flip_bit(uint32_t address, unsigned bit) { faults_.flip_bit(address, bit); }

  private:
    ErasedFlash &erased_;
    FlashFaults faults_{erased_.flash};
    pu_ndb_t ndb_{};
};

// How a scenario row faults its saves.
enum class Plan {
    kOneSave,           // one save faulted at each of its operations, once per seed
    kSaveThenRecovery,  // a cut at each operation, then at each operation of the recovery save
    kSameCutInARow,     // 2 to 6 consecutive saves, each cut at the same operation
    kFlipMapBit,        // each bit of the slot map inverted in turn
    kFlipNewestBit,     // each bit of the newest record inverted in turn
};

// A stored bit inverted before the restart, and the serial the load must then return.
struct Flip {
    uint32_t address;
    unsigned bit;
    uint32_t newest;
};

struct Scenario {
    const char *name;
    uint32_t saves_before;  // records written before the first faulted save
    Plan plan;
    Tear tear;
    uint32_t seeds;  // kOneSave: tears per operation, seeds 1 to this
};

struct ChainResult {
    std::string error;          // empty when every check held
    std::vector<bool> reached;  // per fault: the save came as far as its faulted operation
};

// Runs the faulted saves from the starting image (with the bit flip first, if any), restarting
// after each, then a lap and a bit of normal saves.
ChainResult run_chain(ErasedFlash &flash, const AreaImage &start, uint32_t saves_before,
                      const std::vector<Fault> &chain, std::optional<Flip> flip = std::nullopt) {
    Meter meter(flash, &start);
    ChainResult result;
    uint32_t newest = saves_before;
    if (flip) {
        meter.flip_bit(flip->address, flip->bit);
        newest = flip->newest;
    }
    if (auto loaded = meter.restart_expecting(newest); !loaded) {
        result.error = std::string("before the faults: ") + loaded.message();
        return result;
    }
    for (size_t i = 0; i < chain.size(); ++i) {
        const FaultedSave faulted = meter.faulted_save(newest + 1, chain[i]);
        result.reached.push_back(faulted.cut_reached);
        if (faulted.record_written)
            ++newest;
        if (auto loaded = meter.restart_expecting(newest); !loaded) {
            result.error = "after fault " + std::to_string(i + 1) + ": " + loaded.message();
            return result;
        }
    }
    for (uint32_t n = 1; n <= kSlots + 2; ++n) {
        if (!meter.save(newest + 1)) {
            result.error = "save " + std::to_string(n) + " after the restart failed";
            return result;
        }
        ++newest;
    }
    if (auto loaded = meter.restart_expecting(newest); !loaded)
        result.error = std::string("after a lap of saves: ") + loaded.message();
    return result;
}

std::string describe(const std::vector<Fault> &chain) {
    std::string out;
    for (const Fault &f : chain)
        out += " op " + std::to_string(f.at) + " seed " + std::to_string(f.seed) + ";";
    return out;
}

class RecordStorePowerLoss : public ::testing::TestWithParam<Scenario> {
  protected:
    void SetUp() override {
        Meter meter(flash_, nullptr);
        ASSERT_TRUE(meter.restart_expecting(0));
        for (uint32_t n = 1; n <= GetParam().saves_before; ++n)
            ASSERT_TRUE(meter.save(n)) << n;
        start_ = take_area(flash_);
    }

    // Runs one chain and counts it; tells which of its faults were reached.
    std::vector<bool> run(const std::vector<Fault> &chain,
                          std::optional<Flip> flip = std::nullopt) {
        ChainResult result = run_chain(flash_, start_, GetParam().saves_before, chain, flip);
        ++run_;
        if (result.error.empty()) {
            ++correct_;
        } else if (failures_.size() < 5) {
            const std::string flipped =
                flip ? " bit " + std::to_string(flip->bit) + " at " + std::to_string(flip->address)
                     : std::string();
            failures_.push_back(describe(chain) + flipped + " " + result.error);
        }
        result.reached.resize(chain.size(), false);
        return result.reached;
    }

    void report() {
        RecordProperty("scenarios", std::to_string(run_));
        RecordProperty("correct", std::to_string(correct_));
        std::printf("%s: %u scenarios, %u correct\n", GetParam().name, run_, correct_);
        EXPECT_GT(run_, 3u);
        EXPECT_EQ(correct_, run_);
        for (const std::string &failure : failures_)
            ADD_FAILURE() << failure;
    }

    ErasedFlash flash_;  // one flash for every scenario; each starts from start_
    AreaImage start_;
    uint32_t run_ = 0;
    uint32_t correct_ = 0;
    std::vector<std::string> failures_;
};

TEST_P(RecordStorePowerLoss, NewestIntactRecordSurvivesAndSavingGoesOn) {
    const Scenario &row = GetParam();
    switch (row.plan) {
        case Plan::kOneSave:
            for (uint32_t seed = 1; seed <= row.seeds; ++seed) {
                for (long at = 0; run({{at, row.tear, seed}})[0]; ++at) {
                }
            }
            break;
        case Plan::kSaveThenRecovery:
            for (long at = 0, again = 0;; ++again) {
                const std::vector<bool> reached = run({{at, Tear::kNone, 0}, {again, row.tear, 1}});
                if (!reached[0])
                    break;  // the first save ended before its cut: every operation was tried
                if (!reached[1]) {
                    ++at;  // the recovery save ended before its cut: on to the next first cut
                    again = -1;
                }
            }
            break;
        case Plan::kSameCutInARow:
            for (size_t length = 2; length <= 6; ++length) {
                for (long at = 0;; ++at) {
                    const std::vector<bool> reached =
                        run(std::vector<Fault>(length, {at, row.tear, 1}));
                    if (std::ranges::none_of(reached, [](bool r) { return r; }))
                        break;
                }
            }
            break;
        case Plan::kFlipMapBit:
            for (uint32_t bit = 0; bit < kSlots; ++bit)
                run({}, Flip{kBase + bit / 8, 7 - bit % 8, row.saves_before});
            break;
        case Plan::kFlipNewestBit:
            for (uint32_t bit = 0; bit < kRecordSize * 8; ++bit) {
                run({}, Flip{slot_address((row.saves_before - 1) % kSlots) + bit / 8, bit % 8,
                             row.saves_before - 1});
            }
            break;
    }
    report();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecordStorePowerLoss,
    ::testing::Values(
        Scenario{"WrapCleanCut", kSlots, Plan::kOneSave, Tear::kNone, 1},
        Scenario{"WrapTornProgram", kSlots, Plan::kOneSave, Tear::kProgramBits, 8},
        Scenario{"WrapTornEraseRandomBits", kSlots, Plan::kOneSave, Tear::kEraseBits, 8},
        Scenario{"WrapTornEraseLeadingPart", kSlots, Plan::kOneSave, Tear::kErasePrefix, 8},
        Scenario{"WrapCutThenCutInRecovery", kSlots, Plan::kSaveThenRecovery, Tear::kNone, 1},
        Scenario{"WrapCutThenTornEraseInRecovery", kSlots, Plan::kSaveThenRecovery,
                 Tear::kEraseBits, 1},
        Scenario{"WrapSameCutInTwoToSixSaves", kSlots, Plan::kSameCutInARow, Tear::kNone, 1},
        Scenario{"WrapSameTornEraseInTwoToSixSaves", kSlots, Plan::kSameCutInARow,
                 Tear::kErasePrefix, 1},
        Scenario{"SectorEntryCleanCut", 128, Plan::kOneSave, Tear::kNone, 1},
        Scenario{"SectorEntryTornErase", 128, Plan::kOneSave, Tear::kEraseBits, 8},
        Scenario{"SectorEntryCutThenCutInRecovery", 128, Plan::kSaveThenRecovery, Tear::kNone, 1},
        Scenario{"MapBitFlipMidLap", 200, Plan::kFlipMapBit, Tear::kNone, 1},
        Scenario{"MapBitFlipAtFullMap", kSlots, Plan::kFlipMapBit, Tear::kNone, 1},
        Scenario{"NewestRecordBitFlipMidLap", 200, Plan::kFlipNewestBit, Tear::kNone, 1},
        Scenario{"NewestRecordBitFlipAfterWrap", kSlots + 1, Plan::kFlipNewestBit, Tear::kNone, 1}),
    rn8209_test::CaseName());

}  // namespace
