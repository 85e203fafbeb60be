# 32-bit Arm with hardware floating point (Debian armhf).
set(RN8209_CROSS_TRIPLET arm-linux-gnueabihf)
set(RN8209_CROSS_PROCESSOR arm)
set(RN8209_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
