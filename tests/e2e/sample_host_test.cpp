// rn8209-sample as a user runs it: against rn8209-emu on a pseudo-terminal (or its own emulated
// chip), with a FUSE mount read and written by the shell, stopped with SIGTERM.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "driver/rn8209_driver.h"
#include "emulator/rn8209_emulator.h"
#include "flashsim/nor_flash_simulator.h"
#include "support/chip_register_map.h"
#include "support/file_contents.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using rn8209_test::ChildProcess;
using rn8209_test::chip_address;
using rn8209_test::read_text;
using rn8209_test::TempDir;

// These limits only bound a failing run: wait_for returns as soon as its condition holds, and
// waiting for the host to end gives up after kStopLimit.
constexpr auto kStartLimit = 60s;
constexpr auto kStopLimit = 30s;
// The same 220 V and 5 A that start_emulator passes on the command line. expected_raw computes
// from this point, so changing one without the other makes the raw readings disagree.
constexpr rn8209_emu_operating_point_t kPoint = {220.0, 5.0, 0.0, 0.0, 50.0};

// Overwrites bytes in place. Opening with both in and out keeps the rest of the file, where out
// alone would truncate it, and it creates no missing file. The stream closes on return, so a host
// started next sees the bytes.
void write_at(const std::string &path, long offset, const std::string &bytes) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(offset);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a shell command line; its exit status.
int sh(const std::string &command) {
    const int status = std::system(command.c_str());
    // system() returns a wait status, not an exit code. A shell ended by a signal, or one that
    // could not be started, gives -1, which no exit code equals.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The standard output of a shell command line.
std::string capture(const std::string &command) {
    // The command's own exit status is dropped, so a failed command shows only as missing output,
    // and a failed popen as an empty string. Tests that care about success use sh instead.
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buf[256];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
            out.append(buf, n);
        pclose(pipe);
    }
    return out;
}

// Single quotes keep spaces and $ literal for the shell. The path must not contain a single quote
// itself.
std::string shell_quoted(const std::string &path) {
    return "'" + path + "'";
}

// What the chip model reads for the operating point under the module's start-up configuration.
std::string expected_raw(rn8209_reg_id_t id) {
    // A private chip, separate from the one the host talks to, gives the reference value. The
    // operating point and SYSCON must both be set before the peek, since the reading follows from
    // them. The result is decimal text, as the attribute prints after "raw=".
    rn8209_emu_t *emu = rn8209_emu_create();
    rn8209_emu_set_operating_point(emu, &kPoint);
    rn8209_emu_poke(emu, chip_address(RN8209_REG_SYSCON), 0x0316);  // the board's SYSCON
    const uint32_t value = rn8209_emu_peek(emu, chip_address(id));
    rn8209_emu_destroy(emu);
    return std::to_string(value);
}

