// Wraps an instance's serial hooks so a test can replace, corrupt, cut or drop the chip's replies
// to read commands for chosen registers. Every write still reaches the wrapped hook (and so the
// harness's record and the emulated chip), so the chip's own state stays consistent.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/rn8209_driver.h"
#include "support/chip_frames.h"

namespace rn8209_test {

class ReplyScript {
  public:
    static constexpr int kForever = -1;

    explicit ReplyScript(rn8209_t &inst)
        : inst_(inst), inner_write_(inst.serial_write), inner_read_(inst.serial_read) {
        current() = this;
        inst.serial_write = &ReplyScript::write_hook;
        inst.serial_read = &ReplyScript::read_hook;
    }
    ~ReplyScript() {
        inst_.serial_write = inner_write_;
        inst_.serial_read = inner_read_;
        current() = nullptr;
    }
    ReplyScript(const ReplyScript &) = delete;
    ReplyScript &operator=(const ReplyScript &) = delete;

    // The next `times` replies for `reg` carry `value` with a correct checksum.
    void answer(rn8209_reg_id_t reg, uint32_t value, int times = 1) {
        raw(reg, reply_frame(reg, value), times);
    }
    // The next `times` replies for `reg` are exactly these bytes.
    void raw(rn8209_reg_id_t reg, std::vector<uint8_t> bytes, int times = 1) {
        rules_.push_back({chip_address(reg), Kind::kReplace, std::move(bytes), 0, times});
    }
    // The next `times` replies for `reg` have their checksum byte inverted.
    void corrupt(rn8209_reg_id_t reg, int times = 1) {
        rules_.push_back({chip_address(reg), Kind::kCorrupt, {}, 0, times});
    }
    // The next `times` replies for `reg` keep only their first `kept` bytes.
    void cut(rn8209_reg_id_t reg, uint8_t kept, int times = 1) {
        rules_.push_back({chip_address(reg), Kind::kCut, {}, kept, times});
    }
    // The next `times` replies for `reg` never arrive.
    void lose(rn8209_reg_id_t reg, int times = 1) { cut(reg, 0, times); }

    // The count argument of every serial_read, in order.
    std::vector<uint8_t> read_counts;

  private:
    enum class Kind { kReplace, kCorrupt, kCut };
    struct Rule {
        uint8_t address;
        Kind kind;
        std::vector<uint8_t> bytes;
        uint8_t kept;
        int times;
    };

    static ReplyScript *&current() {
        static ReplyScript *script = nullptr;
        return script;
    }
    static uint8_t write_hook(const uint8_t *buf, uint8_t count) {
        ReplyScript *s = current();
        if (count == 1 && (buf[0] & kWriteFlag) == 0)
            s->last_command_ = buf[0];
        return s->inner_write_(buf, count);
    }
    // Reads the chip's reply into scratch space, so that bytes the script withholds leave the
    // caller's buffer as it was, just as a reply that really stopped short would.
    static uint8_t read_hook(uint8_t *buf, uint8_t count) {
        ReplyScript *s = current();
        s->read_counts.push_back(count);
        std::vector<uint8_t> reply(count);
        reply.resize(s->inner_read_(reply.data(), count));
        for (Rule &rule : s->rules_) {
            if (rule.address != s->last_command_ || rule.times == 0)
                continue;
            if (rule.times > 0)
                --rule.times;
            switch (rule.kind) {
                case Kind::kReplace:
                    reply = rule.bytes;
                    if (reply.size() > count)
                        reply.resize(count);
                    break;
                case Kind::kCorrupt:
                    if (!reply.empty())
                        reply.back() = static_cast<uint8_t>(~reply.back());
                    break;
                case Kind::kCut:
                    if (reply.size() > rule.kept)
                        reply.resize(rule.kept);
                    break;
            }
            break;
        }
        std::memcpy(buf, reply.data(), reply.size());
        return static_cast<uint8_t>(reply.size());
    }

    rn8209_t &inst_;
    uint8_t (*inner_write_)(const uint8_t *, uint8_t);
    uint8_t (*inner_read_)(uint8_t *, uint8_t);
    std::vector<Rule> rules_;
    uint8_t last_command_ = 0xFF;
};

}  // namespace rn8209_test
