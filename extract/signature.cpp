// The signature search: the plain test of one position, the vector searches (AVX-512BW, AVX2,
// SSE2) with their rough and fine filters, the choice among them, and the plain search by memchr.
#include "extract/signature.h"

#include <atomic>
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
// On 64-bit x86 with GCC or Clang, outside Windows, a 64-byte AVX-512BW search is compiled too,
// for processors and operating systems that run it. (The Windows compilers of GCC's family keep
// the stack aligned to 16 bytes only, which 64-byte vectors spilled to it would need more than.)
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define KVANE_SIGNATURE_AVX512 1
#include <cpuid.h>
#endif

namespace {

constexpr std::uint8_t RIFF[4] = {'R', 'I', 'F', 'F'};
constexpr std::uint8_t WAVE_FMT[8] = {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};

// The vector searches test many positions at once in two steps. The rough step keeps a position
// when its bytes 0, 8 and 12 are 'R', 'W' and 'f'; in most data that is rare, so the rough masks
// of 64 or 128 positions are ORed together and tested with one branch. The fine step adds bytes
// 3 and 15 ('F' and ' '), and only positions that pass both go to the full test. In data made of
// near misses (other RIFF forms, "RIFX" headers, "WAVE" followed by "fact" or "PAD ") the rough
// step passes so many blocks that the branch on it keeps being mispredicted: after
// ROUGH_BLOCK_LIMIT such blocks in one call, the search runs the five-byte test on every block
// and branches on that alone.
constexpr std::size_t ROUGH_BLOCK_LIMIT = 16;

// How far ahead of the search its bytes are asked for. Bytes that come from memory arrive at the
// rate of the misses the processor keeps in flight; its own prefetcher stops at each 4 KiB page,
// so the vector searches ask for the lines about two pages ahead themselves.
constexpr std::size_t PREFETCH_DISTANCE = 2048;

// Asks for the cache line that lies PREFETCH_DISTANCE past `at`. A hint only: it never faults,
// past the end of the bytes or anywhere else, so the address is formed as an integer.
[[maybe_unused]] inline void prefetch_ahead(const std::uint8_t* at) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(at) + PREFETCH_DISTANCE));
}

// The search that find_signature uses; only tests and benchmarks change it, from one thread,
// while no search runs.
SearchPath chosen_path = SearchPath::fastest;

#if defined(KVANE_SIGNATURE_AVX2) || defined(__SSE2__)
// Returns the first position block + k, for the set bits k of mask from the lowest up, that
// holds the signature, or SIZE_MAX when none does.
std::size_t first_confirmed(const std::uint8_t* data, std::size_t block, std::uint64_t mask) {
    while (mask != 0) {
        const std::size_t candidate = block + static_cast<std::size_t>(std::countr_zero(mask));
        if (is_signature(data + candidate)) return candidate;
        mask &= mask - 1;
    }
    return SIZE_MAX;
}
#endif

#if defined(KVANE_SIGNATURE_AVX2)
// The first signature among the 128 positions from `block` whose bits are set in `low` (the first
// 64) and `high` (the next 64), or SIZE_MAX.
std::size_t first_confirmed_of_two(const std::uint8_t* data, std::size_t block, std::uint64_t low, std::uint64_t high) {
    const std::size_t found = first_confirmed(data, block, low);
    return found != SIZE_MAX ? found : first_confirmed(data, block + 64, high);
}
#endif

#if defined(KVANE_SIGNATURE_AVX512)
// AVX-512BW: each compare gives a mask of 64 positions, and the next compare is made under that
// mask, so that a filter of n bytes costs n compares and no AND.
__attribute__((target("avx512f,avx512bw"))) inline __m512i load64(const std::uint8_t* at) {
    return _mm512_loadu_si512(at);
}

// The positions at .. at + 63 whose bytes 0, 8 and 12 are 'R', 'W' and 'f'.
__attribute__((target("avx512f,avx512bw"))) inline __mmask64 rough64(const std::uint8_t* at) {
    const __mmask64 r = _mm512_cmpeq_epi8_mask(load64(at), _mm512_set1_epi8('R'));
    const __mmask64 w = _mm512_mask_cmpeq_epi8_mask(r, load64(at + 8), _mm512_set1_epi8('W'));
    return _mm512_mask_cmpeq_epi8_mask(w, load64(at + 12), _mm512_set1_epi8('f'));
}

// Those of the positions rough (at .. at + 63) whose bytes 3 and 15 are 'F' and ' ' as well.
__attribute__((target("avx512f,avx512bw"))) inline __mmask64 fine64(const std::uint8_t* at, __mmask64 rough) {
    const __mmask64 f_upper = _mm512_mask_cmpeq_epi8_mask(rough, load64(at + 3), _mm512_set1_epi8('F'));
    return _mm512_mask_cmpeq_epi8_mask(f_upper, load64(at + 15), _mm512_set1_epi8(' '));
}

