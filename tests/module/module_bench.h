// The module's surroundings for in-process tests: the emulated chip on a real pseudo-terminal,
// the virtual clock, log capture, and flash image files in a fresh directory.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "emulator/rn8209_emulator.h"
#include "kernel/kernel_module.h"
#include "kernel/kernel_time.h"
#include "module/rn8209_sample.h"
#include "support/file_contents.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

namespace rn8209_test {

class ModuleBench : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(rn8209_sample_register_params(), 0);
        params_before_ = {uart_dev,    flash_data_file, flash_meta_file,
                          link_pacing, uart_baud,       uart_parity};
        ASSERT_TRUE(dir_.ok());
        data_path_ = dir_.file("data.bin");
        meta_path_ = dir_.file("meta.bin");

        emu_ = rn8209_emu_create();
        ASSERT_NE(emu_, nullptr);
        const rn8209_emu_operating_point_t point = {220.0, 5.0, 0.0, 0.0, 50.0};
        rn8209_emu_set_operating_point(emu_, &point);
        std::array<char, 128> path{};
        master_ = rn8209_emu_pty_open(path.data(), path.size());
        ASSERT_GE(master_, 0);
        port_ = path.data();
        probe_ = open(port_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(probe_, 0);
        listener_ = kernel_clock_add_listener(&ModuleBench::pump, this);
        ASSERT_GE(listener_, 0);

        ASSERT_EQ(kernel_param_set("uart_dev", port_.data()), 0);
        ASSERT_EQ(kernel_param_set("flash_data_file", data_path_.data()), 0);
        ASSERT_EQ(kernel_param_set("flash_meta_file", meta_path_.data()), 0);
    }

    void TearDown() override {
        if (loaded_)
            cleanup_module();
        kernel_clock_remove_listener(listener_);
        if (probe_ >= 0)
            close(probe_);
        rn8209_emu_pty_close(master_);
        rn8209_emu_destroy(emu_);
        uart_dev = params_before_[0];
        flash_data_file = params_before_[1];
        flash_meta_file = params_before_[2];
        link_pacing = params_before_[3];
        uart_baud = params_before_[4];
        uart_parity = params_before_[5];
    }

    void load() {
        ASSERT_EQ(init_module(), 0);
        loaded_ = true;
    }
    void unload() {
        cleanup_module();
        loaded_ = false;
    }
    void chip_absent() {
        rn8209_emu_faults_t faults{};
        faults.absent = 1;
        rn8209_emu_set_faults(emu_, &faults);
    }

    VirtualClock clock_;
    LogCapture log_;
    rn8209_emu_t *emu_ = nullptr;
    std::string port_;
    TempDir dir_{"rn8209_module."};
    std::string data_path_;
    std::string meta_path_;
    std::array<char *, 6> params_before_{};  // the parameters as the fixture found them

  private:
    // Serves the chip whenever the module sleeps. A pty moves bytes to its other end shortly
    // after a write, not during it, so wait (briefly, in real time) for the command to reach the
    // chip and for a reply to reach the port: then the reply is waiting when the pause ends.
    static void pump(void *context, uint64_t) {
        auto *bench = static_cast<ModuleBench *>(context);
        if (!wait_readable(bench->master_))
            return;
        rn8209_emu_pty_pump(bench->emu_, bench->master_);
        wait_readable(bench->probe_);
    }
    static bool wait_readable(int fd) {
        constexpr int kArrivalWaitMs = 20;
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, kArrivalWaitMs) > 0 && (p.revents & POLLIN) != 0;
    }

    int master_ = -1;
    int probe_ = -1;
    int listener_ = -1;
    bool loaded_ = false;
};

}  // namespace rn8209_test
