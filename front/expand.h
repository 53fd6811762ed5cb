#pragma once
// Expansion of the command-line arguments into the input list, and the run over that list.
#include <cstddef>
#include <cstdint>
#include <string_view>

// The length of the directory part of pattern, its final separator included; 0 when the pattern
// has no directory part.
[[nodiscard]] std::size_t directory_prefix_length(std::string_view pattern);

// Prints "Scaning folders ...", turns every pattern (a file name, or a name with '*' and '?' in
// its last component) into the regular files larger than 16 bytes that it matches, in argument
// order and then the directory's order, and scans them all. Null patterns are passed over. The
// patterns stay the caller's; the list is freed before the return. Returns the extractor's
// status, or -2 (after the out-of-memory message) when the list itself cannot grow; nothing is
// scanned then.
[[nodiscard]] int expand_file_list(char** patterns, std::int32_t count);
