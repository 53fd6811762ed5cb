#include "common/input_list.h"

#include <algorithm>
#include <limits>

#include "base/memory.h"

namespace {

bool identity_less(const FileIdentity& a, const FileIdentity& b) {
    return a.volume != b.volume ? a.volume < b.volume : a.index < b.index;
}

}  // namespace

void* grow_for_one_more(void* block, std::int32_t count, std::int32_t& capacity, std::size_t element_size) {
    if (count < capacity) return block;
    // Doubling beyond the largest count would overflow a signed value: the array is full.
    if (capacity > std::numeric_limits<std::int32_t>::max() / 2) return nullptr;
    const std::int32_t grown_capacity = capacity == 0 ? 16 : capacity * 2;
    void* grown = mem_realloc(block, static_cast<std::size_t>(grown_capacity) * element_size);
    if (grown != nullptr) capacity = grown_capacity;
    return grown;
}

bool protect_file(InputList& list, const FileIdentity& identity) {
    void* grown =
        grow_for_one_more(list.protected_files, list.protected_count, list.protected_capacity, sizeof(FileIdentity));
    if (grown == nullptr) return false;
    list.protected_files = static_cast<FileIdentity*>(grown);
    list.protected_files[list.protected_count++] = identity;
    return true;
}

void sort_protected(InputList& list) {
    std::sort(list.protected_files, list.protected_files + list.protected_count, identity_less);
}

bool is_protected(const InputList& list, const FileIdentity& identity) {
    const FileIdentity* begin = list.protected_files;
    const FileIdentity* end = begin + list.protected_count;
    const FileIdentity* found = std::lower_bound(begin, end, identity, identity_less);
    return found != end && found->volume == identity.volume && found->index == identity.index;
}

void free_input_list(InputList& list) {
    for (std::int32_t k = list.count; k-- > 0;) mem_free(list.names[k]);
    mem_free(list.names);
    mem_free(list.protected_files);
    list = InputList{};
}
