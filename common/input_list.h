#pragma once
// The input list: the full names of the files to scan, in the order they are to be scanned, and
// the files that no output may ever replace.
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// Slots of the input list, in increasing order: a heap array of count of them, room for capacity.
struct SlotSet {
    std::int32_t* slots = nullptr;
    std::int32_t count = 0;
    std::int32_t capacity = 0;
};

struct InputList {
    // Heap array of count slots. Each slot owns a zero-terminated heap string, or is null when
    // its string could not be allocated; a null slot is scanned as a file that cannot be opened.
    char** names = nullptr;
    std::int32_t count = 0;
    // Slots allocated in names; count <= capacity.
    std::int32_t capacity = 0;

    // Heap array of the identities of every file that an argument named or a pattern matched,
    // whatever its size or type, listed or not, sorted once the list is complete (sort_protected).
    FileIdentity* protected_files = nullptr;
    std::int32_t protected_count = 0;
    std::int32_t protected_capacity = 0;
    // False when the identity of such a file could not be had: no existing name may then be
    // replaced, as it might be that file.
    bool protection_complete = true;

    // Heap array of the numbers of the output names that such a file has in the current
    // directory, letter case aside (output_number_of), sorted once the list is complete. A file
    // system that numbers its files only while they are in use (FAT and exFAT, through the kernel
    // or FUSE) may give a file another identity once it is no longer cached, or one for each way
    // its name is written; its name still says which output name it stands at.
    std::uint32_t* protected_numbers = nullptr;
    std::int32_t protected_number_count = 0;
    std::int32_t protected_number_capacity = 0;

    // The slots whose files the listing took for plain files without looking them up. Their
    // identities are added to the protected files by protect_pending_identities, once an output
    // name is found taken, which most runs never need; and those whose size it did not have
    // either are checked as they are opened.
    SlotSet identity_pending;
    SlotSet size_pending;
    // True once protect_pending_identities has run; then the protected files are complete.
    bool pending_identities_protected = false;
};

// Makes room for one more element in the heap array block of capacity elements of element_size
// bytes each, once count has reached capacity: the array doubles (16 elements at first). Returns
// the array, which the caller then owns in place of block (capacity updated), or null when it
// cannot grow (block is then untouched and still the caller's).
[[nodiscard]] void* grow_for_one_more(void* block, std::int32_t count, std::int32_t& capacity,
                                      std::size_t element_size);

// Adds identity to the list's protected files. Returns false when the array cannot grow.
[[nodiscard]] bool protect_file(InputList& list, const FileIdentity& identity);

// Adds `number` to the numbers of the output names that no output may take. Returns false when
// the array cannot grow.
[[nodiscard]] bool protect_number(InputList& list, std::uint32_t number);

// Adds the list's last slot to `set`, one of the list's. Returns false when the set cannot grow.
[[nodiscard]] bool add_last_slot(const InputList& list, SlotSet& set);

// Adds the identities of the files in the list's slots of pending identity to its protected
// files, looking each name up as it stands now, and sorts them; once a list, later calls do
// nothing. A name that is gone protects nothing. When a name cannot be looked up, has no memory
// of its own, or its identity finds no room, protection_complete becomes false, as for a match
// whose identity the listing could not have.
void protect_pending_identities(InputList& list);

// Sorts the protected files and numbers, as is_protected and is_protected_number need.
void sort_protected(InputList& list);

// True when identity is one of the list's (sorted) protected files, which must be complete: any
// pending identities protected first (protect_pending_identities).
[[nodiscard]] bool is_protected(const InputList& list, const FileIdentity& identity);

// True when `number` is one of the list's (sorted) protected numbers.
[[nodiscard]] bool is_protected_number(const InputList& list, std::uint32_t number);

// True when `name` is the name of an output ("%x.wav" of a 32-bit counter: 1 to 8 hexadecimal
// digits without leading zeros, then ".wav"), letter case aside, as file systems that ignore case
// take it; stores the counter in `number` then.
[[nodiscard]] bool output_number_of(const char* name, std::uint32_t* number);

// Releases every name and every array, and leaves the list empty.
void free_input_list(InputList& list);
