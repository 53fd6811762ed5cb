// The signature search: the plain test of one position, the vector searches (AVX-512VBMI2,
// AVX-512BW, AVX2, SSE2) with their rough and exact filters, the choice among them, and the plain
// search by memchr.
#include "extract/signature.h"

#include <algorithm>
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
// of 64 or 128 positions are ORed together and tested with one branch. Where that branch is
// taken, the exact step tests all 12 fixed bytes of the signature for each position at once, so
// that only a true signature sets a bit and reaches a branch of its own. In data made of near
// misses (other RIFF forms, "RIFX" headers, headers one byte away from the signature) the rough
// step passes so many blocks that the branch on it keeps being mispredicted: once more blocks
// have passed in one call than ROUGH_BLOCK_LIMIT and one for each ROUGH_PASS_SPACING bytes
// searched, the search runs the exact test on every block and branches on its answer alone.
constexpr std::size_t ROUGH_BLOCK_LIMIT = 4;
constexpr std::size_t ROUGH_PASS_SPACING = 1024;

// True while the rough step is still worth its branch: `passed` blocks have passed it in the
// first `searched` bytes of a call.
constexpr bool rough_step_pays(std::size_t passed, std::size_t searched) {
    return passed < ROUGH_BLOCK_LIMIT + searched / ROUGH_PASS_SPACING;
}

// The 12 fixed bytes of the signature and their offsets, for the exact tests of AVX2 and SSE2.
struct SignatureByte {
    std::uint8_t offset;
    char value;
};
constexpr SignatureByte SIGNATURE_BYTES[12] = {{0, 'R'}, {12, 'f'}, {8, 'W'},  {15, ' '}, {3, 'F'},  {1, 'I'},
                                               {2, 'F'}, {9, 'A'},  {10, 'V'}, {11, 'E'}, {13, 'm'}, {14, 't'}};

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