// Fixture for one host process and, unless the test uses --simulate, one emulator process.
// start_emulator must run first because it learns port_, which start_host_on_emulator hands to the
// host. A test then works through the mounted files and ends with stop_host, which checks the
// exit; TearDown clears up after tests that stopped halfway.
class SampleHost : public ::testing::Test {
  protected:
    void SetUp() override {
        // The host needs FUSE for its mount, so a machine without it skips the test. The skip
        // returns before dir_ is made, which is why TearDown tests dir_ first.
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "/dev/fuse is unavailable: " << std::strerror(errno);
        }
        dir_.emplace("rn8209_e2e.");
        ASSERT_TRUE(dir_->ok());
        chmod(dir_->path().c_str(), 0755);  // other users must reach the mount below it
        // These are only paths; nothing is created here. The mount directory does not exist until
        // the host runs, and the image files do not exist until a host saves them.
        mount_ = dir_->file("sys");
        data_ = dir_->file("flash_data.bin");
        meta_ = dir_->file("flash_meta.bin");
        device_dir_ = mount_ + "/class/rn8209_class/rn8209_device";
        attribute_ = device_dir_ + "/rn8209_device_test";
        parameters_ = mount_ + "/module/rn8209_sample/parameters";
    }
    void TearDown() override {
        // The host is dropped before the emulator that holds the other end of its serial port.
        host_.reset();
        emulator_.reset();
        if (dir_ && dir_->ok()) {
            // A host that had to be killed leaves its mount behind.
            if (umount2(mount_.c_str(), MNT_DETACH) != 0) {
                // umount2 fails for a user without the privilege to unmount, and also after a
                // clean stop, when nothing is mounted any more. fusermount3 covers the first case;
                // in the second its complaint is discarded.
                sh("fusermount3 -u -z " + shell_quoted(mount_) + " 2>/dev/null");
            }
        }
        // This has to follow the unmount, because a directory with a mount still below it cannot
        // be removed.
        dir_.reset();
    }

    void start_emulator(std::vector<std::string> settings = {}) {
        std::vector<std::string> argv = {RN8209_EMU_PROGRAM, "--voltage", "220", "--current", "5"};
        argv.insert(argv.end(), settings.begin(), settings.end());
        emulator_ = std::make_unique<ChildProcess>(argv, dir_->file("emu.log"));
        ASSERT_TRUE(emulator_->started());
        // The emulator prints the path of its terminal as its first line. Waiting for it also
        // ensures the port exists before a host is told to open it.
        const std::optional<std::string> slave = emulator_->read_line(10s);
        ASSERT_TRUE(slave.has_value()) << "rn8209-emu printed no terminal";
        port_ = *slave;
    }

    // Starts the host without waiting for the mount, for tests that need to act while the module
    // is still loading. data_, meta_ and mount_ are read here, so a test that changes them must do
    // so before this call.
    void launch_host(std::vector<std::string> args) {
        args.insert(args.begin(), RN8209_SAMPLE_PROGRAM);
        args.insert(args.end(),
                    {"flash_data_file=" + data_, "flash_meta_file=" + meta_, "--mount", mount_});
        host_ = std::make_unique<ChildProcess>(args, host_log());
        ASSERT_TRUE(host_->started());
    }

    // Waits until ready() holds, while the host is running.
    template <typename Ready>
    void wait_for(Ready ready, const char *what) {
        const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        while (!ready()) {
            // The 10 ms wait serves as the polling interval and also notices a host that has
            // ended, which would otherwise cost the full start limit. A failed ASSERT returns from
            // this function only, so callers that go on must check HasFatalFailure.
            ASSERT_FALSE(host_->wait(10ms).has_value()) << "rn8209-sample ended early:\n"
                                                        << read_text(host_log());
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no " << what << ":\n"
                                                                  << read_text(host_log());
        }
    }

    // Starts the host and waits until the attribute shows up in the mount.
    void start_host(std::vector<std::string> args) {
        launch_host(std::move(args));
        // A fatal failure in launch_host returns only from that helper. Without this check
        // wait_for would go on to poll a host that never started.
        if (HasFatalFailure())
            return;
        wait_for([this] { return access(attribute_.c_str(), F_OK) == 0; }, "mount");
    }
    void start_host_on_emulator() { start_host({"uart_dev=" + port_}); }

    // The normal end of a test: SIGTERM must lead to exit status 0 within the limit and leave no
    // mount. Tests that expect another exit code signal and wait by hand.
    void stop_host() {
        host_->signal(SIGTERM);
        const std::optional<int> status = host_->wait(kStopLimit);
        ASSERT_TRUE(status.has_value()) << "rn8209-sample did not stop";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n"
                                                                     << read_text(host_log());
        // With the mount gone the path leads into the bare mount directory, where the attribute
        // does not exist.
        EXPECT_NE(access(attribute_.c_str(), F_OK), 0) << "still mounted";
    }

    std::string host_log() const { return dir_->file("host.log"); }
    std::string cat(const std::string &path) const { return capture("cat " + shell_quoted(path)); }
    // The word goes to the shell unquoted, so it must be a plain word. echo adds a newline, and a
    // refused open or write shows as a non-zero status.
    int echo(const std::string &word, const std::string &path) const {
        return sh("echo " + word + " > " + shell_quoted(path));
    }

    std::optional<TempDir> dir_;  // made in SetUp, once the test is known to run
    // port_ is set by start_emulator alone and stays empty in the --simulate tests.
    std::string mount_, data_, meta_, device_dir_, attribute_, parameters_, port_;
    std::unique_ptr<ChildProcess> emulator_;
    std::unique_ptr<ChildProcess> host_;
};

