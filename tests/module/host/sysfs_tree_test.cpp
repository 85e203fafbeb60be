// The host's sysfs-like tree over the device registry: paths, listings, reads and writes.
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/kernel_device.h"
#include "kernel/kernel_module.h"
#include "kernel/kernel_string.h"
#include "module/rn8209_sample.h"
#include "sysfs_tree.h"

namespace {

using rn8209_host::Node;
using rn8209_host::NodeKind;
using rn8209_host::SysfsTree;

// Checks how sysfs-style paths become nodes and what listing, reading and writing them gives. The
// fixture registers a class, a device with four attributes and a parameter with no permissions,
// and tree_ finds them by path. A resolved node then goes to node_read or node_write, which end in
// the show and store callbacks defined here. last_stored carries what a store callback received
// back to the test, so SetUp empties it.
std::string last_stored;

// Returns the length written, 6 for "shown" and its newline, which node_read must pass on as its
// result.
ssize_t show_fixed(struct device *, struct device_attribute *, char *buf) {
    return sysfs_emit(buf, "%s\n", "shown");
}
// A negative result from a show callback has to reach the reader unchanged.
ssize_t show_failing(struct device *, struct device_attribute *, char *) {
    return -EIO;
}
// Returning count tells the writer that all the bytes were taken.
ssize_t store_keep(struct device *, struct device_attribute *, const char *buf, size_t count) {
    last_stored = buf;  // relies on the terminating zero
    return static_cast<ssize_t>(count);
}

// The four attributes cover both callbacks, show alone, store alone, and a show that fails. The
// modes agree with the callbacks present.
struct device_attribute rw_attr = __ATTR(rw_attr, 0600, show_fixed, store_keep);
struct device_attribute ro_attr = __ATTR(ro_attr, 0444, show_fixed, nullptr);
struct device_attribute wo_attr = __ATTR(wo_attr, 0200, nullptr, store_keep);
struct device_attribute bad_attr = __ATTR(bad_attr, 0444, show_failing, nullptr);

char hidden_value[] = "secret";
char *hidden = hidden_value;
// Permission 0 is what keeps this parameter out of the tree, although it is registered like the
// others.
const struct kernel_param kHiddenParam = {"hidden", &hidden, 0, "not exported"};

class SysfsTreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(rn8209_sample_register_params(), 0);
        ASSERT_EQ(kernel_param_register(&kHiddenParam), 0);
        cls_ = class_create("test_class");
        ASSERT_FALSE(IS_ERR_OR_NULL(cls_));
        // Major 300 and minor 5 are what the "dev" entry must print, and the format gives the name
        // "test_device" used in device_dir_.
        dev_ = device_create(cls_, nullptr, MKDEV(300, 5), nullptr, "test_%s", "device");
        ASSERT_FALSE(IS_ERR_OR_NULL(dev_));
        // The order of creation matters, because the listing test expects the attributes in this
        // order.
        for (struct device_attribute *attr : {&rw_attr, &ro_attr, &wo_attr, &bad_attr}) {
            ASSERT_EQ(sysfs_create_file(&dev_->kobj, &attr->attr), 0);
        }
        last_stored.clear();
    }
    // Removes the device before the class it belongs to. The checks cover a SetUp that stopped
    // before one of them was created.
    void TearDown() override {
        if (!IS_ERR_OR_NULL(dev_))
            device_destroy(cls_, MKDEV(300, 5));
        if (!IS_ERR_OR_NULL(cls_))
            class_destroy(cls_);
    }
    // An unresolved path is recorded as a failure and yields an empty Node, so the calling test
    // can go on.
    Node node(const std::string &path) const {
        const std::optional<Node> found = tree_.resolve(path);
        EXPECT_TRUE(found.has_value()) << path;
        return found.value_or(Node{});
    }

    // Built before SetUp registers anything, so the tree has to look into the registries at the
    // time of the call and cannot keep a snapshot.
    const SysfsTree tree_{"rn8209_sample"};
    struct kclass *cls_ = nullptr;
    struct device *dev_ = nullptr;
    const std::string device_dir_ = "/class/test_class/test_device";
};

TEST_F(SysfsTreeTest, PathsResolveToTheirNodes) {
    struct Case {
        std::string path;
        NodeKind kind;
        mode_t mode;
    };
    // The rows with a trailing slash and with doubled slashes must lead to the same kind of node
    // as the plain spelling.
    const std::vector<Case> cases = {
        {"/", NodeKind::directory, 0755},
        {"/class", NodeKind::directory, 0755},
        {"/class/test_class", NodeKind::directory, 0755},
        {device_dir_, NodeKind::directory, 0755},
        {device_dir_ + "/", NodeKind::directory, 0755},
        {device_dir_ + "/dev", NodeKind::device_number, 0444},
        {device_dir_ + "/rw_attr", NodeKind::attribute, 0600},
        {device_dir_ + "/ro_attr", NodeKind::attribute, 0444},
        {"/module/rn8209_sample/parameters", NodeKind::directory, 0755},
        {"/module/rn8209_sample/parameters/uart_dev", NodeKind::parameter, 0444},
        {"//module//rn8209_sample/parameters/flash_meta_file", NodeKind::parameter, 0444},
    };
    for (const Case &c : cases) {
        const Node n = node(c.path);
        EXPECT_EQ(n.kind, c.kind) << c.path;
        EXPECT_EQ(n.mode, c.mode) << c.path;
    }
    // An attribute node carries both the attribute and its device, since the callbacks take both.
    EXPECT_EQ(node(device_dir_ + "/rw_attr").attr, &rw_attr);
    EXPECT_EQ(node(device_dir_ + "/rw_attr").dev, dev_);
}

