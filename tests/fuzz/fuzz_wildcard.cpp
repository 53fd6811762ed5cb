// libFuzzer target: the wildcard matcher against a plain recursive matcher, and the directory
// prefix rule against its definition. Pattern and name sit in memory of exactly their length, so
// that a read past either end is caught by AddressSanitizer.
//
// Layout of a fuzz input: byte 0 is the pattern's length n (at most 255); the next n bytes are
// the pattern and the rest is the name. The whole input is also given to the prefix rule.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "base/wildcard.h"
#include "front/expand.h"

namespace {

// Whether name[n...] matches pattern[p...], straight from the meaning of '*' and '?', with each
// answer remembered (0 unknown, 1 no, 2 yes) so that runs of stars stay cheap.
struct Matcher {
    std::string_view pattern;
    std::string_view name;
    std::vector<std::uint8_t> known;

    bool match(std::size_t p, std::size_t n) {
        std::uint8_t& answer = known[p * (name.size() + 1) + n];
        if (answer == 0) answer = compute(p, n) ? 2 : 1;
        return answer == 2;
    }

    bool compute(std::size_t p, std::size_t n) {
        if (p == pattern.size()) return n == name.size();
        if (pattern[p] == '*') return match(p + 1, n) || (n < name.size() && match(p, n + 1));
        if (n == name.size()) return false;
        return (pattern[p] == '?' || pattern[p] == name[n]) && match(p + 1, n + 1);
    }
};

bool reference_match(std::string_view pattern, std::string_view name) {
    Matcher matcher{pattern, name, std::vector<std::uint8_t>((pattern.size() + 1) * (name.size() + 1))};
    return matcher.match(0, 0);
}

// A copy of bytes in heap memory of exactly their length.
std::unique_ptr<char[]> exact_copy(const std::uint8_t* bytes, std::size_t size) {
    std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
    for (std::size_t k = 0; k < size; ++k) copy[k] = static_cast<char>(bytes[k]);
    return copy;
}

void fail(const char* what) {
    std::fprintf(stderr, "fuzz_wildcard: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The name's own recursion depth stays within the stack for any input the runs allow.
    if (size > 8192) return 0;
    const std::size_t pattern_size = std::min<std::size_t>(data[0], size - 1);
    const std::size_t name_size = size - 1 - pattern_size;
    const auto pattern_memory = exact_copy(data + 1, pattern_size);
    const auto name_memory = exact_copy(data + 1 + pattern_size, name_size);
    const std::string_view pattern(pattern_memory.get(), pattern_size);
    const std::string_view name(name_memory.get(), name_size);

    if (wildcard_match(pattern, name) != reference_match(pattern, name)) fail("wildcard_match disagrees");
    const bool has = pattern.find('*') != std::string_view::npos || pattern.find('?') != std::string_view::npos;
    if (has_wildcard(pattern) != has) fail("has_wildcard disagrees");

    const auto whole_memory = exact_copy(data, size);
    const std::string_view whole(whole_memory.get(), size);
    const std::size_t slash = whole.rfind('/');
    const std::size_t expected_prefix = slash == std::string_view::npos ? 0 : slash + 1;
    if (directory_prefix_length(whole) != expected_prefix) fail("directory_prefix_length disagrees");
    if (directory_prefix_length(pattern) !=
        (pattern.rfind('/') == std::string_view::npos ? 0 : pattern.rfind('/') + 1)) {
        fail("directory_prefix_length disagrees on the pattern");
    }
    return 0;
}
