// An allocator for fault tests: the allocation numbered KVANE_FAIL_ALLOCATION (1 = the first of
// the run) returns null; every other one succeeds. Linked in place of base/memory.cpp into a
// test build of the tool only; the tool itself reads no environment.
#include <cstdlib>

#include "base/memory.h"

namespace {

long allocations = 0;

bool this_one_fails() {
    static const long failing = [] {
        const char* text = std::getenv("KVANE_FAIL_ALLOCATION");
        return text == nullptr ? 0L : std::strtol(text, nullptr, 10);
    }();
    return ++allocations == failing;
}

}  // namespace

void* mem_alloc(std::size_t size) { return this_one_fails() ? nullptr : std::malloc(size == 0 ? 1 : size); }

void* mem_alloc_zeroed(std::size_t count, std::size_t size) {
    return this_one_fails() ? nullptr : std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
}

void* mem_realloc(void* block, std::size_t size) {
    return this_one_fails() ? nullptr : std::realloc(block, size == 0 ? 1 : size);
}

void mem_free(void* block) { std::free(block); }