TEST_F(SysfsTreeTest, UnknownPathsAndHiddenParametersDoNotResolve) {
    // The "/more" rows go one step below a leaf, which must not resolve as if the leaf were a
    // directory. "hidden" is registered and still must not be found.
    const std::vector<std::string> paths = {"/nothing",
                                            "/class/none",
                                            "/class/test_class/none",
                                            device_dir_ + "/none",
                                            device_dir_ + "/dev/more",
                                            "/module/other",
                                            "/module/rn8209_sample/other",
                                            "/module/rn8209_sample/parameters/none",
                                            "/module/rn8209_sample/parameters/hidden",
                                            "/module/rn8209_sample/parameters/uart_dev/more"};
    for (const std::string &path : paths) {
        EXPECT_FALSE(tree_.resolve(path).has_value()) << path;
    }
}

TEST_F(SysfsTreeTest, DirectoriesListTheirEntriesInRegistryOrder) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(tree_.list("/"), (Names{"class", "module"}));
    const Names classes = tree_.list("/class");
    // Other classes may be registered as well, so this looks for the one name instead of comparing
    // the whole list.
    EXPECT_NE(std::find(classes.begin(), classes.end(), "test_class"), classes.end());
    EXPECT_EQ(tree_.list("/class/test_class"), (Names{"test_device"}));
    // "dev" comes first, ahead of the attributes in their order of creation.
    EXPECT_EQ(tree_.list(device_dir_), (Names{"dev", "rw_attr", "ro_attr", "wo_attr", "bad_attr"}));
    EXPECT_EQ(tree_.list("/module"), (Names{"rn8209_sample"}));
    EXPECT_EQ(tree_.list("/module/rn8209_sample"), (Names{"parameters"}));
    // The full comparison also shows that "hidden" is left out of listings, not just of lookups.
    EXPECT_EQ(tree_.list("/module/rn8209_sample/parameters"),
              (Names{"uart_dev", "flash_data_file", "flash_meta_file", "link_pacing", "uart_baud",
                     "uart_parity"}));
    EXPECT_TRUE(tree_.list("/class/none").empty());
}

TEST_F(SysfsTreeTest, ReadsGiveShowOutputDeviceNumberAndParameterValue) {
    std::string text;
    EXPECT_EQ(rn8209_host::node_read(node(device_dir_ + "/ro_attr"), &text), 6);
    EXPECT_EQ(text, "shown\n");
    EXPECT_EQ(rn8209_host::node_read(node(device_dir_ + "/dev"), &text), 6);
    EXPECT_EQ(text, "300:5\n");
    // Built from the variable's present value, so the test does not depend on a particular
    // default.
    const std::string expected_param = std::string(uart_dev) + "\n";
    EXPECT_EQ(rn8209_host::node_read(node("/module/rn8209_sample/parameters/uart_dev"), &text),
              static_cast<ssize_t>(expected_param.size()));
    EXPECT_EQ(text, expected_param);
    EXPECT_EQ(rn8209_host::node_read(node(device_dir_ + "/bad_attr"), &text), -EIO);
    EXPECT_EQ(rn8209_host::node_read(node("/class"), &text), -EISDIR);
}

TEST_F(SysfsTreeTest, OnlyAttributesWithTheirCallbackAreReadableOrWritable) {
    struct Case {
        std::string path;
        bool readable;
        bool writable;
    };
    // A parameter and the device number can be read but not written, just like an attribute
    // without a store callback.
    const std::vector<Case> cases = {
        {device_dir_ + "/rw_attr", true, true},
        {device_dir_ + "/ro_attr", true, false},
        {device_dir_ + "/wo_attr", false, true},
        {device_dir_ + "/dev", true, false},
        {"/module/rn8209_sample/parameters/uart_dev", true, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(rn8209_host::node_readable(node(c.path)), c.readable) << c.path;
        EXPECT_EQ(rn8209_host::node_writable(node(c.path)), c.writable) << c.path;
    }
}

TEST_F(SysfsTreeTest, WritesReachTheStoreTerminatedAndAtMostOnePage) {
    const Node rw = node(device_dir_ + "/rw_attr");
    // Written bytes carry no terminating zero of their own.
    const std::string written = "voltage\nGARBAGE";
    // The view ends after 8 characters, but "GARBAGE" follows directly in memory. A store handed
    // the raw pointer would keep it, so node_write must pass a terminated copy.
    EXPECT_EQ(rn8209_host::node_write(rw, std::string_view(written).substr(0, 8)), 8);
    EXPECT_EQ(last_stored, "voltage\n");
    const std::string page(PAGE_SIZE, 'x');
    // Exactly one page is accepted and one byte more is refused with -E2BIG as a whole, not
    // shortened.
    EXPECT_EQ(rn8209_host::node_write(rw, page), PAGE_SIZE);
    EXPECT_EQ(rn8209_host::node_write(rw, page + "x"), -E2BIG);
    // The refusal comes from the missing store callback: neither node has one.
    EXPECT_EQ(rn8209_host::node_write(node(device_dir_ + "/ro_attr"), "x"), -EACCES);
    EXPECT_EQ(rn8209_host::node_write(node(device_dir_ + "/dev"), "x"), -EACCES);
}

}  // namespace