// Searches every candidate 0 .. last, 128 a branch while two blocks of 64 fit, then 64. The last
// fewer than 64 candidates are copied, with the 15 bytes after them, into a block on the stack
// whose other bytes are zero, and only their lanes are kept: nothing past the end is read.
// (Masked loads would do the same without the copy, but AddressSanitizer checks them lane by
// lane, which made them the most of a fuzzed run's time.) Returns the first signature's
// position, or SIZE_MAX.
__attribute__((target("avx512f,avx512bw"))) std::size_t find_signature_avx512(const std::uint8_t* data,
                                                                              std::size_t last) {
    const std::size_t end = last + 1;
    std::size_t i = 0;
    std::size_t rough_blocks = 0;
    for (; i + 128 <= end && rough_blocks < ROUGH_BLOCK_LIMIT; i += 128) {
        prefetch_ahead(data + i);
        prefetch_ahead(data + i + 64);
        const __mmask64 low = rough64(data + i);
        const __mmask64 high = rough64(data + i + 64);
        if ((low | high) == 0) continue;
        ++rough_blocks;
        std::size_t found = first_confirmed(data, i, fine64(data + i, low));
        if (found == SIZE_MAX) found = first_confirmed(data, i + 64, fine64(data + i + 64, high));
        if (found != SIZE_MAX) return found;
    }
    for (; i + 128 <= end; i += 128) {
        prefetch_ahead(data + i);
        prefetch_ahead(data + i + 64);
        const __mmask64 low = fine64(data + i, rough64(data + i));
        const __mmask64 high = fine64(data + i + 64, rough64(data + i + 64));
        if ((low | high) == 0) continue;
        const std::size_t found = first_confirmed_of_two(data, i, low, high);
        if (found != SIZE_MAX) return found;
    }
    for (; i + 64 <= end; i += 64) {
        const std::size_t found = first_confirmed(data, i, fine64(data + i, rough64(data + i)));
        if (found != SIZE_MAX) return found;
    }
    if (i == end) return SIZE_MAX;
    const std::size_t count = end - i;
    alignas(64) std::uint8_t tail[128] = {};
    std::memcpy(tail, data + i, count + SIGNATURE_SIZE - 1);
    const __mmask64 lanes = (__mmask64{1} << count) - 1;
    const std::size_t found = first_confirmed(data, i, fine64(tail, rough64(tail) & lanes));
    return found;
}

// Asks the processor, and the operating system through xgetbv where cpuid says that may be
// asked, what avx512bw_usable decides on, and returns its decision.
bool detect_avx512bw() {
    Avx512Answers answers;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    answers.highest_leaf = __get_cpuid_max(0, nullptr);
    if (answers.highest_leaf >= 1 && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) answers.leaf1_ecx = ecx;
    if (answers.highest_leaf >= 7 && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) answers.leaf7_ebx = ebx;
    if ((answers.leaf1_ecx & bit_OSXSAVE) != 0) {
        unsigned xcr0_low = 0;
        unsigned xcr0_high = 0;
        __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
        answers.xcr0 = std::uint64_t{xcr0_high} << 32 | xcr0_low;
    }
    return avx512bw_usable(answers);
}

// What detect_avx512bw answered: 0 before the first question, else 1 (no) or 2 (yes). Any thread
// may fill it in: each would store the same answer.
std::atomic<std::uint8_t> avx512bw_answer{0};

// detect_avx512bw's answer, asked once: cpuid leaves a virtual machine to trap, which costs
// microseconds.
bool has_avx512bw() {
    std::uint8_t answer = avx512bw_answer.load(std::memory_order_relaxed);
    if (answer == 0) {
        answer = detect_avx512bw() ? 2 : 1;
        avx512bw_answer.store(answer, std::memory_order_relaxed);
    }
    return answer == 2;
}
#endif

