// Resolution and file contents of the sysfs-like tree over the kernel layer's registry.
#include "sysfs_tree.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

namespace rn8209_host {

namespace {

// Maps slash-separated paths onto the kernel layer's registered classes, devices, attributes and
// parameters, and produces or accepts the text of the files among them. Resolving and listing both
// split the path and branch on its first part and its depth, so a change to the layout has to be
// made in both. A resolved Node carries raw pointers into the registry, which the node functions
// then use without another lookup; it is usable only while those objects stay registered. Nothing
// is cached here, so each lookup walks the registry again.
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kDeviceNumberMode = 0444;
constexpr std::string_view kClassDir = "class";
constexpr std::string_view kModuleDir = "module";
constexpr std::string_view kParametersDir = "parameters";
constexpr std::string_view kDeviceNumberFile = "dev";

// The parts are views into the caller's text and must not outlive it. Repeated and trailing
// slashes vanish: "/class//x/" gives "class" and "x", while "/" and an empty path give no parts,
// which the callers take as the root.
std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const size_t start = path.find_first_not_of('/');
        if (start == std::string_view::npos)
            break;
        path.remove_prefix(start);
        // For the last part find returns npos; the minimum turns that into the remaining length,
        // which remove_prefix needs to stay in range.
        const size_t end = std::min(path.find('/'), path.size());
        parts.push_back(path.substr(0, end));
        path.remove_prefix(end);
    }
    return parts;
}

// Calls visit for each element that at(i) yields until it yields null; stops early when visit
// returns true, and returns that element (or null).
template <typename T, typename At, typename Visit>
T *walk(At at, Visit visit) {
    for (size_t i = 0;; ++i) {
        T *item = at(i);
        if (item == nullptr || visit(item))
            return item;
    }
}

// Names are compared by content and the walk stops at the first match, so of two classes with one
// name the later is unreachable.
struct kclass *find_class(std::string_view name) {
    return walk<struct kclass>(
        kernel_class_at, [name](const struct kclass *c) { return kernel_class_name(c) == name; });
}

struct device *find_device(const struct kclass *cls, std::string_view name) {
    return walk<struct device>([cls](size_t i) { return kernel_class_device_at(cls, i); },
                               [name](const struct device *d) { return dev_name(d) == name; });
}

struct device_attribute *find_attribute(const struct device *dev, std::string_view name) {
    return walk<struct device_attribute>([dev](size_t i) { return kernel_device_attr_at(dev, i); },
                                         [name](const struct device_attribute *a) {
                                             return std::string_view(a->attr.name) == name;
                                         });
}

// Parameters with no permission bits have no file, as in sysfs.
const struct kernel_param *find_parameter(std::string_view name) {
    return walk<const struct kernel_param>(kernel_param_at, [name](const struct kernel_param *p) {
        return p->perm != 0 && std::string_view(p->name) == name;
    });
}

// The object pointers keep their null defaults, so a directory node says nothing about which class
// or device it stands for.
Node directory() {
    return Node{.kind = NodeKind::directory, .mode = kDirectoryMode};
}

}  // namespace

// Checks one level at a time, so a missing class or device ends the search before anything beneath
// it is looked up. "/class/rn8209_class/rn8209_device/rn8209_device_test" has four parts and ends
// at the attribute; a fifth part yields nothing, because files have no children.
std::optional<Node> SysfsTree::resolve(std::string_view path) const {
    const std::vector<std::string_view> parts = split(path);
    if (parts.empty())
        return directory();
    if (parts[0] == kClassDir) {
        if (parts.size() == 1)
            return directory();
        const struct kclass *cls = find_class(parts[1]);
        if (cls == nullptr)
            return std::nullopt;
        if (parts.size() == 2)
            return directory();
        struct device *dev = find_device(cls, parts[2]);
        if (dev == nullptr)
            return std::nullopt;
        if (parts.size() == 3)
            return directory();
        if (parts.size() != 4)
            return std::nullopt;
        // Tested before the registered attributes, so an attribute that was also called "dev"
        // would be hidden by the device number.
        if (parts[3] == kDeviceNumberFile) {
            return Node{NodeKind::device_number, kDeviceNumberMode, dev, nullptr, nullptr};
        }
        struct device_attribute *attr = find_attribute(dev, parts[3]);
        if (attr == nullptr)
            return std::nullopt;
        // The mask keeps just the read, write and execute bits: a mode of 0600 passes through
        // unchanged.
        return Node{NodeKind::attribute, static_cast<mode_t>(attr->attr.mode & 0777), dev, attr,
                    nullptr};
    }
    if (parts[0] == kModuleDir) {
        if (parts.size() == 1)
            return directory();
        if (parts[1] != module_name_)
            return std::nullopt;
        if (parts.size() == 2)
            return directory();
        if (parts[2] != kParametersDir)
            return std::nullopt;
        if (parts.size() == 3)
            return directory();
        if (parts.size() != 4)
            return std::nullopt;
        const struct kernel_param *param = find_parameter(parts[3]);
        if (param == nullptr)
            return std::nullopt;
        return Node{NodeKind::parameter, static_cast<mode_t>(param->perm & 0777), nullptr, nullptr,
                    param};
    }
    return std::nullopt;
}

// A file, an unknown path and a directory without entries all give an empty list; resolve is what
// tells them apart.
std::vector<std::string> SysfsTree::list(std::string_view path) const {
    const std::vector<std::string_view> parts = split(path);
    std::vector<std::string> names;
    // Returns false so that walk carries on to the end of the registry instead of stopping at the
    // first name.
    const auto add = [&names](const char *name) {
        names.emplace_back(name);
        return false;
    };
    if (parts.empty()) {
        names = {std::string(kClassDir), std::string(kModuleDir)};
    } else if (parts[0] == kClassDir && parts.size() == 1) {
        walk<struct kclass>(kernel_class_at,
                            [&](const struct kclass *c) { return add(kernel_class_name(c)); });
    } else if (parts[0] == kClassDir && parts.size() == 2) {
        if (const struct kclass *cls = find_class(parts[1])) {
            walk<struct device>([cls](size_t i) { return kernel_class_device_at(cls, i); },
                                [&](const struct device *d) { return add(dev_name(d)); });
        }
    } else if (parts[0] == kClassDir && parts.size() == 3) {
        const struct kclass *cls = find_class(parts[1]);
        // The class may be missing, so the device lookup runs only when there is one to search.
        if (const struct device *dev = cls != nullptr ? find_device(cls, parts[2]) : nullptr) {
            names.emplace_back(kDeviceNumberFile);
            walk<struct device_attribute>(
                [dev](size_t i) { return kernel_device_attr_at(dev, i); },
                [&](const struct device_attribute *a) { return add(a->attr.name); });
        }
    } else if (parts[0] == kModuleDir && parts.size() == 1) {
        names = {module_name_};
    } else if (parts[0] == kModuleDir && parts.size() == 2 && parts[1] == module_name_) {
        names = {std::string(kParametersDir)};
    } else if (parts[0] == kModuleDir && parts.size() == 3 && parts[1] == module_name_ &&
               parts[2] == kParametersDir) {
        walk<const struct kernel_param>(kernel_param_at, [&](const struct kernel_param *p) {
            // Leaves out the same parameters that find_parameter refuses, so every listed name can
            // be resolved. Both branches give false, which keeps the walk going.
            return p->perm != 0 ? add(p->name) : false;
        });
    }
    return names;
}

// For an attribute the show callback decides, not the permission bits in mode.
bool node_readable(const Node &node) {
    return node.kind == NodeKind::device_number || node.kind == NodeKind::parameter ||
           (node.kind == NodeKind::attribute && node.attr->show != nullptr);
}

// Parameters are refused whatever their permission bits say, which keeps them fixed once the
// module is loaded.
bool node_writable(const Node &node) {
    return node.kind == NodeKind::attribute && node.attr->store != nullptr;
}

// On an error *out keeps its former content; otherwise the result equals its new size.
ssize_t node_read(const Node &node, std::string *out) {
    switch (node.kind) {
        case NodeKind::attribute: {
            if (node.attr->show == nullptr)
                return -EIO;
            // The show callback is given no buffer size, so it has to keep within one page by
            // itself.
            std::array<char, PAGE_SIZE> page{};
            const ssize_t length = node.attr->show(node.dev, node.attr, page.data());
            // Must come before the cast below, where a negative number would turn into a huge
            // length.
            if (length < 0)
                return length;
            // A callback may report more than it stored, as snprintf does when it truncates; the
            // limit keeps the copy inside the page. With a page of 4096 bytes, a reported 5000
            // becomes 4095.
            out->assign(page.data(), std::min<size_t>(static_cast<size_t>(length), PAGE_SIZE - 1));
            return static_cast<ssize_t>(out->size());
        }
        case NodeKind::device_number: {
            const kdev_t devt = kernel_device_devt(node.dev);
            *out = std::to_string(MAJOR(devt)) + ":" + std::to_string(MINOR(devt)) + "\n";
            return static_cast<ssize_t>(out->size());
        }
        case NodeKind::parameter: {
            // The parameter holds the address of a char pointer, so this fetches the present
            // value, which may be null.
            const char *value = *node.param->value;
            *out = std::string(value != nullptr ? value : "(null)") + "\n";
            return static_cast<ssize_t>(out->size());
        }
        case NodeKind::directory:
            break;
    }
    return -EISDIR;
}

ssize_t node_write(const Node &node, std::string_view text) {
    if (!node_writable(node))
        return -EACCES;
    // A text of exactly PAGE_SIZE bytes is still accepted; the terminating zero is not counted.
    if (text.size() > PAGE_SIZE)
        return -E2BIG;
    const std::string terminated(text);  // the store callback relies on a terminating zero
    // The length excludes the added zero: "voltage" with a newline is passed on as 8 bytes.
    return node.attr->store(node.dev, node.attr, terminated.c_str(), terminated.size());
}

}  // namespace rn8209_host
