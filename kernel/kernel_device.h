/*
 * Character devices, device classes, device nodes and sysfs attributes: an in-process registry
 * with the kernel's semantics, which the module host exports as a file system.
 */
#ifndef RN8209_KERNEL_DEVICE_H
#define RN8209_KERNEL_DEVICE_H

#include <stddef.h>

#include "kernel/kernel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PAGE_SIZE 4096

struct module;
extern struct module __this_module;
#define THIS_MODULE (&__this_module)

/* Operations table of a character device; this layer looks only at the owner. */
struct file_operations {
    struct module *owner;
};

/*
 * Registers count minors from baseminor under name. major 0 asks for a free major number
 * (handed out from 511 downwards to 384, the kernel's extended dynamic range). Returns the major,
 * or a negative error number: -EBUSY for a major in use, -EINVAL for bad arguments.
 */
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                      const char *name, const struct file_operations *fops);
/* Releases the region registered with the same major, baseminor and count; nothing otherwise. */
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                         const char *name);
#define register_chrdev(major, name, fops) __register_chrdev(major, 0, 256, name, fops)
#define unregister_chrdev(major, name) __unregister_chrdev(major, 0, 256, name)

struct kobject {
    const char *name;
};

struct kclass; /* a device class (the kernel's struct class); opaque */

struct device {
    struct kobject kobj;
    /* the rest is private to the registry */
};

struct attribute {
    const char *name;
    umode_t mode; /* permission bits, e.g. 0600 */
};

struct device_attribute {
    struct attribute attr;
    ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
    ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf,
                     size_t count);
};

#define __ATTR(attr_name, attr_mode, attr_show, attr_store) \
    { {#attr_name, (umode_t)(attr_mode)}, attr_show, attr_store }
#define DEVICE_ATTR(attr_name, attr_mode, attr_show, attr_store) \
    struct device_attribute dev_attr_##attr_name =               \
        __ATTR(attr_name, attr_mode, attr_show, attr_store)

/* Creates a class; an error pointer on failure (-EEXIST for a name in use, -ENOMEM). The registry
 * owns it; the caller ends it with class_destroy. */
struct kclass *class_create(const char *name);
/* Removes the class with its devices and their attributes; a class not registered is ignored. */
void class_destroy(struct kclass *cls);

/* Creates a device node in cls; the name is formatted from fmt. Error pointer on failure. The
 * node belongs to the registry until device_destroy or class_destroy. */
struct device *device_create(struct kclass *cls, struct device *parent, kdev_t devt, void *drvdata,
                             const char *fmt, ...) __attribute__((format(printf, 5, 6)));
/* Removes the node of cls with device number devt, and its attributes. */
void device_destroy(struct kclass *cls, kdev_t devt);

/* Adds attr to the object of a device. 0, -EEXIST for a name already there, -EINVAL. attr stays
 * the caller's and must outlive the device (or sysfs_remove_file). */
int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns);
#define sysfs_create_file(kobj, attr) sysfs_create_file_ns(kobj, attr, NULL)
void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr); /* detaches attr */

/* Formats into a sysfs page buffer (at most PAGE_SIZE - 1 characters); returns the length. */
int sysfs_emit(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Non-zero when the texts are equal, where one trailing line feed of either is ignored. */
int sysfs_streq(const char *s1, const char *s2);

/* ---- Registry view for the host program ----
 * Reads under the registry's lock; never blocks beyond it. Names and objects returned stay valid
 * until their class or device is destroyed. An object that is not registered gives null (0). */

/* The i-th class in creation order, or null past the end. */
struct kclass *kernel_class_at(size_t index);
const char *kernel_class_name(const struct kclass *cls); /* the class's name */
/* The i-th device of a class in creation order, or null past the end. */
struct device *kernel_class_device_at(const struct kclass *cls, size_t index);
const char *dev_name(const struct device *dev);      /* the device node's name */
kdev_t kernel_device_devt(const struct device *dev); /* its device number */
/* The i-th attribute of a device, or null past the end. */
struct device_attribute *kernel_device_attr_at(const struct device *dev, size_t index);
/* Name of the registered character device holding major, or null. */
const char *kernel_chrdev_name(unsigned int major);

#ifdef __cplusplus
}
#endif

#endif
