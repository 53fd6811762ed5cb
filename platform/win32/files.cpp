// Windows, the files room: inputs and the writing of outputs through the wide (-W) calls of the
// Win32 API, and the error text of the last failure. Names come in generalised UTF-8 and reach the
// system in UTF-16 (system_name, names.cpp), so that every name a file can have works, in any
// script and of any length. Views are not used: every input is read. The folder's rooms are listed
// in README.md; outputs.cpp makes and names the outputs written here.
// Parts: reading inputs (no views, no holes told); writing outputs (length, writes, closing); the
// error text.
#include <cstdint>
#include <cstdio>

#include "base/memory.h"
#include "platform/platform.h"
#include "platform/win32/internal.h"
#include "platform/win32/wide_names.h"

DWORD saved_error = 0;

namespace {

// Largest number of bytes handed to one ReadFile or WriteFile call.
constexpr DWORD IO_CHUNK = DWORD{1} << 30;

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

// ---- Reading inputs -------------------------------------------------------------------------

FileRef file_open_read(const char* name) {
    wchar_t* wide = system_name(name);
    if (wide == nullptr) return INVALID_FILE;
    const HANDLE handle = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    mem_free(wide);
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
    if (size == 0) return 0;
    if (!seek_to(handle, offset)) return READ_FAILED;
    std::size_t done = 0;
    while (done < size) {
        const DWORD chunk = size - done < IO_CHUNK ? static_cast<DWORD>(size - done) : IO_CHUNK;
        DWORD got = 0;
        if (!ReadFile(handle, static_cast<char*>(buffer) + done, chunk, &got, nullptr)) {
            // Only reads of a file opened for overlapped use end in this error; it is the end
            // all the same. Any other error (a failing device, a share that dropped) means the
            // bytes are not to be had.
            saved_error = GetLastError();
            if (saved_error == ERROR_HANDLE_EOF) break;
            return READ_FAILED;
        }
        // Zero bytes from a successful read: the end of the file.
        if (got == 0) break;
        done += got;
    }
    return done;
}

// Views are not used on Windows: every input is read.
const std::uint8_t* file_map(FileRef, std::int64_t, std::size_t) { return nullptr; }

// There are no views, so none can fail.
bool file_view_failed(FileRef) { return false; }

void file_unmap(const std::uint8_t*, std::size_t) {}

std::size_t file_view_span() { return std::size_t{64} << 20; }

void file_view_behind(const std::uint8_t*, std::size_t, std::size_t) {}

// Every byte is taken for data: the file is read whole, holes included.
DataStretch file_find_data(FileRef, std::int64_t offset) { return {offset, INT64_MAX}; }

// ---- Writing outputs ------------------------------------------------------------------------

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

// ---- The error text -------------------------------------------------------------------------

const char* last_error_text() {
    // The system's text in UTF-16, in the user's language, and in generalised UTF-8 (at most
    // three bytes a unit), as every text reaches the console.
    static wchar_t wide[256];  // main thread only
    static char text[3 * 256 + 1];  // main thread only
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, saved_error, 0,
                                  wide, sizeof wide / sizeof wide[0], nullptr);
    if (length == 0) {
        std::snprintf(text, sizeof text, "system error %lu", static_cast<unsigned long>(saved_error));
        return text;
    }
    // The system's texts end in a line break, which would break the tool's own line.
    while (length > 0 && (wide[length - 1] == L'\r' || wide[length - 1] == L'\n' || wide[length - 1] == L' ')) --length;
    text[utf16_to_utf8(as_units(wide), length, text)] = '\0';
    return text;
}
