#pragma once
// The input list: the full names of the files to scan, in the order they are to be scanned.
#include <cstdint>

struct InputList {
    // Heap array of count slots. Each slot owns a zero-terminated heap string, or is null when
    // its string could not be allocated; a null slot is scanned as a file that cannot be opened.
    char** names = nullptr;
    std::int32_t count = 0;
    // Slots allocated in names; count <= capacity.
    std::int32_t capacity = 0;
};
