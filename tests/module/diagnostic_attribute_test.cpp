// The diagnostic attribute, written and read through the device registry as sysfs would.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/kernel_device.h"
#include "module_bench.h"
#include "support/chip_register_map.h"

namespace {

using rn8209_test::chip_address;
using rn8209_test::ModuleBench;

// Checks what the diagnostic attribute answers by calling its show and store callbacks directly,
// with the emulated chip behind the module. SetUp loads the module and takes the device and
// attribute from the registry; echo then writes through the store and cat reads through the show.
// Expected raw readings are not written out as numbers but peeked from the emulator's registers,
// so they follow the operating point in force.
class DiagnosticAttribute : public ModuleBench {
  protected:
    void SetUp() override {
        ModuleBench::SetUp();
        // A fatal assertion in the base SetUp leaves that function alone, so without this check
        // the module would be loaded on a half-built bench.
        if (HasFatalFailure())
            return;
        load();
        for (size_t i = 0; struct kclass *cls = kernel_class_at(i); ++i) {
            if (std::strcmp(kernel_class_name(cls), RN8209_CLASS_NAME) == 0) {
                dev_ = kernel_class_device_at(cls, 0);
            }
        }
        ASSERT_NE(dev_, nullptr);
        attr_ = kernel_device_attr_at(dev_, 0);
        ASSERT_NE(attr_, nullptr);
    }
    // Writes text as sysfs hands it over (terminated); returns what the store answered.
    ssize_t echo(const std::string &text) {
        return attr_->store(dev_, attr_, text.c_str(), text.size());
    }
    std::string cat() {
        // A show callback may fill up to one page, so the buffer has that size.
        std::array<char, PAGE_SIZE> page{};
        const ssize_t length = attr_->show(dev_, attr_, page.data());
        EXPECT_GE(length, 0);
        // EXPECT_GE does not stop the test, so a negative error is clamped to 0 and gives an empty
        // string; cast directly it would become a huge length.
        return std::string(page.data(), static_cast<size_t>(std::max<ssize_t>(length, 0)));
    }
    std::string chip_value(rn8209_reg_id_t id) const {
        return std::to_string(rn8209_emu_peek(emu_, chip_address(id)));
    }

    struct device *dev_ = nullptr;
    struct device_attribute *attr_ = nullptr;
};

TEST_F(DiagnosticAttribute, ReadRightAfterLoadGivesTheStartingText) {
    EXPECT_EQ(cat(), "voltage 220.0 current 5.0\n");
    EXPECT_EQ(cat(), "voltage 220.0 current 5.0\n") << "reading keeps the text";
}

TEST_F(DiagnosticAttribute, KeywordsTakeARawReadingOtherTextGivesTheFallback) {
    const std::string voltage = "voltage raw=" + chip_value(RN8209_REG_VOLTAGE_RMS) + "\n";
    const std::string current = "current raw=" + chip_value(RN8209_REG_CURRENT_RMS_A) + "\n";
    // Differs from the starting text by the line break after 220.0, which lets the cases tell a
    // fallback from text never written over.
    const std::string fallback = "voltage 220.0\n current 5.0\n";
    // A zero register would let a reading that was never taken pass as raw=0.
    ASSERT_NE(chip_value(RN8209_REG_VOLTAGE_RMS), "0");
    ASSERT_NE(chip_value(RN8209_REG_CURRENT_RMS_A), "0");
    struct Case {
        std::string written;
        std::string read_back;
    };
    // A keyword counts when it is the whole text, in lower case, with at most one line break after
    // it: "voltage\n\n" still has one left over and gives the fallback.
    const std::vector<Case> cases = {
        {"voltage\n", voltage}, {"voltage", voltage},      {"current\n", current},
        {"current", current},   {"VOLTAGE\n", fallback},   {"volt\n", fallback},
        {"\n", fallback},       {"voltage\n\n", fallback}, {"voltage current", fallback},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(echo(c.written), static_cast<ssize_t>(c.written.size())) << c.written;
        EXPECT_EQ(cat(), c.read_back) << "after writing '" << c.written << "'";
    }
}

TEST_F(DiagnosticAttribute, ReadingFollowsTheChip) {
    const rn8209_emu_operating_point_t half = {110.0, 2.5, 0.0, 0.0, 50.0};
    rn8209_emu_set_operating_point(emu_, &half);
    echo("voltage\n");
    EXPECT_EQ(cat(), "voltage raw=" + chip_value(RN8209_REG_VOLTAGE_RMS) + "\n");
    // Without this, the comparison above would also hold if the register had kept its earlier
    // value.
    EXPECT_NE(chip_value(RN8209_REG_VOLTAGE_RMS), "3355443") << "the operating point took effect";
}

TEST_F(DiagnosticAttribute, AChipThatDoesNotAnswerGivesErrAndTheWriteIsStillTaken) {
    chip_absent();
    for (const std::string keyword : {"voltage\n", "current\n"}) {
        EXPECT_EQ(echo(keyword), static_cast<ssize_t>(keyword.size()));
        EXPECT_EQ(cat(), "ERR\n") << keyword;
    }
    EXPECT_EQ(echo("other"), 5);
    EXPECT_EQ(cat(), "voltage 220.0\n current 5.0\n") << "the fallback needs no chip";
}

TEST_F(DiagnosticAttribute, ANewLoadStartsWithTheStartingTextAgain) {
    // Replaces the starting text first, so finding it after the reload shows that the load set it.
    echo("voltage\n");
    unload();
    load();
    EXPECT_EQ(cat(), "voltage 220.0 current 5.0\n");
}

}  // namespace
