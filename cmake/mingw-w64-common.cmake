# What the mingw-w64 toolchain files share; they set KVANE_MINGW_TRIPLE and include this file.
set(CMAKE_C_COMPILER ${KVANE_MINGW_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KVANE_MINGW_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${KVANE_MINGW_TRIPLE}-windres)

# Headers and libraries come from the cross environment only; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KVANE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# mingw-w64's own printf family instead of the system C library's, so that "%lu", "%x" and the
# return value of vsnprintf follow the C standard (libstdc++ asks for it too; this makes it sure).
set(CMAKE_CXX_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1")
# No libgcc, libstdc++ or winpthread DLL beside the executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# A release executable without its symbol table: a fifth of the size.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
