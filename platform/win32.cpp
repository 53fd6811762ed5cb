// The operating-system layer for Windows, through the ANSI (-A) calls of the Win32 API. Names
// are 8-bit strings in the system's ANSI code page and reach the system unchanged.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/memory.h"
#include "platform/platform.h"

// The tool expands the wildcards of its arguments itself, so the runtime must hand the command
// line to main as typed. The mingw-w64 start-up code reads this flag before main: zero keeps it
// from expanding "*.dat" into the names it matches.
extern "C" {
int _dowildcard = 0;
}

namespace {

// Largest number of bytes handed to one ReadFile, WriteFile or WriteConsoleA call.
constexpr DWORD IO_CHUNK = DWORD{1} << 30;
// The console host of older Windows versions refuses writes above about 64 KiB in one call.
constexpr DWORD CONSOLE_CHUNK = DWORD{1} << 14;

DWORD saved_error = 0;

HANDLE handle_of(FileRef file) { return reinterpret_cast<HANDLE>(file.value); }

FileRef file_of(HANDLE handle) { return FileRef{reinterpret_cast<std::intptr_t>(handle)}; }

std::uint64_t join(DWORD high, DWORD low) {
    return static_cast<std::uint64_t>(high) << 32 | static_cast<std::uint64_t>(low);
}

// Stores the identity of an open handle. Returns false (the reason saved) when it cannot be had.
bool identity_of_handle(HANDLE handle, FileIdentity* identity) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        saved_error = GetLastError();
        return false;
    }
    identity->volume = info.dwVolumeSerialNumber;
    identity->index = join(info.nFileIndexHigh, info.nFileIndexLow);
    return true;
}

// Moves the handle's position to offset from the start. Returns false (the reason saved) on
// failure.
bool seek_to(HANDLE handle, std::int64_t offset) {
    LARGE_INTEGER position{};
    position.QuadPart = offset;
    if (!SetFilePointerEx(handle, position, nullptr, FILE_BEGIN)) {
        saved_error = GetLastError();
        return false;
    }
    return true;
}

}  // namespace

// ---- Terminal -------------------------------------------------------------------------------

void terminal_write(const char* bytes, std::size_t size) {
    // Opened once, on the first message; a console that cannot be opened is never tried again.
    static bool opened = false;
    static HANDLE console = INVALID_HANDLE_VALUE;
    static bool is_console = false;
    if (!opened) {
        opened = true;
        console = CreateFileA("CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
        DWORD mode = 0;
        is_console = console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode) != 0;
    }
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

std::uint64_t clock_milliseconds() { return GetTickCount64(); }

// ---- Directory search -----------------------------------------------------------------------

struct DirSearch {
    HANDLE handle = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAA found{};
};

bool is_directory_separator(char c) { return c == '\\' || c == '/' || c == ':'; }

namespace {

// Fills entry from the search's current match; the name stays inside the search.
void describe(const DirSearch* search, SearchEntry* entry) {
    const DWORD attributes = search->found.dwFileAttributes;
    // The system's mark of a file without any other attribute stands for none at all.
    entry->attributes = attributes == FILE_ATTRIBUTE_NORMAL ? 0 : static_cast<std::uint32_t>(attributes);
    entry->size = join(search->found.nFileSizeHigh, search->found.nFileSizeLow);
    entry->name = search->found.cFileName;
}

}  // namespace

DirSearch* search_open(const char* pattern, SearchEntry* first) {
    void* memory = mem_alloc(sizeof(DirSearch));
    if (memory == nullptr) return nullptr;
    DirSearch* search = new (memory) DirSearch;
    // The system matches '*' and '?' in the last component, and a name without them stands for
    // that one entry.
    search->handle = FindFirstFileA(pattern, &search->found);
    if (search->handle == INVALID_HANDLE_VALUE) {
        saved_error = GetLastError();
        mem_free(search);
        return nullptr;
    }
    describe(search, first);
    return search;
}

bool search_next(DirSearch* search, SearchEntry* entry) {
    if (!FindNextFileA(search->handle, &search->found)) return false;
    describe(search, entry);
    return true;
}

void search_close(DirSearch* search) {
    if (search == nullptr) return;
    FindClose(search->handle);
    mem_free(search);
}

// ---- Files ----------------------------------------------------------------------------------

FileRef file_open_read(const char* name) {
    const HANDLE handle = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        saved_error = GetLastError();
        return INVALID_FILE;
    }
    // Only files on disk are read: a name that has become a device, a pipe or a directory since
    // it was listed could block the run or mean nothing as a stream of bytes.
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        saved_error = ERROR_BAD_FILE_TYPE;
        CloseHandle(handle);
        return INVALID_FILE;
    }
    return file_of(handle);
}

