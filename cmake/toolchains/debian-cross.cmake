# Cross build with Debian's cross compilers and multiarch libraries (scripts/install-deps --arch
# ARCH): the target's libraries live beside the build machine's, under /usr/lib/<triplet>.
# The including file sets RN8209_CROSS_TRIPLET, RN8209_CROSS_PROCESSOR and RN8209_CROSS_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${RN8209_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${RN8209_CROSS_TRIPLET})
set(CMAKE_C_COMPILER ${RN8209_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${RN8209_CROSS_TRIPLET}-g++)

# Test programs run under qemu-user; the target's loader and libraries are the multiarch ones in
# the build machine's root.
find_program(RN8209_QEMU ${RN8209_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${RN8209_QEMU})

# pkg-config reads only the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${RN8209_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# A -dev package that cannot be installed for a foreign architecture beside the build machine's
# (prometheus-cpp-dev pulls in civetweb, which is not multiarch) is unpacked by install-deps here.
list(APPEND CMAKE_PREFIX_PATH /usr/local/lib/rn8209-cross/${RN8209_CROSS_TRIPLET}/usr)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
