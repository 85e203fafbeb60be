# 64-bit Arm (Debian arm64).
set(RN8209_CROSS_TRIPLET aarch64-linux-gnu)
set(RN8209_CROSS_PROCESSOR aarch64)
set(RN8209_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
