// Kernel time: msleep and the monotonic clock, real or virtual with advance listeners.
#include "kernel/kernel_time.h"

#include <time.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace {

constexpr uint64_t kNsPerMs = 1000000u;
constexpr uint64_t kNsPerSecond = 1000000000u;
constexpr int kListenerSlots = 16;

struct ListenerSlot {
    kernel_clock_listener_t listener;
    void *context;
    int handle;
};

std::atomic<bool> g_virtual{false};
std::atomic<uint64_t> g_virtual_now{0};
std::array<ListenerSlot, kListenerSlots> g_listeners{};
int g_next_generation = 1;
// Set while listeners run: an advance made from inside a listener only moves the time.
std::atomic<bool> g_notifying{false};

uint64_t real_clock_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * kNsPerSecond + static_cast<uint64_t>(now.tv_nsec);
}

void real_sleep_ms(unsigned int ms) {
    timespec wait{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
    timespec remaining{};
    while (nanosleep(&wait, &remaining) != 0 && errno == EINTR) {
        wait = remaining;
    }
}

void notify_listeners() {
    if (g_notifying.exchange(true)) {
        return;
    }
    for (const ListenerSlot &slot : g_listeners) {
        // A listener may remove itself or others; read each slot at the moment it is visited.
        const ListenerSlot current = slot;
        if (current.listener != nullptr) {
            current.listener(current.context, g_virtual_now.load());
        }
    }
    g_notifying.store(false);
}

}  // namespace

extern "C" {

void msleep(unsigned int ms) {
    if (g_virtual.load()) {
        kernel_clock_advance_ns(static_cast<uint64_t>(ms) * kNsPerMs);
    } else {
        real_sleep_ms(ms);
    }
}

uint64_t kernel_clock_ns(void) {
    return g_virtual.load() ? g_virtual_now.load() : real_clock_ns();
}

void kernel_clock_set_virtual(int use_virtual) {
    if (use_virtual != 0) {
        g_virtual_now.store(0);
    }
    g_virtual.store(use_virtual != 0);
}

int kernel_clock_is_virtual(void) {
    return g_virtual.load() ? 1 : 0;
}

void kernel_clock_advance_ns(uint64_t ns) {
    if (!g_virtual.load()) {
        return;
    }
    g_virtual_now.fetch_add(ns);
    notify_listeners();
}

int kernel_clock_add_listener(kernel_clock_listener_t listener, void *context) {
    if (listener == nullptr) {
        return -1;
    }
    for (int index = 0; index < kListenerSlots; ++index) {
        ListenerSlot &slot = g_listeners[static_cast<std::size_t>(index)];
        if (slot.listener == nullptr) {
            // The handle carries a generation, so a stale handle cannot remove a later listener.
            const int generation = g_next_generation;
            g_next_generation = generation % (1 << 20) + 1;
            slot = {listener, context, generation * kListenerSlots + index};
            return slot.handle;
        }
    }
    return -1;
}

void kernel_clock_remove_listener(int handle) {
    if (handle < kListenerSlots) {
        return;
    }
    ListenerSlot &slot = g_listeners[static_cast<std::size_t>(handle % kListenerSlots)];
    if (slot.listener != nullptr && slot.handle == handle) {
        slot = {};
    }
}

}  // extern "C"