TEST_F(SampleHost, EchoAndCatTakeRawReadingsFromTheChip) {
    start_emulator();
    start_host_on_emulator();
    // Before any write the attribute gives both values on one line. A written word then selects
    // what the next read returns.
    EXPECT_EQ(cat(attribute_), "voltage 220.0 current 5.0\n");
    ASSERT_EQ(echo("voltage", attribute_), 0);
    EXPECT_EQ(cat(attribute_), "voltage raw=" + expected_raw(RN8209_REG_VOLTAGE_RMS) + "\n");
    ASSERT_EQ(echo("current", attribute_), 0);
    EXPECT_EQ(cat(attribute_), "current raw=" + expected_raw(RN8209_REG_CURRENT_RMS_A) + "\n");
    // An unrecognised word is accepted, not refused, and selects the two-line text. That text
    // differs from the initial one by a newline before " current".
    ASSERT_EQ(echo("hello", attribute_), 0);
    EXPECT_EQ(cat(attribute_), "voltage 220.0\n current 5.0\n");
    const std::string log = read_text(host_log());
    // "<6>" is the kernel's prefix for the info log level; "<4>" and "<3>" in later tests are
    // warning and error.
    EXPECT_NE(log.find("<6>hello: rn8209 init OK, DeviceID=0x820900\n"), std::string::npos) << log;
    stop_host();
}

// A chip wired at 19200 8E1: the module at those settings meters (reply pacing keeps the two
// loads short); at the default 9600 8N1 or at the wrong parity the chip is silent, as on a board.
TEST_F(SampleHost, MetersOnlyAtTheChipsLineSettings) {
    start_emulator({"--baud", "19200", "--parity", "even"});
    struct Case {
        std::vector<std::string> line;
        bool answers;
    };
    // The empty entry passes no line settings at all and so tests the defaults. Each entry that is
    // not empty lists the baud rate first and the parity second, an order the log check below
    // relies on.
    const Case cases[] = {{{"uart_baud=19200", "uart_parity=even"}, true},
                          {{"uart_baud=19200", "uart_parity=odd"}, false},
                          {{}, false}};
    // One emulator serves all three hosts in turn, so each must be stopped before the next one
    // opens the same port.
    for (const Case &c : cases) {
        std::vector<std::string> args = {"uart_dev=" + port_, "link_pacing=reply"};
        args.insert(args.end(), c.line.begin(), c.line.end());
        start_host(args);
        ASSERT_FALSE(HasFatalFailure());
        // The write succeeds even when the chip stays silent; the failure appears only as ERR in
        // the read that follows.
        ASSERT_EQ(echo("voltage", attribute_), 0);
        EXPECT_EQ(
            cat(attribute_),
            c.answers ? "voltage raw=" + expected_raw(RN8209_REG_VOLTAGE_RMS) + "\n" : "ERR\n")
            << args.back();
        const std::string log = read_text(host_log());
        // The empty case must be tested first, because c.line[1] does not exist there. For
        // "uart_parity=odd" both tests fail and the expected text is "19200 8O1".
        const std::string line = c.line.empty()                    ? "9600 8N1"
                                 : c.line[1] == "uart_parity=even" ? "19200 8E1"
                                                                   : "19200 8O1";
        EXPECT_NE(log.find("<6>meter_uart: " + port_ + " line " + line + "\n"), std::string::npos)
            << log;
        stop_host();
    }
}

// A line that adds stray bytes before and after the chip's replies, with the reply-paced link:
// a hand reading is either refused (ERR) or right, never a shifted frame.
TEST_F(SampleHost, ANoisyLineNeverYieldsAWrongReading) {
    // Noise and garbage are each set to 0.4, high enough to disturb many replies while leaving
    // some intact. The seed is fixed so that the random faults start from the same state on each
    // run.
    start_emulator({"--noise", "0.4", "--garbage", "0.4", "--seed", "5"});
    start_host({"uart_dev=" + port_, "link_pacing=reply"});
    // Confirms that the option reached the module; otherwise the test could pass on a link with
    // another pacing.
    EXPECT_EQ(cat(parameters_ + "/link_pacing"), "reply\n");
    const std::string right = "voltage raw=" + expected_raw(RN8209_REG_VOLTAGE_RMS) + "\n";
    int right_answers = 0;
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(echo("voltage", attribute_), 0);
        const std::string answer = cat(attribute_);
        EXPECT_TRUE(answer == right || answer == "ERR\n") << answer;
        right_answers += answer == right ? 1 : 0;
    }
    // ERR is an allowed answer, so six refusals would satisfy the loop. At least one right reading
    // is needed to show that the meter works at all.
    EXPECT_GT(right_answers, 0) << "the retries never got through";
    stop_host();
}

