// Kernel file access against real files, FIFOs and pseudo-terminals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kernel/kernel_file.h"
#include "support/case_name.h"
#include "support/file_contents.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using rn8209_test::read_text;

// Runs the kernel-style file calls against real objects in a temporary directory and compares byte
// counts, positions and negative errno values. KernelFile gives a test its directory plus helpers
// that open and write through the same calls. PseudoTerminal adds a master descriptor and a slave
// path, so settings made by kernel_tty_set_raw can be read back with plain termios.
// KernelPathResolve runs one link layout against a table of paths. The injected write limit lives
// outside the fixture, so teardown has to switch it off.
constexpr int kWriteCreate = KO_WRONLY | KO_CREAT | KO_TRUNC;
// KO_NONBLOCK makes a read on an empty port return -EAGAIN instead of hanging the test, and
// KO_NOCTTY keeps the terminal from becoming the process's controlling one.
constexpr int kPortFlags = KO_RDWR | KO_NOCTTY | KO_NONBLOCK;
// Pins the combined numbers at build time: 0x241 is 0x200 + 0x40 + 1 and 0x902 is 0x800 + 0x100 +
// 2. A changed flag value stops the build before any test can open a file with it.
static_assert(kWriteCreate == 0x241 && kPortFlags == 0x902);

class KernelFile : public ::testing::Test {
  protected:
    // The directory is checked before its path is taken. A fatal failure here makes GoogleTest
    // skip the test body.
    void SetUp() override {
        ASSERT_TRUE(temp_dir.ok());
        dir = temp_dir.path();
    }
    // -1 turns the write fault off. Doing it here covers a test that leaves early on a failed
    // assertion, which would otherwise hand its limit to the next test.
    void TearDown() override { kernel_file_fail_writes_after(-1); }
    // Opens a file that is expected to open, and turns an error pointer into null so that callers
    // need one ASSERT_NE. It uses EXPECT because the ASSERT macros work only in functions
    // returning void.
    struct file *open_ok(const fs::path &path, int flags, umode_t mode = 0) {
        struct file *filp = filp_open(path.c_str(), flags, mode);
        EXPECT_FALSE(IS_ERR_OR_NULL(filp)) << path << ": " << PTR_ERR(filp);
        return IS_ERR_OR_NULL(filp) ? nullptr : filp;
    }
    // Replaces the whole content, since kWriteCreate truncates. A failed ASSERT here returns from
    // this helper, not from the test that called it.
    void write_file(const fs::path &path, const std::string &text) {
        struct file *filp = open_ok(path, kWriteCreate, 0644);
        ASSERT_NE(filp, nullptr);
        int64_t pos = 0;
        EXPECT_EQ(kernel_write(filp, text.data(), text.size(), &pos),
                  static_cast<ssize_t>(text.size()));
        EXPECT_EQ(filp_close(filp, nullptr), 0);
    }

    rn8209_test::TempDir temp_dir{"kernel_file_"};
    fs::path dir;
};

TEST_F(KernelFile, OpenErrorsAreNegativeErrnoPointers) {
    struct Case {
        fs::path path;
        int flags;
        long error;
    };
    // KO_CREAT makes a missing last name but not a missing parent, so the second row still gives
    // -ENOENT. The third asks to write to a directory.
    const Case cases[] = {
        {dir / "missing", KO_RDONLY, -ENOENT},
        {dir / "no" / "dir", kWriteCreate, -ENOENT},
        {dir, KO_WRONLY, -EISDIR},
    };
    for (const Case &row : cases) {
        struct file *filp = filp_open(row.path.c_str(), row.flags, 0644);
        EXPECT_TRUE(IS_ERR(filp)) << row.path;
        EXPECT_EQ(PTR_ERR(filp), row.error) << row.path;
    }
}

