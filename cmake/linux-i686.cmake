# Cross-compiles kvane for 32-bit x86 (Debian i386) with Debian's cross compiler
# (g++-i686-linux-gnu), and runs its tests under qemu-i386 (Debian package qemu-user):
#   cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i686.cmake
#   cmake --build build-i686 -j2 && ctest --test-dir build-i686 -j2
# The result is statically linked.
set(KVANE_CROSS_TRIPLE i686-linux-gnu)
set(KVANE_CROSS_PROCESSOR i686)
set(KVANE_CROSS_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
