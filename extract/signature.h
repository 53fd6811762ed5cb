#pragma once
// The signature that opens a RIFF/WAVE file whose first chunk is the format chunk:
// "RIFF", a 4-byte little-endian length L, "WAVEfmt ". Pure functions over bytes.
#include <cstddef>
#include <cstdint>
#include <span>

constexpr std::size_t SIGNATURE_SIZE = 16;

// True when the 16 bytes at at are the signature (the length field is not looked at).
[[nodiscard]] bool is_signature(const std::uint8_t* at);

// Returns the first position p such that bytes[p, p + 16) is the signature, or bytes.size() when
// there is none. Positions closer than 16 bytes to the end are not candidates.
[[nodiscard]] std::size_t find_signature(std::span<const std::uint8_t> bytes);

// The same answer as find_signature, by the plain test of every position: the reference that the
// fast search is checked against.
[[nodiscard]] std::size_t find_signature_plain(std::span<const std::uint8_t> bytes);

// The ways find_signature can search. A build holds the plain one always, the SSE2 one when it
// is built for a processor that has SSE2, the AVX2 one on x86 with GCC or Clang, and the
// AVX-512BW ones on 64-bit x86 with GCC or Clang outside Windows.
enum class SearchPath : std::uint8_t {
    fastest,  // the fastest that the build holds and the processor runs: what the tool uses
    avx512vbmi2,  // as avx512, but the few positions that pass the rough test are gathered and
                  // tested in one step, where avx512 tests all 64
    avx512,  // 64 positions a compare, 128 a branch, the last ones from a copy on the stack
    avx2,  // 32 positions a compare, 128 a branch, then the SSE2 and plain searches on what is left
    sse2,  // 16 positions a compare, 64 a branch, then the plain search on what is left
    plain,  // memchr for each 'R', then the full test
};

// The search that find_signature takes when path is SearchPath::fastest: the first of
// AVX-512VBMI2, AVX-512BW, AVX2, SSE2 and plain that the build holds and the processor (and operating system) runs.
[[nodiscard]] SearchPath fastest_search_path();

// A short name for path ("AVX-512VBMI2", "AVX-512BW", "AVX2", "SSE2", "plain", "fastest"), a static string.
[[nodiscard]] const char* search_path_name(SearchPath path);

// True when this build holds path and the processor can run it (always true for fastest and
// plain).
[[nodiscard]] bool search_path_available(SearchPath path);

// What the processor and the operating system answer about AVX-512: the highest basic cpuid
// leaf (leaf 0's EAX), leaf 1's ECX, leaf 7's (subleaf 0) EBX and ECX, and XCR0 as xgetbv reads
// it (only when leaf 1 says OSXSAVE; 0 otherwise).
struct Avx512Answers {
    std::uint32_t highest_leaf = 0;
    std::uint32_t leaf1_ecx = 0;
    std::uint32_t leaf7_ebx = 0;
    std::uint64_t xcr0 = 0;
    std::uint32_t leaf7_ecx = 0;
};

// True when `answers` say that the AVX-512BW search may run: the processor has AVX-512F and
// AVX-512BW (leaf 7, EBX bits 16 and 30), and the operating system saves and restores, on every
// switch, the registers that search uses: it has enabled xgetbv (OSXSAVE, leaf 1 ECX bit 27), and
// XCR0 has the SSE and AVX state (bits 1 and 2), the mask registers (bit 5) and both halves of the
// 512-bit registers (bits 6 and 7) set. Without the last three, the first AVX-512 instruction
// ends the process (SIGILL).
[[nodiscard]] bool avx512bw_usable(const Avx512Answers& answers);
// True when `answers` say that the AVX-512VBMI2 search may run: the AVX-512BW one may, and the
// processor has AVX-512VBMI and AVX-512VBMI2 too (leaf 7, ECX bits 1 and 6).
[[nodiscard]] bool avx512vbmi2_usable(const Avx512Answers& answers);

// For tests and benchmarks only: makes every later find_signature search by path, so that each
// search is tested whatever the processor would pick; SearchPath::fastest goes back to the tool's
// own choice. Returns false, and changes nothing, when path is not available.
[[nodiscard]] bool force_search_path(SearchPath path);

// The total length of the stream whose signature starts at at: the declared length L plus the
// 8 bytes of the RIFF header, modulo 2^32, read as a signed 32-bit value. Not positive when L is
// 0x7FFFFFF8 to 0xFFFFFFF8.
[[nodiscard]] std::int32_t stream_total(const std::uint8_t* at);
