// File access from inside the kernel over POSIX descriptors, with kernel result conventions.
#include "kernel/kernel_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "kernel/kernel_time.h"

// Wraps a POSIX descriptor in an opaque object and turns failures into negative error numbers.
// Opening decides once whether the file is seekable, and reads and writes follow that choice
// through one shared transfer routine. Two atomic switches can make writes or device reads fail on
// purpose. The path functions need no open file, while the terminal and waiting functions work on
// the descriptor, the latter also with the virtual clock.
struct file {
    int fd;
    bool seekable;  // regular files are read and written at the caller's position
};

namespace {

static_assert(KO_RDONLY == O_RDONLY && KO_WRONLY == O_WRONLY && KO_RDWR == O_RDWR);
static_assert(KO_CREAT == O_CREAT && KO_TRUNC == O_TRUNC && KO_NOCTTY == O_NOCTTY);
static_assert(KO_NONBLOCK == O_NONBLOCK);
// Positions are int64_t and go to pread and pwrite whole (-D_FILE_OFFSET_BITS=64 on 32 bits).
static_assert(sizeof(off_t) == sizeof(int64_t));

std::atomic<long long> g_write_budget{-1};
std::atomic<int> g_read_error{0};  // injected error of reads from devices; 0: off  // bytes
                                   // writable before the injected fault; -1: off

bool usable(const struct file *filp) {
    // Refuses error pointers as well as null, so an unchecked result of filp_open ends in an error
    // such as -EBADF and not in a bad access.
    return filp != nullptr && !IS_ERR(filp);
}

// Call it right after the failing call, because a later library call may overwrite errno.
long negative_errno() {
    return -static_cast<long>(errno);
}

// Bytes the fault switch lets through for a write of count bytes; -1 when writes now fail.
long long writable_under_budget(size_t count) {
    const long long budget = g_write_budget.load();
    if (budget < 0) {
        return static_cast<long long>(count);
    }
    if (budget == 0) {
        return -1;
    }
    // With 10 bytes left, a write of 16 is cut to 10; once those are charged the budget is 0 and
    // the next write fails.
    return std::min(budget, static_cast<long long>(count));
}

// Charges what was really stored, so a failed write costs nothing. The floor of 0 matters because
// a negative budget would switch the fault off. A failed exchange reloads budget and the sum is
// done again.
void charge_budget(ssize_t written) {
    long long budget = g_write_budget.load();
    while (budget >= 0 && written > 0) {
        const long long next = std::max(0LL, budget - static_cast<long long>(written));
        if (g_write_budget.compare_exchange_weak(budget, next)) {
            return;
        }
    }
}

// One transfer of at most count bytes, at *pos for a seekable file, retried when interrupted.
template <typename Buffer, typename Positioned, typename Streamed>
ssize_t transfer(struct file *filp, Buffer buf, size_t count, int64_t *pos, Positioned positioned,
                 Streamed streamed) {
    if (!usable(filp)) {
        return -EBADF;
    }
    if (buf == nullptr && count > 0) {
        return -EFAULT;
    }
    if (filp->seekable && pos == nullptr) {
        return -EINVAL;
    }
    // The result is a signed count, so a larger request is shortened to what ssize_t can hold.
    count = std::min(count, static_cast<size_t>(SSIZE_MAX));
    ssize_t moved;
    do {
        // The positioned call leaves the descriptor's own offset alone, so the caller's *pos alone
        // decides the place. Pipes and terminals have no position and take the plain call.
        moved = filp->seekable ? positioned(filp->fd, buf, count, static_cast<off_t>(*pos))
                               : streamed(filp->fd, buf, count);
    } while (moved < 0 && errno == EINTR);
    if (moved < 0) {
        return negative_errno();
    }
    // Reached only on success, so an error leaves *pos as it was. A stream may pass a null pos.
    if (pos != nullptr) {
        *pos += moved;
    }
    return moved;
}

// Pairs a rate in bits per second with the termios constant for it, which need not be the same
// number.
struct BaudRate {
    unsigned int baud;
    speed_t code;
};

constexpr std::array<BaudRate, 30> kBaudRates{{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
}};

static_assert(std::is_sorted(kBaudRates.begin(), kBaudRates.end(),
                             [](const BaudRate &a, const BaudRate &b) { return a.baud < b.baud; }));

// Only exact rates are found; 9601 gives null and is not rounded to 9600.
const BaudRate *find_baud(unsigned int baud) {
    const auto *it = std::find_if(kBaudRates.begin(), kBaudRates.end(),
                                  [baud](const BaudRate &rate) { return rate.baud == baud; });
    return it != kBaudRates.end() ? it : nullptr;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string parent_of(const std::string &path) {
    const std::string::size_type slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// Flushes a directory, so that a rename in it survives a crash.
int sync_directory(const std::string &directory) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return static_cast<int>(negative_errno());
    }
    // The result is taken before close, which could change errno.
    const int result = fsync(fd) == 0 ? 0 : static_cast<int>(negative_errno());
    close(fd);
    return result;
}

}  // namespace

