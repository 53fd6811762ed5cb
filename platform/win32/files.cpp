// Windows, the files room: inputs and outputs through the wide (-W) calls of the Win32 API, and
// the error text of the last failure. Names come in generalised UTF-8 and reach the system in
// UTF-16 (system_name, names.cpp), so that every name a file can have works, in any script and
// of any length. Views are not used: every input is read. The folder's rooms are listed in
// README.md. In this order:
//   inputs: opening, size, reads (no views, no holes told);
//   outputs: the temporary name, the console control handler that removes it when the process
//     is interrupted, naming and discarding;
//   writing: length, writes, closing;
//   what stands at a name; the error text.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/memory.h"
#include "platform/platform.h"
#include "platform/win32/internal.h"
#include "platform/win32/wide_names.h"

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

// True when the entry `name` (as system_name gives it) itself, not what it may lead to, is a link:
// a symbolic link or a junction, whether or not anything stands where it leads. Other reparse
// points (files kept elsewhere, deduplicated files) are what they look like.
bool is_link(const wchar_t* name) {
    const DWORD attributes = GetFileAttributesW(name);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(name, &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    // dwReserved0 holds the reparse tag; name surrogates lead to another entry.
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(found.dwReserved0);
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

// ---- Outputs ---------------------------------------------------------------------------------

namespace {

// Room for a temporary name, terminator included: ".kvane-", 16 hex digits, ".tmp".
constexpr std::size_t TEMPORARY_NAME_SIZE = 32;

// The output being written: whether there is one, and its temporary name, relative to the current
// directory (short enough for any system). Main thread only.
bool writing = false;
wchar_t written_name[TEMPORARY_NAME_SIZE];

// What the console control handler may know of the output being written. The system runs the
// handler on a thread of its own, at any moment, so all it shares with the main thread is a copy
// of the temporary name and one state word, changed only by interlocked calls:
//   TEMPORARY_NONE -> TEMPORARY_SET: the main thread, after writing `interrupted_name` and once
//     that file exists; it never writes `interrupted_name` in any other state.
//   TEMPORARY_SET -> TEMPORARY_CLAIMED: the handler, before it reads `interrupted_name`.
//   TEMPORARY_CLAIMED -> TEMPORARY_NONE: the handler, once it no longer reads it.
//   TEMPORARY_SET -> TEMPORARY_NONE: the main thread, when the output is named or discarded; while
//     the handler holds the claim it waits for it to be given back.
// So the name the handler deletes is never half written, and it is always the temporary name of
// a file of this run.
constexpr LONG TEMPORARY_NONE = 0;
constexpr LONG TEMPORARY_SET = 1;
constexpr LONG TEMPORARY_CLAIMED = 2;
volatile LONG temporary_state = TEMPORARY_NONE;
wchar_t interrupted_name[TEMPORARY_NAME_SIZE];

// The console control handler: on an event that ends the process by default (Ctrl-C,
// Ctrl-Break, the console closed, the user logging off, the system shutting down) it deletes the
// temporary name of the output being written, if any. Outputs already named stay. It returns
// FALSE in every case, so the system's default handler runs next and ends the process as it
// would have without this one (Ctrl-C and Ctrl-Break with the exit status STATUS_CONTROL_C_EXIT).
// Safe on its own thread: it touches nothing but the state word and the name it claimed (see
// above), and DeleteFileW may be called from any thread. The output's file may still be open
// in the main thread: it was opened sharing deletion, so the name goes now or, on systems that
// keep the name of an open file, when the ending process closes it.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: break;
        default: return FALSE;
    }
    if (InterlockedCompareExchange(&temporary_state, TEMPORARY_CLAIMED, TEMPORARY_SET) == TEMPORARY_SET) {
        DeleteFileW(interrupted_name);
        // Given back in case the process goes on after all, so that the main thread never waits
        // for good.
        InterlockedExchange(&temporary_state, TEMPORARY_NONE);
    }
    return FALSE;
}

// Lets the handler know the temporary name of the output being written, which exists now.
void publish_temporary() {
    std::memcpy(interrupted_name, written_name, sizeof interrupted_name);
    InterlockedExchange(&temporary_state, TEMPORARY_SET);
}

// Takes the temporary name back from the handler, waiting while it reads it; afterwards the
// handler touches no file until the next publish_temporary.
void withdraw_temporary() {
    while (InterlockedCompareExchange(&temporary_state, TEMPORARY_NONE, TEMPORARY_SET) == TEMPORARY_CLAIMED) Sleep(1);
}

// Ends the output being written once it is named or gone.
void end_output() {
    withdraw_temporary();
    writing = false;
    written_name[0] = L'\0';
}

// Creates `name` as a new file for writing. CREATE_NEW fails on any existing entry, a link
// included, which it never follows. Sharing reading and writing lets the run's input stay open
// beside it; sharing deletion lets the console control handler delete it while it is open.
HANDLE create_exclusively(const wchar_t* name) {
    return CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// Windows has no unnamed files: the output is made under a temporary name, whatever `name` is.
FileRef output_create(const char*) {
    // Installed once, before the first output exists; a process that cannot have the handler
    // still writes its outputs.
    static bool handler_installed = false;  // main thread only
    if (!handler_installed) {
        handler_installed = true;
        SetConsoleCtrlHandler(on_console_event, TRUE);
    }
    static unsigned long long made = 0;  // main thread only
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    for (int attempt = 0; attempt < 64; ++attempt) {
        // Not secret, only unlikely to be taken: the name is still created exclusively.
        const unsigned long long random = static_cast<unsigned long long>(counter.QuadPart) * 0x9E3779B97F4A7C15ull ^
                                          static_cast<unsigned long long>(GetCurrentProcessId()) << 32 ^ ++made;
        char ascii[TEMPORARY_NAME_SIZE] = {};
        std::snprintf(ascii, sizeof ascii, ".kvane-%016llx.tmp", random);
        for (std::size_t k = 0; k < TEMPORARY_NAME_SIZE; ++k) written_name[k] = static_cast<wchar_t>(ascii[k]);
        const HANDLE handle = create_exclusively(written_name);
        if (handle != INVALID_HANDLE_VALUE) {
            // An interrupt between the creation and this leaves the file behind: there is no
            // way to create a file and tell the handler in one step.
            publish_temporary();
            writing = true;
            return file_of(handle);
        }
        saved_error = GetLastError();
        if (saved_error != ERROR_FILE_EXISTS && saved_error != ERROR_ALREADY_EXISTS) break;
    }
    written_name[0] = L'\0';
    return INVALID_FILE;
}

bool output_close(FileRef file) { return file_close(file); }

namespace {

// Gives the closed output being written the name `name` (as system_name gives it), as output_name
// does.
NameResult name_output(const wchar_t* name, bool replace) {
    // Renaming replaces an entry itself: a link at `name` is replaced, never what it leads to,
    // and a file keeps its data under its other names. A directory is never replaced. No copy is
    // allowed: the temporary name is in the same directory, so the rename is one step.
    if (MoveFileExW(written_name, name, replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
        end_output();
        return NameResult::named;
    }
    saved_error = GetLastError();
    if (!replace) {
        return saved_error == ERROR_ALREADY_EXISTS || saved_error == ERROR_FILE_EXISTS ? NameResult::taken
                                                                                       : NameResult::failed;
    }
    // A link to a directory refuses to be renamed over, as a directory does; it is removed (the
    // link alone: RemoveDirectoryW never touches what it leads to) and the output given its
    // name. That takes two steps: should another entry take the name in between, it is kept.
    // Should the rename fail after the link is gone, the name stays free.
    if (saved_error != ERROR_ACCESS_DENIED) return NameResult::failed;
    const DWORD attributes = GetFileAttributesW(name);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && is_link(name)) {
        if (RemoveDirectoryW(name) && MoveFileExW(written_name, name, 0)) {
            end_output();
            return NameResult::named;
        }
        saved_error = GetLastError();
        return NameResult::failed;
    }
    saved_error = ERROR_ACCESS_DENIED;
    return NameResult::failed;
}

}  // namespace

NameResult output_name(const char* name, bool replace) {
    if (!writing) {
        saved_error = ERROR_INVALID_FUNCTION;
        return NameResult::failed;
    }
    wchar_t* wide = system_name(name);
    if (wide == nullptr) return NameResult::failed;
    const NameResult result = name_output(wide, replace);
    mem_free(wide);
    return result;
}

void output_discard(FileRef file) {
    const DWORD kept_error = saved_error;
    if (file.value != INVALID_FILE.value) CloseHandle(handle_of(file));
    // Deleted before the handler is told: an interrupt in between finds the name gone.
    if (writing) DeleteFileW(written_name);
    end_output();
    saved_error = kept_error;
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

namespace {

// What stands at `name` (as system_name gives it), as file_identity_of tells it.
NameState identity_at(const wchar_t* name, FileIdentity* identity) {
    // No access is asked for, so even a file that others hold open without sharing can be
    // examined; the backup flag lets a directory be opened too. Links are followed.
    const HANDLE handle = CreateFileW(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        saved_error = GetLastError();
        if (saved_error != ERROR_FILE_NOT_FOUND && saved_error != ERROR_PATH_NOT_FOUND) return NameState::unknown;
        // A link that leads nowhere is still an entry, replaced like a file.
        if (!is_link(name)) return NameState::absent;
        *identity = FileIdentity{};
        return NameState::file;
    }
    bool directory = false;
    const bool known = identity_of_handle(handle, identity, &directory);
    CloseHandle(handle);
    if (!known) return NameState::unknown;
    // A link to a directory is no directory itself: it is replaced, not passed over.
    return directory && !is_link(name) ? NameState::directory : NameState::file;
}

}  // namespace

NameState file_identity_of(const char* name, FileIdentity* identity) {
    wchar_t* wide = system_name(name);
    if (wide == nullptr) return NameState::unknown;
    const NameState state = identity_at(wide, identity);
    mem_free(wide);
    return state;
}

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
