// Windows, the files room: inputs and outputs through the ANSI (-A) calls of the Win32 API, and
// the error text of the last failure. Names are 8-bit strings in the system's ANSI code page and
// reach the system unchanged. Views are not used: every input is read. The folder's rooms are
// listed in README.md.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/win32/internal.h"

DWORD saved_error = 0;

namespace {

// Largest number of bytes handed to one ReadFile or WriteFile call.
constexpr DWORD IO_CHUNK = DWORD{1} << 30;

// The handle that `file` holds.
HANDLE handle_of(FileRef file) { return reinterpret_cast<HANDLE>(file.value); }

// The file that holds `handle`.
FileRef file_of(HANDLE handle) { return FileRef{reinterpret_cast<std::intptr_t>(handle)}; }

// Stores the identity of the open `handle` in `identity`, and in `directory` whether it is one.
// Returns false (the reason saved) when it cannot be had.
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

// Moves the position of `handle` to `offset` from the start. Returns false (the reason saved) on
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
    static char text[256];  // main thread only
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
