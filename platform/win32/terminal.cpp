// Windows, the terminal room: the console and the clock that paces what is written to it. The
// folder's rooms are listed in README.md.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace {

// The console host of older Windows versions refuses writes above about 64 KiB in one call.
constexpr DWORD CONSOLE_CHUNK = DWORD{1} << 14;

// The console this process writes to, opened once, on first use; INVALID_HANDLE_VALUE when it
// cannot be opened (it is never tried again). Stores in `is_console` whether it is a console
// buffer. Main thread only: the handler of console events never writes to it.
HANDLE console_handle(bool* is_console) {
    static bool opened = false;
    static HANDLE console = INVALID_HANDLE_VALUE;
    static bool console_buffer = false;
    if (!opened) {
        opened = true;
        console = CreateFileA("CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
        DWORD mode = 0;
        console_buffer = console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode) != 0;
    }
    *is_console = console_buffer;
    return console;
}

}  // namespace

bool terminal_attached() {
    bool is_console = false;
    return console_handle(&is_console) != INVALID_HANDLE_VALUE;
}

void terminal_write(const char* bytes, std::size_t size) {
    bool is_console = false;
    const HANDLE console = console_handle(&is_console);
    if (console == INVALID_HANDLE_VALUE) return;
    while (size > 0) {
        const DWORD chunk = size < CONSOLE_CHUNK ? static_cast<DWORD>(size) : CONSOLE_CHUNK;
        DWORD written = 0;
        // WriteConsoleA takes the bytes in the console's output code page, untranslated;
        // a handle that is no console buffer (possible under some console emulations) gets them
        // as a plain file write.
        const BOOL ok = is_console ? WriteConsoleA(console, bytes, chunk, &written, nullptr)
                                   : WriteFile(console, bytes, chunk, &written, nullptr);
        if (!ok || written == 0) return;
        bytes += written;
        size -= written;
    }
}

// Console writes cannot be left half done: the bytes are written whole, as by terminal_write.
std::size_t terminal_offer(const char* bytes, std::size_t size) {
    terminal_write(bytes, size);
    return size;
}

std::uint64_t clock_milliseconds() { return GetTickCount64(); }
