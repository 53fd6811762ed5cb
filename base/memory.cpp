/*
 * Wraps the C allocator, raising any zero size or count to one so that success never returns null.
 */
#include "base/memory.h"

#include <cstdlib>

void* mem_alloc(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

void* mem_alloc_zeroed(std::size_t count, std::size_t size) {
    return std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
}

void* mem_realloc(void* block, std::size_t size) { return std::realloc(block, size == 0 ? 1 : size); }

void mem_free(void* block) { std::free(block); }
