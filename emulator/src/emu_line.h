// A direction of the emulated serial line: a bounded queue of bytes with their chip times.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace rn8209_emu_impl {

struct LineByte {
    uint8_t byte;
    uint64_t at_ns;  // chip time at which the byte is complete on the wire
};

class LineQueue {
  public:
    static constexpr std::size_t kCapacity = 256;

    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    const LineByte &front() const { return bytes_[head_]; }
    // A byte beyond the capacity is lost, as when a receive buffer overflows.
    void push(LineByte b) {
        if (count_ == kCapacity)
            return;
        bytes_[(head_ + count_) % kCapacity] = b;
        ++count_;
    }
    LineByte pop() {
        const LineByte b = bytes_[head_];
        head_ = (head_ + 1) % kCapacity;
        --count_;
        return b;
    }
    void clear() { head_ = count_ = 0; }

  private:
    std::array<LineByte, kCapacity> bytes_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace rn8209_emu_impl
