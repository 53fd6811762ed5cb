# GoogleTest built from the sources that Debian's libgtest-dev ships, for builds whose target is
# not the build machine (the system's GoogleTest libraries are built for the build machine): the
# Linux cross builds and the Windows builds. Defines the targets gtest and gtest_main (GoogleTest's
# own build names them GTest::gtest and GTest::gtest_main too), compiled without warnings of ours.
set(KVANE_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
if(NOT EXISTS ${KVANE_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${KVANE_GTEST_SOURCE_DIR} (Debian: apt-get install libgtest-dev), "
                      "or configure with -DKVANE_BUILD_TESTS=OFF")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${KVANE_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
target_compile_options(gtest PRIVATE -w)
target_compile_options(gtest_main PRIVATE -w)
# mingw-w64's default (win32) thread model has no std::mutex, on which GoogleTest builds the
# Notification of its thread support: a header forced into it and the tests gives one of the
# system's own.
if(MINGW)
  target_compile_options(gtest PUBLIC -include ${PROJECT_SOURCE_DIR}/tests/windows/gtest_notification.h)
endif()
