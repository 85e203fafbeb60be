/* An outside program that links the installed driver and flash simulator from C. */
#include <stdio.h>
#include <string.h>

#include "driver/rn8209_driver.h"
#include "pu/pu_util.h"

int main(void) {
    const rn8209_reg_t *row = rn8209_get_reg_by_name(RN8209_REG_DEVICE_ID);
    unsigned char bcd[2];
    rn8209_t inst;

    memset(&inst, 0, sizeof inst);
    if (row == NULL || row->address != 0x7F || row->length != 3) {
        fprintf(stderr, "register table lookup failed\n");
        return 1;
    }
    if (!pu_convert_to_bcd(1234, bcd, 2) || bcd[0] != 0x34 || bcd[1] != 0x12) {
        fprintf(stderr, "BCD conversion failed\n");
        return 1;
    }
    if (rn8209_calc_cycle(&inst, 0)) { /* a cleared instance must not run */
        fprintf(stderr, "sampling ran on a cleared instance\n");
        return 1;
    }
    return 0;
}
