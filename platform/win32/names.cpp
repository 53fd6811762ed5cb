// Windows, the names room: the arguments, read from the system's UTF-16 command line, and the
// names the other rooms hand to the system, converted from generalised UTF-8 (wide_names.cpp),
// a long one in the extended-length form. The folder's rooms are listed in README.md.
#include <cstring>
#include <cwchar>

#include "base/memory.h"
#include "platform/platform.h"
#include "platform/win32/internal.h"
#include "platform/win32/wide_names.h"

// shellapi.h needs what windows.h (through internal.h) defines.
#include <shellapi.h>

namespace {

// Releases the first `count` strings of `arguments` and then the array.
void free_arguments(char** arguments, std::int32_t count) {
    for (std::int32_t k = 0; k < count; ++k) mem_free(arguments[k]);
    mem_free(arguments);
}

// The generalised UTF-8 form of the zero-terminated `units`, in a heap string (mem_free), or null
// when memory runs out.
char* utf8_copy(const wchar_t* units) {
    const std::size_t count = std::wcslen(units);
    const std::size_t size = utf8_size(as_units(units), count);
    char* copy = static_cast<char*>(mem_alloc(size + 1));
    if (copy == nullptr) return nullptr;
    copy[utf16_to_utf8(as_units(units), count, copy)] = '\0';
    return copy;
}

}  // namespace

bool arguments_copy(int, char**, char*** copies, std::int32_t* count) {
    *copies = nullptr;
    *count = 0;
    // The system's own rules of quotes and backslashes; the program's name comes first. The
    // array is the system's (LocalFree).
    int total = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &total);
    if (wide == nullptr) return false;
    bool copied = true;
    if (total > 1) {
        const std::int32_t wanted = total - 1;
        char** arguments = static_cast<char**>(mem_alloc_zeroed(static_cast<std::size_t>(wanted), sizeof(char*)));
        for (std::int32_t k = 0; arguments != nullptr && k < wanted; ++k) {
            arguments[k] = utf8_copy(wide[k + 1]);
            if (arguments[k] == nullptr) {
                free_arguments(arguments, k);
                arguments = nullptr;
            }
        }
        copied = arguments != nullptr;
        if (copied) {
            *copies = arguments;
            *count = wanted;
        }
    }
    LocalFree(wide);
    return copied;
}

wchar_t* system_name(const char* name) {
    const std::size_t size = std::strlen(name);
    const std::size_t count = utf16_size(name, size);
    if (count == NOT_GENERALISED_UTF8) {
        saved_error = ERROR_INVALID_NAME;
        return nullptr;
    }
    auto* given = static_cast<wchar_t*>(mem_alloc((count + 1) * sizeof(wchar_t)));
    if (given == nullptr) {
        saved_error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    given[utf8_to_utf16(name, size, as_units(given))] = L'\0';
    // What limits a name is the length of the full path the system makes of it (the current
    // directory's, for a relative one). The size asked for counts the terminator; none (a name the
    // system cannot make a path of) leaves the name to fail in the call it is meant for.
    const DWORD needed = GetFullPathNameW(given, 0, nullptr, nullptr);
    if (needed == 0 || needed - 1 <= LONGEST_ORDINARY_PATH) return given;
    auto* full = static_cast<wchar_t*>(mem_alloc(needed * sizeof(wchar_t)));
    auto* extended = static_cast<wchar_t*>(mem_alloc((needed + EXTENDED_PATH_GROWTH) * sizeof(wchar_t)));
    DWORD length = 0;
    if (full == nullptr || extended == nullptr) {
        saved_error = ERROR_NOT_ENOUGH_MEMORY;
    } else {
        // The current directory cannot change in between (the layer is the main thread's), so the
        // path fits unless the call fails.
        length = GetFullPathNameW(given, needed, full, nullptr);
        if (length == 0) saved_error = GetLastError();
        if (length >= needed) saved_error = ERROR_FILENAME_EXCED_RANGE;
    }
    mem_free(given);
    if (length == 0 || length >= needed) {
        mem_free(full);
        mem_free(extended);
        return nullptr;
    }
    extended[extended_path(as_units(full), length, as_units(extended))] = L'\0';
    mem_free(full);
    return extended;
}
