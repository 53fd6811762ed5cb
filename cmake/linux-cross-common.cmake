# What the Linux cross toolchain files share; they set KVANE_CROSS_TRIPLE (the prefix of Debian's
# cross compilers), KVANE_CROSS_PROCESSOR and KVANE_CROSS_QEMU (the qemu-user program for the
# target), and include this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KVANE_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${KVANE_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KVANE_CROSS_TRIPLE}-g++)

# Headers and libraries come from the cross environment only; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KVANE_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Statically linked: the executables run on any machine of the target's kind, and under qemu-user
# on this one without the target's C library installed.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests (and the tests' own runs of the tool) run under user-mode emulation.
set(CMAKE_CROSSCOMPILING_EMULATOR ${KVANE_CROSS_QEMU})
