#pragma once
// Runs a check once through every signature search that this build holds and this processor
// runs (AVX-512VBMI2, AVX-512BW, AVX2, SSE2, plain), whatever the tool itself would pick here, and names the
// ones that cannot run here, so that a run on a processor without one cannot pass for a test of
// it.
#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "extract/signature.h"

// Every search a build can hold, fastest first.
constexpr std::array<SearchPath, 5> ALL_SEARCH_PATHS = {SearchPath::avx512vbmi2, SearchPath::avx512, SearchPath::avx2,
                                                        SearchPath::sse2, SearchPath::plain};

// The searches that can run here, fastest first.
inline std::vector<SearchPath> search_paths_here() {
    std::vector<SearchPath> paths;
    for (const SearchPath path : ALL_SEARCH_PATHS) {
        if (search_path_available(path)) paths.push_back(path);
    }
    return paths;
}

// The names of the searches that cannot run here, comma-separated, or "" when all can.
inline std::string search_paths_missing_here() {
    std::string names;
    for (const SearchPath path : ALL_SEARCH_PATHS) {
        if (search_path_available(path)) continue;
        if (!names.empty()) names += ", ";
        names += search_path_name(path);
    }
    return names;
}

// The name of a test run with path (for GoogleTest's parameterised tests): its name without
// the characters a test name cannot hold.
inline std::string search_path_test_name(SearchPath path) {
    std::string name;
    for (const char* c = search_path_name(path); *c != '\0'; ++c) {
        if (*c != '-') name += *c;
    }
    return name;
}

// Shows path by name in GoogleTest's messages.
inline void PrintTo(SearchPath path, std::ostream* out) { *out << search_path_name(path); }

// Calls check(path) with find_signature forced to each search that can run here in turn, and
// gives the search back to the tool's own choice afterwards.
template <typename Check>
void for_each_search_path(const Check& check) {
    for (const SearchPath path : search_paths_here()) {
        if (!force_search_path(path)) continue;
        check(path);
    }
    (void)force_search_path(SearchPath::fastest);
}
