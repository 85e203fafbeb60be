// Module load and unload, parameters, and the binding and start of the driver instance.
#include "module/rn8209_sample.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "diagnostic_attribute.h"
#include "kernel/kernel_device.h"
#include "kernel/kernel_fpu.h"
#include "kernel/kernel_log.h"
#include "kernel/kernel_module.h"
#include "module/rn8209_platform_hooks.h"
#include "pu/pu_mem_tracker.h"
#include "serial/meter_uart.h"

namespace {

char default_uart_dev[] = "/dev/ttyAMA1";
char default_flash_data_file[] = FLASH_DEFAULT_DATA_FILE;
char default_flash_meta_file[] = FLASH_DEFAULT_META_FILE;
char default_link_pacing[] = "fixed";
char default_uart_baud[] = "9600";
char default_uart_parity[] = "none";

constexpr umode_t kParamMode = 0444;
const std::array<kernel_param, 6> kParams = {{
    {"uart_dev", &uart_dev, kParamMode, "rn8209 计量芯片所接的串口设备 (默认 /dev/ttyAMA1)"},
    {"flash_data_file", &flash_data_file, kParamMode,
     "NOR Flash 仿真数据文件 (默认 flash_data.bin)"},
    {"flash_meta_file", &flash_meta_file, kParamMode,
     "NOR Flash 仿真元数据文件 (默认 flash_meta.bin)"},
    {"link_pacing", &link_pacing, kParamMode,
     "串口节奏: fixed 每帧后停 100 ms (默认), reply 应答一到即继续"},
    {"uart_baud", &uart_baud, kParamMode, "串口波特率 (默认 9600)"},
    {"uart_parity", &uart_parity, kParamMode, "串口校验位: none, even 或 odd (默认 none)"},
}};

// Sets the serial link's pacing from link_pacing; unknown text keeps the fixed pacing.
void apply_link_pacing() {
    meter_uart_pacing_t pacing = METER_UART_PACING_FIXED;
    if (link_pacing != nullptr && meter_uart_parse_pacing(link_pacing, &pacing) != 0) {
        pr_err("rn8209_sample: link_pacing=%s is neither fixed nor reply; using fixed\n",
               link_pacing);
    }
    meter_uart_set_pacing(pacing);
}

// Sets the serial line from uart_baud and uart_parity; a value the port cannot take keeps that
// setting's default (9600, none).
void apply_line_settings() {
    meter_uart_line_t line = {9600, METER_UART_PARITY_NONE};
    if (uart_baud != nullptr && meter_uart_parse_baud(uart_baud, &line.baud) != 0) {
        pr_err("rn8209_sample: uart_baud=%s is no baud rate the port can run; using 9600\n",
               uart_baud);
    }
    if (uart_parity != nullptr && meter_uart_parse_parity(uart_parity, &line.parity) != 0) {
        pr_err("rn8209_sample: uart_parity=%s is neither none, even nor odd; using none\n",
               uart_parity);
    }
    meter_uart_set_line(line);
}

const struct file_operations rn8209_fops = {THIS_MODULE};

int major = 0;  // character device major; 0 while not registered
struct kclass *cls = nullptr;
struct device *rn8209_device = nullptr;

// Start-up configuration of the module's meter.
rn8209_config_t startup_config() {
    return rn8209_board_config(1.0f, 1.0f);
}

// Removes the device objects that exist, newest first.
void remove_device_objects() {
    if (rn8209_device != nullptr) {
        device_destroy(cls, MKDEV(major, 0));
        rn8209_device = nullptr;
    }
    if (cls != nullptr) {
        class_destroy(cls);
        cls = nullptr;
    }
    if (major > 0) {
        __unregister_chrdev(static_cast<unsigned int>(major), 0, RN8209_CHRDEV_MINORS,
                            RN8209_CHRDEV_NAME);
        major = 0;
    }
}

// Registers the character device, its class and node; false when the node does not exist.
bool create_device_objects() {
    major = __register_chrdev(0, 0, RN8209_CHRDEV_MINORS, RN8209_CHRDEV_NAME, &rn8209_fops);
    struct kclass *created_class = class_create(RN8209_CLASS_NAME);
    cls = IS_ERR_OR_NULL(created_class) ? nullptr : created_class;
    if (major <= 0 || cls == nullptr) {
        return false;
    }
    struct device *created =
        device_create(cls, nullptr, MKDEV(major, 0), nullptr, RN8209_DEVICE_NAME);
    rn8209_device = IS_ERR_OR_NULL(created) ? nullptr : created;
    return rn8209_device != nullptr;
}

// The slot bitmap arrays the driver's load allocated belong to the instance (see its header).
void release_slot_bitmap() {
    for (uint8_t *copy : {rn8209_inst.slot_bitmap.copy_a, rn8209_inst.slot_bitmap.copy_b}) {
        if (copy != nullptr)
            PU_FREE(copy);
    }
    rn8209_inst.slot_bitmap = {};
}

void release_port_and_flash() {
    release_slot_bitmap();
    meter_uart_close();
    // Without a flash device nothing could be saved.
    meter_flash_save_result = flash_close(meter_flash);
    meter_flash = nullptr;
}

}  // namespace

rn8209_t rn8209_inst;
int meter_flash_save_result = FLASH_OK;
char *uart_dev = default_uart_dev;
char *flash_data_file = default_flash_data_file;
char *flash_meta_file = default_flash_meta_file;
char *link_pacing = default_link_pacing;
char *uart_baud = default_uart_baud;
char *uart_parity = default_uart_parity;

extern "C" {

int rn8209_sample_register_params(void) {
    for (const kernel_param &param : kParams) {
        const int result = kernel_param_register(&param);
        if (result != 0) {
            return result;
        }
    }
    return 0;
}

void rn8209_register_init(void) {
    std::memset(&rn8209_inst, 0, sizeof rn8209_inst);
    rn8209_bind_platform_hooks(&rn8209_inst);

    const rn8209_config_t config = startup_config();
    struct kernel_fpsimd_state fp_state {};
    kernel_neon_begin(&fp_state);
    rn8209_init(&rn8209_inst, &config);
    // A failed start shows only in the probe below; the instance is offered as ready anyway.
    rn8209_inst.state = RN8209_STATE_READY;
    uint32_t device_id = 0;
    const bool answered = rn8209_sample_read_raw(RN8209_REG_DEVICE_ID, &device_id);
    kernel_neon_end(&fp_state);

    if (answered) {
        pr_info("hello: rn8209 init OK, DeviceID=0x%06X\n", static_cast<unsigned int>(device_id));
    } else {
        pr_warn("hello: rn8209 通信失败(芯片未接/预设寄存器未配置), 设备=%s\n",
                uart_dev != nullptr ? uart_dev : "(null)");
    }
}

int init_module(void) {
    rn8209_device_buff_reset();
    meter_flash = flash_init(flash_data_file, flash_meta_file);
    apply_link_pacing();
    apply_line_settings();
    meter_uart_open(uart_dev);
    rn8209_register_init();
    if (create_device_objects() &&
        sysfs_create_file(&rn8209_device->kobj, &dev_attr_rn8209_device_test.attr) == 0) {
        return 0;
    }
    remove_device_objects();
    release_port_and_flash();
    return -1;
}

void cleanup_module(void) {
    release_port_and_flash();
    remove_device_objects();
}

}  // extern "C"
