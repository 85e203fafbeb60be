// Device classes, device nodes and their sysfs attributes: the registry the host program exports.
#include "kernel/kernel_device.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/kernel_alloc.h"
#include "kernel/kernel_string.h"

namespace {

// The registry's side of a device: the public record and what it keeps about it.
struct DeviceNode {
    // Callers hold the address of this member, not of the node; node_of and node_of_kobject find
    // the node again by comparing addresses.
    struct device dev;
    // Backs dev.kobj.name, so it must not change while the device exists.
    std::string name;
    kdev_t devt;
    std::vector<struct device_attribute *> attributes;  // creation order
};

}  // namespace

// A class owns its nodes and destroys those still left when it is destroyed itself. The vector
// holds pointers, so a device keeps its address while the vector grows or shrinks.
struct kclass {
    std::string name;
    std::vector<DeviceNode *> devices;  // creation order
};

namespace {

// Guards the class list and the devices and attributes below it. The helpers in this namespace
// take no lock and rely on the exported function that calls them to hold it.
std::recursive_mutex g_lock;
std::vector<kclass *> g_classes;  // creation order

template <typename T>
T *error_pointer(long error) {
    return static_cast<T *>(ERR_PTR(error));
}

// Objects are taken from the kernel allocator, so its failure switch reaches them too.
template <typename T>
T *create_object() {
    // The zeroed block is only raw memory; placement new has to construct the strings and vectors
    // in it before they can be used.
    void *memory = kzalloc(sizeof(T), GFP_KERNEL);
    return memory != nullptr ? new (memory) T{} : nullptr;
}

template <typename T>
void destroy_object(T *object) {
    // Counterpart of create_object: the members give up their own memory first, then the block
    // returns to the allocator it came from. A plain delete would not match kzalloc.
    object->~T();
    kfree(object);
}

// Compares the pointer with the registered ones without following it, so callers can test an
// unknown cls before they touch its members.
bool class_registered(const kclass *cls) {
    return !IS_ERR_OR_NULL(cls) &&
           std::find(g_classes.begin(), g_classes.end(), cls) != g_classes.end();
}

// Finds the node behind a public device pointer; null for a pointer the registry does not hold.
DeviceNode *node_of(const struct device *dev) {
    if (IS_ERR_OR_NULL(dev)) {
        return nullptr;
    }
    for (const kclass *cls : g_classes) {
        for (DeviceNode *node : cls->devices) {
            if (&node->dev == dev) {
                return node;
            }
        }
    }
    return nullptr;
}

// Same search as node_of, starting from the embedded kobject, which is what the sysfs calls are
// given.
DeviceNode *node_of_kobject(const struct kobject *kobj) {
    for (const kclass *cls : g_classes) {
        for (DeviceNode *node : cls->devices) {
            if (&node->dev.kobj == kobj) {
                return node;
            }
        }
    }
    return nullptr;
}

// Compares names by content, so two separate attribute objects with the same name count as one.
// Gives end() when nothing matches.
auto find_attribute(DeviceNode &node, const char *name) {
    return std::find_if(node.attributes.begin(), node.attributes.end(),
                        [name](const struct device_attribute *entry) {
                            return std::string_view(entry->attr.name) == name;
                        });
}

// Attribute files may be read and written by their owner and group; never written by others.
constexpr umode_t kAllowedModeBits = 0775;

void destroy_device(kclass *cls, std::vector<DeviceNode *>::iterator position) {
    // The pointer is copied out first, because the erase makes position invalid.
    DeviceNode *node = *position;
    cls->devices.erase(position);
    destroy_object(node);
}

}  // namespace

