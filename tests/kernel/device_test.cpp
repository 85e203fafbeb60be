// The device registry: character device numbers, classes, device nodes and sysfs attributes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/kernel_alloc.h"
#include "kernel/kernel_device.h"

namespace {

// Only the owner is set. These tests register numbers and look up names, and never open a device.
const struct file_operations kFops = {THIS_MODULE};

// Arguments for one registration that must be refused.
struct BadRegistration {
    unsigned int major;
    unsigned int baseminor;
    unsigned int count;
    const char *name;
};

// Major 0 asks for a free number, and the search starts at the top. The registry is shared by the
// whole process, so the test expects 511 and 510 to be free and gives both back at the end.
TEST(Chrdev, DynamicMajorsCountDownFrom511) {
    const int first = register_chrdev(0, "rn8209", &kFops);
    const int second = register_chrdev(0, "other", &kFops);
    EXPECT_EQ(first, 511);
    EXPECT_EQ(second, 510);
    EXPECT_STREQ(kernel_chrdev_name(511), "rn8209");
    EXPECT_STREQ(kernel_chrdev_name(510), "other");
    unregister_chrdev(511, "rn8209");
    EXPECT_EQ(kernel_chrdev_name(511), nullptr);
    EXPECT_STREQ(kernel_chrdev_name(510), "other");
    EXPECT_EQ(register_chrdev(0, "again", &kFops), 511);  // a freed major is handed out again
    unregister_chrdev(511, "again");
    unregister_chrdev(510, "other");
}

// One major can be shared if the minor ranges do not overlap. Minors 0 to 15 are taken first, so 8
// to 23 collides, while 16 to 31 begins just after and is accepted.
TEST(Chrdev, FixedMajorsAndMinorRanges) {
    EXPECT_EQ(__register_chrdev(240, 0, 16, "low", &kFops), 240);
    EXPECT_EQ(__register_chrdev(240, 8, 16, "overlap", &kFops), -EBUSY);
    EXPECT_EQ(__register_chrdev(240, 16, 16, "high", &kFops), 240);
    // With two ranges under one major, the lookup gives "low". Once that range is gone it finds
    // "high", so releasing one range leaves the other in place.
    EXPECT_STREQ(kernel_chrdev_name(240), "low");
    __unregister_chrdev(240, 0, 16, "low");
    EXPECT_STREQ(kernel_chrdev_name(240), "high");
    __unregister_chrdev(240, 16, 16, "high");
    EXPECT_EQ(kernel_chrdev_name(240), nullptr);
}

TEST(Chrdev, BadArgumentsAreInvalid) {
    // In order: no name, no minors, a major above 511, and a range that starts at the last minor
    // and needs one more.
    const BadRegistration cases[] = {
        {0, 0, 256, nullptr},
        {0, 0, 0, "none"},
        {512, 0, 256, "too_high"},
        {0, MINORMASK, 2, "past_last_minor"},
    };
    for (const BadRegistration &row : cases) {
        EXPECT_EQ(__register_chrdev(row.major, row.baseminor, row.count, row.name, &kFops), -EINVAL)
            << (row.name != nullptr ? row.name : "(null)");
    }
}

// Produces 14 bytes: the 13 characters of the text and a newline.
ssize_t show_value(struct device *, struct device_attribute *, char *buf) {
    return sysfs_emit(buf, "%s\n", "voltage raw=5");
}
// Returning the full count tells the caller that all the input was consumed.
ssize_t store_value(struct device *, struct device_attribute *, const char *, size_t count) {
    return static_cast<ssize_t>(count);
}

// The macro defines a variable named dev_attr_ plus the first argument, and that name is also the
// attribute's file name.
DEVICE_ATTR(rn8209_device_test, 0600, show_value, store_value);
// Readable by everyone and without a store function, to match its read-only mode.
DEVICE_ATTR(second, 0444, show_value, nullptr);

// Starts each test with one class, "rn8209_class", at index 0, and afterwards checks that the
// registry is empty and no block is left. A test therefore need not remove devices it made in this
// class, but must destroy any other class it creates.
class Registry : public ::testing::Test {
  protected:
    void SetUp() override {
        // Taken before the class is created, so the class itself is part of the leak check.
        live_before = kernel_alloc_live_blocks();
        cls = class_create("rn8209_class");
        ASSERT_FALSE(IS_ERR_OR_NULL(cls));
    }
    void TearDown() override {
        // Destroying the class also removes its devices and their attributes, so this has to come
        // before the block count is compared. It accepts null and error pointers too, in case
        // SetUp failed.
        class_destroy(cls);
        kernel_alloc_fail_after(-1);
        EXPECT_EQ(kernel_alloc_live_blocks(), live_before) << "registry objects leaked";
        EXPECT_EQ(kernel_class_at(0), nullptr);
    }
    // Turns an error pointer into null, so callers need a single check against null before they
    // use the device.
    struct device *make_device(unsigned int minor, const char *name) {
        struct device *dev = device_create(cls, nullptr, MKDEV(511, minor), nullptr, "%s", name);
        EXPECT_FALSE(IS_ERR_OR_NULL(dev)) << name;
        return IS_ERR_OR_NULL(dev) ? nullptr : dev;
    }
    // Walks the indexes until the lookup returns null, which marks the end of the list.
    std::vector<std::string> attribute_names(const struct device *dev) {
        std::vector<std::string> names;
        for (size_t i = 0; struct device_attribute *attr = kernel_device_attr_at(dev, i); ++i) {
            names.emplace_back(attr->attr.name);
        }
        return names;
    }

