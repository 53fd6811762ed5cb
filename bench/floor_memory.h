#pragma once
// The memory floor's loop, built on its own with the widest vectors the compiler makes for the
// processor it runs on (see bench/CMakeLists.txt).
#include <cstdint>

// The XOR of the size bytes at bytes, taken as little-endian 64-bit words (the last, short one
// padded with zeros): every byte is loaded once, and the answer depends on each of them, so that
// no load can be left out.
[[nodiscard]] std::uint64_t xor_of_words(const std::uint8_t* bytes, std::uint64_t size);
