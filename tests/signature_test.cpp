#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "extract/signature.h"
#include "support/forced_search.h"
#include "support/search_paths.h"

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

std::size_t find_in(const std::string& text) {
    const std::vector<std::uint8_t> bytes = bytes_of(text);
    return find_signature(bytes);
}

constexpr std::size_t NONE = ~std::size_t{0};

// A test run once for each search a build can hold (its name ends in the search's name), with
// find_signature forced to it; on a processor or build without that search the test is
// skipped, and says which search went untested.
using FindSignatureBy = ForcedSearchTest;

struct SearchCase {
    const char* what;
    std::string bytes;
    std::size_t expected;  // NONE: not found
};

TEST_P(FindSignatureBy, RecognisesOnlyTheRiffWaveFormatOpening) {
    const std::string sig = std::string("RIFF") + std::string("\x10\x00\x00\x00", 4) + "WAVEfmt ";
    const std::string filler(40, 'x');
    using namespace std::string_literals;  // for the rows with zero bytes in them
    const std::vector<SearchCase> cases = {
        {"exactly the signature", sig, 0},
        {"one byte short", sig.substr(0, 15), NONE},
        {"empty", "", NONE},
        {"after filler", filler + sig, 40},
        {"cut by the end", filler + sig.substr(0, 15), NONE},
        {"the first of two", filler + sig + filler + sig, 40},
        {"length field holds RIFF", "RIFFRIFFWAVEfmt ", 0},
        {"overlapping start", "RIFFRIFF....WAVEfmt ", 4},
        {"big-endian RIFX", "RIFX\x10\x00\x00\x00WAVEfmt "s, NONE},
        {"LIST chunk first", "RIFF\x10\x00\x00\x00WAVELIST"s, NONE},
        {"other form type", "RIFF\x10\0\0\0AVI fmt "s, NONE},
        {"chunk id without its space", "RIFF\x10\x00\x00\x00WAVEfmt\x00"s, NONE},
        {"lower case", "riff\x10\x00\x00\x00wavefmt "s, NONE},
        // 'R', 'W' and 'f' in place, the rest wrong: passes a quick filter on three bytes.
        {"three bytes line up", "RxxxLLLLWxxxfxxx", NONE},
        {"RIFF spelled wrong", "RIFx\x10\x00\x00\x00WAVEfmt "s, NONE},
    };
    for (const SearchCase& c : cases) {
        const std::size_t expected = c.expected == NONE ? c.bytes.size() : c.expected;
        EXPECT_EQ(find_in(c.bytes), expected) << c.what;
        EXPECT_EQ(find_signature_plain(bytes_of(c.bytes)), expected) << c.what;
    }
}

// Near misses: the signature with exactly one of its 12 fixed bytes wrong, each in turn, and
// cut short ("WAVEfmt" and a byte other than a space), 0 to 6 bytes apart, so that each kind
// lands in every lane of the vector searches' blocks. 4 KiB of them are enough that each vector
// loop goes over to its branch-free part (after 16 rough blocks of up to 128 positions) before
// the real signature that follows.
std::string near_misses(std::size_t size) {
    const std::string sig = std::string("RIFF") + std::string("\x10\x00\x00\x00", 4) + "WAVEfmt ";
    std::string bytes;
    for (std::size_t k = 0; bytes.size() < size; ++k) {
        std::string spoiled = sig;
        const std::size_t kind = k % 13;
        if (kind < 12) {
            const std::size_t at = kind < 4 ? kind : kind + 4;
            spoiled[at] = static_cast<char>(spoiled[at] ^ (k % 2 == 0 ? 0x20 : 0x01));
        } else {
            spoiled[15] = static_cast<char>('0' + k % 10);
        }
        bytes += spoiled + std::string(k % 7, 'x');
    }
    bytes.resize(size);
    return bytes;
}

