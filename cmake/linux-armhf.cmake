# Cross-compiles kvane for 32-bit ARM with hardware floating point (Debian armhf) with Debian's
# cross compiler (g++-arm-linux-gnueabihf), and runs its tests under qemu-arm (Debian package
# qemu-user):
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/linux-armhf.cmake
#   cmake --build build-armhf -j2 && ctest --test-dir build-armhf -j2
# The result is statically linked.
set(KVANE_CROSS_TRIPLE arm-linux-gnueabihf)
set(KVANE_CROSS_PROCESSOR armv7l)
set(KVANE_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
