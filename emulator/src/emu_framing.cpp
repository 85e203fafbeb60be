// Serial framing: read commands, write frames and special frames in, replies (with the injected
// reply faults) out.
#include <algorithm>

#include "emu_state.h"

namespace rn8209_emu_impl {
namespace {

constexpr uint8_t kSpecialFrameStart = 0xEA;
constexpr uint8_t kSpecialWriteEnable = 0xE5;
constexpr uint8_t kSpecialWriteDisable = 0xDC;
constexpr uint8_t kSpecialReset = 0xFA;
constexpr uint64_t kFrameTimeoutNs = 20 * kNsPerMs;

// Runs frame_checksum at compile time, so the assertions below can check known frames: 0x80 + 0x03
// + 0x16 = 0x99, whose complement is 0x66.
constexpr uint8_t checksum_of(std::initializer_list<uint8_t> bytes) {
    return frame_checksum(bytes.begin(), bytes.size());
}
static_assert(checksum_of({0x80, 0x03, 0x16}) == 0x66);
static_assert(checksum_of({0xEA, 0xE5}) == 0x30 && checksum_of({0xEA, 0xDC}) == 0x39 &&
              checksum_of({0xEA, 0xFA}) == 0x1B);

// The checksum also covers the command byte, although that byte is not sent back. It is computed
// before the faults are applied, so a flipped bit leaves a reply whose checksum no longer matches
// its data.
void queue_reply(rn8209_emu &emu, uint8_t command, const RegisterInfo &reg, uint32_t value) {
    std::array<uint8_t, 6> bytes{};
    std::size_t n = 0;
    bytes[n++] = command;
    for (std::size_t i = reg.width; i-- > 0;)
        bytes[n++] = static_cast<uint8_t>(value >> (8 * i));
    bytes[n] = frame_checksum(bytes.data(), n);
    ++n;

    rn8209_emu_faults_t &f = emu.faults;
    // A lost reply also skips the garbage burst. The register was read before this call, so
    // clear-on-read registers stay cleared although the host got nothing.
    if (emu.fault_random.chance(f.reply_loss_p))
        return;
    // The reply is bytes[1..n): data and checksum.
    std::size_t first = 1;
    if (emu.fault_random.chance(f.reply_bitflip_p)) {
        const std::size_t at = first + emu.fault_random.below(static_cast<uint32_t>(n - first));
        bytes[at] ^= static_cast<uint8_t>(1u << emu.fault_random.below(8));
    }
    // The min keeps n from falling below first: a cut of 10 on a 4-byte reply leaves a length of 0
    // instead of wrapping around.
    if (f.reply_cut > 0)
        n -= std::min<std::size_t>(n - first, static_cast<std::size_t>(f.reply_cut));
    if (emu.fault_random.chance(f.line_noise_p)) {
        first = 0;  // the command byte's slot carries the noise byte
        bytes[0] = static_cast<uint8_t>(emu.fault_random.below(256));
    }
    const uint64_t delay_ns = uint64_t{f.reply_delay_ms} * kNsPerMs;
    const uint8_t *reply = bytes.data() + first;
    const std::size_t length = n - first;
    // Both delays count from the current chip time, so reply_split_ms separates the starts of the
    // two halves. A 3-byte reply goes out as 1 byte, then 2.
    if (f.reply_split_ms > 0 && length > 1) {
        const std::size_t half = length / 2;
        send_bytes(emu, reply, half, delay_ns);
        send_bytes(emu, reply + half, length - half,
                   delay_ns + uint64_t{f.reply_split_ms} * kNsPerMs);
    } else {
        send_bytes(emu, reply, length, delay_ns);
    }
    if (emu.fault_random.chance(f.garbage_burst_p)) {
        std::array<uint8_t, 8> burst{};
        // below(7) gives 0 to 6, so the burst has 2 to 8 bytes and fits the array.
        const std::size_t size = 2 + emu.fault_random.below(burst.size() - 1);
        for (std::size_t i = 0; i < size; ++i)
            burst[i] = static_cast<uint8_t>(emu.fault_random.below(256));
        send_bytes(emu, burst.data(), size, delay_ns);
    }
}

void serve_read(rn8209_emu &emu, uint8_t command) {
    const RegisterInfo *reg = find_register(command);
    if (reg == nullptr)
        return;  // no register there: no reply
    ++emu.frames_served;
    queue_reply(emu, command, *reg, read_register(emu, *reg));
}

void serve_write(rn8209_emu &emu) {
    // The pointer is not null here, because start_frame keeps a write command only after finding
    // its register.
    const RegisterInfo &reg = *find_register(emu.frame[0] & 0x7Fu);
    const std::size_t last = emu.frame_expected - 1;
    if (frame_checksum(emu.frame.data(), last) != emu.frame[last])
        return;
    // Counts each write with a matching checksum, including those refused or ignored below.
    ++emu.frames_served;
    if (!reg.writable || (reg.write_protected && !emu.writes_enabled))
        return;
    if (emu.faults.writes_ignored != 0)
        return;
    // Data arrives most significant byte first: the frame 80 03 16 66 gives 0x0316.
    uint32_t value = 0;
    for (std::size_t i = 1; i < last; ++i)
        value = (value << 8) | emu.frame[i];
    write_register(emu, reg, value);
}

void serve_special(rn8209_emu &emu) {
    if (frame_checksum(emu.frame.data(), 2) != emu.frame[2])
        return;
    switch (emu.frame[1]) {
        case kSpecialWriteEnable:
            emu.writes_enabled = true;
            break;
        case kSpecialWriteDisable:
            emu.writes_enabled = false;
            break;
        case kSpecialReset:
            reset_chip(emu);
            break;
        default:
            return;  // unknown command: ignored
    }
    ++emu.frames_served;
}

// A byte that begins a frame. Reply bytes not read yet stay on the line.
void start_frame(rn8209_emu &emu, uint8_t byte) {
    if ((byte & 0x80u) == 0) {
        serve_read(emu, byte);
        return;
    }
    if (byte == kSpecialFrameStart) {
        emu.frame_expected = 3;
    } else {
        const RegisterInfo *reg = find_register(byte & 0x7Fu);
        if (reg == nullptr)
            return;  // no register, so no frame length to wait for
        // Command byte, data and checksum: a 2-byte register makes a 4-byte frame.
        emu.frame_expected = reg->width + 2u;
    }
    emu.frame[0] = byte;
    emu.frame_length = 1;
}

}  // namespace

// Collects one frame at a time; frame_length 0 means that the next byte starts a new one. Read
// commands are complete in a single byte and are answered from start_frame without being stored.
void receive_byte(rn8209_emu &emu, uint8_t byte) {
    // The pause is measured between neighbouring bytes, so a long frame may take more than the
    // timeout in total.
    if (emu.frame_length > 0 && emu.chip_ns - emu.last_byte_ns > kFrameTimeoutNs)
        emu.frame_length = 0;  // pause inside a frame: resynchronise on this byte
    emu.last_byte_ns = emu.chip_ns;
    if (emu.frame_length == 0) {
        start_frame(emu, byte);
        return;
    }
    emu.frame[emu.frame_length++] = byte;
    if (emu.frame_length < emu.frame_expected)
        return;
    // Cleared before serving, so the next byte starts a new frame even when this one fails its
    // checksum.
    emu.frame_length = 0;
    if (emu.frame[0] == kSpecialFrameStart)
        serve_special(emu);
    else
        serve_write(emu);
}

}  // namespace rn8209_emu_impl
