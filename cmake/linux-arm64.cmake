# Cross-compiles kvane for 64-bit ARM (Debian arm64) with Debian's cross compiler
# (g++-aarch64-linux-gnu), and runs its tests under qemu-aarch64 (Debian package qemu-user):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-arm64.cmake
#   cmake --build build-arm64 -j2 && ctest --test-dir build-arm64 -j2
# The result is statically linked.
set(KVANE_CROSS_TRIPLE aarch64-linux-gnu)
set(KVANE_CROSS_PROCESSOR aarch64)
set(KVANE_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
