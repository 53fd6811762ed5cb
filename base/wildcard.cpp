#include "base/wildcard.h"

#include <cstddef>

bool wildcard_match(std::string_view pattern, std::string_view name) {
    // Greedy matching that, on a mismatch, lets the most recent '*' swallow one more byte.
    // Only the last star ever needs revisiting, so the work is bounded by
    // pattern.size() * name.size() and no recursion or allocation takes place.
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = std::string_view::npos;
    std::size_t star_name = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_name = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++star_name;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool has_wildcard(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }
