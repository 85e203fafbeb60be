// The kernel layer's registry seen as a sysfs-like tree of directories and files:
//   class/<class>/<device>/<attribute>, class/<class>/<device>/dev,
//   module/<module>/parameters/<parameter>
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/kernel_device.h"
#include "kernel/kernel_module.h"

namespace rn8209_host {

enum class NodeKind { directory, attribute, device_number, parameter };

struct Node {
    NodeKind kind = NodeKind::directory;
    mode_t mode = 0;  // permission bits
    struct device *dev = nullptr;
    struct device_attribute *attr = nullptr;
    const struct kernel_param *param = nullptr;
};

class SysfsTree {
  public:
    // module_name names the directory of the parameters under module/.
    explicit SysfsTree(std::string module_name) : module_name_(std::move(module_name)) {}

    // The node at an absolute path ("/" is the root), or nothing.
    std::optional<Node> resolve(std::string_view path) const;
    // The entry names of a directory node's path, in registry order.
    std::vector<std::string> list(std::string_view path) const;

  private:
    std::string module_name_;
};

// Whether a file node can be read or written through its open file.
bool node_readable(const Node &node);
bool node_writable(const Node &node);

// The text a read of a file node returns: the attribute's show output, "MAJOR:MINOR\n", or the
// parameter's value and a newline. A negative error number when the show callback fails.
ssize_t node_read(const Node &node, std::string *out);

// Hands written text to the attribute's store callback, as sysfs does: at most one page, ending
// in a terminating zero. The callback's result (bytes taken, or a negative error number).
ssize_t node_write(const Node &node, std::string_view text);

}  // namespace rn8209_host
