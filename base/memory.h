#pragma once
// Heap memory for the whole tool. Every allocation goes through these calls so that an
// out-of-memory path is an ordinary return value, and so that a test build can link an
// allocator that fails on demand in place of base/memory.cpp.
#include <cstddef>

// Returns size bytes of uninitialised memory, or null when none can be had. The caller owns the
// block and releases it with mem_free.
[[nodiscard]] void* mem_alloc(std::size_t size);

// Returns count * size bytes set to zero, or null when none can be had (or the product
// overflows). The caller owns the block.
[[nodiscard]] void* mem_alloc_zeroed(std::size_t count, std::size_t size);

// Resizes block (null allowed) to size bytes, keeping its contents. Returns the new block, or
// null when none can be had; block is then untouched and still owned by the caller.
[[nodiscard]] void* mem_realloc(void* block, std::size_t size);

// Releases a block from the calls above; null is ignored.
void mem_free(void* block);