TEST_F(KernelFile, WriteThenReadAdvancesPosition) {
    const fs::path path = dir / "data.bin";
    struct file *out = open_ok(path, kWriteCreate, 0644);
    ASSERT_NE(out, nullptr);
    int64_t pos = 0;
    EXPECT_EQ(kernel_write(out, "hello", 5, &pos), 5);
    // No position is set between the writes: the second starts at 5, where the first left pos, and
    // ends at 5 + 6 = 11.
    EXPECT_EQ(kernel_write(out, " world", 6, &pos), 6);
    EXPECT_EQ(pos, 11);
    EXPECT_EQ(vfs_fsync(out, 0), 0);
    EXPECT_EQ(kernel_file_size(out), 11);
    filp_close(out, nullptr);
    // Looks at the owner bits alone, because the process umask may clear group and other bits of
    // the requested 0644.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::owner_all,
              fs::perms::owner_read | fs::perms::owner_write);

    struct file *in = open_ok(path, KO_RDONLY);
    ASSERT_NE(in, nullptr);
    char buf[16] = {};
    // Offset 6 is the first byte after "hello ", so the read must honour the caller's position
    // instead of starting at the beginning of the file.
    pos = 6;
    EXPECT_EQ(kernel_read(in, buf, 5, &pos), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(pos, 11);
    // At end of file the result is 0, not an error.
    EXPECT_EQ(kernel_read(in, buf, sizeof buf, &pos), 0);
    pos = 0;
    // The buffer holds 16 bytes and the file 11, so a short count is the normal result here.
    EXPECT_EQ(kernel_read(in, buf, sizeof buf, &pos), 11);
    EXPECT_EQ(std::string(buf, 11), "hello world");
    EXPECT_EQ(kernel_write(in, "x", 1, &pos), -EBADF);  // opened read-only
    filp_close(in, nullptr);
}

TEST_F(KernelFile, TruncateOnOpenEmptiesTheFile) {
    const fs::path path = dir / "t.bin";
    // The first text is longer on purpose: without truncation the second write would leave "newger
    // content".
    write_file(path, "longer content");
    write_file(path, "new");
    EXPECT_EQ(read_text(path), "new");
}

TEST_F(KernelFile, InvalidFileIsRejected) {
    char buf[4];
    int64_t pos = 0;
    // A failed open yields an error pointer, which is not null, so both forms of invalid file need
    // their own check. They give the same -EBADF.
    struct file *bad = static_cast<struct file *>(ERR_PTR(-ENOENT));
    EXPECT_EQ(kernel_read(nullptr, buf, 4, &pos), -EBADF);
    EXPECT_EQ(kernel_write(bad, buf, 4, &pos), -EBADF);
    EXPECT_EQ(kernel_file_size(nullptr), -EBADF);
    EXPECT_EQ(vfs_fsync(bad, 0), -EBADF);
    EXPECT_EQ(kernel_tty_set_raw(nullptr, 9600, KTTY_PARITY_NONE), -EBADF);
}

