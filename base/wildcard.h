#pragma once
#include <string_view>

// True when name matches pattern byte for byte, where '*' in the pattern stands for any run of
// bytes (the empty run and leading dots included) and '?' for exactly one byte. Every other byte,
// '[' and '\' among them, matches only itself; the comparison is case-sensitive.
[[nodiscard]] bool wildcard_match(std::string_view pattern, std::string_view name);

// True when text holds a '*' or a '?'.
[[nodiscard]] bool has_wildcard(std::string_view text);