TEST_F(SampleHost, DeviceNumberAndParametersReadLikeSysfs) {
    start_emulator();
    start_host_on_emulator();
    // The pattern must match the whole text: a major number without a leading zero, minor 0 and a
    // newline, such as "240:0".
    EXPECT_TRUE(std::regex_match(cat(device_dir_ + "/dev"), std::regex("[1-9][0-9]*:0\n")));
    EXPECT_EQ(cat(parameters_ + "/uart_dev"), port_ + "\n");
    EXPECT_EQ(cat(parameters_ + "/flash_data_file"), data_ + "\n");
    EXPECT_EQ(cat(parameters_ + "/flash_meta_file"), meta_ + "\n");
    {
        // A read goes by its whole offset: past 4 GiB the file has ended, also where size_t has
        // 32 bits, and the text does not start again from the offset's low 32 bits.
        const int fd = open((parameters_ + "/uart_dev").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::array<char, 64> buf{};
        // The low 32 bits of this offset are zero, so an offset cut to 32 bits would return the
        // text from its start instead of 0 bytes.
        EXPECT_EQ(pread(fd, buf.data(), buf.size(), off_t{1} << 32), 0);
        // The file holds the port name and a newline, one byte more than port_. Reading from
        // offset 1 therefore leaves exactly port_.size() bytes: "/dev/pts/3" gives 11 bytes in the
        // file and 10 here.
        EXPECT_EQ(pread(fd, buf.data(), buf.size(), 1), static_cast<ssize_t>(port_.size()));
        close(fd);
    }

    struct Expected {
        std::string path;
        mode_t mode;
    };
    const std::vector<Expected> files = {
        {attribute_, 0600},
        {device_dir_ + "/dev", 0444},
        {parameters_ + "/uart_dev", 0444},
        {parameters_ + "/flash_data_file", 0444},
        {parameters_ + "/flash_meta_file", 0444},
    };
    for (const Expected &f : files) {
        struct stat st {};
        ASSERT_EQ(stat(f.path.c_str(), &st), 0) << f.path;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << f.path;
        // The mask removes the file type bits but keeps setuid, setgid and sticky, so an
        // unexpected one of these fails the check too.
        EXPECT_EQ(st.st_mode & 07777, f.mode) << f.path;
        EXPECT_EQ(st.st_uid, getuid()) << f.path;
    }
    // The shell applies redirections from left to right. Standard error is redirected first so
    // that the shell's own message about the refused open is hidden as well.
    EXPECT_NE(sh("echo /dev/null 2>/dev/null > " + shell_quoted(parameters_ + "/uart_dev")), 0)
        << "a parameter is read-only after load";
    EXPECT_EQ(cat(parameters_ + "/uart_dev"), port_ + "\n");
    EXPECT_EQ(capture("ls " + shell_quoted(mount_ + "/class/rn8209_class")), "rn8209_device\n");
    stop_host();
}

TEST_F(SampleHost, AnotherUserCanNeitherReadNorWriteTheAttribute) {
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    start_emulator();
    start_host_on_emulator();
    // Giving up root cannot be undone, so a child process does it and the test itself keeps its
    // rights. The child reports through its exit code, since a gtest failure recorded there would
    // not reach the parent.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Bit 0: reading refused, bit 1: writing refused, bit 2: the dev file readable.
        int result = 0;
        // The group must change first, because after setuid the process may no longer change it.
        // Exit code 100 lies outside the result bits 0 to 7 and so marks a failed switch.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        if (open(attribute_.c_str(), O_RDONLY) < 0 && errno == EACCES)
            result |= 1;
        if (open(attribute_.c_str(), O_WRONLY) < 0 && errno == EACCES)
            result |= 2;
        const std::string dev = device_dir_ + "/dev";
        char buf[32];
        const int fd = open(dev.c_str(), O_RDONLY);
        if (fd >= 0 && read(fd, buf, sizeof buf) > 0)
            result |= 4;
        // _exit skips destructors, exit handlers and stdio flushing. The child is a copy of the
        // test process and must not tear down the fixture or print buffered output a second time.
        _exit(result);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 7 is 1 + 2 + 4, all three observations together. A value of 3, for example, would mean that
    // both opens were refused but the dev file could not be read either.
    EXPECT_EQ(WEXITSTATUS(status), 7) << "1: read refused, 2: write refused, 4: dev readable";
    EXPECT_EQ(cat(attribute_), "voltage 220.0 current 5.0\n") << "the owner still reads it";
    stop_host();
}

TEST_F(SampleHost, SigtermSavesTheFlashAndARestartLoadsItBack) {
    start_emulator();
    start_host_on_emulator();
    // The first run exists only to create both image files, which the stop must leave at full
    // size.
    stop_host();
    EXPECT_NE(read_text(host_log()).find("<6>meter_uart: closed\n"), std::string::npos);
    ASSERT_EQ(read_text(data_).size(), FLASH_TOTAL_SIZE);
    const std::string meta = read_text(meta_);
    ASSERT_EQ(meta.size(), FLASH_META_FILE_SIZE);
    EXPECT_EQ(meta.substr(0, 13), FLASH_META_MAGIC);

    // Contents that only a load of the files can bring into the second run's flash.
    const std::string marker = "rn8209 end-to-end marker";
    const uint32_t erases = 7;
    write_at(data_, 0x80000, marker);
    // 13 + 4 * 128 = 525 skips the 13-byte magic and 128 four-byte entries. The count is written
    // as the machine's own bytes, and exactly four of them, so that the neighbouring entries stay
    // as they were.
    write_at(meta_, 13 + 4 * 128, std::string(reinterpret_cast<const char *>(&erases), 4));
    // Taken after the edits and before the restart, so the later comparison covers the marker and
    // the erase count as well as everything around them.
    const std::string data_before = read_text(data_);
    const std::string meta_before = read_text(meta_);

    start_host_on_emulator();
    const std::string log = read_text(host_log());
    EXPECT_NE(log.find("<6>nor_flash: Loading existing data file: " + data_ + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("<6>nor_flash: Loading existing metadata file: " + meta_ + "\n"),
              std::string::npos);
    stop_host();
    // Compared as a bool because EXPECT_EQ would print both whole images on a mismatch.
    EXPECT_TRUE(read_text(data_) == data_before) << "the flash data changed across a restart";
    EXPECT_TRUE(read_text(meta_) == meta_before) << "the wear state changed across a restart";
}

TEST_F(SampleHost, WithoutAnsweringChipAStopDuringTheLoadStillUnloadsAndSaves) {
    start_emulator({"--absent", "1"});
    // start_host would wait for the attribute, but this test has to stop the host while the load
    // is still trying to reach the chip. The log line about the opened port marks that moment.
    launch_host({"uart_dev=" + port_});
    ASSERT_FALSE(HasFatalFailure());
    const std::string opened = "<6>meter_uart: " + port_ + " opened";
    wait_for([&] { return read_text(host_log()).find(opened) != std::string::npos; },
             "opened port");
    stop_host();
    const std::string log = read_text(host_log());
    // The expected warning says that communication failed (chip not connected or preset registers
    // not configured) and names the device.
    EXPECT_NE(
        log.find("<4>hello: rn8209 通信失败(芯片未接/预设寄存器未配置), 设备=" + port_ + "\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("<6>meter_uart: closed\n"), std::string::npos) << log;
    EXPECT_EQ(read_text(data_).size(), FLASH_TOTAL_SIZE);
    EXPECT_EQ(read_text(meta_).size(), FLASH_META_FILE_SIZE);
}

// The directory of the images goes away while the meter runs (a storage that was unmounted,
// say): the final save cannot happen, and the program says so and ends with a failure.
TEST_F(SampleHost, AFinalSaveThatFailsEndsWithANonZeroExit) {
    const std::string images = dir_->file("images");
    ASSERT_EQ(mkdir(images.c_str(), 0755), 0);
    // Redirected before the start, because launch_host copies both paths into the host's
    // arguments.
    data_ = images + "/flash_data.bin";
    meta_ = images + "/flash_meta.bin";
    start_host({"--simulate"});
    ASSERT_FALSE(HasFatalFailure());
    // Shows that saving worked while the directory existed, so the later failure can only come
    // from its removal.
    ASSERT_EQ(read_text(data_).size(), FLASH_TOTAL_SIZE) << "the start saves as usual";
    ASSERT_EQ(sh("rm -r " + shell_quoted(images)), 0);
    // stop_host is not used here because it demands exit status 0, and this stop must end with 1.
    host_->signal(SIGTERM);
    const std::optional<int> status = host_->wait(kStopLimit);
    ASSERT_TRUE(status.has_value()) << "rn8209-sample did not stop";
    const std::string log = read_text(host_log());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status << "\n"
                                                                 << log;
    // Both images must be reported: a failed save of the data must not keep the metadata save from
    // being tried.
    for (const std::string &image : {data_, meta_}) {
        EXPECT_NE(log.find("<3>nor_flash: Cannot save " + image +
                           ": cannot resolve the path (-ENOENT)\n"),
                  std::string::npos)
            << log;
    }
    EXPECT_NE(log.find("rn8209-sample: the flash images were not saved (result 6)"),
              std::string::npos)
        << log;
}

TEST_F(SampleHost, SimulateServesItsOwnEmulatedChip) {
    start_host({"--simulate"});
    ASSERT_EQ(echo("voltage", attribute_), 0);
    EXPECT_EQ(cat(attribute_), "voltage raw=" + expected_raw(RN8209_REG_VOLTAGE_RMS) + "\n");
    // No uart_dev was given, so the value is the pseudo-terminal that the host set up for its own
    // chip.
    EXPECT_TRUE(std::regex_match(cat(parameters_ + "/uart_dev"), std::regex("/dev/pts/[0-9]+\n")));
    stop_host();
}

// Runs the host to its end with args; its exit code, standard output and standard error.
struct Outcome {
    // -1 stands for a host that did not end in time or was ended by a signal.
    int code;
    std::string out;
    std::string err;
};
Outcome run_host(const std::vector<std::string> &args, const std::string &err_path) {
    std::vector<std::string> argv = {RN8209_SAMPLE_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess host(argv, err_path);
    // Output is drained before the wait, since a host that fills the pipe would block and never
    // exit. The error file is read only after the wait, when nothing more is written to it.
    std::string out = host.read_all(10s);
    const std::optional<int> status = host.wait(kStopLimit);
    const int code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return {code, out, read_text(err_path)};
}

TEST(SampleHostCommandLine, HelpListsTheParametersWithTheirDescriptions) {
    const Outcome help = run_host({"--help"}, "/dev/null");
    EXPECT_EQ(help.code, 0);
    for (const char *line : {"uart_dev=", "rn8209 计量芯片所接的串口设备 (默认 /dev/ttyAMA1)",
                             "flash_data_file=", "NOR Flash 仿真数据文件 (默认 flash_data.bin)",
                             "flash_meta_file=", "NOR Flash 仿真元数据文件 (默认 flash_meta.bin)",
                             "--mount DIR", "--simulate"}) {
        EXPECT_NE(help.out.find(line), std::string::npos) << line << " missing from\n" << help.out;
    }
}

TEST(SampleHostCommandLine, BadArgumentsAndAnUnusableMountDirectoryFailClearly) {
    const TempDir dir("rn8209_cli.");
    ASSERT_TRUE(dir.ok());
    const std::string file = dir.file("a-file");
    // The temporary stream is destroyed at the end of this statement, so the file is complete
    // before a host is given its path.
    std::ofstream(file) << "not a directory";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    // Exit code 2 means arguments refused as such, 1 a mount directory that cannot be used.
    // "+9600" fails although its number is a valid rate, so the sign itself is refused. The last
    // row names a path below a regular file, where no directory can be created.
    const std::vector<Case> cases = {
        {{"bogus=1"}, 2, "unknown parameter 'bogus'"},
        {{"--frobnicate"}, 2, "unknown argument '--frobnicate'"},
        {{"--mount"}, 2, "--mount needs a directory"},
        {{"--simulate", "uart_dev=/dev/ttyS0"}, 2, "--simulate provides uart_dev itself"},
        {{"uart_baud=12345"}, 2, "uart_baud=12345 is no baud rate the port can run"},
        {{"uart_baud=+9600"}, 2, "uart_baud=+9600 is no baud rate the port can run"},
        {{"uart_parity=mark"}, 2, "uart_parity=mark is neither none, even nor odd"},
        {{"--mount", file}, 1, "cannot use " + file + " as the mount directory"},
        {{"--mount", file + "/below"}, 1, "as the mount directory"},
    };
    for (const Case &c : cases) {
        const Outcome outcome = run_host(c.args, dir.file("err.log"));
        EXPECT_EQ(outcome.code, c.code) << c.args[0];
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
        // Info lines come from the loaded module, so their absence shows that the arguments were
        // refused before loading.
        EXPECT_EQ(outcome.err.find("<6>"), std::string::npos) << "the module was loaded";
    }
}

}  // namespace