extern "C" {

struct file *filp_open(const char *path, int flags, umode_t mode) {
    if (path == nullptr) {
        return static_cast<struct file *>(ERR_PTR(-EFAULT));
    }
    // O_CLOEXEC keeps the descriptor from leaking into programs the process starts.
    const int fd = open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
        return static_cast<struct file *>(ERR_PTR(negative_errno()));
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        // Saved first, since close may replace errno with its own.
        const long error = negative_errno();
        close(fd);
        return static_cast<struct file *>(ERR_PTR(error));
    }
    // Regular files and block devices count as seekable; terminals, other character devices, pipes
    // and sockets are streams. From here the object owns fd.
    auto *filp = new (std::nothrow) file{fd, S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)};
    if (filp == nullptr) {
        close(fd);
        return static_cast<struct file *>(ERR_PTR(-ENOMEM));
    }
    return filp;
}

int filp_close(struct file *filp, void *) {
    if (!usable(filp)) {
        return -EBADF;
    }
    close(filp->fd);
    // The object is gone after this, so filp must not be used again, not even for a second close.
    delete filp;
    return 0;
}

ssize_t kernel_read(struct file *filp, void *buf, size_t count, int64_t *pos) {
    const int injected = g_read_error.load();
    // Only streams get the injected error; regular files stay readable, and a bad filp still ends
    // as -EBADF in transfer.
    if (injected < 0 && usable(filp) && !filp->seekable) {
        return injected;
    }
    return transfer(filp, buf, count, pos, pread, read);
}

ssize_t kernel_write(struct file *filp, const void *buf, size_t count, int64_t *pos) {
    // Tested before the budget, so a bad file reports -EBADF even while writes are set to fail
    // with -EIO.
    if (!usable(filp)) {
        return -EBADF;
    }
    const long long allowed = writable_under_budget(count);
    if (allowed < 0) {
        return -EIO;
    }
    // A request cut by the budget looks to the caller like an ordinary short write. The charge
    // follows the transfer because the system may store even less than allowed.
    const ssize_t written = transfer(filp, buf, static_cast<size_t>(allowed), pos, pwrite, write);
    charge_budget(written);
    return written;
}

int64_t kernel_file_size(struct file *filp) {
    if (!usable(filp)) {
        return -EBADF;
    }
    struct stat info {};
    if (fstat(filp->fd, &info) != 0) {
        return negative_errno();
    }
    return S_ISREG(info.st_mode) ? static_cast<int64_t>(info.st_size) : 0;
}

int vfs_fsync(struct file *filp, int datasync) {
    if (!usable(filp)) {
        return -EBADF;
    }
    // fdatasync may leave out metadata that is not needed to read the data back, such as the
    // modification time.
    const int result = datasync != 0 ? fdatasync(filp->fd) : fsync(filp->fd);
    return result == 0 ? 0 : static_cast<int>(negative_errno());
}

