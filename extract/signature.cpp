#include "extract/signature.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// On x86 with GCC or Clang, a 32-byte AVX2 search is compiled as well and used when the
// processor has AVX2; the SSE2 search (the x86-64 baseline) and the plain one stay for the rest.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define KVANE_SIGNATURE_AVX2 1
#include <immintrin.h>
#endif

namespace {

constexpr std::uint8_t RIFF[4] = {'R', 'I', 'F', 'F'};
constexpr std::uint8_t WAVE_FMT[8] = {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};

// The vector searches test many positions at once in two steps. The rough step keeps a position
// when its bytes 0, 8 and 12 are 'R', 'W' and 'f'; in most data that is rare, and a block with no
// such position costs three compares. The fine step adds bytes 3 and 15 ('F' and ' '), and only
// positions that pass both go to the full test. In data made of near misses (other RIFF forms,
// "RIFX" headers, "WAVE" followed by "fact" or "PAD ") the rough step passes so many blocks that
// the branch on it keeps being mispredicted: after ROUGH_BLOCK_LIMIT such blocks in one call,
// the search runs the five-byte test on every block, without that branch.
constexpr std::size_t ROUGH_BLOCK_LIMIT = 16;

// The search that find_signature uses; only tests change it.
SearchPath chosen_path = SearchPath::fastest;

#if defined(KVANE_SIGNATURE_AVX2) || defined(__SSE2__)
// Returns the first position block + k, for the set bits k of mask from the lowest up, that
// holds the signature, or SIZE_MAX when none does.
std::size_t first_confirmed(const std::uint8_t* data, std::size_t block, std::uint32_t mask) {
    while (mask != 0) {
        const std::size_t candidate = block + static_cast<std::size_t>(std::countr_zero(mask));
        if (is_signature(data + candidate)) return candidate;
        mask &= mask - 1;
    }
    return SIZE_MAX;
}
#endif

#if defined(KVANE_SIGNATURE_AVX2)
__attribute__((target("avx2"))) inline __m256i load32(const std::uint8_t* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// Searches the candidates *from .. last, 32 at a time while a whole step fits. Returns the first
// signature's position, or SIZE_MAX with *from at the first candidate left unsearched.
__attribute__((target("avx2"))) std::size_t find_signature_avx2(const std::uint8_t* data, std::size_t last,
                                                                std::size_t* from) {
    const __m256i r = _mm256_set1_epi8('R');
    const __m256i f_upper = _mm256_set1_epi8('F');
    const __m256i w = _mm256_set1_epi8('W');
    const __m256i f = _mm256_set1_epi8('f');
    const __m256i space = _mm256_set1_epi8(' ');
    std::size_t i = *from;
    std::size_t rough_blocks = 0;
    for (; i + 32 <= last + 1 && rough_blocks < ROUGH_BLOCK_LIMIT; i += 32) {
        const __m256i is_r = _mm256_cmpeq_epi8(load32(data + i), r);
        const __m256i is_w = _mm256_cmpeq_epi8(load32(data + i + 8), w);
        const __m256i is_f = _mm256_cmpeq_epi8(load32(data + i + 12), f);
        const __m256i rough = _mm256_and_si256(_mm256_and_si256(is_r, is_w), is_f);
        if (_mm256_testz_si256(rough, rough)) continue;
        ++rough_blocks;
        const __m256i is_f_upper = _mm256_cmpeq_epi8(load32(data + i + 3), f_upper);
        const __m256i is_space = _mm256_cmpeq_epi8(load32(data + i + 15), space);
        const __m256i fine = _mm256_and_si256(rough, _mm256_and_si256(is_f_upper, is_space));
        const std::size_t found = first_confirmed(data, i, static_cast<std::uint32_t>(_mm256_movemask_epi8(fine)));
        if (found != SIZE_MAX) return found;
    }
    for (; i + 32 <= last + 1; i += 32) {
        const __m256i is_r = _mm256_cmpeq_epi8(load32(data + i), r);
        const __m256i is_f_upper = _mm256_cmpeq_epi8(load32(data + i + 3), f_upper);
        const __m256i is_w = _mm256_cmpeq_epi8(load32(data + i + 8), w);
        const __m256i is_f = _mm256_cmpeq_epi8(load32(data + i + 12), f);
        const __m256i is_space = _mm256_cmpeq_epi8(load32(data + i + 15), space);
        const __m256i fine = _mm256_and_si256(
            _mm256_and_si256(_mm256_and_si256(is_r, is_f_upper), _mm256_and_si256(is_w, is_f)), is_space);
        const std::size_t found = first_confirmed(data, i, static_cast<std::uint32_t>(_mm256_movemask_epi8(fine)));
        if (found != SIZE_MAX) return found;
    }
    *from = i;
    return SIZE_MAX;
}

// True when the processor (and the operating system) can run AVX2 code. The answer is a bit
// that the compiler's runtime fills in at start-up, so asking costs a load; keeping it in a
// function-local static would pull in the C++ runtime for its guard.
bool has_avx2() { return __builtin_cpu_supports("avx2") != 0; }
#endif

#if defined(__SSE2__)
inline __m128i load16(const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// The same search, 16 candidates at a time with SSE2.
std::size_t find_signature_sse2(const std::uint8_t* data, std::size_t last, std::size_t* from) {
    const __m128i r = _mm_set1_epi8('R');
    const __m128i f_upper = _mm_set1_epi8('F');
    const __m128i w = _mm_set1_epi8('W');
    const __m128i f = _mm_set1_epi8('f');
    const __m128i space = _mm_set1_epi8(' ');
    std::size_t i = *from;
    std::size_t rough_blocks = 0;
    for (; i + 16 <= last + 1 && rough_blocks < ROUGH_BLOCK_LIMIT; i += 16) {
        const __m128i is_r = _mm_cmpeq_epi8(load16(data + i), r);
        const __m128i is_w = _mm_cmpeq_epi8(load16(data + i + 8), w);
        const __m128i is_f = _mm_cmpeq_epi8(load16(data + i + 12), f);
        const __m128i rough = _mm_and_si128(_mm_and_si128(is_r, is_w), is_f);
        if (_mm_movemask_epi8(rough) == 0) continue;
        ++rough_blocks;
        const __m128i is_f_upper = _mm_cmpeq_epi8(load16(data + i + 3), f_upper);
        const __m128i is_space = _mm_cmpeq_epi8(load16(data + i + 15), space);
        const __m128i fine = _mm_and_si128(rough, _mm_and_si128(is_f_upper, is_space));
        const std::size_t found = first_confirmed(data, i, static_cast<std::uint32_t>(_mm_movemask_epi8(fine)));
        if (found != SIZE_MAX) return found;
    }
    for (; i + 16 <= last + 1; i += 16) {
        const __m128i is_r = _mm_cmpeq_epi8(load16(data + i), r);
        const __m128i is_f_upper = _mm_cmpeq_epi8(load16(data + i + 3), f_upper);
        const __m128i is_w = _mm_cmpeq_epi8(load16(data + i + 8), w);
        const __m128i is_f = _mm_cmpeq_epi8(load16(data + i + 12), f);
        const __m128i is_space = _mm_cmpeq_epi8(load16(data + i + 15), space);
        const __m128i fine =
            _mm_and_si128(_mm_and_si128(_mm_and_si128(is_r, is_f_upper), _mm_and_si128(is_w, is_f)), is_space);
        const std::size_t found = first_confirmed(data, i, static_cast<std::uint32_t>(_mm_movemask_epi8(fine)));
        if (found != SIZE_MAX) return found;
    }
    *from = i;
    return SIZE_MAX;
}
#endif

}  // namespace

bool is_signature(const std::uint8_t* at) {
    return std::memcmp(at, RIFF, sizeof RIFF) == 0 && std::memcmp(at + 8, WAVE_FMT, sizeof WAVE_FMT) == 0;
}

std::size_t find_signature_plain(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < SIGNATURE_SIZE) return bytes.size();
    for (std::size_t i = 0; i + SIGNATURE_SIZE <= bytes.size(); ++i) {
        if (is_signature(bytes.data() + i)) return i;
    }
    return bytes.size();
}

bool search_path_available(SearchPath path) {
    switch (path) {
        case SearchPath::fastest:
        case SearchPath::plain: return true;
        case SearchPath::sse2:
#if defined(__SSE2__)
            return true;
#else
            return false;
#endif
        case SearchPath::avx2:
#if defined(KVANE_SIGNATURE_AVX2)
            return has_avx2();
#else
            return false;
#endif
    }
    return false;
}

bool force_search_path(SearchPath path) {
    if (!search_path_available(path)) return false;
    chosen_path = path;
    return true;
}

std::size_t find_signature(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < SIGNATURE_SIZE) return bytes.size();
    const std::uint8_t* const data = bytes.data();
    // Candidates are the positions 0 .. last. The vector searches read up to 15 bytes past a
    // candidate, which is never past the end.
    const std::size_t last = bytes.size() - SIGNATURE_SIZE;
    std::size_t i = 0;
#if defined(KVANE_SIGNATURE_AVX2)
    if (chosen_path == SearchPath::avx2 || (chosen_path == SearchPath::fastest && has_avx2())) {
        const std::size_t found = find_signature_avx2(data, last, &i);
        if (found != SIZE_MAX) return found;
    }
#endif
#if defined(__SSE2__)
    if (chosen_path != SearchPath::plain) {
        const std::size_t found = find_signature_sse2(data, last, &i);
        if (found != SIZE_MAX) return found;
    }
#endif
    // The positions left over (all of them without SSE2): find each 'R' with memchr.
    while (i <= last) {
        const void* r_at = std::memchr(data + i, 'R', last + 1 - i);
        if (r_at == nullptr) break;
        const std::size_t candidate = static_cast<std::size_t>(static_cast<const std::uint8_t*>(r_at) - data);
        if (is_signature(data + candidate)) return candidate;
        i = candidate + 1;
    }
    return bytes.size();
}

std::int32_t stream_total(const std::uint8_t* at) {
    const std::uint32_t declared = static_cast<std::uint32_t>(at[4]) | static_cast<std::uint32_t>(at[5]) << 8 |
                                   static_cast<std::uint32_t>(at[6]) << 16 | static_cast<std::uint32_t>(at[7]) << 24;
    return static_cast<std::int32_t>(declared + 8u);
}
