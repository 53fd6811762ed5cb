#include "front/expand.h"

#include <cstring>

#include "base/memory.h"
#include "common/input_list.h"
#include "common/message.h"
#include "extract/extract.h"
#include "front/texts.h"
#include "platform/platform.h"

namespace {

constexpr std::uint64_t SMALLEST_LISTED_SIZE = 17;

// Returns the heap string prefix + entry_name, which the caller owns, or null when memory is short.
char* joined_name(std::string_view prefix, const char* entry_name) {
    const std::size_t entry_length = std::strlen(entry_name);
    char* name = static_cast<char*>(mem_alloc(prefix.size() + entry_length + 1));
    if (name != nullptr) {
        std::memcpy(name, prefix.data(), prefix.size());
        std::memcpy(name + prefix.size(), entry_name, entry_length + 1);
    }
    return name;
}

// Adds the name prefix + entry_name to the end of list. Returns false when the list cannot
// grow. When only the name's own memory is short, the slot is added empty, and the file is then
// passed over like one that cannot be opened.
bool append_name(InputList& list, std::string_view prefix, const char* entry_name) {
    void* grown = grow_for_one_more(list.names, list.count, list.capacity, sizeof(char*));
    if (grown == nullptr) return false;
    list.names = static_cast<char**>(grown);
    list.names[list.count++] = joined_name(prefix, entry_name);
    return true;
}

// Looks up the identity of the match `entry` of a search whose names begin with `prefix`, by its
// full name, into `entry`: known when it is had.
void look_up_identity(std::string_view prefix, SearchEntry& entry) {
    entry.identity_known = false;
    char* name = joined_name(prefix, entry.name);
    if (name == nullptr) return;
    const NameState state = file_identity_of(name, &entry.identity);
    mem_free(name);
    entry.identity_known = identity_is_had(state, entry.identity);
}

// Adds the files that pattern matches to the list, and every match to its protected files.
// Returns false when the list cannot grow.
bool add_matches(InputList& list, const char* pattern) {
    const std::string_view prefix(pattern, directory_prefix_length(pattern));
    SearchEntry entry;
    DirSearch* search = search_open(pattern, &entry);
    if (search == nullptr) return true;
    bool grown = true;
    do {
        // Every match is kept from being overwritten, whether it is scanned or not: by its
        // identity, and in the current directory also by the output name it has, should its
        // file system give it another identity later. A listed file whose identity the search
        // did not look up is looked up later, once an output name is found taken; one that is
        // not listed, now.
        std::uint32_t number = 0;
        if (entry.in_current_directory && output_number_of(entry.name, &number) && !protect_number(list, number)) {
            grown = false;
            break;
        }
        const bool listed = (entry.attributes & (ATTRIBUTE_DIRECTORY | ATTRIBUTE_DEVICE)) == 0 &&
                            (!entry.size_asked || entry.size >= SMALLEST_LISTED_SIZE);
        if (!entry.identity_asked && !listed) look_up_identity(prefix, entry);
        if (entry.identity_asked || !listed) {
            if (!entry.identity_known) {
                list.protection_complete = false;
            } else if (!protect_file(list, entry.identity)) {
                grown = false;
                break;
            }
        }
        if (!listed) continue;
        grown = append_name(list, prefix, entry.name) &&
                (entry.identity_asked || add_last_slot(list, list.identity_pending)) &&
                (entry.size_asked || add_last_slot(list, list.size_pending));
    } while (grown && search_next(search, &entry));
    search_close(search);
    return grown;
}

}  // namespace

std::size_t directory_prefix_length(std::string_view pattern) {
    for (std::size_t k = pattern.size(); k > 0; --k) {
        if (is_directory_separator(pattern[k - 1])) return k;
    }
    return 0;
}

bool list_inputs(InputList& list, char** patterns, std::int32_t count) {
    for (std::int32_t k = 0; k < count; ++k) {
        if (patterns[k] != nullptr && !add_matches(list, patterns[k])) return false;
    }
    sort_protected(list);
    return true;
}

int expand_file_list(char** patterns, std::int32_t count) {
    print_message("%s", SCANNING_FOLDERS);
    InputList list;
    int status = -2;
    if (list_inputs(list, patterns, count)) {
        status = extract_waves(list);
    } else {
        print_error(NOT_ENOUGH_MEMORY);
    }
    free_input_list(list);
    return status;
}