    long live_before = 0;
    struct kclass *cls = nullptr;
};

TEST_F(Registry, ClassNamesAreUnique) {
    struct kclass *clash = class_create("rn8209_class");
    EXPECT_TRUE(IS_ERR(clash));
    // Errors come back encoded in the pointer itself, so they are read with PTR_ERR. Comparing
    // with null would miss them.
    EXPECT_EQ(PTR_ERR(clash), -EEXIST);
    EXPECT_EQ(PTR_ERR(class_create("")), -EINVAL);
    EXPECT_EQ(PTR_ERR(class_create(nullptr)), -EINVAL);

    struct kclass *other = class_create("other_class");
    ASSERT_FALSE(IS_ERR_OR_NULL(other));
    // Classes are listed in the order they were created, and null follows the last one.
    EXPECT_EQ(kernel_class_at(0), cls);
    EXPECT_EQ(kernel_class_at(1), other);
    EXPECT_EQ(kernel_class_at(2), nullptr);
    EXPECT_STREQ(kernel_class_name(other), "other_class");
    class_destroy(other);
    EXPECT_EQ(kernel_class_at(1), nullptr);
    // Cleanup code may pass on whatever class_create returned, so null and an error pointer must
    // both be ignored.
    class_destroy(nullptr);
    class_destroy(static_cast<struct kclass *>(ERR_PTR(-EEXIST)));
}

TEST_F(Registry, ClassCreateReportsOutOfMemory) {
    kernel_alloc_fail_after(0);
    EXPECT_EQ(PTR_ERR(class_create("starved")), -ENOMEM);
    // The class exists already, so this failure comes from the device's own allocation. The lookup
    // below shows that no half-made device stays in the list.
    EXPECT_EQ(PTR_ERR(device_create(cls, nullptr, MKDEV(511, 0), nullptr, "dev")), -ENOMEM);
    kernel_alloc_fail_after(-1);
    EXPECT_EQ(kernel_class_device_at(cls, 0), nullptr);
}

TEST_F(Registry, DevicesAreNamedAndNumbered) {
    struct device *dev =
        device_create(cls, nullptr, MKDEV(511, 3), nullptr, "rn8209_%s%d", "device", 3);
    ASSERT_FALSE(IS_ERR_OR_NULL(dev));
    EXPECT_STREQ(dev_name(dev), "rn8209_device3");
    EXPECT_STREQ(dev->kobj.name, "rn8209_device3");
    EXPECT_EQ(kernel_device_devt(dev), MKDEV(511, 3));
    EXPECT_EQ(kernel_class_device_at(cls, 0), dev);
    EXPECT_EQ(kernel_class_device_at(cls, 1), nullptr);

    // The number 4 is free, so it is the name alone that causes the clash.
    EXPECT_EQ(PTR_ERR(device_create(cls, nullptr, MKDEV(511, 4), nullptr, "rn8209_device3")),
              -EEXIST);
    // An empty result after formatting is refused, and so is a slash, which would split the name
    // into a path. A missing class is invalid too.
    EXPECT_EQ(PTR_ERR(device_create(cls, nullptr, MKDEV(511, 4), nullptr, "%s", "")), -EINVAL);
    EXPECT_EQ(PTR_ERR(device_create(cls, nullptr, MKDEV(511, 4), nullptr, "a/b")), -EINVAL);
    EXPECT_EQ(PTR_ERR(device_create(nullptr, nullptr, MKDEV(511, 4), nullptr, "x")), -EINVAL);
    EXPECT_EQ(dev_name(nullptr), nullptr);
}

TEST_F(Registry, AttributesAreFoundAndDispatch) {
    struct device *dev = make_device(0, "rn8209_device");
    ASSERT_NE(dev, nullptr);
    // Registration takes the embedded kobject and attribute, as a driver would pass them. The
    // lookup later returns the surrounding device_attribute.
    ASSERT_EQ(sysfs_create_file(&dev->kobj, &dev_attr_rn8209_device_test.attr), 0);
    ASSERT_EQ(sysfs_create_file(&dev->kobj, &dev_attr_second.attr), 0);
    // A second file of the same name is refused and the first one stays, as the list below shows.
    EXPECT_EQ(sysfs_create_file(&dev->kobj, &dev_attr_second.attr), -EEXIST);
    EXPECT_EQ(attribute_names(dev), (std::vector<std::string>{"rn8209_device_test", "second"}));

    struct device_attribute *attr = kernel_device_attr_at(dev, 0);
    ASSERT_EQ(attr, &dev_attr_rn8209_device_test);
    EXPECT_EQ(attr->attr.mode, 0600);
    // The show function may write up to one page, so the buffer must be that large.
    std::vector<char> page(PAGE_SIZE);
    EXPECT_EQ(attr->show(dev, attr, page.data()), 14);
    EXPECT_STREQ(page.data(), "voltage raw=5\n");
    // Eight bytes are the word and its newline, and the store function reports them all as used.
    EXPECT_EQ(attr->store(dev, attr, "voltage\n", 8), 8);

    sysfs_remove_file(&dev->kobj, &dev_attr_rn8209_device_test.attr);
    EXPECT_EQ(attribute_names(dev), std::vector<std::string>{"second"});
}

TEST_F(Registry, AttributeArgumentsAreChecked) {
    struct device *dev = make_device(0, "rn8209_device");
    ASSERT_NE(dev, nullptr);
    // A kobject that belongs to no registered device, so there is nothing to attach a file to.
    struct kobject stray = {"stray"};
    // Mode 0666 lets everyone write, which is refused for attributes.
    const struct attribute world_writable = {"open", 0666};
    const struct attribute unnamed = {nullptr, 0600};
    EXPECT_EQ(sysfs_create_file(&stray, &dev_attr_second.attr), -EINVAL);
    EXPECT_EQ(sysfs_create_file(nullptr, &dev_attr_second.attr), -EINVAL);
    EXPECT_EQ(sysfs_create_file(&dev->kobj, nullptr), -EINVAL);
    EXPECT_EQ(sysfs_create_file(&dev->kobj, &world_writable), -EINVAL);
    EXPECT_EQ(sysfs_create_file(&dev->kobj, &unnamed), -EINVAL);
    EXPECT_TRUE(attribute_names(dev).empty());
}

TEST_F(Registry, DeviceDestroyRemovesNodeAndAttributes) {
    struct device *first = make_device(0, "first");
    struct device *second = make_device(1, "second");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(sysfs_create_file(&first->kobj, &dev_attr_second.attr), 0);

    // The node is found by its number, not its pointer. The pointer first must not be used after
    // this call.
    device_destroy(cls, MKDEV(511, 0));
    // The remaining device moves up to index 0, so an index is not a lasting handle.
    EXPECT_EQ(kernel_class_device_at(cls, 0), second);
    EXPECT_EQ(kernel_class_device_at(cls, 1), nullptr);
    device_destroy(cls, MKDEV(511, 9));  // no such node: nothing happens
    EXPECT_EQ(kernel_class_device_at(cls, 0), second);

    // Both the name and the number are free again, and the new device does not inherit the
    // attribute of the old one.
    struct device *again = make_device(0, "first");
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(attribute_names(again).empty());
}

TEST_F(Registry, ClassDestroyRemovesRemainingDevices) {
    // Uses a class of its own, because the fixture's class is destroyed in TearDown, after the
    // test can no longer look.
    struct kclass *other = class_create("other_class");
    ASSERT_FALSE(IS_ERR_OR_NULL(other));
    for (unsigned int minor = 0; minor < 3; ++minor) {
        struct device *dev =
            device_create(other, nullptr, MKDEV(510, minor), nullptr, "node%u", minor);
        ASSERT_FALSE(IS_ERR_OR_NULL(dev));
        ASSERT_EQ(sysfs_create_file(&dev->kobj, &dev_attr_second.attr), 0);
    }
    class_destroy(other);
    EXPECT_EQ(kernel_class_at(1), nullptr);  // TearDown checks nothing leaked
}

// Length of the text before its newline, and the number of characters that must arrive.
struct EmitCase {
    size_t length;
    size_t emitted;
};

// A page holds at most PAGE_SIZE - 1 characters and the terminator. Text of PAGE_SIZE - 2 just
// fits with its newline. One character more fills the page and loses the newline, so both cases
// return the same count.
TEST(SysfsEmit, IsBoundedToOnePage) {
    const EmitCase cases[] = {{0, 1},
                              {13, 14},
                              {PAGE_SIZE - 2, PAGE_SIZE - 1},
                              {PAGE_SIZE - 1, PAGE_SIZE - 1},
                              {3 * PAGE_SIZE, PAGE_SIZE - 1}};
    for (const EmitCase &row : cases) {
        // Sixteen marker bytes follow the page, so an overrun lands in owned memory and can be
        // detected.
        std::vector<char> buf(PAGE_SIZE + 16, '#');
        const std::string text(row.length, 'v');
        EXPECT_EQ(sysfs_emit(buf.data(), "%s\n", text.c_str()), static_cast<int>(row.emitted));
        EXPECT_EQ(std::strlen(buf.data()), row.emitted);
        EXPECT_EQ(buf[PAGE_SIZE], '#') << "wrote past the page";
    }
    EXPECT_EQ(sysfs_emit(nullptr, "x"), 0);
}

// Two strings and whether they count as equal.
struct StreqCase {
    const char *a;
    const char *b;
    bool equal;
};

// Text written to a sysfs file from a shell usually ends in a newline, so one is ignored at the
// end of either string. A second newline, a trailing space, text after the newline or another
// letter case still makes a difference.
TEST(SysfsStreq, IgnoresOneTrailingNewline) {
    const StreqCase cases[] = {
        {"voltage", "voltage", true},
        {"voltage\n", "voltage", true},
        {"voltage", "voltage\n", true},
        {"voltage\n", "voltage\n", true},
        {"voltage\n\n", "voltage", false},
        {"voltage ", "voltage", false},
        {"volt", "voltage", false},
        {"", "\n", true},
        {"\n", "", true},
        {"current", "voltage", false},
        {"voltage\nx", "voltage", false},
        {"Voltage", "voltage", false},
    };
    for (const StreqCase &row : cases) {
        // The result is compared with zero first, because the function returns an integer and the
        // table holds a bool.
        EXPECT_EQ(sysfs_streq(row.a, row.b) != 0, row.equal) << '"' << row.a << "\" vs \"" << row.b;
    }
    // A null string equals nothing and must not be read.
    EXPECT_EQ(sysfs_streq(nullptr, "x"), 0);
}

}  // namespace