#if defined(KVANE_SIGNATURE_AVX2)
__attribute__((target("avx2"))) inline __m256i load32(const std::uint8_t* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// The positions at .. at + 31 whose bytes 0, 8 and 12 are 'R', 'W' and 'f' (bytes of all ones).
__attribute__((target("avx2"))) inline __m256i rough32(const std::uint8_t* at) {
    const __m256i is_r = _mm256_cmpeq_epi8(load32(at), _mm256_set1_epi8('R'));
    const __m256i is_w = _mm256_cmpeq_epi8(load32(at + 8), _mm256_set1_epi8('W'));
    const __m256i is_f = _mm256_cmpeq_epi8(load32(at + 12), _mm256_set1_epi8('f'));
    return _mm256_and_si256(_mm256_and_si256(is_r, is_w), is_f);
}

// The bits of those of the positions rough (at .. at + 31) whose bytes 3 and 15 are 'F' and ' '.
__attribute__((target("avx2"))) inline std::uint32_t fine32(const std::uint8_t* at, __m256i rough) {
    const __m256i is_f_upper = _mm256_cmpeq_epi8(load32(at + 3), _mm256_set1_epi8('F'));
    const __m256i is_space = _mm256_cmpeq_epi8(load32(at + 15), _mm256_set1_epi8(' '));
    const __m256i fine = _mm256_and_si256(rough, _mm256_and_si256(is_f_upper, is_space));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(fine));
}

// The first signature among the four blocks of 32 positions from i with the rough masks rough,
// or SIZE_MAX.
__attribute__((target("avx2"))) inline std::size_t first_of_four_avx2(const std::uint8_t* data, std::size_t i,
                                                                      const __m256i* rough) {
    for (std::size_t k = 0; k < 4; k += 2) {
        const std::uint64_t low = fine32(data + i + 32 * k, rough[k]);
        const std::uint64_t high = fine32(data + i + 32 * k + 32, rough[k + 1]);
        const std::size_t found = first_confirmed(data, i + 32 * k, low | high << 32);
        if (found != SIZE_MAX) return found;
    }
    return SIZE_MAX;
}

// Searches the candidates *from .. last, 128 a branch while four steps of 32 fit, then 32 at a
// time while a step fits. Returns the first signature's position, or SIZE_MAX with *from at the
// first candidate left unsearched.
__attribute__((target("avx2"))) std::size_t find_signature_avx2(const std::uint8_t* data, std::size_t last,
                                                                std::size_t* from) {
    const std::size_t end = last + 1;
    std::size_t i = *from;
    std::size_t rough_blocks = 0;
    for (; i + 128 <= end && rough_blocks < ROUGH_BLOCK_LIMIT; i += 128) {
        prefetch_ahead(data + i);
        prefetch_ahead(data + i + 64);
        const __m256i rough[4] = {rough32(data + i), rough32(data + i + 32), rough32(data + i + 64),
                                  rough32(data + i + 96)};
        const __m256i any = _mm256_or_si256(_mm256_or_si256(rough[0], rough[1]), _mm256_or_si256(rough[2], rough[3]));
        if (_mm256_testz_si256(any, any)) continue;
        ++rough_blocks;
        const std::size_t found = first_of_four_avx2(data, i, rough);
        if (found != SIZE_MAX) return found;
    }
    for (; i + 128 <= end; i += 128) {
        prefetch_ahead(data + i);
        prefetch_ahead(data + i + 64);
        const std::uint64_t low = fine32(data + i, rough32(data + i)) |
                                  static_cast<std::uint64_t>(fine32(data + i + 32, rough32(data + i + 32))) << 32;
        const std::uint64_t high = fine32(data + i + 64, rough32(data + i + 64)) |
                                   static_cast<std::uint64_t>(fine32(data + i + 96, rough32(data + i + 96))) << 32;
        if ((low | high) == 0) continue;
        const std::size_t found = first_confirmed_of_two(data, i, low, high);
        if (found != SIZE_MAX) return found;
    }
    for (; i + 32 <= end; i += 32) {
        const std::size_t found = first_confirmed(data, i, fine32(data + i, rough32(data + i)));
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

// The positions at .. at + 15 whose bytes 0, 8 and 12 are 'R', 'W' and 'f' (bytes of all ones).
inline __m128i rough16(const std::uint8_t* at) {
    const __m128i is_r = _mm_cmpeq_epi8(load16(at), _mm_set1_epi8('R'));
    const __m128i is_w = _mm_cmpeq_epi8(load16(at + 8), _mm_set1_epi8('W'));
    const __m128i is_f = _mm_cmpeq_epi8(load16(at + 12), _mm_set1_epi8('f'));
    return _mm_and_si128(_mm_and_si128(is_r, is_w), is_f);
}

// The bits of those of the positions rough (at .. at + 15) whose bytes 3 and 15 are 'F' and ' '.
inline std::uint32_t fine16(const std::uint8_t* at, __m128i rough) {
    const __m128i is_f_upper = _mm_cmpeq_epi8(load16(at + 3), _mm_set1_epi8('F'));
    const __m128i is_space = _mm_cmpeq_epi8(load16(at + 15), _mm_set1_epi8(' '));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_and_si128(rough, _mm_and_si128(is_f_upper, is_space))));
}

