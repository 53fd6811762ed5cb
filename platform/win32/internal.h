#pragma once
// What two rooms of the Windows platform layer share: the error of the last failed call and a
// helper to join the halves of a 64-bit value. Private to platform/win32/.
// The runtime's own headers may have asked for these already.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>

// The error of the last failed call, for last_error_text; set by the files and the directory
// search (files.cpp owns it). Main thread only: the console control handler, which the system runs
// on a thread of its own, never touches it.
extern DWORD saved_error;

// The 64-bit value whose upper half is `high` and lower half `low`.
inline std::uint64_t join(DWORD high, DWORD low) {
    return static_cast<std::uint64_t>(high) << 32 | static_cast<std::uint64_t>(low);
}
