// rn8209ctl: the operator's tool of the metering daemon.
#include "tools/rn8209ctl/src/ctl.h"

int main(int argc, char **argv) {
    return rn8209_ctl::run(argc, argv);
}
