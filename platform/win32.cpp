// The operating-system layer for Windows, through the ANSI (-A) calls of the Win32 API. Names
// are 8-bit strings in the system's ANSI code page and reach the system unchanged.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/memory.h"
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

// Stores the identity of an open handle, and in directory whether it is one. Returns false (the
// reason saved) when it cannot be had.
bool identity_of_handle(HANDLE handle, FileIdentity* identity, bool* directory) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        saved_error = GetLastError();
        return false;
    }
    identity->volume = info.dwVolumeSerialNumber;
    identity->index = join(info.nFileIndexHigh, info.nFileIndexLow);
    *directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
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
        console = CreateFileA("CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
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

// Console writes cannot be left half done: the bytes are written whole, as by terminal_write.
std::size_t terminal_offer(const char* bytes, std::size_t size) {
    terminal_write(bytes, size);
    return size;
}

std::uint64_t clock_milliseconds() { return GetTickCount64(); }

// ---- Directory search -----------------------------------------------------------------------

struct DirSearch {
    HANDLE handle = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAA found{};
    // The pattern's directory part, followed by room for an entry's name: where each match is
    // looked at for its identity.
    char* path = nullptr;
    std::size_t prefix_length = 0;
};

bool is_directory_separator(char c) { return c == '\\' || c == '/' || c == ':'; }

namespace {

// Fills entry from the search's current match; the name stays inside the search.
void describe(DirSearch* search, SearchEntry* entry) {
    const DWORD attributes = search->found.dwFileAttributes;
    // The system's mark of a file without any other attribute stands for none at all.
    entry->attributes = attributes == FILE_ATTRIBUTE_NORMAL ? 0 : static_cast<std::uint32_t>(attributes);
    entry->size = join(search->found.nFileSizeHigh, search->found.nFileSizeLow);
    entry->name = search->found.cFileName;
    // The search tells no identity: the entry is looked up by its full name to learn it.
    std::memcpy(search->path + search->prefix_length, search->found.cFileName,
                std::strlen(search->found.cFileName) + 1);
    const NameState state = file_identity_of(search->path, &entry->identity);
    entry->identity_known = state == NameState::file || state == NameState::directory;
}

void free_search(DirSearch* search) {
    mem_free(search->path);
    mem_free(search);
}

}  // namespace

DirSearch* search_open(const char* pattern, SearchEntry* first) {
    void* memory = mem_alloc(sizeof(DirSearch));
    if (memory == nullptr) return nullptr;
    DirSearch* search = new (memory) DirSearch;
    std::size_t prefix_length = std::strlen(pattern);
    while (prefix_length > 0 && !is_directory_separator(pattern[prefix_length - 1])) --prefix_length;
    search->path = static_cast<char*>(mem_alloc(prefix_length + MAX_PATH + 1));
    if (search->path == nullptr) {
        mem_free(search);
        return nullptr;
    }
    std::memcpy(search->path, pattern, prefix_length);
    search->prefix_length = prefix_length;
    // The system matches '*' and '?' in the last component, and a name without them stands for
    // that one entry.
    search->handle = FindFirstFileA(pattern, &search->found);
    if (search->handle == INVALID_HANDLE_VALUE) {
        saved_error = GetLastError();
        free_search(search);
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
    free_search(search);
}

// ---- Files ----------------------------------------------------------------------------------

FileRef file_open_read(const char* name) {
    const HANDLE handle = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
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

namespace {

// Creates name as a new file for writing. CREATE_NEW fails on any existing entry, a link
// included, which it never follows. Sharing reading and writing lets the run's input stay open
// beside it.
HANDLE create_exclusively(const char* name) {
    return CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

CreateResult file_create_new(const char* name, FileRef* file) {
    const HANDLE handle = create_exclusively(name);
    if (handle == INVALID_HANDLE_VALUE) {
        saved_error = GetLastError();
        return saved_error == ERROR_FILE_EXISTS || saved_error == ERROR_ALREADY_EXISTS ? CreateResult::exists
                                                                                       : CreateResult::failed;
    }
    *file = file_of(handle);
    return CreateResult::created;
}

FileRef file_create_temporary(char* name) {
    static unsigned long long made = 0;
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    for (int attempt = 0; attempt < 64; ++attempt) {
        // Not secret, only unlikely to be taken: the name is still created exclusively.
        const unsigned long long random = static_cast<unsigned long long>(counter.QuadPart) * 0x9E3779B97F4A7C15ull ^
                                          static_cast<unsigned long long>(GetCurrentProcessId()) << 32 ^ ++made;
        std::snprintf(name, TEMPORARY_NAME_SIZE, ".kvane-%016llx.tmp", random);
        const HANDLE handle = create_exclusively(name);
        if (handle != INVALID_HANDLE_VALUE) return file_of(handle);
        saved_error = GetLastError();
        if (saved_error != ERROR_FILE_EXISTS && saved_error != ERROR_ALREADY_EXISTS) break;
    }
    name[0] = '\0';
    return INVALID_FILE;
}

bool file_rename_over(const char* from, const char* to) {
    if (!MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) {
        saved_error = GetLastError();
        return false;
    }
    return true;
}

bool file_remove(const char* name) {
    if (!DeleteFileA(name)) {
        saved_error = GetLastError();
        return false;
    }
    return true;
}

bool file_set_length(FileRef file, std::int64_t size) {
    const HANDLE handle = handle_of(file);
    LARGE_INTEGER position{};
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(handle, zero, &position, FILE_CURRENT)) {
        saved_error = GetLastError();
        return false;
    }
    const bool set = seek_to(handle, size) && SetEndOfFile(handle);
    if (!set) saved_error = GetLastError();
    return seek_to(handle, position.QuadPart) && set;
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

NameState file_identity_of(const char* name, FileIdentity* identity) {
    // No access is asked for, so even a file that others hold open without sharing can be
    // examined; the backup flag lets a directory be opened too.
    const HANDLE handle = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        saved_error = GetLastError();
        return saved_error == ERROR_FILE_NOT_FOUND || saved_error == ERROR_PATH_NOT_FOUND ? NameState::absent
                                                                                          : NameState::unknown;
    }
    bool directory = false;
    const bool known = identity_of_handle(handle, identity, &directory);
    CloseHandle(handle);
    if (!known) return NameState::unknown;
    return directory ? NameState::directory : NameState::file;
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