int kernel_path_rename(const char *old_path, const char *new_path) {
    if (old_path == nullptr || new_path == nullptr) {
        return -EFAULT;
    }
    if (rename(old_path, new_path) != 0) {
        return static_cast<int>(negative_errno());
    }
    const std::string new_parent = parent_of(new_path);
    const std::string old_parent = parent_of(old_path);
    // The rename has already happened here, so an error from now on means that it may not survive
    // a crash, not that the old path is still in place.
    int result = sync_directory(new_parent);
    // A move between directories changes both, so the old one is flushed as well; within one
    // directory a single flush is enough.
    if (result == 0 && old_parent != new_parent) {
        result = sync_directory(old_parent);
    }
    return result;
}

int kernel_path_unlink(const char *path) {
    if (path == nullptr) {
        return -EFAULT;
    }
    return unlink(path) == 0 ? 0 : static_cast<int>(negative_errno());
}

int kernel_path_stat(const char *path, struct kernel_path_info *info) {
    if (path == nullptr || info == nullptr) {
        return -EFAULT;
    }
    struct stat found {};
    if (stat(path, &found) != 0) {
        return static_cast<int>(negative_errno());
    }
    info->device = static_cast<uint64_t>(found.st_dev);
    info->inode = static_cast<uint64_t>(found.st_ino);
    info->size = static_cast<int64_t>(found.st_size);
    // Drops the file type bits, which are reported through kind.
    info->mode = static_cast<umode_t>(found.st_mode & 07777);
    info->kind = S_ISREG(found.st_mode)   ? KERNEL_FILE_REGULAR
                 : S_ISDIR(found.st_mode) ? KERNEL_FILE_DIRECTORY
                                          : KERNEL_FILE_OTHER;
    return 0;
}

// Tries the whole path first. If something is missing, it either follows a dangling link and tries
// again, or resolves the directory and appends the last name. buf is written only on success.
int kernel_path_resolve(const char *path, char *buf, size_t size) {
    if (path == nullptr || buf == nullptr) {
        return -EFAULT;
    }
    std::string current = path;
    std::string resolved;
    // As many links as the kernel follows before it reports a loop.
    for (int links = 0; links <= 40 && resolved.empty(); ++links) {
        std::array<char, PATH_MAX> whole{};
        if (realpath(current.c_str(), whole.data()) != nullptr) {
            resolved = whole.data();
            break;
        }
        // Only a missing component is worth a closer look; a refused directory or a link loop is
        // reported as it is.
        if (errno != ENOENT) {
            return static_cast<int>(negative_errno());
        }
        struct stat link {};
        // lstat looks at the link itself, so it succeeds on a link whose target is missing, where
        // realpath has just failed.
        if (lstat(current.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            std::array<char, PATH_MAX> target{};
            const ssize_t length = readlink(current.c_str(), target.data(), target.size() - 1);
            if (length < 0) {
                return static_cast<int>(negative_errno());
            }
            // readlink adds no terminating zero, so the string is built from the returned length.
            const std::string to(target.data(), static_cast<size_t>(length));
            // A relative target counts from the link's directory: "/a/l" pointing to "b/c" becomes
            // "/a/b/c".
            current = to.starts_with('/') ? to : parent_of(current) + "/" + to;
            continue;
        }
        // Nothing there yet: resolve the directory and keep the name.
        const std::string::size_type slash = current.find_last_of('/');
        const std::string name = slash == std::string::npos ? current : current.substr(slash + 1);
        // Without a real last name there is nothing that could be created: a missing "/a/new/"
        // ends in an empty name and gives -ENOENT.
        if (name.empty() || name == "." || name == "..") {
            return -ENOENT;
        }
        if (realpath(parent_of(current).c_str(), whole.data()) == nullptr) {
            return static_cast<int>(negative_errno());
        }
        const std::string directory = whole.data();
        // The root already ends in a slash, so it is joined apart to avoid "//name".
        resolved = directory == "/" ? "/" + name : directory + "/" + name;
    }
    // Still empty only when all 41 rounds met another dangling link.
    if (resolved.empty()) {
        return -ELOOP;
    }
    // Equality is too long as well, because the terminating zero needs a byte: 10 characters need
    // a size of 11.
    if (resolved.size() >= size) {
        return -ENAMETOOLONG;
    }
    std::memcpy(buf, resolved.c_str(), resolved.size() + 1);
    return 0;
}

unsigned int kernel_tty_speed_code(unsigned int baud) {
    const BaudRate *rate = find_baud(baud);
    return rate != nullptr ? rate->code : B0;
}

int kernel_tty_set_raw(struct file *filp, unsigned int baud, enum kernel_tty_parity parity) {
    if (!usable(filp)) {
        return -EBADF;
    }
    if (parity != KTTY_PARITY_NONE && parity != KTTY_PARITY_EVEN && parity != KTTY_PARITY_ODD) {
        return -EINVAL;
    }
    termios settings{};
    if (tcgetattr(filp->fd, &settings) != 0) {
        return static_cast<int>(negative_errno());
    }
    const BaudRate *rate = find_baud(baud);
    if (rate == nullptr) {
        return -EINVAL;
    }
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                               ICRNL | IXON | IXOFF | IXANY | INPCK);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNPAR);
    if (parity != KTTY_PARITY_NONE) {
        // A character that fails the parity check is dropped, so a damaged reply arrives short
        // and is retried rather than read with a zero byte in its place.
        settings.c_cflag |= PARENB | (parity == KTTY_PARITY_ODD ? PARODD : 0);
        settings.c_iflag |= INPCK | IGNPAR;
    }
    // No read timer, and one byte satisfies a read: on a non-blocking file a read returns at once
    // with what is waiting, or -EAGAIN when nothing is. (VMIN 0 would report "no data" as 0, as if
    // the line had ended.)
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (cfsetispeed(&settings, rate->code) != 0 || cfsetospeed(&settings, rate->code) != 0 ||
        tcsetattr(filp->fd, TCSANOW, &settings) != 0) {
        return static_cast<int>(negative_errno());
    }
    return 0;
}

