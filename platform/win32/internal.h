#pragma once
// What the rooms of the Windows platform layer share: the error of the last failed call, the
// names handed to the system, and helpers to turn a file into its handle and back, to join the
// halves of a 64-bit value and to read the system's UTF-16 units as the conversions take them.
// Private to platform/win32/.
// The runtime's own headers may have asked for these already.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>

#include "platform/platform.h"

// The error of the last failed call, for last_error_text; set by the files, the outputs, the names
// and the directory search (files.cpp owns it). Main thread only: the console control handler,
// which the system runs on a thread of its own, never touches it.
extern DWORD saved_error;

// The handle that `file` holds.
inline HANDLE handle_of(FileRef file) { return reinterpret_cast<HANDLE>(file.value); }

// The file that holds `handle`.
inline FileRef file_of(HANDLE handle) { return FileRef{reinterpret_cast<std::intptr_t>(handle)}; }

// The 64-bit value whose upper half is `high` and lower half `low`.
inline std::uint64_t join(DWORD high, DWORD low) {
    return static_cast<std::uint64_t>(high) << 32 | static_cast<std::uint64_t>(low);
}

// The system's wide characters are UTF-16 units, which the conversions (wide_names.h) take as
// char16_t: the same size and representation.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wide characters are 16-bit");
inline const char16_t* as_units(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }
inline char16_t* as_units(wchar_t* text) { return reinterpret_cast<char16_t*>(text); }

// The name `name`, in generalised UTF-8, as the system's wide calls take it: in UTF-16,
// zero-terminated, and in the extended-length form ("\\?\" before the full path) when the full
// path it stands for is longer than the system takes otherwise. Returns a heap string that the
// caller releases with mem_free, or null (the reason saved) when memory runs out, the bytes are
// no generalised UTF-8 or the full path cannot be made. names.cpp.
[[nodiscard]] wchar_t* system_name(const char* name);
