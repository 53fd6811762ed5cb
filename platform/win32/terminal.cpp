// Windows, the terminal room: the console, written in UTF-16 so that names in every script show
// as they are, and the clock that paces what is written to it. The folder's rooms are listed in
// README.md.
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "platform/win32/internal.h"
#include "platform/win32/wide_names.h"

namespace {

// Bytes turned into units and handed to the console at a time: the console host of older Windows
// versions refuses writes above about 64 KiB in one call.
constexpr std::size_t CONSOLE_CHUNK = std::size_t{1} << 13;

// The code page the fixed texts were written for, in which their byte 0xFE (the bullets of the
// usage text) is the small square U+25A0.
constexpr UINT TEXTS_CODE_PAGE = 437;

// The console this process writes to. Main thread only: the handler of console events never
// writes to it.
struct Console {
    bool opened = false;  // opened, or tried: it is never tried again
    HANDLE handle = INVALID_HANDLE_VALUE;  // INVALID_HANDLE_VALUE when it cannot be opened
    bool is_buffer = false;  // a console buffer, written in UTF-16; else a file, written the bytes
    // What each byte from 0x80 on that starts no UTF-8 sequence shows as: its character in
    // TEXTS_CODE_PAGE. Such bytes come from the fixed texts only: names reach the console in
    // generalised UTF-8, and the error texts are converted to it.
    char16_t lone[128] = {};
    Utf8Stream stream;  // a sequence that the last write ended inside of
};

// The console, opened on first use.
Console& console() {
    static Console console;
    if (!console.opened) {
        console.opened = true;
        // GetConsoleMode, which tells a console buffer, needs read access as well.
        console.handle = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD mode = 0;
        console.is_buffer = console.handle != INVALID_HANDLE_VALUE && GetConsoleMode(console.handle, &mode) != 0;
        char high[128];
        for (std::size_t k = 0; k < 128; ++k) high[k] = static_cast<char>(0x80 + k);
        wchar_t shown[128];
        if (MultiByteToWideChar(TEXTS_CODE_PAGE, 0, high, 128, shown, 128) == 128) {
            for (std::size_t k = 0; k < 128; ++k) console.lone[k] = static_cast<char16_t>(shown[k]);
        } else {
            for (char16_t& unit : console.lone) unit = u'\uFFFD';
        }
    }
    return console;
}

// Writes all `count` units at `units` to the console buffer `handle`; gives up when it takes none.
void write_units(HANDLE handle, const wchar_t* units, std::size_t count) {
    while (count > 0) {
        DWORD written = 0;
        if (!WriteConsoleW(handle, units, static_cast<DWORD>(count), &written, nullptr) || written == 0) return;
        units += written;
        count -= written;
    }
}

}  // namespace

bool terminal_attached() { return console().handle != INVALID_HANDLE_VALUE; }

void terminal_write(const char* bytes, std::size_t size) {
    Console& out = console();
    if (out.handle == INVALID_HANDLE_VALUE) return;
    while (size > 0) {
        const std::size_t chunk = size < CONSOLE_CHUNK ? size : CONSOLE_CHUNK;
        DWORD written = 0;
        if (out.is_buffer) {
            // A sequence cut at the end of a chunk or a write is held and finished by the next.
            wchar_t units[CONSOLE_CHUNK + sizeof out.stream.held];
            write_units(out.handle, units, stream_to_utf16(out.stream, bytes, chunk, out.lone, as_units(units)));
            written = static_cast<DWORD>(chunk);
        } else if (!WriteFile(out.handle, bytes, static_cast<DWORD>(chunk), &written, nullptr) || written == 0) {
            // A handle that is no console buffer (possible under some console emulations) gets
            // the bytes as they are, in UTF-8.
            return;
        }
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
