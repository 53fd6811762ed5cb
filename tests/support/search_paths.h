#pragma once
// Runs a check once through every signature search that this build holds and this processor
// runs (AVX2, SSE2, plain), whatever the tool itself would pick here.
#include <array>
#include <vector>

#include "extract/signature.h"

inline const char* search_path_name(SearchPath path) {
    switch (path) {
        case SearchPath::fastest: return "fastest";
        case SearchPath::avx2: return "AVX2";
        case SearchPath::sse2: return "SSE2";
        case SearchPath::plain: return "plain";
    }
    return "?";
}

// The searches that can run here, fastest first.
inline std::vector<SearchPath> search_paths_here() {
    std::vector<SearchPath> paths;
    for (const SearchPath path : std::array{SearchPath::avx2, SearchPath::sse2, SearchPath::plain}) {
        if (search_path_available(path)) paths.push_back(path);
    }
    return paths;
}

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