// The five-byte test of the 64 positions from at, as bits.
inline std::uint64_t fine64_sse2(const std::uint8_t* at) {
    std::uint64_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k)
        bits |= static_cast<std::uint64_t>(fine16(at + 16 * k, rough16(at + 16 * k))) << (16 * k);
    return bits;
}

// The same search, 16 positions a compare with SSE2, 64 a branch while four steps of 16 fit.
std::size_t find_signature_sse2(const std::uint8_t* data, std::size_t last, std::size_t* from) {
    const std::size_t end = last + 1;
    std::size_t i = *from;
    std::size_t rough_blocks = 0;
    for (; i + 64 <= end && rough_blocks < ROUGH_BLOCK_LIMIT; i += 64) {
        prefetch_ahead(data + i);
        const __m128i rough[4] = {rough16(data + i), rough16(data + i + 16), rough16(data + i + 32),
                                  rough16(data + i + 48)};
        const __m128i any = _mm_or_si128(_mm_or_si128(rough[0], rough[1]), _mm_or_si128(rough[2], rough[3]));
        if (_mm_movemask_epi8(any) == 0) continue;
        ++rough_blocks;
        std::uint64_t bits = 0;
        for (std::size_t k = 0; k < 4; ++k)
            bits |= static_cast<std::uint64_t>(fine16(data + i + 16 * k, rough[k])) << (16 * k);
        const std::size_t found = first_confirmed(data, i, bits);
        if (found != SIZE_MAX) return found;
    }
    for (; i + 64 <= end; i += 64) {
        prefetch_ahead(data + i);
        const std::uint64_t bits = fine64_sse2(data + i);
        if (bits == 0) continue;
        const std::size_t found = first_confirmed(data, i, bits);
        if (found != SIZE_MAX) return found;
    }
    for (; i + 16 <= end; i += 16) {
        const std::size_t found = first_confirmed(data, i, fine16(data + i, rough16(data + i)));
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
        case SearchPath::avx512:
#if defined(KVANE_SIGNATURE_AVX512)
            return has_avx512bw();
#else
            return false;
#endif
    }
    return false;
}

SearchPath fastest_search_path() {
    for (const SearchPath path : {SearchPath::avx512, SearchPath::avx2, SearchPath::sse2}) {
        if (search_path_available(path)) return path;
    }
    return SearchPath::plain;
}

const char* search_path_name(SearchPath path) {
    switch (path) {
        case SearchPath::fastest: return "fastest";
        case SearchPath::avx512: return "AVX-512BW";
        case SearchPath::avx2: return "AVX2";
        case SearchPath::sse2: return "SSE2";
        case SearchPath::plain: return "plain";
    }
    return "?";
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
    [[maybe_unused]] const SearchPath path = chosen_path == SearchPath::fastest ? fastest_search_path() : chosen_path;
    std::size_t i = 0;
#if defined(KVANE_SIGNATURE_AVX512)
    if (path == SearchPath::avx512) {
        const std::size_t found = find_signature_avx512(data, last);
        return found != SIZE_MAX ? found : bytes.size();
    }
#endif
#if defined(KVANE_SIGNATURE_AVX2)
    if (path == SearchPath::avx2) {
        const std::size_t found = find_signature_avx2(data, last, &i);
        if (found != SIZE_MAX) return found;
    }
#endif
#if defined(__SSE2__)
    if (path != SearchPath::plain) {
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

bool avx512bw_usable(const Avx512Answers& answers) {
    constexpr std::uint32_t OSXSAVE = std::uint32_t{1} << 27;
    constexpr std::uint32_t AVX512F = std::uint32_t{1} << 16;
    constexpr std::uint32_t AVX512BW = std::uint32_t{1} << 30;
    constexpr std::uint64_t STATE_NEEDED = 0xE6;  // SSE, AVX, opmask, ZMM 0-15 upper halves, ZMM 16-31
    if (answers.highest_leaf < 7 || (answers.leaf1_ecx & OSXSAVE) == 0) return false;
    if ((answers.leaf7_ebx & AVX512F) == 0 || (answers.leaf7_ebx & AVX512BW) == 0) return false;
    return (answers.xcr0 & STATE_NEEDED) == STATE_NEEDED;
}

std::int32_t stream_total(const std::uint8_t* at) {
    const std::uint32_t declared = static_cast<std::uint32_t>(at[4]) | static_cast<std::uint32_t>(at[5]) << 8 |
                                   static_cast<std::uint32_t>(at[6]) << 16 | static_cast<std::uint32_t>(at[7]) << 24;
    return static_cast<std::int32_t>(declared + 8u);
}
