// The crash report: reads the fault record an outside fault handler left in memory, then wipes it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pu/pu_util.h"

// The layout is shared with the fault handler and fixed.
static_assert(sizeof(pu_backtrace_context_t) == 108);
static_assert(offsetof(pu_backtrace_context_t, lr) == 24);
static_assert(offsetof(pu_backtrace_context_t, pc) == 28);
static_assert(offsetof(pu_backtrace_context_t, reason) == 36);
static_assert(offsetof(pu_backtrace_context_t, magic) == 40);
static_assert(offsetof(pu_backtrace_context_t, message) == 44);
static_assert(sizeof(pu_backtrace_context_t::message) == 64);

namespace {

// Line printed for each fault class; classes from 6 up share the last one. The texts, Chinese
// as the system's fault reports have always been, are the system's own and stand as written.
constexpr std::array<const char *, 7> kReasonLines{
    "未发生异常\n", "内存管理异常\n", "总线故障异常\n", "指令异常\n",
    "硬件异常\n",   "硬件异常\n",     "未知原因复位\n",
};

constexpr uint8_t kWipedByte = 0xAA;

void wipe_record() {
    std::memset(&g_backtrace_context, kWipedByte, sizeof g_backtrace_context);
}

}  // namespace

extern "C" {

// Kept in memory that start-up code does not clear, so a record survives a restart where the
// platform keeps such memory. In a hosted program the section is zero-filled like .bss.
__attribute__((section(".noinit"))) pu_backtrace_context_t g_backtrace_context;

void pu_crash_info(void *stream) {
    const pu_backtrace_context_t &record = g_backtrace_context;
    if (record.magic != PU_BACKTRACE_MAGIC) {
        wipe_record();
        return;
    }
    const uint32_t reason = record.reason;
    pu_fprintf(stream, "%s", kReasonLines[reason < kReasonLines.size() ? reason : 6]);
    if (reason == 0) {
        return;
    }
    pu_fprintf(stream, "LR: 0x%08X (返回地址)\n", record.lr);
    pu_fprintf(stream, "PC: 0x%08X (故障指令地址)\n", record.pc);
    if (record.message[0] != '\0') {
        // The precision bounds the read to the field, terminated or not.
        pu_fprintf(stream, "异常信息: %.*s\n", static_cast<int>(sizeof record.message),
                   record.message);
    }
    wipe_record();
}

__attribute__((weak)) void pu_stash_thread_info(void) {
    std::memset(g_backtrace_context.message, 0, sizeof g_backtrace_context.message);
}

}  // extern "C"
