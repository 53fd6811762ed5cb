#include "extract/signature.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr std::uint8_t RIFF[4] = {'R', 'I', 'F', 'F'};
constexpr std::uint8_t WAVE_FMT[8] = {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};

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

std::size_t find_signature(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < SIGNATURE_SIZE) return bytes.size();
    const std::uint8_t* const data = bytes.data();
    // Candidates are the positions 0 .. last.
    const std::size_t last = bytes.size() - SIGNATURE_SIZE;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen candidates at a time: a position survives when its byte 0 is 'R', byte 8 is 'W'
    // and byte 12 is 'f'. Three bytes this far apart rarely line up by chance, even in data
    // full of "RIFF" with other form types, so the full test runs seldom.
    const __m128i r = _mm_set1_epi8('R');
    const __m128i w = _mm_set1_epi8('W');
    const __m128i f = _mm_set1_epi8('f');
    for (; i + 16 <= last + 1; i += 16) {
        const __m128i at0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i at8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 8));
        const __m128i at12 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 12));
        const __m128i hits = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(at0, r), _mm_cmpeq_epi8(at8, w)),
                                           _mm_cmpeq_epi8(at12, f));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
        while (mask != 0) {
            const std::size_t candidate = i + static_cast<std::size_t>(std::countr_zero(mask));
            if (is_signature(data + candidate)) return candidate;
            mask &= mask - 1;
        }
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
