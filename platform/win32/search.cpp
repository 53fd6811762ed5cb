// Windows, the directory search room: wildcard searches through the system's own, in UTF-16; the
// names it finds come back in generalised UTF-8. The folder's rooms are listed in README.md.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <new>

#include "base/memory.h"
#include "platform/platform.h"
#include "platform/win32/internal.h"
#include "platform/win32/wide_names.h"

// The tool expands the wildcards of its arguments itself, and reads them from the system's UTF-16
// command line (names.cpp), but the runtime still splits the command line for main. The mingw-w64
// start-up code reads this flag before main: zero keeps it from expanding "*.dat" into the names
// it matches, a search of the file system that would go to waste. Nothing else touches it.
extern "C" {
int _dowildcard = 0;
}

// The longest entry name in generalised UTF-8, terminator included: an entry name has at most
// MAX_PATH - 1 units, and a unit takes at most three bytes (a surrogate pair four for two units).
constexpr std::size_t ENTRY_NAME_SIZE = 3 * (MAX_PATH - 1) + 1;

struct DirSearch {
    HANDLE handle = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW found{};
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
    // The entry's name goes behind the directory part; the search tells no identity. A plain file
    // is not opened to learn it (that costs as much as a small file's scan): it is asked for by
    // name when needed. Anything else is looked up by that full name now.
    char* name = search->path + search->prefix_length;
    const wchar_t* units = search->found.cFileName;
    name[utf16_to_utf8(as_units(units), std::wcslen(units), name)] = '\0';
    entry->name = name;
    entry->identity_asked =
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)) != 0;
    entry->size_asked = true;
    if (!entry->identity_asked) {
        entry->identity = FileIdentity{};
        entry->identity_known = false;
        return;
    }
    const NameState state = file_identity_of(search->path, &entry->identity);
    entry->identity_known = identity_is_had(state, entry->identity);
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
    search->path = static_cast<char*>(mem_alloc(prefix_length + ENTRY_NAME_SIZE));
    if (search->path == nullptr) {
        mem_free(search);
        return nullptr;
    }
    std::memcpy(search->path, pattern, prefix_length);
    search->prefix_length = prefix_length;
    // The system matches '*' and '?' in the last component, and a name without them stands for
    // that one entry. A long pattern takes the extended-length form, wildcards and all.
    wchar_t* wide = system_name(pattern);
    if (wide == nullptr) {
        free_search(search);
        return nullptr;
    }
    search->handle = FindFirstFileExW(wide, FindExInfoStandard, &search->found, FindExSearchNameMatch, nullptr, 0);
    mem_free(wide);
    if (search->handle == INVALID_HANDLE_VALUE) {
        saved_error = GetLastError();
        free_search(search);
        return nullptr;
    }
    describe(search, first);
    return search;
}

bool search_next(DirSearch* search, SearchEntry* entry) {
    if (!FindNextFileW(search->handle, &search->found)) return false;
    describe(search, entry);
    return true;
}

void search_close(DirSearch* search) {
    if (search == nullptr) return;
    FindClose(search->handle);
    free_search(search);
}
