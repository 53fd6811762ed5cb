# Cross-compiles kvane for IBM Z, big-endian (Debian s390x) with Debian's cross compiler
# (g++-s390x-linux-gnu), and runs its tests under qemu-s390x (Debian package qemu-user):
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/linux-s390x.cmake
#   cmake --build build-s390x -j2 && ctest --test-dir build-s390x -j2
# The result is statically linked.
set(KVANE_CROSS_TRIPLE s390x-linux-gnu)
set(KVANE_CROSS_PROCESSOR s390x)
set(KVANE_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
