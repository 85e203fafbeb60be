// Pseudo-terminal transport. The emulator keeps a descriptor of the slave open for as long as
// the master lives, so the pair's raw settings persist and the master never sees a hang-up
// while the serial link closes and reopens the slave.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "emu_state.h"
#include "kernel/kernel_file.h"
#include "kernel/kernel_time.h"

namespace {

// A negative master marks a free slot; rn8209_emu_pty_open looks for one and rn8209_emu_pty_close
// restores it.
struct PtyPair {
    int master = -1;
    int slave = -1;
};
std::array<PtyPair, 8> pairs{};

// Raw, at the line a serial core starts a port with and the chip's default: 9600 8N1.
bool make_raw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return false;
    cfmakeraw(&t);
    cfsetspeed(&t, B9600);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

int fail(int master, int slave) {
    // errno is saved first because close may overwrite it. EIO stands in when no error was set, so
    // callers get a negative result in every case.
    const int error = errno != 0 ? errno : EIO;
    if (slave >= 0)
        close(slave);
    if (master >= 0)
        close(master);
    return -error;
}

const PtyPair *pair_of(int master_fd) {
    for (const auto &p : pairs)
        if (p.master == master_fd)
            return &p;
    return nullptr;
}

// Whether the port's end of the pty is set as the chip's line: a UART at another rate or parity
// receives only framing and parity errors. The pty driver clears PARENB (and forces 8 data
// bits) since it has no wire, but keeps PARODD and the input flags, so a port that asked for
// parity shows it by checking its input for it (INPCK), as a UART with parity does.
bool line_matches(const rn8209_emu &emu, int master_fd) {
    const PtyPair *pair = pair_of(master_fd);
    termios t{};
    if (pair == nullptr || tcgetattr(pair->slave, &t) != 0)
        return true;
    const bool port_parity = (t.c_cflag & PARENB) != 0 || (t.c_iflag & INPCK) != 0;
    const bool parity_matches =
        port_parity == (emu.parity != RN8209_EMU_PARITY_NONE) &&
        (!port_parity || ((t.c_cflag & PARODD) != 0) == (emu.parity == RN8209_EMU_PARITY_ODD));
    const bool rate_matches = emu.baud == 0 || cfgetospeed(&t) == kernel_tty_speed_code(emu.baud);
    return rate_matches && parity_matches;
}

// Writes the reply bytes that are due. When the line is full the rest is lost, as on a wire.
void send_due_bytes(rn8209_emu_t *emu, int master_fd) {
    std::array<uint8_t, 64> out{};
    size_t ready = 0;
    // rn8209_emu_transmit removes the bytes it returns, so those that write does not accept cannot
    // be fetched again.
    while ((ready = rn8209_emu_transmit(emu, out.data(), out.size(), kernel_clock_ns())) > 0) {
        size_t written = 0;
        while (written < ready) {
            const ssize_t n = write(master_fd, out.data() + written, ready - written);
            if (n <= 0)
                break;
            written += static_cast<size_t>(n);
        }
    }
}

}  // namespace

extern "C" {

// Returns the master descriptor, which the other pty functions take, or a negative errno value. A
// slot is filled only after each step has succeeded; until then fail closes whatever is open.
int rn8209_emu_pty_open(char *slave_path, size_t path_size) {
    if (slave_path == nullptr || path_size == 0)
        return -EINVAL;
    PtyPair *free_pair = nullptr;
    for (auto &p : pairs)
        if (p.master < 0 && free_pair == nullptr)
            free_pair = &p;
    if (free_pair == nullptr)
        return -EMFILE;

    // Cleared so that fail does not report an error left over from an earlier call.
    errno = 0;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        return fail(-1, -1);
    if (grantpt(master) != 0 || unlockpt(master) != 0)
        return fail(master, -1);
    std::array<char, 128> name{};
    if (ptsname_r(master, name.data(), name.size()) != 0)
        return fail(master, -1);
    // Equality is refused too, since strcpy below also writes the terminating zero: a 10-character
    // name needs 11 bytes.
    if (std::strlen(name.data()) >= path_size) {
        errno = ENAMETOOLONG;
        return fail(master, -1);
    }
    const int slave = open(name.data(), O_RDWR | O_NOCTTY);
    if (slave < 0)
        return fail(master, -1);
    if (!make_raw(slave) || !make_raw(master))
        return fail(master, slave);
    // The pump reads until nothing is left, so a blocking master would hang there once the input
    // ran out.
    const int flags = fcntl(master, F_GETFL);
    if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(master, slave);

    std::strcpy(slave_path, name.data());
    *free_pair = {master, slave};
    return master;
}

void rn8209_emu_pty_close(int master_fd) {
    for (auto &p : pairs) {
        // Free slots hold -1 as well, so a negative descriptor has to be turned away or it would
        // match them.
        if (p.master != master_fd || master_fd < 0)
            continue;
        close(p.slave);
        close(p.master);
        p = {};
    }
}

void rn8209_emu_pty_pump(rn8209_emu_t *emu, int master_fd) {
    if (emu == nullptr || master_fd < 0)
        return;
    std::array<uint8_t, 256> in{};
    ssize_t n = 0;
    while ((n = read(master_fd, in.data(), in.size())) > 0)
        if (line_matches(*emu, master_fd))
            rn8209_emu_receive(emu, in.data(), static_cast<size_t>(n), kernel_clock_ns());
    send_due_bytes(emu, master_fd);
}

// Returns the number of ready descriptors, 0 when the time is up, or a negative errno value. A
// negative timeout sets no limit of its own, but the next line event still ends the wait, so the
// caller can pump then.
int rn8209_emu_pty_wait(const rn8209_emu_t *emu, int master_fd, int wake_fd, int timeout_ms) {
    if (emu == nullptr || master_fd < 0)
        return -EINVAL;
    uint64_t wait_ns = timeout_ms < 0 ? UINT64_MAX : uint64_t(timeout_ms) * 1000000u;
    const uint64_t next = rn8209_emu_next_event_ns(emu);
    if (next != UINT64_MAX) {
        const uint64_t now = kernel_clock_ns();
        // An event that is already due gives a wait of 0, not a wrapped-around difference.
        wait_ns = std::min(wait_ns, next > now ? next - now : 0);
    }
    const timespec limit{static_cast<time_t>(wait_ns / 1000000000u),
                         static_cast<long>(wait_ns % 1000000000u)};
    std::array<pollfd, 2> fds{{{master_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}}};
    // ppoll takes nanoseconds, which byte timing needs: at 9600 baud a byte lasts 1041666 ns.
    // Without a wake_fd, only the first entry is passed.
    const int ready =
        ppoll(fds.data(), wake_fd >= 0 ? 2 : 1, wait_ns == UINT64_MAX ? nullptr : &limit, nullptr);
    return ready < 0 ? -errno : ready;
}

}  // extern "C"
