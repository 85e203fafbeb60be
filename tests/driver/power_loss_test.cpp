// The pulse-count persistence under power loss, as a table of scenarios and one runner each for
// cuts, chains of cuts, bit flips and bad sectors, over the real flash simulator behind a fault
// layer. After every restart the load must return the newest intact record (the last completed
// save, or the one in flight when its record landed whole), never an older or a damaged one,
// and saving must go on normally. RN8209_EXHAUSTIVE=1 widens every sweep (an opt-in target).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "driver/rn8209_driver.h"
#include "driver_harness.h"
#include "pu/pu_mem_tracker.h"
#include "support/erased_flash.h"
#include "support/flash_faults.h"

namespace rn8209_test {
namespace {

bool exhaustive() {
    const char *v = std::getenv("RN8209_EXHAUSTIVE");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

constexpr uint32_t kSmallRing = 8;   // sectors: 4 record sectors, 64 slots
constexpr uint32_t kFullRing = 256;  // 4032 slots

uint32_t slots_of(uint32_t sector_count) {
    return (sector_count - 4) * 16;
}

// The record image of a meter whose counters all derive from one rising value.
rn8209_energy_record_t record_of(uint32_t value) {
    rn8209_energy_record_t r{};
    r.marker = 1;
    r.pulses[0].forward_active = value;
    r.pulses[0].quadrant_reactive[2] = value / 2;
    r.pulses[1].reverse_reactive = value * 3;
    r.pulses[4].forward_reactive = value / 7;
    std::memset(r.reserved, 0xFF, sizeof r.reserved);
    r.check = standard_crc32(reinterpret_cast<const uint8_t *>(&r), 252);
    return r;
}

// One meter on the faulty flash: its instance, and what a correct load may return.
class Meter {
  public:
    // `newest`: the value of the last save completed on this flash.
    Meter(FlashFaults &flash, uint32_t sector_count, uint32_t newest = 0)
        : flash_(flash), sectors_(sector_count), completed_(newest) {
        bind();
    }
    ~Meter() { release(); }
    Meter(const Meter &) = delete;
    Meter &operator=(const Meter &) = delete;

    // A fresh instance, a load, the baseline save: what start-up does. False when the load
    // fails or returns a record other than the newest intact one.
    ::testing::AssertionResult restart() {
        release();
        bind();
        if (!rn8209_load_pulse_cnt(&inst))
            return ::testing::AssertionFailure()
                   << "load failed (state " << inst.state << "); newest " << completed_;
        const uint32_t value = inst.record.pulses[0].forward_active;
        const rn8209_energy_record_t expected = record_of(value);
        if (std::memcmp(&inst.record, &expected, sizeof expected) != 0)
            return ::testing::AssertionFailure() << "damaged record loaded, value " << value;
        if (value != completed_ && !(has_in_flight_ && value == in_flight_))
            return ::testing::AssertionFailure()
                   << "loaded " << value << ", newest " << completed_
                   << (has_in_flight_ ? ", in flight " + std::to_string(in_flight_) : "");
        completed_ = value;
        has_in_flight_ = false;
        next_ = value;
        inst.state = RN8209_STATE_READY;
        inst.stash_pending = 1;
        if (!rn8209_save_pulse_cnt(&inst))
            return ::testing::AssertionFailure() << "baseline save failed";
        return ::testing::AssertionSuccess();
    }

    // One effective save of a higher value. Whether it completed is judged by the power.
    bool save() {
        next_ += 1 + next_ % 3;
        inst.record = record_of(next_);
        const bool ok = rn8209_save_pulse_cnt(&inst);
        settle(next_, ok);
        return ok;
    }

    bool clear() {
        const bool ok = rn8209_clear_energy(&inst);
        settle(0, ok);
        if (ok)
            next_ = 0;
        return ok;
    }

    // Saves go on normally: a few in a row succeed and the next restart finds the last one.
    ::testing::AssertionResult continues() {
        for (int i = 0; i < 3; ++i) {
            if (!save())
                return ::testing::AssertionFailure() << "save after the restart failed";
        }
        return restart();
    }

    uint32_t newest() const { return completed_; }
    rn8209_t inst{};

  private:
    void settle(uint32_t value, bool ok) {
        if (flash_.power_lost()) {
            in_flight_ = value;
            has_in_flight_ = true;
        } else if (ok) {
            completed_ = value;
            has_in_flight_ = false;
        }
    }
    void bind() {
        std::memset(&inst, 0, sizeof inst);
        inst.crc32 = &standard_crc32;
        inst.flash_page_size = FlashFaults::kPageSize;
        inst.flash_sector_size = FLASH_SECTOR_SIZE;
        inst.flash_sector_count = sectors_;
        inst.flash_top_address = FLASH_MAX_ADDRESS;
        inst.read_flash = &FlashFaults::read_hook<uint16_t>;
        inst.write_flash = &FlashFaults::program_hook<uint16_t>;
        inst.erase_flash = &FlashFaults::erase_hook;
    }
    void release() {
        if (inst.slot_bitmap.copy_a != nullptr)
            PU_FREE(inst.slot_bitmap.copy_a);
        if (inst.slot_bitmap.copy_b != nullptr)
            PU_FREE(inst.slot_bitmap.copy_b);
        inst.slot_bitmap = {};
    }

    FlashFaults &flash_;
    uint32_t sectors_;
    uint32_t completed_;
    uint32_t in_flight_ = 0;
    bool has_in_flight_ = false;
    uint32_t next_ = 0;
};

// Brings a cleared ring to `saves` completed saves.
void prepare(Meter &meter, uint32_t saves) {
    meter.inst.state = RN8209_STATE_READY;
    ASSERT_TRUE(meter.clear());
    ASSERT_TRUE(meter.restart());
    for (uint32_t i = 0; i < saves; ++i)
        ASSERT_TRUE(meter.save());
}

struct Tally {
    uint64_t runs = 0;
    uint64_t correct = 0;
};

Tally &suite_tally() {
    static Tally t;
    return t;
}

void count(bool ok) {
    ++suite_tally().runs;
    suite_tally().correct += ok ? 1 : 0;
}

// ---- cuts at every operation of a window of saves or of a clear ----

enum class Action { saves, clear };

struct CutCase {
    const char *name;
    uint32_t sector_count;
    uint32_t saves_before;  // completed saves on a cleared ring before the window
    Action action;
    uint32_t window;  // saves in the window (one clear for Action::clear)
    uint32_t window_exhaustive;
    Tear tear;
    std::vector<uint64_t> seeds;
    uint32_t cut_stride = 1;  // every operation; more in long clears (all when exhaustive)
};

void PrintTo(const CutCase &c, std::ostream *os) {
    *os << c.name;
}

const CutCase kCutCases[] = {
    {"CleanCutsOverTwoWraps",
     kSmallRing,
     0,
     Action::saves,
     2 * 64 + 4,
     2 * 64 + 4,
     Tear::kNone,
     {1}},
    {"CleanCutsAroundTheFullRingWrap",
     kFullRing,
     4032 - 20,
     Action::saves,
     40,
     2 * 4032 + 4,
     Tear::kNone,
     {1}},
    {"TornProgramsAndErasesOverTwoWraps",
     kSmallRing,
     0,
     Action::saves,
     2 * 64 + 4,
     2 * 64 + 4,
     Tear::kBits,
     {11, 12, 13}},
    {"HalfErasedSectorsOverTwoWraps",
     kSmallRing,
     0,
     Action::saves,
     2 * 64 + 4,
     2 * 64 + 4,
     Tear::kErasePrefix,
     {21, 22}},
    {"TornOperationsAroundTheFullRingWrap",
     kFullRing,
     4032 - 20,
     Action::saves,
     40,
     2 * 4032 + 4,
     Tear::kBits,
     {31, 32}},
    {"ClearCutWithTheNewestInSlotZerosSector",
     kSmallRing,
     5,
     Action::clear,
     1,
     1,
     Tear::kNone,
     {1}},
    {"ClearCutMidRing", kSmallRing, 40, Action::clear, 1, 1, Tear::kNone, {1}},
    {"ClearCutOnAFullRing", kSmallRing, 64, Action::clear, 1, 1, Tear::kNone, {1}},
    {"ClearCutInTheSecondPass", kSmallRing, 64 + 6, Action::clear, 1, 1, Tear::kNone, {1}},
    {"ClearTornInTheSecondPass",
     kSmallRing,
     64 + 6,
     Action::clear,
     1,
     1,
     Tear::kBits,
     {41, 42, 43}},
    {"ClearCutOnTheFullRing", kFullRing, 300, Action::clear, 1, 1, Tear::kNone, {1}, 7},
};

class CutTest : public ::testing::TestWithParam<CutCase> {};

// For each step of the window: from the state before it, a restart, then the step with the
// power cut at each of its operations in turn; a restart must find the newest intact record
// and saving must go on. Then the step runs whole and the window moves on.
TEST_P(CutTest, EveryCutLeavesTheNewestIntactRecord) {
    const CutCase &c = GetParam();
    ErasedFlash erased;
    FlashFaults flash(erased.flash);
    uint32_t newest = 0;
    {
        Meter meter(flash, c.sector_count);
        prepare(meter, c.saves_before);
        newest = meter.newest();
    }
    const auto step = [&](Meter &m) { return c.action == Action::clear ? m.clear() : m.save(); };
    const uint32_t window = exhaustive() ? c.window_exhaustive : c.window;
    uint64_t failures = 0;
    for (uint32_t w = 0; w < window && failures < 5; ++w) {
        flash.snapshot();
        uint64_t ops = 0;
        {
            Meter probe(flash, c.sector_count, newest);
            ASSERT_TRUE(probe.restart());
            const long start = flash.operations();
            ASSERT_TRUE(step(probe));
            ops = static_cast<uint64_t>(flash.operations() - start);
        }
        for (uint64_t seed : c.seeds) {
            const uint32_t stride = exhaustive() ? 1 : c.cut_stride;
            for (uint64_t cut = 0; cut < ops && failures < 5; cut += stride) {
                flash.restore();
                Meter run(flash, c.sector_count, newest);
                ASSERT_TRUE(run.restart());
                flash.cut_after(static_cast<long>(cut), c.tear, seed * 1000003 + cut);
                step(run);
                flash.restore_power();
                auto ok = run.restart();
                if (ok)
                    ok = run.continues();
                count(ok);
                if (!ok) {
                    ++failures;
                    ADD_FAILURE() << "step " << w << ", cut at operation " << cut << " of " << ops
                                  << ", seed " << seed << ": " << ok.message();
                }
            }
        }
        // Move on from the state the whole step left.
        flash.restore();
        Meter whole(flash, c.sector_count, newest);
        ASSERT_TRUE(whole.restart());
        ASSERT_TRUE(step(whole));
        newest = whole.newest();
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CutTest, ::testing::ValuesIn(kCutCases),
                         [](const ::testing::TestParamInfo<CutCase> &param_info) {
                             return std::string(param_info.param.name);
                         });

// ---- chains: every save after a restart cut again, 2 to 6 times in a row ----

// A ring of sector_count sectors after a clear and saves_before saves.
struct RingCase {
    const char *name;
    uint32_t sector_count;
    uint32_t saves_before;  // the next save takes slot saves_before + 1 (mod N)
};

void PrintTo(const RingCase &c, std::ostream *os) {
    *os << c.name;
}

// Lays the case's saves on the flash and keeps that image as the one every run starts from;
// returns the newest record's slot.
uint32_t lay_ring(FlashFaults &flash, const RingCase &c) {
    uint32_t newest = 0;
    {
        Meter base(flash, c.sector_count);
        prepare(base, c.saves_before);
        newest = base.newest();
    }
    flash.snapshot();
    return newest;
}

const RingCase kChainCases[] = {
    {"MidSector", kSmallRing, 5},
    {"AcrossASectorStart", kSmallRing, 14},
    {"AcrossTheWrap", kSmallRing, 62},
    {"AcrossTheFullRingWrap", kFullRing, 4030},
};

class ChainTest : public ::testing::TestWithParam<RingCase> {};

// A link: restart, then the next effective save (the recovery save first) cut at operation j.
// The same j for every link of a chain, for every j, and seeded random j's per link.
TEST_P(ChainTest, CutsInARowNeverLoseTheNewestRecord) {
    const RingCase &c = GetParam();
    ErasedFlash erased;
    FlashFaults flash(erased.flash);
    const uint32_t newest = lay_ring(flash, c);
    std::mt19937_64 rng(7);
    const int random_chains = exhaustive() ? 400 : 40;
    uint64_t failures = 0;
    for (uint32_t length = 2; length <= 6; ++length) {
        std::vector<std::vector<uint32_t>> chains;
        for (uint32_t j = 0; j < 40; ++j)
            chains.emplace_back(length, j);
        for (int r = 0; r < random_chains; ++r) {
            std::vector<uint32_t> chain;
            for (uint32_t l = 0; l < length; ++l)
                chain.push_back(static_cast<uint32_t>(rng() % 40));
            chains.push_back(chain);
        }
        for (const auto &chain : chains) {
            flash.restore();
            Meter meter(flash, c.sector_count, newest);
            bool ok = static_cast<bool>(meter.restart());
            std::string why;
            for (uint32_t cut : chain) {
                flash.cut_after(cut);
                meter.save();
                flash.restore_power();
                const auto loaded = meter.restart();
                if (!loaded) {
                    ok = false;
                    why = loaded.message();
                    break;
                }
            }
            if (ok) {
                const auto going_on = meter.continues();
                ok = static_cast<bool>(going_on);
                why = ok ? "" : going_on.message();
            }
            count(ok);
            if (!ok && ++failures <= 5) {
                std::string cuts;
                for (uint32_t cut : chain)
                    cuts += std::to_string(cut) + " ";
                ADD_FAILURE() << "chain of " << length << " cuts at " << cuts << ": " << why;
            }
        }
    }
    EXPECT_EQ(failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ChainTest, ::testing::ValuesIn(kChainCases),
                         [](const ::testing::TestParamInfo<RingCase> &param_info) {
                             return std::string(param_info.param.name);
                         });

// ---- a cut at every operation of a save, then at every operation of the recovery save ----

const RingCase kRecoveryCases[] = {
    {"MidSector", kSmallRing, 5},
    {"SectorEndThenSectorStart", kSmallRing, 14},
    // Slot 63 (7 mod 8) cut after copy A's byte, then the wrap cut between its bitmap erases.
    {"SlotSevenModEightThenTheWrap", kSmallRing, 62},
    {"TheWrapThenSlotOne", kSmallRing, 63},
    {"FullRingEndThenTheWrap", kFullRing, 4030},
};

class RecoveryTest : public ::testing::TestWithParam<RingCase> {};

// Every pair: the first cut at operation i of a save, a restart, the second cut at operation j
// of the first effective save after it; after each restart the newest intact record.
TEST_P(RecoveryTest, EveryCutOfTheRecoverySaveKeepsTheNewestRecord) {
    const RingCase &c = GetParam();
    ErasedFlash erased;
    FlashFaults flash(erased.flash);
    const uint32_t newest = lay_ring(flash, c);
    const auto ops_of_save = [&](long first_cut) {
        flash.restore();
        Meter m(flash, c.sector_count, newest);
        EXPECT_TRUE(m.restart());
        if (first_cut >= 0) {
            flash.cut_after(first_cut);
            m.save();
            flash.restore_power();
            EXPECT_TRUE(m.restart());
        }
        const long start = flash.operations();
        EXPECT_TRUE(m.save());
        return flash.operations() - start;
    };
    uint64_t failures = 0;
    const long first_ops = ops_of_save(-1);
    for (long i = 0; i < first_ops; ++i) {
        const long second_ops = ops_of_save(i);
        for (long j = 0; j < second_ops; ++j) {
            flash.restore();
            Meter m(flash, c.sector_count, newest);
            auto ok = m.restart();
            flash.cut_after(i);
            m.save();
            flash.restore_power();
            if (ok)
                ok = m.restart();
            if (ok) {
                flash.cut_after(j);
                m.save();
                flash.restore_power();
                ok = m.restart();
            }
            if (ok)
                ok = m.continues();
            count(ok);
            if (!ok && ++failures <= 5)
                ADD_FAILURE() << "cuts at operation " << i << " of " << first_ops
                              << " and at operation " << j << " of " << second_ops << ": "
                              << ok.message();
        }
    }
    EXPECT_EQ(failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RecoveryTest, ::testing::ValuesIn(kRecoveryCases),
                         [](const ::testing::TestParamInfo<RingCase> &param_info) {
                             return std::string(param_info.param.name);
                         });

// ---- every single bit flip of the newest record and of both bitmap copies ----

struct FlipCase {
    const char *name;
    uint32_t sector_count;
    uint32_t saves;           // on a cleared ring; the newest record is in slot `saves` mod N
    uint32_t bit_stride = 1;  // every bit; a sample of the long first-pass walks (all when
                              // exhaustive)
};

void PrintTo(const FlipCase &c, std::ostream *os) {
    *os << c.name;
}

const FlipCase kFlipCases[] = {
    {"NewestAtASectorEnd", kSmallRing, 15},
    {"NewestAtASectorStart", kSmallRing, 16},
    {"NewestAtTheRingEnd", kSmallRing, 63},
    {"SecondPassNewestAtASectorEnd", kSmallRing, 64 + 15},
    {"SecondPassNewestAtASectorStart", kSmallRing, 64 + 16},
    {"SecondPassNewestMidSector", kSmallRing, 64 + 40},
    {"FullRingFirstPass", kFullRing, 23, 11},
    {"FullRingSecondPassAtASectorEnd", kFullRing, 4032 + 31},
    {"FullRingSecondPassAtASectorStart", kFullRing, 4032 + 32},
};

class FlipTest : public ::testing::TestWithParam<FlipCase> {};

TEST_P(FlipTest, EverySingleFlipLoadsTheNewestIntactRecord) {
    const FlipCase &c = GetParam();
    ErasedFlash erased;
    FlashFaults flash(erased.flash);
    const uint32_t slots = slots_of(c.sector_count);
    const uint32_t newest_slot = c.saves % slots;
    const uint32_t previous_slot = newest_slot == 0 ? slots - 1 : newest_slot - 1;
    const auto slot_address = [](uint32_t k) { return (4 + k / 16) * 4096 + (k % 16) * 256; };
    uint32_t newest = 0;
    {
        Meter meter(flash, c.sector_count);
        prepare(meter, c.saves);
        newest = meter.newest();
    }
    rn8209_energy_record_t before_newest{};
    std::memcpy(&before_newest, erased.memory.data() + slot_address(previous_slot),
                sizeof before_newest);
    flash.snapshot();

    struct Target {
        uint32_t address;
        uint32_t bytes;
        uint32_t expected;  // a flip in the newest record leaves the save before it newest
    };
    const uint32_t bitmap_bytes = (slots + 7) / 8;
    const Target targets[] = {
        {slot_address(newest_slot), 256, before_newest.pulses[0].forward_active},
        {4096, bitmap_bytes, newest},
        {3 * 4096, bitmap_bytes, newest},
    };
    uint64_t failures = 0;
    for (const Target &t : targets) {
        const uint32_t stride = exhaustive() ? 1 : c.bit_stride;
        for (uint32_t index = 0; index < t.bytes * 8; index += stride) {
            const uint32_t byte = index / 8;
            const unsigned bit = index % 8;
            {
                flash.restore();
                flash.flip_bit(t.address + byte, bit);
                Meter run(flash, c.sector_count, t.expected);
                auto ok = run.restart();
                if (ok)
                    ok = run.continues();
                count(ok);
                if (!ok && ++failures <= 5)
                    ADD_FAILURE() << "flip of bit " << bit << " of byte " << byte << " at 0x"
                                  << std::hex << t.address << std::dec << ": " << ok.message();
            }
        }
    }
    EXPECT_EQ(failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FlipTest, ::testing::ValuesIn(kFlipCases),
                         [](const ::testing::TestParamInfo<FlipCase> &param_info) {
                             return std::string(param_info.param.name);
                         });

// ---- a sector that will neither erase nor program, in each region ----

struct BadSectorCase {
    const char *name;
    uint32_t sector_count;
    uint32_t sector;
    uint32_t saves_before;  // completed saves before the sector goes bad
};

void PrintTo(const BadSectorCase &c, std::ostream *os) {
    *os << c.name;
}

const BadSectorCase kBadSectorCases[] = {
    {"ParameterBlockCopyA", kSmallRing, 0, 10},
    {"BitmapCopyA", kSmallRing, 1, 10},
    {"ParameterBlockCopyB", kSmallRing, 2, 10},
    {"BitmapCopyB", kSmallRing, 3, 10},
    {"BitmapCopyAOnAFullRing", kSmallRing, 1, 64},
    {"BitmapCopyBOnAFullRing", kSmallRing, 3, 64},
    {"SlotZerosSector", kSmallRing, 4, 20},
    {"AMiddleRecordSector", kSmallRing, 6, 20},
    {"TheLastRecordSector", kSmallRing, 7, 20},
    {"FullRingRecordSector", kFullRing, 200, 4032 + 10},
};

class BadSectorTest : public ::testing::TestWithParam<BadSectorCase> {};

// Saves go on over two passes of the ring with a restart every few saves, each restart finding
// the last save; cuts at every operation of the saves around the bad sector hold as well.
TEST_P(BadSectorTest, SavesStepPastItAndRestartsFindTheNewest) {
    const BadSectorCase &c = GetParam();
    ErasedFlash erased;
    FlashFaults flash(erased.flash);
    Meter meter(flash, c.sector_count);
    prepare(meter, c.saves_before);
    erased.bad_blocks[c.sector] = 1;
    const uint32_t saves = 2 * slots_of(c.sector_count) + 8;
    const uint32_t stride = c.sector_count == kFullRing && !exhaustive() ? 97 : 5;
    for (uint32_t i = 0; i < saves; ++i) {
        ASSERT_TRUE(meter.save()) << "save " << i;
        if (i % stride == 0) {
            const auto loaded = meter.restart();
            count(static_cast<bool>(loaded));
            ASSERT_TRUE(loaded) << "after save " << i;
        }
    }
    ASSERT_TRUE(meter.restart());

    // Cuts during the next saves, which step over the bad sector in turn.
    uint32_t before = meter.newest();
    uint64_t failures = 0;
    for (uint32_t step = 0; step < 40; ++step) {
        flash.snapshot();
        uint64_t ops = 0;
        {
            Meter probe(flash, c.sector_count, before);
            ASSERT_TRUE(probe.restart());
            const long start = flash.operations();
            ASSERT_TRUE(probe.save());
            ops = static_cast<uint64_t>(flash.operations() - start);
        }
        for (uint64_t cut = 0; cut < ops; ++cut) {
            flash.restore();
            Meter run(flash, c.sector_count, before);
            ASSERT_TRUE(run.restart());
            flash.cut_after(static_cast<long>(cut));
            run.save();
            flash.restore_power();
            const auto loaded = run.restart();
            count(static_cast<bool>(loaded));
            if (!loaded && ++failures <= 5)
                ADD_FAILURE() << "step " << step << ", cut " << cut << ": " << loaded.message();
        }
        flash.restore();
        Meter whole(flash, c.sector_count, before);
        ASSERT_TRUE(whole.restart());
        ASSERT_TRUE(whole.save());
        before = whole.newest();
    }
    EXPECT_EQ(failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, BadSectorTest, ::testing::ValuesIn(kBadSectorCases),
                         [](const ::testing::TestParamInfo<BadSectorCase> &param_info) {
                             return std::string(param_info.param.name);
                         });

// Prints the restarts each scenario checked, and the figures of the whole run at its end.
class TallyPrinter : public ::testing::EmptyTestEventListener {
  public:
    void OnTestStart(const ::testing::TestInfo &) override { at_start_ = suite_tally(); }
    void OnTestEnd(const ::testing::TestInfo &info) override {
        const Tally &now = suite_tally();
        if (now.runs != at_start_.runs)
            std::printf("  %s/%s: %llu restarts checked, %llu correct\n", info.test_suite_name(),
                        info.name(), static_cast<unsigned long long>(now.runs - at_start_.runs),
                        static_cast<unsigned long long>(now.correct - at_start_.correct));
    }
    void OnTestProgramEnd(const ::testing::UnitTest &) override {
        std::printf("power-loss suite: %llu restarts checked, %llu correct\n",
                    static_cast<unsigned long long>(suite_tally().runs),
                    static_cast<unsigned long long>(suite_tally().correct));
    }

  private:
    Tally at_start_;
};

const bool kTallyPrinter = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TallyPrinter);
    return true;
}();

}  // namespace
}  // namespace rn8209_test