bool file_size(FileRef file, std::int64_t* size) {
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(handle_of(file), &length)) {
        saved_error = GetLastError();
        return false;
    }
    *size = length.QuadPart;
    return true;
}

std::size_t file_read_at(FileRef file, std::int64_t offset, void* buffer, std::size_t size) {
    const HANDLE handle = handle_of(file);
    if (size == 0 || !seek_to(handle, offset)) return 0;
    std::size_t done = 0;
    while (done < size) {
        const DWORD chunk = size - done < IO_CHUNK ? static_cast<DWORD>(size - done) : IO_CHUNK;
        DWORD got = 0;
        if (!ReadFile(handle, static_cast<char*>(buffer) + done, chunk, &got, nullptr)) {
            saved_error = GetLastError();
            break;
        }
        // Zero bytes from a successful read: the end of the file.
        if (got == 0) break;
        done += got;
    }
    return done;
}

// Views are not used on Windows: every input is read.
const std::uint8_t* file_map(FileRef, std::int64_t, std::size_t) { return nullptr; }

void file_unmap(const std::uint8_t*, std::size_t) {}

std::size_t file_view_span() { return std::size_t{64} << 20; }

void file_view_behind(const std::uint8_t*, std::size_t, std::size_t) {}

// Every byte is taken for data: the file is read whole, holes included.
DataStretch file_find_data(FileRef, std::int64_t offset) { return {offset, INT64_MAX}; }

FileRef file_open_output(const char* name, FileIdentity* identity) {
    // OPEN_ALWAYS creates a missing file and keeps an existing one as it is: the caller first
    // checks that the name is not one of its inputs, and only then empties it. Sharing reading
    // and writing lets the name be opened while the run's current input, which may be the same
    // file, is open.
    const HANDLE handle = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        saved_error = GetLastError();
        return INVALID_FILE;
    }
    if (!identity_of_handle(handle, identity)) {
        CloseHandle(handle);
        return INVALID_FILE;
    }
    return file_of(handle);
}

bool file_truncate(FileRef file) {
    const HANDLE handle = handle_of(file);
    if (GetFileType(handle) != FILE_TYPE_DISK) return true;
    if (!seek_to(handle, 0)) return false;
    if (!SetEndOfFile(handle)) {
        saved_error = GetLastError();
        return false;
    }
    return true;
}

bool file_write(FileRef file, const void* bytes, std::size_t size) {
    const char* next = static_cast<const char*>(bytes);
    while (size > 0) {
        const DWORD chunk = size < IO_CHUNK ? static_cast<DWORD>(size) : IO_CHUNK;
        DWORD written = 0;
        if (!WriteFile(handle_of(file), next, chunk, &written, nullptr)) {
            saved_error = GetLastError();
            return false;
        }
        if (written == 0) {
            saved_error = ERROR_DISK_FULL;
            return false;
        }
        next += written;
        size -= written;
    }
    return true;
}

// Windows has no call that copies between two open handles inside the kernel.
std::int64_t file_transfer(FileRef, std::int64_t, FileRef, std::int64_t) { return 0; }

bool file_close(FileRef file) {
    if (!CloseHandle(handle_of(file))) {
        saved_error = GetLastError();
        return false;
    }
    return true;
}

bool file_identity_of(const char* name, FileIdentity* identity) {
    // No access is asked for, so even a file that others hold open without sharing can be
    // examined; the backup flag lets a directory be opened too.
    const HANDLE handle = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        saved_error = GetLastError();
        return false;
    }
    const bool known = identity_of_handle(handle, identity);
    CloseHandle(handle);
    return known;
}

const char* last_error_text() {
    static char text[256];
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        saved_error, 0, text, sizeof text, nullptr);
    if (length == 0) {
        std::snprintf(text, sizeof text, "system error %lu", static_cast<unsigned long>(saved_error));
        return text;
    }
    // The system's texts end in a line break, which would break the tool's own line.
    std::size_t end = length;
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == ' ')) --end;
    text[end] = '\0';
    return text;
}