TEST_F(KernelFile, NonBlockingFifoSaysTryAgainAndStillAdvances) {
    const fs::path path = dir / "fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // On Linux a FIFO opened for reading and writing does not wait for a peer. The one descriptor
    // is both ends, so what is written below comes back on the next read.
    struct file *filp = open_ok(path, kPortFlags);
    ASSERT_NE(filp, nullptr);
    char buf[8];
    // A FIFO cannot seek, so the position is a mere byte count. Starting at 100 shows that it is
    // neither used as an offset nor reset: 100 + 3 written + 3 read = 106.
    int64_t pos = 100;
    // The descriptor itself counts as a writer, so an empty FIFO gives -EAGAIN here and not the 0
    // of end of file. The failed read leaves the position alone.
    EXPECT_EQ(kernel_read(filp, buf, sizeof buf, &pos), -EAGAIN);
    EXPECT_EQ(pos, 100);
    EXPECT_EQ(kernel_write(filp, "abc", 3, &pos), 3);
    EXPECT_EQ(kernel_read(filp, buf, sizeof buf, &pos), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(pos, 106);
    EXPECT_EQ(kernel_file_size(filp), 0);
    filp_close(filp, nullptr);
}

TEST_F(KernelFile, WriteFaultGivesShortWriteThenEio) {
    const fs::path path = dir / "fault.bin";
    struct file *filp = open_ok(path, kWriteCreate, 0644);
    ASSERT_NE(filp, nullptr);
    int64_t pos = 0;
    // The limit counts bytes across writes. With 5 allowed, "abc" passes whole, "defg" is cut to
    // "de", and later writes get -EIO without moving the position.
    kernel_file_fail_writes_after(5);
    EXPECT_EQ(kernel_write(filp, "abc", 3, &pos), 3);
    EXPECT_EQ(kernel_write(filp, "defg", 4, &pos), 2);
    EXPECT_EQ(pos, 5);
    EXPECT_EQ(kernel_write(filp, "h", 1, &pos), -EIO);
    EXPECT_EQ(kernel_write(filp, "h", 1, &pos), -EIO);
    EXPECT_EQ(pos, 5);
    kernel_file_fail_writes_after(-1);
    // The position is still 5, so "Z" lands right behind "abcde" and the file shows no gap from
    // the failed writes.
    EXPECT_EQ(kernel_write(filp, "Z", 1, &pos), 1);
    filp_close(filp, nullptr);
    EXPECT_EQ(read_text(path), "abcdeZ");
}

TEST_F(KernelFile, WriteFaultAtExactLimitFailsTheNextWrite) {
    struct file *filp = open_ok(dir / "exact.bin", kWriteCreate, 0644);
    ASSERT_NE(filp, nullptr);
    int64_t pos = 0;
    // A write that ends exactly on the limit succeeds in full; the error appears on the next one.
    kernel_file_fail_writes_after(4);
    EXPECT_EQ(kernel_write(filp, "abcd", 4, &pos), 4);
    EXPECT_EQ(kernel_write(filp, "e", 1, &pos), -EIO);
    // 0 lets no byte through, unlike -1, which removes the limit.
    kernel_file_fail_writes_after(0);
    EXPECT_EQ(kernel_write(filp, "e", 1, &pos), -EIO);
    filp_close(filp, nullptr);
}

TEST_F(KernelFile, RenameReplacesTargetAndUnlinkRemoves) {
    const fs::path tmp = dir / "image.tmp";
    const fs::path target = dir / "image.bin";
    write_file(target, "old");
    write_file(tmp, "new");
    EXPECT_EQ(kernel_path_rename(tmp.c_str(), target.c_str()), 0);
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(read_text(target), "new");
    // The first rename consumed the source, so repeating it fails, and the target keeps its
    // content for the next step.
    EXPECT_EQ(kernel_path_rename(tmp.c_str(), target.c_str()), -ENOENT);

    // A relative target is resolved against the working directory, which is then flushed.
    const fs::path cwd = fs::current_path();
    // The working directory belongs to the whole process. Just an EXPECT stands between the change
    // and the restore, so a failed check cannot skip the restore.
    fs::current_path(dir);
    EXPECT_EQ(kernel_path_rename("image.bin", "moved.bin"), 0);
    fs::current_path(cwd);
    EXPECT_EQ(read_text(dir / "moved.bin"), "new");

    EXPECT_EQ(kernel_path_unlink((dir / "moved.bin").c_str()), 0);
    EXPECT_FALSE(fs::exists(dir / "moved.bin"));
    EXPECT_EQ(kernel_path_unlink((dir / "moved.bin").c_str()), -ENOENT);
}

TEST_F(KernelFile, StatTellsKindSizeModeAndIdentity) {
    const fs::path file = dir / "image.bin";
    write_file(file, "12345");
    // Sets the mode to exactly 0600, so the check below does not depend on the umask or on the
    // 0644 used at creation.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    // A hard link is a second name for the same file, so both names must report the same inode and
    // device. Inode numbers are unique only within one device, hence the two checks.
    fs::create_hard_link(file, dir / "second.bin");
    kernel_path_info info{};
    ASSERT_EQ(kernel_path_stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.kind, KERNEL_FILE_REGULAR);
    EXPECT_EQ(info.size, 5);
    // The mode carries the permission bits without the file type, which is reported as kind.
    EXPECT_EQ(info.mode, 0600);
    kernel_path_info other{};
    ASSERT_EQ(kernel_path_stat((dir / "second.bin").c_str(), &other), 0);
    EXPECT_EQ(other.inode, info.inode);
    EXPECT_EQ(other.device, info.device);
    ASSERT_EQ(kernel_path_stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.kind, KERNEL_FILE_DIRECTORY);
    // A character device is neither a regular file nor a directory.
    ASSERT_EQ(kernel_path_stat("/dev/null", &info), 0);
    EXPECT_EQ(info.kind, KERNEL_FILE_OTHER);
    EXPECT_EQ(kernel_path_stat((dir / "missing").c_str(), &info), -ENOENT);
    EXPECT_EQ(kernel_path_stat(nullptr, &info), -EFAULT);
}

// One row of the table. A non-null resolved means success is expected and error is not looked at;
// a null one means that error must be returned.
struct ResolveCase {
    const char *name;
    const char *path;      // inside the test's directory, which is resolved first
    const char *resolved;  // inside the resolved directory; null: the error below
    int error;
};

// WithParamInterface is used because KernelFile already derives from Test; TestWithParam would
// bring in a second Test base.
class KernelPathResolve : public KernelFile, public ::testing::WithParamInterface<ResolveCase> {};

// The directory holds real/image.bin, real/dir/, a link "link" to real/image.bin, a link
// "dangling" to real/later.bin (not there yet), a link "up" to real/dir/.., and a link loop.
TEST_P(KernelPathResolve, FollowsLinksAndAllowsAMissingLastName) {
    fs::create_directories(dir / "real" / "dir");
    write_file(dir / "real" / "image.bin", "x");
    fs::create_symlink("real/image.bin", dir / "link");
    fs::create_symlink("real/later.bin", dir / "dangling");
    // The link ends in "..", so it leads to real itself, and up/new.bin becomes real/new.bin.
    fs::create_symlink("real/dir/..", dir / "up");
    fs::create_symlink("loop-b", dir / "loop-a");
    fs::create_symlink("loop-a", dir / "loop-b");
    // The temporary directory may itself be reached through a link, so expected results are built
    // on its canonical path and not on dir.
    const std::string base = fs::canonical(dir).string();
    const ResolveCase &c = GetParam();
    std::array<char, 4096> out{};
    const int result = kernel_path_resolve((dir / c.path).c_str(), out.data(), out.size());
    if (c.resolved == nullptr) {
        EXPECT_EQ(result, c.error);
    } else {
        // Fatal on failure, because the buffer holds a result only after success.
        ASSERT_EQ(result, 0);
        EXPECT_EQ(std::string(out.data()), base + "/" + c.resolved);
    }
}

// A missing last name is accepted, also behind a link, while a missing directory before it is an
// error. In the dots row "." drops out and "dir/.." cancels, leaving real/image.bin.
INSTANTIATE_TEST_SUITE_P(
    Table, KernelPathResolve,
    ::testing::Values(
        ResolveCase{"RegularFile", "real/image.bin", "real/image.bin", 0},
        ResolveCase{"LinkToAFile", "link", "real/image.bin", 0},
        ResolveCase{"MissingFile", "real/new.bin", "real/new.bin", 0},
        ResolveCase{"MissingFileBehindALinkedDirectory", "up/new.bin", "real/new.bin", 0},
        ResolveCase{"DanglingLinkGoesWhereItPoints", "dangling", "real/later.bin", 0},
        ResolveCase{"DotsAreResolved", "real/./dir/../image.bin", "real/image.bin", 0},
        ResolveCase{"MissingDirectory", "none/new.bin", nullptr, -ENOENT},
        ResolveCase{"LinkLoop", "loop-a", nullptr, -ELOOP}),
    rn8209_test::CaseName());

TEST_F(KernelFile, ResolveSaysWhenTheBufferIsTooSmall) {
    // Four bytes hold three characters and the terminating zero, too few for the directory's
    // absolute path.
    std::array<char, 4> out{};
    EXPECT_EQ(kernel_path_resolve(dir.c_str(), out.data(), out.size()), -ENAMETOOLONG);
    EXPECT_EQ(kernel_path_resolve(nullptr, out.data(), out.size()), -EFAULT);
}

// The slave side of a fresh pseudo-terminal, kept open through the master.
class PseudoTerminal : public KernelFile {
  protected:
    // The slave cannot be opened until grantpt and unlockpt have run on the master, so the order
    // of these steps matters.
    void SetUp() override {
        KernelFile::SetUp();
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        // ptsname returns a pointer to a static buffer, so the name is copied into a string.
        slave_path = ptsname(master);
    }
    // The master goes first, then the base class clears the write fault.
    void TearDown() override {
        close(master);
        KernelFile::TearDown();
    }
    // Reads the settings through a descriptor of its own. Terminal settings belong to the terminal
    // and not to one descriptor, so this sees what the code under test did without relying on it.
    termios slave_settings() const {
        termios settings{};
        const int fd = open(slave_path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(tcgetattr(fd, &settings), 0);
        close(fd);
        return settings;
    }

    int master = -1;
    std::string slave_path;
};

TEST_F(PseudoTerminal, ReadWithoutDataSaysTryAgain) {
    struct file *port = open_ok(slave_path, kPortFlags);
    ASSERT_NE(port, nullptr);
    char buf[4];
    int64_t pos = 0;
    EXPECT_EQ(kernel_read(port, buf, sizeof buf, &pos), -EAGAIN);
    ASSERT_EQ(kernel_tty_set_raw(port, 9600, KTTY_PARITY_NONE), 0);
    // On Linux a raw terminal with VMIN 0 and VTIME 0 returns 0 when empty, which looks like end
    // of file. -EAGAIN here depends on VMIN being 1.
    EXPECT_EQ(kernel_read(port, buf, sizeof buf, &pos), -EAGAIN) << "in raw mode too";
    // No newline is sent: a terminal still in line mode would hold these two bytes back and the
    // loop below would run out.
    ASSERT_EQ(write(master, "\x24\x01", 2), 2);
    ssize_t got = -EAGAIN;
    // At most 1000 tries with a 1 ms pause, so bytes that do not arrive fail the test after about
    // a second.
    for (int tries = 0; tries < 1000 && got == -EAGAIN; ++tries) {
        got = kernel_read(port, buf, sizeof buf, &pos);
        if (got == -EAGAIN) {
            usleep(1000);  // the pty hands bytes over asynchronously
        }
    }
    EXPECT_EQ(got, 2);
    EXPECT_EQ(std::string(buf, 2), "\x24\x01");
    // The -EAGAIN reads before did not move the position.
    EXPECT_EQ(pos, 2);
    filp_close(port, nullptr);
}

TEST_F(PseudoTerminal, RawSettingsAtEachStandardRate) {
    struct Case {
        unsigned int baud;
        speed_t code;
        kernel_tty_parity parity;
        tcflag_t parity_flags;
    };
    // Pairs a plain baud number with its termios constant, and a parity with the control flags it
    // stands for.
    const Case cases[] = {{9600, B9600, KTTY_PARITY_NONE, 0},
                          {115200, B115200, KTTY_PARITY_EVEN, PARENB},
                          {2400, B2400, KTTY_PARITY_ODD, PARENB | PARODD},
                          {4000000, B4000000, KTTY_PARITY_NONE, 0}};
    struct file *port = open_ok(slave_path, kPortFlags);
    ASSERT_NE(port, nullptr);
    // One port is reconfigured row after row, so a setting that is not cleared shows up: the row
    // after odd parity expects PARODD to be gone.
    for (const Case &row : cases) {
#ifdef RN8209_TEST_EMULATOR
        // qemu-user's translation of the terminal settings lacks B4000000.
        if (row.baud > 3500000)
            continue;
#endif
        ASSERT_EQ(kernel_tty_set_raw(port, row.baud, row.parity), 0) << row.baud;
        const termios s = slave_settings();
        EXPECT_EQ(cfgetispeed(&s), row.code) << row.baud;
        EXPECT_EQ(cfgetospeed(&s), row.code) << row.baud;
        // CSIZE is a field of several bits, so it is masked and compared as a whole.
        EXPECT_EQ(s.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        // A pty clears PARENB (it has no wire) and keeps PARODD; INPCK shows parity is on.
        EXPECT_EQ(s.c_cflag & (PARODD | CSTOPB | CRTSCTS), row.parity_flags & PARODD);
        // CREAD enables the receiver, and CLOCAL ignores the modem lines, which a three-wire port
        // does not drive.
        EXPECT_EQ(s.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
        // These would alter binary data: ICRNL turns 0x0D into 0x0A, ISTRIP clears the top bit,
        // and IXON and IXOFF give 0x11 and 0x13 a flow-control meaning.
        EXPECT_EQ(s.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
        // A character that fails the parity check is dropped, not read as a zero.
        EXPECT_EQ(s.c_iflag & (INPCK | IGNPAR | PARMRK),
                  row.parity_flags != 0 ? static_cast<tcflag_t>(INPCK | IGNPAR) : 0u);
        EXPECT_EQ(s.c_oflag & OPOST, 0u);
        // With ISIG on, a data byte such as 0x03 could raise a signal; ICANON would hold input
        // back until a line ends.
        EXPECT_EQ(s.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(s.c_cc[VMIN], 1);
        EXPECT_EQ(s.c_cc[VTIME], 0);
    }
    filp_close(port, nullptr);
}

TEST_F(PseudoTerminal, UnsupportedRateLeavesSettingsAlone) {
    struct file *port = open_ok(slave_path, kPortFlags);
    ASSERT_NE(port, nullptr);
    // Sets a known rate first, so that the check at the end can tell an untouched port from a
    // changed one.
    ASSERT_EQ(kernel_tty_set_raw(port, 9600, KTTY_PARITY_NONE), 0);
    EXPECT_EQ(kernel_tty_set_raw(port, 12345, KTTY_PARITY_NONE), -EINVAL);
    // In termios the rate B0 means hang up, so 0 must be refused and not passed on.
    EXPECT_EQ(kernel_tty_set_raw(port, 0, KTTY_PARITY_NONE), -EINVAL);
    EXPECT_EQ(kernel_tty_set_raw(port, 9600, static_cast<kernel_tty_parity>(3)), -EINVAL);
    const termios settings = slave_settings();
    EXPECT_EQ(cfgetispeed(&settings), static_cast<speed_t>(B9600));
    filp_close(port, nullptr);
}

TEST_F(PseudoTerminal, RegularFileIsNotATerminal) {
    write_file(dir / "plain", "x");
    struct file *filp = open_ok(dir / "plain", KO_RDWR);
    ASSERT_NE(filp, nullptr);
    // The file is valid and open, so the error is -ENOTTY and not the -EBADF of an invalid file.
    EXPECT_EQ(kernel_tty_set_raw(filp, 9600, KTTY_PARITY_NONE), -ENOTTY);
    filp_close(filp, nullptr);
}

}  // namespace
