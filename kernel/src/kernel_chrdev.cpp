// Character device numbers: registration of minor ranges under majors, and dynamic majors from
// the kernel's extended dynamic range.
#include <algorithm>
#include <list>
#include <mutex>
#include <string>

#include "kernel/kernel_device.h"

namespace {

// Keeps a list of the minor ranges in use and lets a new one in only when it collides with
// nothing. Registration either checks the requested major for an overlapping range or, for major
// 0, searches downwards for a major without any range. Unregistering and the name lookup work on
// the same list, and one mutex covers the three.
constexpr unsigned int kMajorLimit = 512;         // majors are 0-511
constexpr unsigned int kDynamicMajorFirst = 511;  // dynamic majors are handed out downwards
constexpr unsigned int kDynamicMajorLast = 384;
constexpr unsigned long kMinorsPerMajor = MINORMASK + 1UL;

static_assert(kDynamicMajorFirst < kMajorLimit && kDynamicMajorLast <= kDynamicMajorFirst);

struct ChrdevRegion {
    unsigned int major;
    unsigned int baseminor;
    unsigned int count;
    std::string name;

    // Both ranges are half-open, so neighbours do not collide: 0 with count 4 and first 4 fail the
    // second test (4 < 4).
    bool overlaps(unsigned int first, unsigned int minors) const {
        return baseminor < first + minors && first < baseminor + count;
    }
};

std::mutex g_lock;
std::list<ChrdevRegion> g_regions;  // a list: names handed out stay in place

bool major_used(unsigned int major) {
    return std::any_of(g_regions.begin(), g_regions.end(),
                       [major](const ChrdevRegion &region) { return region.major == major; });
}

}  // namespace

struct module {
    int unused;
};

struct module __this_module = {0};

extern "C" {

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                      const char *name, const struct file_operations *) {
    // The sum is formed in unsigned long, so that where long has 64 bits a large baseminor plus
    // count cannot wrap round and pass the limit.
    if (name == nullptr || count == 0 || major >= kMajorLimit ||
        static_cast<unsigned long>(baseminor) + count > kMinorsPerMajor) {
        return -EINVAL;
    }
    const std::lock_guard<std::mutex> guard(g_lock);
    if (major == 0) {
        for (unsigned int candidate = kDynamicMajorFirst; candidate >= kDynamicMajorLast;
             --candidate) {
            if (!major_used(candidate)) {
                major = candidate;
                break;
            }
        }
        // No candidate is 0, so a major that is still 0 means that the whole dynamic range is
        // taken.
        if (major == 0) {
            return -EBUSY;
        }
    } else if (std::any_of(g_regions.begin(), g_regions.end(), [&](const ChrdevRegion &region) {
                   return region.major == major && region.overlaps(baseminor, count);
               })) {
        return -EBUSY;
    }
    g_regions.push_back({major, baseminor, count, name});
    return static_cast<int>(major);
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                         const char *) {
    const std::lock_guard<std::mutex> guard(g_lock);
    const auto it = std::find_if(g_regions.begin(), g_regions.end(), [&](const ChrdevRegion &r) {
        // The three numbers must equal those registered; a part of a range matches nothing and
        // removes nothing.
        return r.major == major && r.baseminor == baseminor && r.count == count;
    });
    if (it != g_regions.end()) {
        g_regions.erase(it);
    }
}

const char *kernel_chrdev_name(unsigned int major) {
    const std::lock_guard<std::mutex> guard(g_lock);
    const auto it =
        std::find_if(g_regions.begin(), g_regions.end(),
                     [major](const ChrdevRegion &region) { return region.major == major; });
    // The text belongs to the list entry, so the pointer is good only until that range is
    // unregistered.
    return it != g_regions.end() ? it->name.c_str() : nullptr;
}

}  // extern "C"