umode_t kernel_file_mode(struct file *filp) {
    struct stat info {};
    // 0 cannot be mistaken for a real file's mode, which has type bits set.
    if (!usable(filp) || fstat(filp->fd, &info) != 0) {
        return 0;
    }
    return static_cast<umode_t>(info.st_mode);
}

int kernel_file_wait_input(struct file *filp, uint32_t timeout_us) {
    if (!usable(filp)) {
        return -EBADF;
    }
    // Splits microseconds into seconds and nanoseconds: 2500000 becomes 2 s and 500000000 ns.
    timespec wait{static_cast<time_t>(timeout_us / 1000000u),
                  static_cast<long>(timeout_us % 1000000u) * 1000L};
    if (kernel_clock_is_virtual() != 0) {
        // Listeners run inside this call and may supply the very input that is waited for, so it
        // must come before the poll. The zero wait then makes ppoll only look, without spending
        // real time.
        kernel_clock_advance_ns(uint64_t{timeout_us} * 1000u);
        wait = {};
    }
    pollfd p{filp->fd, POLLIN, 0};
    int ready;
    do {
        ready = ppoll(&p, 1, &wait, nullptr);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return static_cast<int>(negative_errno());
    }
    // poll also reports a hang-up or an error without being asked, so 1 does not promise data; the
    // next read tells which it is.
    return ready > 0 ? 1 : 0;
}

void kernel_file_fail_writes_after(long long limit) {
    // Any negative limit is stored as -1. A limit of 0 makes the very next write fail.
    g_write_budget.store(limit < 0 ? -1 : limit);
}

void kernel_file_fail_reads_with(int error) {
    // A positive number switches the fault off, just as 0 does, so kernel_read can return the
    // stored value unchanged.
    g_read_error.store(error < 0 ? error : 0);
}

}  // extern "C"