TEST_P(FindSignatureBy, FindsTheSignatureAfterNearMissesInEveryLane) {
    const std::string sig = std::string("RIFF") + std::string("\x10\x00\x00\x00", 4) + "WAVEfmt ";
    // 4096 + lane puts the signature at every position of a 128-position step, and the tail after
    // it keeps it inside the steps rather than in the tail; the shorter prefixes put it in the
    // rough part and in the tails.
    for (const std::size_t before : {std::size_t{0}, std::size_t{100}, std::size_t{4096}}) {
        for (std::size_t lane = 0; lane < 128; ++lane) {
            for (const std::size_t after : {std::size_t{0}, std::size_t{200}}) {
                const std::string bytes = near_misses(before + lane) + sig + std::string(after, 'x');
                EXPECT_EQ(find_in(bytes), before + lane)
                    << "lane " << lane << " after " << before << ", " << after << " bytes behind";
            }
        }
    }
    const std::string none = near_misses(4096 + 200);
    EXPECT_EQ(find_in(none), none.size()) << "near misses alone";
}

// Positions whose bytes 0, 8 and 12 are 'R', 'W' and 'f' (or, for some searches, bytes 0 and 8
// alone) pass the vector searches' rough test and are then tested whole, a few at a time where a
// block has few of them. Seeded buffers with such positions packed up to every position (so that
// a block has from none to dozens), and the signature at a random place in half of them, among
// them or after them: the answer is the plain test's.
TEST_P(FindSignatureBy, AgreesWithThePlainTestAmongPositionsThatPassTheRoughTest) {
    const std::string sig = std::string("RIFF") + std::string("\x10\x00\x00\x00", 4) + "WAVEfmt ";
    std::mt19937 rng(20261213);
    for (const unsigned in_64 : {1u, 4u, 6u, 16u, 64u}) {
        for (int trial = 0; trial < 400; ++trial) {
            std::string bytes(64 + rng() % 700, 'x');
            for (std::size_t p = 0; p + SIGNATURE_SIZE <= bytes.size(); ++p) {
                if (rng() % 64 >= in_64) continue;
                bytes[p] = 'R';
                bytes[p + 8] = 'W';
                if (rng() % 2 == 0) bytes[p + 12] = 'f';
            }
            if (trial % 2 == 0) bytes.replace(rng() % (bytes.size() - SIGNATURE_SIZE + 1), SIGNATURE_SIZE, sig);
            const std::size_t expected = find_signature_plain(bytes_of(bytes));
            ASSERT_EQ(find_in(bytes), expected) << in_64 << " in 64 positions, trial " << trial;
        }
    }
}

