#pragma once
// Expansion of the command-line arguments into the input list, and the run over that list.
#include <cstddef>
#include <cstdint>
#include <string_view>

struct InputList;

// The length of the directory part of pattern, its final separator included; 0 when the pattern
// has no directory part.
[[nodiscard]] std::size_t directory_prefix_length(std::string_view pattern);

// Adds to list what the patterns name (each a file name, or a name with '*' and '?' in its last
// component): the regular files larger than 16 bytes that each matches, under the pattern's
// directory part, in argument order and then the directory's order; and every match, whatever its
// size or type, to the protected files (and the output name it has in the current directory to the
// protected numbers), which are then sorted. Null patterns are passed over. The
// patterns stay the caller's; what is added belongs to list (free_input_list). Returns false,
// printing nothing, when the list cannot grow; list then holds what was added so far, unsorted.
[[nodiscard]] bool list_inputs(InputList& list, char** patterns, std::int32_t count);

// Prints "Scaning folders ...", lists the inputs that the patterns name (list_inputs) and scans
// them all. The patterns stay the caller's; the list is freed before the return. Returns the
// extractor's status, or -2 (after the out-of-memory message) when the list itself cannot grow;
// nothing is scanned then.
[[nodiscard]] int expand_file_list(char** patterns, std::int32_t count);
