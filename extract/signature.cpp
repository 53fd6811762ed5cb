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

// The vector searches keep a position as a candidate when its bytes 0, 3, 8, 12 and 15 are
// 'R', 'F', 'W', 'f' and ' ', and only then run the full test. Five bytes cost little more than
// fewer, and they keep the full test, and the mispredicted branch in front of it, out of data
// made of near misses: other RIFF forms, "RIFX" headers, "WAVE" followed by "fact" or "PAD ".

#if defined(KVANE_SIGNATURE_AVX2)
// Searches the candidates *from .. last in steps of 32 while a whole step fits. Returns the
// first signature's position, or SIZE_MAX with *from at the first candidate left unsearched.
__attribute__((target("avx2"))) std::size_t find_signature_avx2(const std::uint8_t* data, std::size_t last,
                                                                 std::size_t* from) {
    const __m256i r = _mm256_set1_epi8('R');
    const __m256i f_upper = _mm256_set1_epi8('F');
    const __m256i w = _mm256_set1_epi8('W');
    const __m256i f = _mm256_set1_epi8('f');
    const __m256i space = _mm256_set1_epi8(' ');
    std::size_t i = *from;
    for (; i + 32 <= last + 1; i += 32) {
        const std::uint8_t* const at = data + i;
        const __m256i at0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        const __m256i at3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 3));
        const __m256i at8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 8));
        const __m256i at12 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 12));
        const __m256i at15 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 15));
        const __m256i hits = _mm256_and_si256(
            _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(at0, r), _mm256_cmpeq_epi8(at3, f_upper)),
                             _mm256_and_si256(_mm256_cmpeq_epi8(at8, w), _mm256_cmpeq_epi8(at12, f))),
            _mm256_cmpeq_epi8(at15, space));
        auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(hits));
        while (mask != 0) {
            const std::size_t candidate = i + static_cast<std::size_t>(std::countr_zero(mask));
            if (is_signature(data + candidate)) return candidate;
            mask &= mask - 1;
        }
    }
    *from = i;
    return SIZE_MAX;
}

// True when the processor (and the operating system) can run AVX2 code; asked once.
bool has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    return avx2;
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

std::size_t find_signature(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < SIGNATURE_SIZE) return bytes.size();
    const std::uint8_t* const data = bytes.data();
    // Candidates are the positions 0 .. last.
    const std::size_t last = bytes.size() - SIGNATURE_SIZE;
    std::size_t i = 0;
#if defined(KVANE_SIGNATURE_AVX2)
    if (has_avx2()) {
        const std::size_t found = find_signature_avx2(data, last, &i);
        if (found != SIZE_MAX) return found;
    }
#endif
#if defined(__SSE2__)
    // Sixteen candidates at a time, with the same five-byte test as above.
    const __m128i r = _mm_set1_epi8('R');
    const __m128i f_upper = _mm_set1_epi8('F');
    const __m128i w = _mm_set1_epi8('W');
    const __m128i f = _mm_set1_epi8('f');
    const __m128i space = _mm_set1_epi8(' ');
    for (; i + 16 <= last + 1; i += 16) {
        const std::uint8_t* const at = data + i;
        const __m128i at0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i at3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 3));
        const __m128i at8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 8));
        const __m128i at12 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 12));
        const __m128i at15 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 15));
        const __m128i hits = _mm_and_si128(
            _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(at0, r), _mm_cmpeq_epi8(at3, f_upper)),
                          _mm_and_si128(_mm_cmpeq_epi8(at8, w), _mm_cmpeq_epi8(at12, f))),
            _mm_cmpeq_epi8(at15, space));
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
