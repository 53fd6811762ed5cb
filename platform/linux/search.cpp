// Linux, the directory search room: wildcard searches of one directory. The folder's rooms are
// listed in README.md.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "base/memory.h"
#include "base/wildcard.h"
#include "platform/platform.h"

namespace {

// Fills the attributes, size and identity of `entry` from the stat result `info`.
void describe(const struct stat& info, SearchEntry* entry) {
    entry->attributes = 0;
    entry->size = 0;
    entry->identity.volume = static_cast<std::uint64_t>(info.st_dev);
    entry->identity.index = static_cast<std::uint64_t>(info.st_ino);
    entry->identity_known = true;
    entry->identity_asked = true;
    entry->size_asked = true;
    if (S_ISDIR(info.st_mode)) {
        entry->attributes = ATTRIBUTE_DIRECTORY;
    } else if (!S_ISREG(info.st_mode)) {
        entry->attributes = ATTRIBUTE_DEVICE;
    } else {
        entry->size = static_cast<std::uint64_t>(info.st_size);
    }
}

}  // namespace

struct DirSearch {
    DIR* directory = nullptr;  // null for a pattern without wildcards: its one entry is delivered
    const char* name_pattern = nullptr;  // the last component, inside the caller's pattern
    bool in_current_directory = false;  // the directory searched is the current one
};

namespace {

// True when the directory that `there` describes is the current directory.
bool is_current_directory(const struct stat& there) {
    struct stat here {};
    return stat(".", &here) == 0 && here.st_dev == there.st_dev && here.st_ino == there.st_ino;
}

}  // namespace

bool is_directory_separator(char c) { return c == '/'; }

DirSearch* search_open(const char* pattern, SearchEntry* first) {
    const std::string_view whole(pattern);
    const std::size_t cut = whole.rfind('/');
    const std::size_t name_start = cut == std::string_view::npos ? 0 : cut + 1;
    const char* name_pattern = pattern + name_start;

    void* memory = mem_alloc(sizeof(DirSearch));
    if (memory == nullptr) return nullptr;
    DirSearch* search = new (memory) DirSearch;
    search->name_pattern = name_pattern;

    if (!has_wildcard(name_pattern)) {
        // A plain name stands for that one entry, if it exists.
        struct stat info {};
        if (stat(pattern, &info) != 0) {
            mem_free(search);
            return nullptr;
        }
        describe(info, first);
        first->name = name_pattern;
        if (name_start == 0) {
            first->in_current_directory = true;
        } else {
            // The directory part, its separator kept ("/" stays the root).
            char* directory_name = static_cast<char*>(mem_alloc(name_start + 1));
            if (directory_name != nullptr) {
                std::memcpy(directory_name, pattern, name_start);
                directory_name[name_start] = '\0';
                struct stat there {};
                first->in_current_directory = stat(directory_name, &there) == 0 && is_current_directory(there);
                mem_free(directory_name);
            }
        }
        return search;
    }

    // The directory part is used as typed; only the last component is matched.
    char* directory_name = static_cast<char*>(mem_alloc(name_start + 2));
    if (directory_name == nullptr) {
        mem_free(search);
        return nullptr;
    }
    if (name_start == 0) {
        std::memcpy(directory_name, ".", 2);
    } else {
        std::memcpy(directory_name, pattern, name_start);
        directory_name[name_start] = '\0';
    }
    search->directory = opendir(directory_name);
    mem_free(directory_name);
    if (search->directory != nullptr) {
        struct stat there {};
        search->in_current_directory =
            name_start == 0 || (fstat(dirfd(search->directory), &there) == 0 && is_current_directory(there));
    }
    if (search->directory == nullptr || !search_next(search, first)) {
        search_close(search);
        return nullptr;
    }
    return search;
}

bool search_next(DirSearch* search, SearchEntry* entry) {
    if (search->directory == nullptr) return false;
    for (;;) {
        errno = 0;
        const struct dirent* found = readdir(search->directory);
        if (found == nullptr) return false;
        if (!wildcard_match(search->name_pattern, found->d_name)) continue;
        if (found->d_type == DT_REG) {
            // The directory says it is a plain file, which is all the listing must know of it now.
            *entry = SearchEntry{};
            entry->identity_asked = false;
            entry->size_asked = false;
        } else {
            struct stat info {};
            // Anything else is looked up, names whose kind the directory does not tell included.
            // Links are followed; a name that cannot be examined (a dangling or looping link,
            // say) is passed over.
            if (fstatat(dirfd(search->directory), found->d_name, &info, 0) != 0) continue;
            describe(info, entry);
        }
        entry->name = found->d_name;
        entry->in_current_directory = search->in_current_directory;
        return true;
    }
}

void search_close(DirSearch* search) {
    if (search == nullptr) return;
    if (search->directory != nullptr) closedir(search->directory);
    mem_free(search);
}
