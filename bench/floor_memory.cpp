#include "bench/floor_memory.h"

#include <cstring>

std::uint64_t xor_of_words(const std::uint8_t* bytes, std::uint64_t size) {
    // A plain loop, for the compiler to turn into its widest vector loads and XORs.
    std::uint64_t sum = 0;
    std::uint64_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + i, sizeof word);
        sum ^= word;
    }
    std::uint64_t last = 0;
    if (i < size) std::memcpy(&last, bytes + i, static_cast<std::size_t>(size - i));
    return sum ^ last;
}
