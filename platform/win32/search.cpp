// Windows, the directory search room: wildcard searches through the system's own. The folder's
// rooms are listed in README.md.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "base/memory.h"
#include "platform/platform.h"
#include "platform/win32/internal.h"

// The tool expands the wildcards of its arguments itself, so the runtime must hand the command
// line to main as typed. The mingw-w64 start-up code reads this flag before main: zero keeps it
// from expanding "*.dat" into the names it matches. Nothing else touches it.
extern "C" {
int _dowildcard = 0;
}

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

// Fills `entry` from the current match of `search`; the name stays inside the search.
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
    // A link that leads nowhere stands there with no identity (0, 0).
    entry->identity_known = state == NameState::directory ||
                            (state == NameState::file && (entry->identity.volume != 0 || entry->identity.index != 0));
}

// Releases `search` and the path it owns.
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
