// Windows, the outputs room: the file an output is written to before it has a name, the name given
// in one step, what stands at an output name, and the console control handler that cleans up when
// the process is interrupted. The folder's rooms are listed in README.md.
// Parts: the output being written and the console control handler; making an output; naming it;
// what stands at a name.
//
// Windows has no unnamed files: an output is written under a temporary name of its own (".kvane-",
// 16 hex digits, ".tmp", created exclusively) and renamed to its output name only once it is
// whole. Names come in generalised UTF-8 and reach the system in UTF-16 (system_name, names.cpp).
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/memory.h"
#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace {

// ---- The output being written and the console control handler ------------------------------

// Room for a temporary name, terminator included: ".kvane-", 16 hex digits, ".tmp".
constexpr std::size_t TEMPORARY_NAME_SIZE = 32;

// The states of OutputState::temporary_state.
constexpr LONG TEMPORARY_NONE = 0;
constexpr LONG TEMPORARY_SET = 1;
constexpr LONG TEMPORARY_CLAIMED = 2;

// The output being written, from output_create to output_name or output_discard, and what the
// console control handler may know of it.
//
// `writing` and `written_name` are the main thread's alone. The system runs the handler on a
// thread of its own, at any moment, so all it shares with the main thread is a copy of the
// temporary name, `interrupted_name`, and one state word, `temporary_state`, changed only by
// interlocked calls:
//   TEMPORARY_NONE -> TEMPORARY_SET: the main thread, after writing `interrupted_name` and once
//     that file exists; it never writes `interrupted_name` in any other state.
//   TEMPORARY_SET -> TEMPORARY_CLAIMED: the handler, before it reads `interrupted_name`.
//   TEMPORARY_CLAIMED -> TEMPORARY_NONE: the handler, once it no longer reads it.
//   TEMPORARY_SET -> TEMPORARY_NONE: the main thread, when the output is named or discarded; while
//     the handler holds the claim it waits for it to be given back.
// So the name the handler deletes is never half written, and it is always the temporary name of
// a file of this run.
struct OutputState {
    bool writing = false;  // there is an output being written
    // Its temporary name, relative to the current directory (short enough for any system).
    wchar_t written_name[TEMPORARY_NAME_SIZE] = {};
    volatile LONG temporary_state = TEMPORARY_NONE;
    wchar_t interrupted_name[TEMPORARY_NAME_SIZE] = {};
};

OutputState output;

// The console control handler: on an event that ends the process by default (Ctrl-C,
// Ctrl-Break, the console closed, the user logging off, the system shutting down) it deletes the
// temporary name of the output being written, if any. Outputs already named stay. It returns
// FALSE in every case, so the system's default handler runs next and ends the process as it
// would have without this one (Ctrl-C and Ctrl-Break with the exit status STATUS_CONTROL_C_EXIT).
// Safe on its own thread: it touches nothing but the state word and the name it claimed (see
// OutputState), and DeleteFileW may be called from any thread. The output's file may still be
// open in the main thread: it was opened sharing deletion, so the name goes now or, on systems
// that keep the name of an open file, when the ending process closes it.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: break;
        default: return FALSE;
    }
    if (InterlockedCompareExchange(&output.temporary_state, TEMPORARY_CLAIMED, TEMPORARY_SET) == TEMPORARY_SET) {
        DeleteFileW(output.interrupted_name);
        // Given back in case the process goes on after all, so that the main thread never waits
        // for good.
        InterlockedExchange(&output.temporary_state, TEMPORARY_NONE);
    }
    return FALSE;
}

// Lets the handler know the temporary name of the output being written, which exists now.
void publish_temporary() {
    std::memcpy(output.interrupted_name, output.written_name, sizeof output.interrupted_name);
    InterlockedExchange(&output.temporary_state, TEMPORARY_SET);
}

// Takes the temporary name back from the handler, waiting while it reads it; afterwards the
// handler touches no file until the next publish_temporary.
void withdraw_temporary() {
    while (InterlockedCompareExchange(&output.temporary_state, TEMPORARY_NONE, TEMPORARY_SET) == TEMPORARY_CLAIMED)
        Sleep(1);
}

// Ends the output being written once it is named or gone.
void end_output() {
    withdraw_temporary();
    output.writing = false;
    output.written_name[0] = L'\0';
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

// ---- Making an output -------------------------------------------------------------------------

// Creates `name` as a new file for writing. CREATE_NEW fails on any existing entry, a link
// included, which it never follows. Sharing reading and writing lets the run's input stay open
// beside it; sharing deletion lets the console control handler delete it while it is open.
HANDLE create_exclusively(const wchar_t* name) {
    return CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// Windows has no unnamed files: the output is made under a temporary name, whatever `name` is.
FileRef output_create(const char*, bool) {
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
        for (std::size_t k = 0; k < TEMPORARY_NAME_SIZE; ++k) output.written_name[k] = static_cast<wchar_t>(ascii[k]);
        const HANDLE handle = create_exclusively(output.written_name);
        if (handle != INVALID_HANDLE_VALUE) {
            // An interrupt between the creation and this leaves the file behind: there is no
            // way to create a file and tell the handler in one step.
            publish_temporary();
            output.writing = true;
            return file_of(handle);
        }
        saved_error = GetLastError();
        if (saved_error != ERROR_FILE_EXISTS && saved_error != ERROR_ALREADY_EXISTS) break;
    }
    output.written_name[0] = L'\0';
    return INVALID_FILE;
}

bool output_close(FileRef file) { return file_close(file); }

// ---- Naming it --------------------------------------------------------------------------------

namespace {

// Gives the closed output being written the name `name` (as system_name gives it), as output_name
// does.
NameResult name_output(const wchar_t* name, bool replace) {
    // Renaming replaces an entry itself: a link at `name` is replaced, never what it leads to,
    // and a file keeps its data under its other names. A directory is never replaced. No copy is
    // allowed: the temporary name is in the same directory, so the rename is one step.
    if (MoveFileExW(output.written_name, name, replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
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
        if (RemoveDirectoryW(name) && MoveFileExW(output.written_name, name, 0)) {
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
    if (!output.writing) {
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
    if (output.writing) DeleteFileW(output.written_name);
    end_output();
    saved_error = kept_error;
}

// ---- What stands at a name ------------------------------------------------------------------

namespace {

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
