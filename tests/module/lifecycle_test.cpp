// Loading and unloading the module against the emulated chip: order, messages, the driver's
// binding and start-up, device objects, flash image files, and the failure paths.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kernel/kernel_alloc.h"
#include "kernel/kernel_device.h"
#include "module_bench.h"
#include "serial/meter_uart.h"
#include "support/chip_register_map.h"
#include "support/file_contents.h"

namespace {

using rn8209_test::chip_address;
using rn8209_test::ModuleBench;
using rn8209_test::read_text;

// Loads and unloads the module against an emulated chip and checks the traces it leaves. A load
// shows up as messages in log_, register values in the emulator, fields in rn8209_inst, image
// files on disk and entries in the device registries; an unload must save the files and undo the
// rest. The helpers search the log and the registries by name, and read chip registers from the
// emulator instead of through the driver. Several tests load a second time or make a step fail, to
// see that nothing stays behind.
class ModuleLifecycle : public ModuleBench {
  protected:
    // Position of the first captured message that starts with prefix, or -1.
    long message_index(const std::string &prefix) const {
        // Works on one copy of the messages, so that both iterators and the computed index belong
        // to the same list.
        const auto texts = log_.texts();
        const auto it = std::find_if(texts.begin(), texts.end(), [&](const std::string &t) {
            return t.compare(0, prefix.size(), prefix) == 0;
        });
        return it == texts.end() ? -1 : static_cast<long>(it - texts.begin());
    }
    // Walks the registry by index until it returns null. A null result means that no class has
    // this name, which is what the tests expect after an unload.
    static struct kclass *find_class(const char *name) {
        for (size_t i = 0; struct kclass *cls = kernel_class_at(i); ++i) {
            if (std::strcmp(kernel_class_name(cls), name) == 0)
                return cls;
        }
        return nullptr;
    }
    static bool chrdev_named(const char *name) {
        // A test does not know which major number was given out, so the numbers 1 to 511 are
        // searched for the name.
        for (unsigned int major = 1; major < 512; ++major) {
            const char *registered = kernel_chrdev_name(major);
            if (registered != nullptr && std::strcmp(registered, name) == 0)
                return true;
        }
        return false;
    }
    uint32_t chip_register(rn8209_reg_id_t id) const {
        return rn8209_emu_peek(emu_, chip_address(id));
    }
    // A member and not a local, so that the characters handed to kernel_param_set are still there
    // while the fixture is torn down.
    std::string missing_port_;
};

TEST_F(ModuleLifecycle, LoadCreatesFlashThenOpensPortThenProbesTheChip) {
    load();
    const long flash = message_index("nor_flash: Flash initialized: 1024 KB, 256 sectors");
    const long port = message_index("meter_uart: " + port_ + " opened");
    const long hello = message_index("hello: ");
    // The index is -1 when a message is missing. Requiring flash to be at least 0 and the others
    // to be strictly greater proves both presence and order, and makes the index into records()
    // below valid.
    ASSERT_GE(flash, 0);
    ASSERT_GT(port, flash);
    ASSERT_GT(hello, port);
    // Level 6 is the kernel's informational level.
    EXPECT_EQ(log_.records()[static_cast<size_t>(hello)].level, 6);
    EXPECT_EQ(log_.records()[static_cast<size_t>(hello)].text,
              "hello: rn8209 init OK, DeviceID=0x820900\n");
    EXPECT_EQ(read_text(data_path_).size(), FLASH_TOTAL_SIZE) << "flash_init writes both files";
    EXPECT_EQ(read_text(meta_path_).size(), FLASH_META_FILE_SIZE);
}

TEST_F(ModuleLifecycle, LoadRegistersDeviceNodeWithItsAttribute) {
    load();
    struct kclass *cls = find_class(RN8209_CLASS_NAME);
    ASSERT_NE(cls, nullptr);
    struct device *dev = kernel_class_device_at(cls, 0);
    ASSERT_NE(dev, nullptr);
    EXPECT_STREQ(dev_name(dev), RN8209_DEVICE_NAME);
    // A null second entry shows that exactly one device was created in the class.
    EXPECT_EQ(kernel_class_device_at(cls, 1), nullptr);
    const kdev_t devt = kernel_device_devt(dev);
    EXPECT_EQ(MINOR(devt), 0u);
    EXPECT_STREQ(kernel_chrdev_name(MAJOR(devt)), RN8209_CHRDEV_NAME);

    const struct device_attribute *attr = kernel_device_attr_at(dev, 0);
    ASSERT_NE(attr, nullptr);
    EXPECT_STREQ(attr->attr.name, "rn8209_device_test");
    EXPECT_EQ(attr->attr.mode, 0600);
    // Compares the callback addresses, so that swapped or replaced callbacks are noticed without
    // calling them.
    EXPECT_EQ(attr->show, &cat_rn8209_device);
    EXPECT_EQ(attr->store, &echo_rn8209_device);
    EXPECT_EQ(kernel_device_attr_at(dev, 1), nullptr);
}

TEST_F(ModuleLifecycle, DriverIsBoundStartedWithTheStartUpConfigurationAndReady) {
    load();
    EXPECT_EQ(rn8209_inst.state, RN8209_STATE_READY);
    // The driver must hold the same functions that the serial port hands out.
    const meter_uart_io_t io = meter_uart_io();
    EXPECT_EQ(rn8209_inst.serial_read, io.read);
    EXPECT_EQ(rn8209_inst.serial_write, io.write);
    EXPECT_EQ(rn8209_inst.delay_ms, &kernel_sleep_cb);
    EXPECT_EQ(rn8209_inst.crc32, &kernel_crc_cb);
    EXPECT_EQ(rn8209_inst.read_flash, &flash_read_cb);
    EXPECT_EQ(rn8209_inst.write_flash, &flash_write_cb);
    EXPECT_EQ(rn8209_inst.erase_flash, &flash_erase_cb);
    EXPECT_EQ(rn8209_inst.flash_page_size, 256u);
    EXPECT_EQ(rn8209_inst.flash_sector_size, 4096u);
    EXPECT_EQ(rn8209_inst.flash_sector_count, 256u);
    // The geometry fits together: 256 sectors of 4096 bytes are 0x100000 bytes, so the last
    // address is 0xFFFFF.
    EXPECT_EQ(rn8209_inst.flash_top_address, 0xFFFFFu);

    struct Expected {
        rn8209_reg_id_t id;
        uint32_t value;
    };
    const std::vector<Expected> registers = {
        // The board's start-up configuration, as the module must program it.
        {RN8209_REG_SYSCON, 0x0316}, {RN8209_REG_CFG_01, 0x0380}, {RN8209_REG_CFG_17, 0x8001},
        {RN8209_REG_CFG_11, 0},      {RN8209_REG_CFG_12, 0},      {RN8209_REG_CFG_13, 0},
        {RN8209_REG_CFG_14, 0},      {RN8209_REG_CFG_15, 0},      {RN8209_REG_CFG_16, 0},
    };
    // The values are read from the emulated chip, so this shows that the writes arrived and not
    // just that the driver meant to send them.
    for (const Expected &r : registers) {
        EXPECT_EQ(chip_register(r.id), r.value) << "register id " << r.id;
    }
    // The driver's own copy of the configuration must agree with what the chip received.
    EXPECT_EQ(rn8209_inst.config.syscon, 0x0316u);
    EXPECT_EQ(rn8209_inst.config.voltage_channel_factor, 1.0f);
    EXPECT_EQ(rn8209_inst.config.current_channel_factor, 1.0f);
}

TEST_F(ModuleLifecycle, UnloadClosesPortSavesBothFilesAndRemovesDevice) {
    load();
    const std::string text = "kept across unload";
    // NOR flash programming can only clear bits, so the sector is erased before the write. 0x40000
    // / 4096 makes it sector 64.
    ASSERT_EQ(flash_erase_cb(0x40000), 0);
    ASSERT_EQ(flash_write_cb(0x40010, reinterpret_cast<const uint8_t *>(text.data()),
                             static_cast<uint16_t>(text.size())),
              0);
    // Drops the messages of the load, so that front() below is the first message of the unload.
    log_.clear();
    unload();

    EXPECT_FALSE(meter_uart_is_open());
    EXPECT_EQ(meter_flash, nullptr);
    EXPECT_EQ(meter_flash_save_result, FLASH_OK);
    // Closing the port must be the first thing logged, ahead of any message about saving the
    // flash.
    EXPECT_EQ(log_.texts().front(), "meter_uart: closed\n");
    const std::string data = read_text(data_path_);
    ASSERT_EQ(data.size(), FLASH_TOTAL_SIZE);
    EXPECT_EQ(data.substr(0x40010, text.size()), text);
    const std::string meta = read_text(meta_path_);
    ASSERT_EQ(meta.size(), FLASH_META_FILE_SIZE);
    EXPECT_EQ(meta.substr(0, 13), FLASH_META_MAGIC);
    uint32_t erases_of_sector_64 = 0;
    // The counters follow the 13-byte magic, 4 bytes per sector, so sector 64 is at 13 + 4 * 64 =
    // 269. That offset is not aligned for a uint32_t, hence the memcpy.
    std::memcpy(&erases_of_sector_64, meta.data() + 13 + 4 * 64, 4);
    // At least one, because the start-up may erase sectors of its own accord.
    EXPECT_GE(erases_of_sector_64, 1u);
    EXPECT_EQ(find_class(RN8209_CLASS_NAME), nullptr);
    EXPECT_FALSE(chrdev_named(RN8209_CHRDEV_NAME));

    // A second load starts from the saved files.
    load();
    // The flash object was released by the unload, so the text can come back only through the
    // saved files.
    std::string back(text.size(), '\0');
    ASSERT_EQ(flash_read_cb(0x40010, reinterpret_cast<uint8_t *>(back.data()),
                            static_cast<uint16_t>(back.size())),
              0);
    EXPECT_EQ(back, text);
}

// The images' directory is gone at unload: the save fails, is logged, and the result says so.
TEST_F(ModuleLifecycle, UnloadTellsWhenTheSaveFailed) {
    load();
    // Done after the load, so the images were opened normally and the save alone is affected.
    std::filesystem::remove_all(std::filesystem::path(data_path_).parent_path());
    log_.clear();
    unload();
    // The result is kept outside the flash object, which no longer exists at this point.
    EXPECT_EQ(meter_flash_save_result, FLASH_ERR_FILE);
    EXPECT_NE(log_.joined().find("nor_flash: Cannot save " + data_path_), std::string::npos)
        << log_.joined();
}

TEST_F(ModuleLifecycle, UnloadReleasesTheSlotBitmapsOfACalibratedMeter) {
    // A calibrated image: the sealed block (signature only, check byte 0x74) in both copies and
    // a fresh ring, so start-up loads the pulse counts and allocates the two bitmap arrays.
    std::string image(FLASH_TOTAL_SIZE, '\xFF');
    // 51 bytes of content and a check byte at index 51. The two signature bytes add up to 0x82 +
    // 0x09 = 0x8B, and 0x74 is the complement of that sum.
    std::string block(52, '\0');
    block[0] = '\x82';
    block[1] = '\x09';
    block[51] = '\x74';
    image.replace(0, block.size(), block);
    // The second copy starts two sectors after the first, at 0x2000.
    image.replace(2 * FLASH_SECTOR_SIZE, block.size(), block);
    image[FLASH_SECTOR_SIZE] = '\x7F';
    image[3 * FLASH_SECTOR_SIZE] = '\x7F';
    std::string fresh(256, '\0');
    fresh[0] = 1;
    // Sets bytes 164 to 251 to 0xFF, stopping right before the CRC in the last four bytes, 252 to
    // 255.
    std::fill(fresh.begin() + 164, fresh.begin() + 252, '\xFF');
    // A fixed number, so changing any byte of the record above requires a new value here.
    const uint32_t crc = 0x21F69BA5u;  // the fresh record's standard CRC-32
    std::memcpy(fresh.data() + 252, &crc, sizeof crc);
    image.replace(4 * FLASH_SECTOR_SIZE, fresh.size(), fresh);
    {
        // The inner block closes the stream, which puts the image on disk before the load reads
        // it.
        std::ofstream out(data_path_, std::ios::binary);
        out << image;
    }
    // Taken as a baseline, since blocks allocated elsewhere may be live already.
    const long live = kernel_alloc_live_blocks();
    load();
    // Without these checks the test would also pass if the load had never allocated the bitmaps.
    ASSERT_NE(rn8209_inst.slot_bitmap.copy_a, nullptr);
    ASSERT_NE(rn8209_inst.slot_bitmap.copy_b, nullptr);
    unload();
    EXPECT_EQ(rn8209_inst.slot_bitmap.copy_a, nullptr);
    EXPECT_EQ(kernel_alloc_live_blocks(), live);
}

TEST_F(ModuleLifecycle, WithoutAChipTheLoadSucceedsWarnsAndLeavesTheDriverReady) {
    chip_absent();
    // Taken right before the load, so the difference covers the retries of the whole start-up.
    const uint64_t before_ms = clock_.now_ms();
    load();
    // The first write of the start exhausts its write-enable handshake, every failed read costs
    // five paused command writes, and the probe fails the same way: about 4 seconds.
    const uint64_t load_ms = clock_.now_ms() - before_ms;
    // The range leaves half a second on either side of the estimated 4 seconds. A changed number
    // of retries or pause length would move the time out of it.
    EXPECT_GE(load_ms, 3500u);
    EXPECT_LE(load_ms, 4500u);
    const std::string warning =
        "hello: rn8209 通信失败(芯片未接/预设寄存器未配置), 设备=" + port_ + "\n";
    const auto &records = log_.records();
    const auto it = std::find_if(records.begin(), records.end(),
                                 [&](const auto &r) { return r.text == warning; });
    ASSERT_NE(it, records.end());
    // Level 4 is the kernel's warning level: a silent chip is reported but does not make the load
    // fail.
    EXPECT_EQ(it->level, 4);
    EXPECT_EQ(message_index("hello: rn8209 init OK"), -1);
    EXPECT_EQ(rn8209_inst.state, RN8209_STATE_READY);
    // The device node exists even without a chip.
    EXPECT_NE(find_class(RN8209_CLASS_NAME), nullptr);
}

TEST_F(ModuleLifecycle, WithoutAPortTheLoadStillSucceeds) {
    missing_port_ = dir_.file("no-such-port");
    ASSERT_EQ(kernel_param_set("uart_dev", missing_port_.data()), 0);
    const std::string &missing = missing_port_;
    load();
    EXPECT_FALSE(meter_uart_is_open());
    // -2 is -ENOENT, the error of opening a path that does not exist.
    EXPECT_GE(message_index("meter_uart: open " + missing + " failed, err=-2"), 0);
    EXPECT_GE(message_index("hello: rn8209 通信失败"), 0);
    EXPECT_EQ(rn8209_inst.state, RN8209_STATE_READY);
}

TEST_F(ModuleLifecycle, AFailedLoadReleasesWhatItSetUp) {
    // A class of the same name makes the module's class, and so its attribute, impossible.
    struct kclass *squatter = class_create(RN8209_CLASS_NAME);
    ASSERT_FALSE(IS_ERR_OR_NULL(squatter));
    // Calls init_module directly because failure is the expected outcome here.
    EXPECT_EQ(init_module(), -1);
    EXPECT_FALSE(meter_uart_is_open());
    EXPECT_EQ(meter_flash, nullptr);
    EXPECT_FALSE(chrdev_named(RN8209_CHRDEV_NAME));
    // The failed load must not leave a device in the class that blocked it.
    EXPECT_EQ(kernel_class_device_at(squatter, 0), nullptr);
    // The image was written at full size, so the flash had been set up before the class failed and
    // the checks above cover a real clean-up.
    EXPECT_EQ(read_text(data_path_).size(), FLASH_TOTAL_SIZE);
    // The name has to be free again, or the load below would fail for the same reason.
    class_destroy(squatter);

    load();  // nothing left behind stands in the way of the next load
}

TEST_F(ModuleLifecycle, ParametersAreRegisteredReadOnlyWithTheirDescriptions) {
    struct Expected {
        const char *name;
        const char *description;
        char **value;
    };
    const std::vector<Expected> expected = {
        {"uart_dev", "rn8209 计量芯片所接的串口设备 (默认 /dev/ttyAMA1)", &uart_dev},
        {"flash_data_file", "NOR Flash 仿真数据文件 (默认 flash_data.bin)", &flash_data_file},
        {"flash_meta_file", "NOR Flash 仿真元数据文件 (默认 flash_meta.bin)", &flash_meta_file},
        {"link_pacing", "串口节奏: fixed 每帧后停 100 ms (默认), reply 应答一到即继续",
         &link_pacing},
        {"uart_baud", "串口波特率 (默认 9600)", &uart_baud},
        {"uart_parity", "串口校验位: none, even 或 odd (默认 none)", &uart_parity},
    };
    for (const Expected &e : expected) {
        const struct kernel_param *found = nullptr;
        // Searches by name instead of by position, so other registered parameters do not disturb
        // the test.
        for (size_t i = 0; const struct kernel_param *p = kernel_param_at(i); ++i) {
            if (std::strcmp(p->name, e.name) == 0)
                found = p;
        }
        ASSERT_NE(found, nullptr) << e.name;
        EXPECT_STREQ(found->description, e.description);
        EXPECT_EQ(found->perm, 0444);
        // Compares the address of the variable, so that setting the parameter through the registry
        // changes the variable the module itself reads.
        EXPECT_EQ(found->value, e.value);
    }
}

TEST_F(ModuleLifecycle, ParametersDefaultToTheBoardsPortAndTheDefaultImageFiles) {
    // Uses the values in params_before_ and not the live variables, since the bench loads the
    // module with its own port and image paths. The indexes follow the order in which the
    // parameters are listed above.
    EXPECT_STREQ(params_before_[0], "/dev/ttyAMA1");
    EXPECT_STREQ(params_before_[1], "flash_data.bin");
    EXPECT_STREQ(params_before_[2], "flash_meta.bin");
    EXPECT_STREQ(params_before_[3], "fixed");
    EXPECT_STREQ(params_before_[4], "9600");
    EXPECT_STREQ(params_before_[5], "none");
}

}  // namespace