extern "C" {

struct kclass *class_create(const char *name) {
    if (name == nullptr || name[0] == '\0') {
        return error_pointer<kclass>(-EINVAL);
    }
    const std::lock_guard<std::recursive_mutex> guard(g_lock);
    // Class names are unique in the registry; a second class of the same name gets -EEXIST, not
    // the existing class.
    if (std::any_of(g_classes.begin(), g_classes.end(),
                    [name](const kclass *cls) { return cls->name == name; })) {
        return error_pointer<kclass>(-EEXIST);
    }
    kclass *cls = create_object<kclass>();
    if (cls == nullptr) {
        return error_pointer<kclass>(-ENOMEM);
    }
    cls->name = name;
    g_classes.push_back(cls);
    return cls;
}

void class_destroy(struct kclass *cls) {
    const std::lock_guard<std::recursive_mutex> guard(g_lock);
    // A null, failed or already destroyed class is left alone here, before anything is read
    // through the pointer.
    if (!class_registered(cls)) {
        return;
    }
    while (!cls->devices.empty()) {
        // Takes the newest device first, so devices a, b, c go as c, b, a and no remaining entry
        // has to be moved.
        destroy_device(cls, cls->devices.end() - 1);
    }
    g_classes.erase(std::find(g_classes.begin(), g_classes.end(), cls));
    destroy_object(cls);
}

// Formats the name, checks it against the class and registers a new node. The parent and the
// driver data are ignored. The result points into the node and is valid until device_destroy or
// class_destroy removes it.
struct device *device_create(struct kclass *cls, struct device *, kdev_t devt, void *,
                             const char *fmt, ...) {
    if (fmt == nullptr) {
        return error_pointer<struct device>(-EINVAL);
    }
    va_list args;
    va_start(args, fmt);
    // The measuring pass uses up args, so the second pass needs its own copy of the list.
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string name(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) {
        // The extra 1 is the string's own terminator: "dev%d" with 12 measures 5, and 6 bytes are
        // written.
        std::vsnprintf(name.data(), name.size() + 1, fmt, again);
    }
    va_end(again);
    // A failed or empty format leaves the name empty and ends here too. A slash is refused, so the
    // name stays a single path component.
    if (name.empty() || name.find('/') != std::string::npos) {
        return error_pointer<struct device>(-EINVAL);
    }

    const std::lock_guard<std::recursive_mutex> guard(g_lock);
    if (!class_registered(cls)) {
        return error_pointer<struct device>(-EINVAL);
    }
    if (std::any_of(cls->devices.begin(), cls->devices.end(),
                    [&name](const DeviceNode *node) { return node->name == name; })) {
        return error_pointer<struct device>(-EEXIST);
    }
    DeviceNode *node = create_object<DeviceNode>();
    if (node == nullptr) {
        return error_pointer<struct device>(-ENOMEM);
    }
    node->name = std::move(name);
    // Taken from the node's own string after the move; a pointer into the local name could dangle,
    // since short strings are stored inside the object.
    node->dev.kobj.name = node->name.c_str();
    node->devt = devt;
    cls->devices.push_back(node);
    return &node->dev;
}

void device_destroy(struct kclass *cls, kdev_t devt) {
    const std::lock_guard<std::recursive_mutex> guard(g_lock);
    if (!class_registered(cls)) {
        return;
    }
    // Device numbers are not checked for duplicates on creation; if several devices share devt,
    // the one created first is removed.
    const auto it = std::find_if(cls->devices.begin(), cls->devices.end(),
                                 [devt](const DeviceNode *node) { return node->devt == devt; });
    if (it != cls->devices.end()) {
        destroy_device(cls, it);
    }
}

int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *) {
    // Modes with a bit outside the allowed set are refused: 0444 and 0664 pass, 0666 fails on its
    // 0002 bit.
    if (attr == nullptr || attr->name == nullptr || attr->name[0] == '\0' ||
        (attr->mode & ~kAllowedModeBits) != 0) {
        return -EINVAL;
    }
    const std::lock_guard<std::recursive_mutex> guard(g_lock);
    DeviceNode *node = node_of_kobject(kobj);
    if (node == nullptr) {
        return -EINVAL;
    }
    // Names are unique within one device, though another device may use the same name, or even the
    // same attribute object.
    if (find_attribute(*node, attr->name) != node->attributes.end()) {
        return -EEXIST;
    }
    // A device attribute opens with its struct attribute, as the kernel's show/store dispatch
    // assumes.
    node->attributes.push_back(
        reinterpret_cast<struct device_attribute *>(const_cast<struct attribute *>(attr)));
    return 0;
}