// The fast searches work in steps of 16 to 128 positions and finish with a tail; a signature at
// every offset of buffers of every length around those steps must be found where the plain test
// finds it.
TEST_P(FindSignatureBy, AgreesWithThePlainTestAtEveryOffsetAndLength) {
    const std::string sig = "RIFF\xff\xff\xff\xffWAVEfmt ";
    for (std::size_t length = 0; length <= 300; ++length) {
        for (std::size_t offset = 0; offset + 2 <= length + 16; ++offset) {
            std::vector<std::uint8_t> buffer(length, 'R');
            for (std::size_t k = 0; k < sig.size() && offset + k < length; ++k) {
                buffer[offset + k] = static_cast<std::uint8_t>(sig[k]);
            }
            EXPECT_EQ(find_signature(buffer), find_signature_plain(buffer))
                << "length " << length << " offset " << offset;
            if (HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Search, FindSignatureBy, ::testing::ValuesIn(ALL_SEARCH_PATHS),
                         [](const auto& param_info) { return search_path_test_name(param_info.param); });

TEST(FindSignature, TheToolsChoiceIsTheFastestSearchHere) {
    const std::vector<SearchPath> here = search_paths_here();
    ASSERT_FALSE(here.empty());
    EXPECT_EQ(fastest_search_path(), here.front());
    EXPECT_TRUE(search_path_available(SearchPath::plain));
    EXPECT_TRUE(force_search_path(SearchPath::fastest));
}

// The AVX-512BW search runs only where the processor has AVX-512F and AVX-512BW and the operating
// system saves all the state it uses: each answer that lacks one part says no.
TEST(Avx512bwUsable, NeedsTheProcessorsFeaturesAndTheSystemsSavedState) {
    constexpr std::uint32_t OSXSAVE = 1u << 27;
    constexpr std::uint32_t AVX512F = 1u << 16;
    constexpr std::uint32_t AVX512BW = 1u << 30;
    const Avx512Answers all = {7, OSXSAVE, AVX512F | AVX512BW, 0xE7};
    struct Case {
        const char* what;
        Avx512Answers answers;
        bool usable;
    };
    // One case a line.
    // clang-format off
    const Case cases[] = {
        {"everything", all, true},
        {"a later processor: more leaves, features and state", {0x20, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x2FF}, true},
        {"XCR0 without the x87 bit, which the search does not use", {7, OSXSAVE, AVX512F | AVX512BW, 0xE6}, true},
        {"no leaf 7", {6, OSXSAVE, AVX512F | AVX512BW, 0xE7}, false},
        {"xgetbv not enabled (no OSXSAVE)", {7, 0, AVX512F | AVX512BW, 0xE7}, false},
        {"no AVX-512F", {7, OSXSAVE, AVX512BW, 0xE7}, false},
        {"no AVX-512BW", {7, OSXSAVE, AVX512F, 0xE7}, false},
        {"SSE state not saved (bit 1)", {7, OSXSAVE, AVX512F | AVX512BW, 0xE5}, false},
        {"AVX state not saved (bit 2)", {7, OSXSAVE, AVX512F | AVX512BW, 0xE3}, false},
        {"mask registers not saved (bit 5)", {7, OSXSAVE, AVX512F | AVX512BW, 0xC7}, false},
        {"upper halves of ZMM0-15 not saved (bit 6)", {7, OSXSAVE, AVX512F | AVX512BW, 0xA7}, false},
        {"ZMM16-31 not saved (bit 7)", {7, OSXSAVE, AVX512F | AVX512BW, 0x67}, false},
        {"AVX state only, as a system without AVX-512 support saves it", {7, OSXSAVE, AVX512F | AVX512BW, 0x07}, false},
        {"the state bits above the low 32 alone", {7, OSXSAVE, AVX512F | AVX512BW, 0xE7ull << 32}, false},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(avx512bw_usable(c.answers), c.usable) << c.what;
}

// The AVX-512VBMI2 search runs where the AVX-512BW one does and the processor has AVX-512VBMI
// and AVX-512VBMI2 as well.
TEST(Avx512vbmi2Usable, NeedsVbmiAndVbmi2BesideWhatTheAvx512bwSearchNeeds) {
    constexpr std::uint32_t OSXSAVE = 1u << 27;
    constexpr std::uint32_t AVX512F_BW = 1u << 16 | 1u << 30;
    constexpr std::uint32_t VBMI = 1u << 1;
    constexpr std::uint32_t VBMI2 = 1u << 6;
    struct Case {
        const char* what;
        Avx512Answers answers;
        bool usable;
    };
    // One case a line.
    // clang-format off
    const Case cases[] = {
        {"everything", {7, OSXSAVE, AVX512F_BW, 0xE7, VBMI | VBMI2}, true},
        {"every feature of leaf 7", {7, OSXSAVE, 0xFFFFFFFFu, 0xE7, 0xFFFFFFFFu}, true},
        {"no AVX-512VBMI", {7, OSXSAVE, AVX512F_BW, 0xE7, VBMI2}, false},
        {"no AVX-512VBMI2", {7, OSXSAVE, AVX512F_BW, 0xE7, VBMI}, false},
        {"no AVX-512BW", {7, OSXSAVE, 1u << 16, 0xE7, VBMI | VBMI2}, false},
        {"the 512-bit registers not saved", {7, OSXSAVE, AVX512F_BW, 0x07, VBMI | VBMI2}, false},
        {"no leaf 7", {6, OSXSAVE, AVX512F_BW, 0xE7, VBMI | VBMI2}, false},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(avx512vbmi2_usable(c.answers), c.usable) << c.what;
}

TEST(StreamTotal, IsTheDeclaredLengthPlusEightAsSigned32Bits) {
    struct TotalCase {
        std::uint32_t declared;
        std::int32_t total;
    };
    // One case a line.
    // clang-format off
    const TotalCase cases[] = {
        {0, 8},
        {36, 44},
        {0x7FFFFFF7u, 0x7FFFFFFF},
        {0x7FFFFFF8u, INT32_MIN},
        {0xFFFFFFF8u, 0},
        {0xFFFFFFF9u, 1},
        {0xFFFFFFFFu, 7},
    };
    // clang-format on
    for (const TotalCase& c : cases) {
        std::uint8_t header[16] = {'R', 'I', 'F', 'F'};
        for (int k = 0; k < 4; ++k) header[4 + k] = static_cast<std::uint8_t>(c.declared >> (8 * k));
        EXPECT_EQ(stream_total(header), c.total) << std::hex << c.declared;
    }
}

}  // namespace