#if defined(KVANE_SIGNATURE_AVX2)
// The position of the lowest set bit of `low` (positions block .. block + 63), else of `high`
// (the next 64), counted from `block`; `low` or `high` must have a bit set.
std::size_t lowest_of_two(std::size_t block, std::uint64_t low, std::uint64_t high) {
    return low != 0 ? block + static_cast<std::size_t>(std::countr_zero(low))
                    : block + 64 + static_cast<std::size_t>(std::countr_zero(high));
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

// The bytes of `bytes` that differ from `value` (any bit set), ORed into `differ`.
__attribute__((target("avx512f,avx512bw"))) inline __m512i or_differ(__m512i differ, __m512i bytes, char value) {
    return _mm512_ternarylogic_epi64(differ, bytes, _mm512_set1_epi8(value), 0xF6);  // differ | (bytes ^ value)
}

// The positions at .. at + 63 that hold the signature: all 12 fixed bytes compared, so that no
// other position sets a bit. Each byte that differs from the signature's leaves a bit set in one
// of three running ORs (three, so that no chain of them is long). The bytes at offsets 1 to 3
// and 9 to 11 are shifted out of loads at 0, 8, 16 and 24 (within each 16-byte lane, which is
// what the shift needs), the others loaded: a load from an offset that is not a multiple of 64
// crosses a cache line, and twelve of them a block took longer than the shifts and compares.
__attribute__((target("avx512f,avx512bw"))) inline __mmask64 exact64(const std::uint8_t* at) {
    const __m512i from0 = load64(at);
    const __m512i from8 = load64(at + 8);
    const __m512i from16 = load64(at + 16);
    const __m512i from24 = load64(at + 24);
    __m512i a = or_differ(_mm512_setzero_si512(), from0, 'R');
    __m512i b = or_differ(_mm512_setzero_si512(), from8, 'W');
    __m512i c = or_differ(_mm512_setzero_si512(), load64(at + 12), 'f');
    a = or_differ(a, _mm512_alignr_epi8(from16, from0, 1), 'I');
    b = or_differ(b, _mm512_alignr_epi8(from16, from0, 2), 'F');
    c = or_differ(c, _mm512_alignr_epi8(from16, from0, 3), 'F');
    a = or_differ(a, _mm512_alignr_epi8(from24, from8, 1), 'A');
    b = or_differ(b, _mm512_alignr_epi8(from24, from8, 2), 'V');
    c = or_differ(c, _mm512_alignr_epi8(from24, from8, 3), 'E');
    a = or_differ(a, load64(at + 13), 'm');
    b = or_differ(b, load64(at + 14), 't');
    c = or_differ(c, load64(at + 15), ' ');
    const __m512i differ = _mm512_ternarylogic_epi64(a, b, c, 0xFE);  // a | b | c
    return _mm512_testn_epi8_mask(differ, differ);
}

// exact64 reads EXACT_READ bytes from where it starts: 9 more than the 64 positions and the 15
// bytes after them, which its loads at 16 and 24 reach past.
constexpr std::size_t EXACT_READ = 88;

// Searches every candidate 0 .. last, 128 a branch while two blocks of 64 can be read, then 64.
// The last candidates (fewer than 73) are copied, with the 15 bytes after them, into a block on
// the stack whose other bytes are zero, 64 at a time, and only their lanes are kept: nothing past
// the end is read. (Masked loads would do the same without the copy, but AddressSanitizer checks
// them lane by lane, which made them the most of a fuzzed run's time.) Returns the first
// signature's position, or SIZE_MAX.
__attribute__((target("avx512f,avx512bw"))) std::size_t find_signature_avx512(const std::uint8_t* data,
                                                                              std::size_t last) {
    // Bytes 0 .. size - 1 may be read: up to 15 past the last candidate.
    const std::size_t size = last + SIGNATURE_SIZE;
    std::size_t i = 0;
    std::size_t rough_blocks = 0;
    for (; i + 64 + EXACT_READ <= size && rough_step_pays(rough_blocks, i); i += 128) {
        prefetch_ahead(data + i);
        prefetch_ahead(data + i + 64);
        if ((rough64(data + i) | rough64(data + i + 64)) == 0) continue;
        ++rough_blocks;
        const std::uint64_t low = exact64(data + i);
        const std::uint64_t high = exact64(data + i + 64);
        if ((low | high) != 0) return lowest_of_two(i, low, high);
    }
    for (; i + 64 + EXACT_READ <= size; i += 128) {
        prefetch_ahead(data + i);
        prefetch_ahead(data + i + 64);
        const std::uint64_t low = exact64(data + i);
        const std::uint64_t high = exact64(data + i + 64);
        if ((low | high) != 0) return lowest_of_two(i, low, high);
    }
    for (; i + EXACT_READ <= size; i += 64) {
        const std::uint64_t found = exact64(data + i);
        if (found != 0) return i + static_cast<std::size_t>(std::countr_zero(found));
    }
    for (; i <= last; i += 64) {
        const std::size_t count = std::min<std::size_t>(last + 1 - i, 64);
        alignas(64) std::uint8_t tail[128] = {};
        std::memcpy(tail, data + i, count + SIGNATURE_SIZE - 1);
        const std::uint64_t found = exact64(tail) & (count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1);
        if (found != 0) return i + static_cast<std::size_t>(std::countr_zero(found));
    }
    return SIZE_MAX;
}

// AVX-512VBMI2: the positions that pass the rough test are gathered, and the 16 bytes from each
// of the first four are tested in one step, lane by lane.
#define KVANE_TARGET_VBMI2 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")))

// The tables of that test, one byte for each of the 64 bytes of a vector: 16-byte lane k holds
// the bytes from the k-th gathered position.
struct GatherTables {
    alignas(64) std::uint8_t position[64];  // 0 .. 63: the positions, for the gathering
    alignas(64) std::uint8_t lane[64];  // the lane of each byte
    alignas(64) std::uint8_t offset[64];  // each byte's offset in its lane
    alignas(64) std::uint8_t signature[64];  // the signature in every lane, 0 in the length field
    alignas(64) std::uint8_t fixed[64];  // 0xFF where the signature's bytes are fixed, else 0
};

constexpr GatherTables make_gather_tables() {
    constexpr char SIGNATURE_TEXT[17] = "RIFF\0\0\0\0WAVEfmt ";
    GatherTables tables{};
    for (std::size_t k = 0; k < 64; ++k) {
        const std::size_t in_lane = k % 16;
        tables.position[k] = static_cast<std::uint8_t>(k);
        tables.lane[k] = static_cast<std::uint8_t>(k / 16);
        tables.offset[k] = static_cast<std::uint8_t>(in_lane);
        tables.signature[k] = static_cast<std::uint8_t>(SIGNATURE_TEXT[in_lane]);
        tables.fixed[k] = in_lane >= 4 && in_lane < 8 ? 0 : 0xFF;
    }
    return tables;
}

constexpr GatherTables GATHER = make_gather_tables();

// The bytes the gathering test reads from where it starts: the 64 positions' block and the next.
constexpr std::size_t GATHER_READ = 128;

// The words that the gathering search's rough step looks for, as x86 (little-endian) loads them.
constexpr std::uint16_t WORD_WA = 'W' | 'A' << 8;
constexpr std::uint16_t WORD_AV = 'A' | 'V' << 8;

// The vectors of one byte or word that the gathering search compares with, made once a search.
struct GatherBytes {
    __m512i r;  // 'R' in every byte
    __m512i w;  // 'W' in every byte
    __m512i wa;  // "WA" in every word
    __m512i av;  // "AV" in every word
};

// Makes the vectors of GatherBytes. The compiler is kept from seeing what they hold: it would
// otherwise make each again, from a general register, in every pass of the search's loops, and
// on processors that run 512-bit operations in two halves each of those costs a shuffle.
KVANE_TARGET_VBMI2 inline GatherBytes make_gather_bytes() {
    GatherBytes bytes{_mm512_set1_epi8('R'), _mm512_set1_epi8('W'), _mm512_set1_epi16(static_cast<short>(WORD_WA)),
                      _mm512_set1_epi16(static_cast<short>(WORD_AV))};
    asm("" : "+v"(bytes.r), "+v"(bytes.w), "+v"(bytes.wa), "+v"(bytes.av));
    return bytes;
}

// The gathering search's rough step: 0 when none of the positions at .. at + 63 can hold the
// signature; reads the bytes at + 9 .. at + 72. A signature holds "WAVEfmt " at its offsets 8 to
// 15, so of the words that start at odd offsets from at (9, 11, 13, ...), word k is "WA" for a
// signature at at + 2k + 1 and "AV" for one at at + 2k. Two word compares of one load thus keep
// every position that may hold it, where the bytes 0, 8 and 12 take three loads (two across cache
// lines) and three compares. Random data passes it about once in a thousand blocks; text that
// names WAVE often passes it often, which sends the search to the gathering test sooner: that
// runs at close to the rate memory gives bytes, where the other searches' exact tests do not.
KVANE_TARGET_VBMI2 inline __mmask32 rough64_words(const std::uint8_t* at, const GatherBytes& bytes) {
    const __m512i words = load64(at + 9);
    return _mm512_cmpeq_epi16_mask(words, bytes.wa) | _mm512_cmpeq_epi16_mask(words, bytes.av);
}

// Bits of the positions at .. at + 63 whose lowest is the first that holds the signature, or 0
// when none does (the bits above it say nothing). A test of bytes 0 and 8 ('R' and 'W'),
// then the first four positions that pass it tested whole; where more than four pass (which near
// misses a few dozen bytes apart rarely make), all 64 by exact64.
//
// Compared with exact64, this needs 8 vector operations where that needs 28, and it has no branch
// that near misses make hard to predict: on data made of them, a processor that runs 512-bit
// operations in two halves searches at close to the rate its memory gives the bytes.
KVANE_TARGET_VBMI2 inline std::uint64_t gathered64(const std::uint8_t* at, const GatherBytes& bytes) {
    const __m512i block = load64(at);
    const __m512i next = load64(at + 64);
    // Bytes 0 and 8 alone choose the positions to test: a third byte would pass hardly fewer of
    // the near misses. Bytes 8 on are shifted out of the two blocks, not loaded again: a load
    // across two cache lines made the search several times slower on data of near misses. (The
    // shift and the permutation below are the masked forms with every lane kept: the plain forms
    // leave a compiler warning about an undefined value they never use.)
    __mmask64 passed = _mm512_cmpeq_epi8_mask(block, bytes.r);
    passed = _mm512_mask_cmpeq_epi8_mask(passed, _mm512_maskz_alignr_epi64(0xFF, next, block, 1), bytes.w);
    if (std::popcount(passed) > 4) return exact64(at);
    // Lane k gets the bytes from the k-th position that passed; the lanes past the last get those
    // from position 0, which can hold the signature only if position 0 passed, and so is lane 0.
    const __m512i positions = _mm512_maskz_compress_epi8(passed, _mm512_load_si512(GATHER.position));
    const __m512i indices =
        _mm512_add_epi8(_mm512_maskz_permutexvar_epi8(~__mmask64{0}, _mm512_load_si512(GATHER.lane), positions),
                        _mm512_load_si512(GATHER.offset));
    const __m512i windows = _mm512_permutex2var_epi8(block, indices, next);
    const __m512i differ = _mm512_ternarylogic_epi64(windows, _mm512_load_si512(GATHER.signature),
                                                     _mm512_load_si512(GATHER.fixed), 0x28);  // (a ^ b) & c
    // A lane is the signature when both its 64-bit halves differ nowhere.
    const unsigned zero_halves = _mm512_cmpeq_epi64_mask(differ, _mm512_setzero_si512());
    const unsigned whole_lanes = zero_halves & zero_halves >> 1 & 0x55u;
    if (whole_lanes == 0) return 0;
    std::uint64_t from_lane = passed;
    for (int lane = std::countr_zero(whole_lanes) / 2; lane > 0; --lane) from_lane &= from_lane - 1;
    return from_lane;
}

// Searches every candidate 0 .. last as find_signature_avx512 does, by gathered64: 128 a branch
// on the rough test while that test passes rarely, then with no branch but on a signature found
// (128 a branch, then 64), then the last ones from a copy on the stack. No bytes are asked for
// ahead: the processors with these instructions that this was measured on fetch ahead across
// pages themselves, and asking as well made the search slower. Returns the first signature's
// position, or SIZE_MAX.
KVANE_TARGET_VBMI2 std::size_t find_signature_avx512_vbmi2(const std::uint8_t* data, std::size_t last) {
    const std::size_t size = last + SIGNATURE_SIZE;
    const GatherBytes bytes = make_gather_bytes();
    std::size_t i = 0;
    std::size_t rough_blocks = 0;
    for (; i + 64 + GATHER_READ <= size && rough_step_pays(rough_blocks, i); i += 128) {
        if ((rough64_words(data + i, bytes) | rough64_words(data + i + 64, bytes)) == 0) continue;
        ++rough_blocks;
        const std::uint64_t low = gathered64(data + i, bytes);
        const std::uint64_t high = gathered64(data + i + 64, bytes);
        if ((low | high) != 0) return lowest_of_two(i, low, high);
    }
    for (; i + 64 + GATHER_READ <= size; i += 128) {
        const std::uint64_t low = gathered64(data + i, bytes);
        const std::uint64_t high = gathered64(data + i + 64, bytes);
        if ((low | high) != 0) return lowest_of_two(i, low, high);
    }
    for (; i + GATHER_READ <= size; i += 64) {
        const std::uint64_t found = gathered64(data + i, bytes);
        if (found != 0) return i + static_cast<std::size_t>(std::countr_zero(found));
    }
    for (; i <= last; i += 64) {
        const std::size_t count = std::min<std::size_t>(last + 1 - i, 64);
        alignas(64) std::uint8_t tail[GATHER_READ] = {};
        std::memcpy(tail, data + i, count + SIGNATURE_SIZE - 1);
        const std::uint64_t found =
            gathered64(tail, bytes) & (count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1);
        if (found != 0) return i + static_cast<std::size_t>(std::countr_zero(found));
    }
    return SIZE_MAX;
}

// Asks the processor, and the operating system through xgetbv where cpuid says that may be
// asked, what it runs of AVX-512.
Avx512Answers ask_about_avx512() {
    Avx512Answers answers;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    answers.highest_leaf = __get_cpuid_max(0, nullptr);
    if (answers.highest_leaf >= 1 && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) answers.leaf1_ecx = ecx;
    if (answers.highest_leaf >= 7 && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
        answers.leaf7_ebx = ebx;
        answers.leaf7_ecx = ecx;
    }
    if ((answers.leaf1_ecx & bit_OSXSAVE) != 0) {
        unsigned xcr0_low = 0;
        unsigned xcr0_high = 0;
        __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
        answers.xcr0 = std::uint64_t{xcr0_high} << 32 | xcr0_low;
    }
    return answers;
}

// What the processor runs of AVX-512, as bits: AVX512_ASKED once asked, and AVX512_BW and
// AVX512_VBMI2 for the searches it runs. Any thread may fill it in: each would store the same.
constexpr std::uint8_t AVX512_ASKED = 1;
constexpr std::uint8_t AVX512_BW = 2;
constexpr std::uint8_t AVX512_VBMI2 = 4;
std::atomic<std::uint8_t> avx512_answer{0};

// True when the processor runs the AVX-512 search that `feature` (AVX512_BW or AVX512_VBMI2)
// names; asked once, since cpuid leaves a virtual machine to trap, which costs microseconds.
bool has_avx512(std::uint8_t feature) {
    std::uint8_t answer = avx512_answer.load(std::memory_order_relaxed);
    if (answer == 0) {
        const Avx512Answers answers = ask_about_avx512();
        answer = AVX512_ASKED;
        if (avx512bw_usable(answers)) answer |= AVX512_BW;
        if (avx512vbmi2_usable(answers)) answer |= AVX512_VBMI2;
        avx512_answer.store(answer, std::memory_order_relaxed);
    }
    return (answer & feature) != 0;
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

// The bits of the positions at .. at + 31 that hold the signature: all 12 fixed bytes compared.
__attribute__((target("avx2"))) inline std::uint64_t exact32(const std::uint8_t* at) {
    __m256i held = _mm256_set1_epi8(-1);
#pragma GCC unroll 12
    for (const SignatureByte& byte : SIGNATURE_BYTES) {
        held = _mm256_and_si256(held, _mm256_cmpeq_epi8(load32(at + byte.offset), _mm256_set1_epi8(byte.value)));
    }
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(held));
}

// The bits of the 64 positions from at that hold the signature.
__attribute__((target("avx2"))) inline std::uint64_t exact64_avx2(const std::uint8_t* at) {
    return exact32(at) | exact32(at + 32) << 32;
}

// Searches the candidates *from .. last, 128 a branch while four steps of 32 fit, then 32 at a
// time while a step fits. Returns the first signature's position, or SIZE_MAX with *from at the
// first candidate left unsearched.
__attribute__((target("avx2"))) std::size_t find_signature_avx2(const std::uint8_t* data, std::size_t last,
                                                                std::size_t* from) {
    const std::size_t end = last + 1;
    std::size_t i = *from;
    std::size_t rough_blocks = 0;
    for (; i + 128 <= end && rough_step_pays(rough_blocks, i); i += 128) {
        prefetch_ahead(data + i);
        prefetch_ahead(data + i + 64);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(rough32(data + i), rough32(data + i + 32)),
                                            _mm256_or_si256(rough32(data + i + 64), rough32(data + i + 96)));
        if (_mm256_testz_si256(any, any)) continue;
        ++rough_blocks;
        const std::uint64_t low = exact64_avx2(data + i);
        const std::uint64_t high = exact64_avx2(data + i + 64);
        if ((low | high) != 0) return lowest_of_two(i, low, high);
    }
    for (; i + 128 <= end; i += 128) {
        prefetch_ahead(data + i);
        prefetch_ahead(data + i + 64);
        const std::uint64_t low = exact64_avx2(data + i);
        const std::uint64_t high = exact64_avx2(data + i + 64);
        if ((low | high) != 0) return lowest_of_two(i, low, high);
    }
    for (; i + 32 <= end; i += 32) {
        const std::uint64_t found = exact32(data + i);
        if (found != 0) return i + static_cast<std::size_t>(std::countr_zero(found));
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

// The bits of the positions at .. at + 15 that hold the signature: all 12 fixed bytes compared.
inline std::uint64_t exact16(const std::uint8_t* at) {
    __m128i held = _mm_set1_epi8(-1);
    for (const SignatureByte& byte : SIGNATURE_BYTES) {
        held = _mm_and_si128(held, _mm_cmpeq_epi8(load16(at + byte.offset), _mm_set1_epi8(byte.value)));
    }
    return static_cast<std::uint32_t>(_mm_movemask_epi8(held));
}

// The bits of the 64 positions from at that hold the signature.
inline std::uint64_t exact64_sse2(const std::uint8_t* at) {
    return exact16(at) | exact16(at + 16) << 16 | exact16(at + 32) << 32 | exact16(at + 48) << 48;
}

// The same search, 16 positions a compare with SSE2, 64 a branch while four steps of 16 fit.
std::size_t find_signature_sse2(const std::uint8_t* data, std::size_t last, std::size_t* from) {
    const std::size_t end = last + 1;
    std::size_t i = *from;
    std::size_t rough_blocks = 0;
    for (; i + 64 <= end && rough_step_pays(rough_blocks, i); i += 64) {
        prefetch_ahead(data + i);
        const __m128i any = _mm_or_si128(_mm_or_si128(rough16(data + i), rough16(data + i + 16)),
                                         _mm_or_si128(rough16(data + i + 32), rough16(data + i + 48)));
        if (_mm_movemask_epi8(any) == 0) continue;
        ++rough_blocks;
        const std::uint64_t found = exact64_sse2(data + i);
        if (found != 0) return i + static_cast<std::size_t>(std::countr_zero(found));
    }
    for (; i + 64 <= end; i += 64) {
        prefetch_ahead(data + i);
        const std::uint64_t found = exact64_sse2(data + i);
        if (found != 0) return i + static_cast<std::size_t>(std::countr_zero(found));
    }
    for (; i + 16 <= end; i += 16) {
        const std::uint64_t found = exact16(data + i);
        if (found != 0) return i + static_cast<std::size_t>(std::countr_zero(found));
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
        case SearchPath::avx512vbmi2:
#if defined(KVANE_SIGNATURE_AVX512)
            return has_avx512(AVX512_VBMI2);
#else
            return false;
#endif
        case SearchPath::avx512:
#if defined(KVANE_SIGNATURE_AVX512)
            return has_avx512(AVX512_BW);
#else
            return false;
#endif
    }
    return false;
}

SearchPath fastest_search_path() {
    for (const SearchPath path : {SearchPath::avx512vbmi2, SearchPath::avx512, SearchPath::avx2, SearchPath::sse2}) {
        if (search_path_available(path)) return path;
    }
    return SearchPath::plain;
}

const char* search_path_name(SearchPath path) {
    switch (path) {
        case SearchPath::fastest: return "fastest";
        case SearchPath::avx512vbmi2: return "AVX-512VBMI2";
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
    if (path == SearchPath::avx512vbmi2) {
        const std::size_t found = find_signature_avx512_vbmi2(data, last);
        return found != SIZE_MAX ? found : bytes.size();
    }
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

bool avx512vbmi2_usable(const Avx512Answers& answers) {
    constexpr std::uint32_t AVX512VBMI = std::uint32_t{1} << 1;
    constexpr std::uint32_t AVX512VBMI2 = std::uint32_t{1} << 6;
    return avx512bw_usable(answers) && (answers.leaf7_ecx & AVX512VBMI) != 0 && (answers.leaf7_ecx & AVX512VBMI2) != 0;
}

std::int32_t stream_total(const std::uint8_t* at) {
    const std::uint32_t declared = static_cast<std::uint32_t>(at[4]) | static_cast<std::uint32_t>(at[5]) << 8 |
                                   static_cast<std::uint32_t>(at[6]) << 16 | static_cast<std::uint32_t>(at[7]) << 24;
    return static_cast<std::int32_t>(declared + 8u);
}