void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr) {
    if (attr == nullptr || attr->name == nullptr) {
        return;
    }
    const std::lock_guard<std::recursive_mutex> guard(g_lock);
    DeviceNode *node = node_of_kobject(kobj);
    if (node == nullptr) {
        return;
    }
    // The match is by name, so attr need not be the object that was registered.
    const auto it = find_attribute(*node, attr->name);
    if (it != node->attributes.end()) {
        node->attributes.erase(it);
    }
}

int sysfs_emit(char *buf, const char *fmt, ...) {
    if (buf == nullptr || fmt == nullptr) {
        return 0;
    }
    va_list args;
    va_start(args, fmt);
    // The limit is fixed at one page, so buf must have room for PAGE_SIZE bytes. Longer text is
    // cut, and the result counts only what was stored.
    const int length = vscnprintf(buf, PAGE_SIZE, fmt, args);
    va_end(args);
    return length;
}

// Compares two texts but forgives one line feed at the end of either, as left by a shell's echo.
// "on" equals "on\n" because the loop stops with s1 at its end and s2 at a final line feed;
// "on\n\n" differs from "on".
int sysfs_streq(const char *s1, const char *s2) {
    if (s1 == nullptr || s2 == nullptr) {
        return 0;
    }
    while (*s1 != '\0' && *s1 == *s2) {
        ++s1;
        ++s2;
    }
    if (*s1 == *s2) {
        return 1;
    }
    if (*s1 == '\0' && s2[0] == '\n' && s2[1] == '\0') {
        return 1;
    }
    return *s2 == '\0' && s1[0] == '\n' && s1[1] == '\0' ? 1 : 0;
}

// A caller can walk the classes by counting up from 0 until null. Destroying a class shifts the
// later ones down by one.
struct kclass *kernel_class_at(size_t index) {
    const std::lock_guard<std::recursive_mutex> guard(g_lock);
    return index < g_classes.size() ? g_classes[index] : nullptr;
}

const char *kernel_class_name(const struct kclass *cls) {
    const std::lock_guard<std::recursive_mutex> guard(g_lock);
    // The text is the class's own string and goes away with the class.
    return class_registered(cls) ? cls->name.c_str() : nullptr;
}

struct device *kernel_class_device_at(const struct kclass *cls, size_t index) {
    const std::lock_guard<std::recursive_mutex> guard(g_lock);
    if (!class_registered(cls) || index >= cls->devices.size()) {
        return nullptr;
    }
    return &cls->devices[index]->dev;
}

const char *dev_name(const struct device *dev) {
    const std::lock_guard<std::recursive_mutex> guard(g_lock);
    const DeviceNode *node = node_of(dev);
    return node != nullptr ? node->name.c_str() : nullptr;
}

kdev_t kernel_device_devt(const struct device *dev) {
    const std::lock_guard<std::recursive_mutex> guard(g_lock);
    const DeviceNode *node = node_of(dev);
    // 0 stands for an unknown device, but a device created with number 0 gives the same answer.
    return node != nullptr ? node->devt : 0;
}

struct device_attribute *kernel_device_attr_at(const struct device *dev, size_t index) {
    const std::lock_guard<std::recursive_mutex> guard(g_lock);
    const DeviceNode *node = node_of(dev);
    // Attributes come in creation order; an unknown device and an index past the end both give
    // null, which ends a walk.
    return node != nullptr && index < node->attributes.size() ? node->attributes[index] : nullptr;
}

}  // extern "C"
