/*
 * Keeps the input list's heap arrays: names, protected file identities, protected output numbers
 * and the pending slot sets. Each array grows by doubling through grow_for_one_more. Protected
 * files and numbers are appended in any order and then sorted by sort_protected; is_protected and
 * is_protected_number use binary searches, so they are only correct after that sort. Pending
 * identities are looked up at most once, on demand. output_number_of turns an output name into the
 * number that protect_number records.
 */
#include "common/input_list.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <string_view>

#include "base/memory.h"

namespace {

// Orders identities by volume, then by index; sort_protected leaves the array in this order, and
// is_protected's lower_bound searches it the same way.
bool identity_less(const FileIdentity& a, const FileIdentity& b) {
    return a.volume != b.volume ? a.volume < b.volume : a.index < b.index;
}

}  // namespace

// Returns block itself while count < capacity, so callers can assign the result without checking
// whether it grew. For example, a capacity of 0 grows to 16, and a full capacity of 16 grows to
// 32. capacity changes only when the realloc succeeds.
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
    // On failure the array and its count are left as they were.
    if (grown == nullptr) return false;
    list.protected_files = static_cast<FileIdentity*>(grown);
    list.protected_files[list.protected_count++] = identity;
    return true;
}

bool protect_number(InputList& list, std::uint32_t number) {
    void* grown = grow_for_one_more(list.protected_numbers, list.protected_number_count, list.protected_number_capacity,
                                    sizeof(std::uint32_t));
    if (grown == nullptr) return false;
    list.protected_numbers = static_cast<std::uint32_t*>(grown);
    list.protected_numbers[list.protected_number_count++] = number;
    return true;
}

bool add_last_slot(const InputList& list, SlotSet& set) {
    // The assert keeps the set strictly increasing: the list's last slot must come after every
    // slot already in the set, so a slot is added at most once.
    assert(list.count > 0 && (set.count == 0 || set.slots[set.count - 1] < list.count - 1));
    void* grown = grow_for_one_more(set.slots, set.count, set.capacity, sizeof(std::int32_t));
    if (grown == nullptr) return false;
    set.slots = static_cast<std::int32_t*>(grown);
    set.slots[set.count++] = list.count - 1;
    return true;
}

void protect_pending_identities(InputList& list) {
    if (list.pending_identities_protected) return;
    // The flag is set before the loop, so a failed lookup is not retried on a later call;
    // protection_complete records the failure instead.
    list.pending_identities_protected = true;
    for (std::int32_t k = 0; k < list.identity_pending.count; ++k) {
        const char* name = list.names[list.identity_pending.slots[k]];
        FileIdentity identity;
        const NameState state = name == nullptr ? NameState::unknown : file_identity_of(name, &identity);
        if (state == NameState::unknown) {
            list.protection_complete = false;
            continue;
        }
        // A name that is gone, or has become a link that leads nowhere, protects nothing.
        if (identity_is_had(state, identity) && !protect_file(list, identity)) list.protection_complete = false;
    }
    // Sorting both arrays here lets is_protected be called straight afterwards, even though
    // protect_file appended in lookup order.
    sort_protected(list);
}

void sort_protected(InputList& list) {
    std::sort(list.protected_files, list.protected_files + list.protected_count, identity_less);
    std::sort(list.protected_numbers, list.protected_numbers + list.protected_number_count);
}

bool is_protected(const InputList& list, const FileIdentity& identity) {
    assert(list.identity_pending.count == 0 || list.pending_identities_protected);
    const FileIdentity* begin = list.protected_files;
    const FileIdentity* end = begin + list.protected_count;
    const FileIdentity* found = std::lower_bound(begin, end, identity, identity_less);
    // lower_bound gives the first identity not less than the one sought; it is a match only when
    // both volume and index are equal.
    return found != end && found->volume == identity.volume && found->index == identity.index;
}

bool is_protected_number(const InputList& list, std::uint32_t number) {
    return std::binary_search(list.protected_numbers, list.protected_numbers + list.protected_number_count, number);
}

bool output_number_of(const char* name, std::uint32_t* number) {
    const std::string_view whole(name);
    // The last four characters are kept for ".wav". For example, "1A.wav" has length 6, so digits
    // is 2 and the value is 0x1A = 26. A lone "0" passes the leading-zero test and gives 0.
    const std::size_t digits = whole.size() > 4 ? whole.size() - 4 : 0;
    if (digits == 0 || digits > 8 || (digits > 1 && whole[0] == '0')) return false;
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < digits; ++k) {
        const char c = whole[k];
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
            digit = static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
        } else {
            return false;
        }
        value = value << 4 | digit;
    }
    const std::string_view suffix = whole.substr(digits);
    // digits is size - 4, so the suffix always has exactly four characters. OR-ing with 0x20 folds
    // uppercase ASCII letters to lowercase.
    if (suffix[0] != '.' || (suffix[1] | 0x20) != 'w' || (suffix[2] | 0x20) != 'a' || (suffix[3] | 0x20) != 'v') {
        return false;
    }
    *number = value;
    return true;
}

void free_input_list(InputList& list) {
    // Every slot is passed to mem_free, null ones included. Resetting to InputList{} afterwards
    // leaves null pointers and zero counts, so the list can be filled again.
    for (std::int32_t k = list.count; k-- > 0;) mem_free(list.names[k]);
    mem_free(list.names);
    mem_free(list.protected_files);
    mem_free(list.protected_numbers);
    mem_free(list.identity_pending.slots);
    mem_free(list.size_pending.slots);
    list = InputList{};
}
