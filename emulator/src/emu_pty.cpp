// Pseudo-terminal transport. The emulator keeps a descriptor of the slave open for as long as
// the master lives, so the pair's raw settings persist and the master never sees a hang-up
// while the serial link closes and reopens the slave.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "emu_state.h"
#include "kernel/kernel_time.h"

namespace {

struct PtyPair {
    int master = -1;
    int slave = -1;
};
std::array<PtyPair, 8> pairs{};

bool make_raw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return false;
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

int fail(int master, int slave) {
    const int error = errno != 0 ? errno : EIO;
    if (slave >= 0)
        close(slave);
    if (master >= 0)
        close(master);
    return -error;
}

// Writes the reply bytes that are due. When the line is full the rest is lost, as on a wire.
void send_due_reply(rn8209_emu_t *emu, int master_fd) {
    std::array<uint8_t, 16> out{};
    const size_t ready = rn8209_emu_transmit(emu, out.data(), out.size(), kernel_clock_ns());
    size_t written = 0;
    while (written < ready) {
        const ssize_t n = write(master_fd, out.data() + written, ready - written);
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
}

}  // namespace

extern "C" {

int rn8209_emu_pty_open(char *slave_path, size_t path_size) {
    if (slave_path == nullptr || path_size == 0)
        return -EINVAL;
    PtyPair *free_pair = nullptr;
    for (auto &p : pairs)
        if (p.master < 0 && free_pair == nullptr)
            free_pair = &p;
    if (free_pair == nullptr)
        return -EMFILE;

    errno = 0;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        return fail(-1, -1);
    if (grantpt(master) != 0 || unlockpt(master) != 0)
        return fail(master, -1);
    std::array<char, 128> name{};
    if (ptsname_r(master, name.data(), name.size()) != 0)
        return fail(master, -1);
    if (std::strlen(name.data()) >= path_size) {
        errno = ENAMETOOLONG;
        return fail(master, -1);
    }
    const int slave = open(name.data(), O_RDWR | O_NOCTTY);
    if (slave < 0)
        return fail(master, -1);
    if (!make_raw(slave) || !make_raw(master))
        return fail(master, slave);
    const int flags = fcntl(master, F_GETFL);
    if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(master, slave);

    std::strcpy(slave_path, name.data());
    *free_pair = {master, slave};
    return master;
}

void rn8209_emu_pty_close(int master_fd) {
    for (auto &p : pairs) {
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
    // Byte by byte, so a reply goes out before the chip takes the next command.
    while ((n = read(master_fd, in.data(), in.size())) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            rn8209_emu_receive(emu, &in[static_cast<size_t>(i)], 1, kernel_clock_ns());
            send_due_reply(emu, master_fd);
        }
    }
    send_due_reply(emu, master_fd);  // a delayed reply that has come due
}

}  // extern "C"
