// The extractor against the plain reference scan (support/reference_scan.h), over the memory
// platform: every terminal byte, every output byte and the status must agree, whatever the read
// block, however the kernel copy behaves, wherever a signature lies relative to read blocks and
// 100000-byte windows, and when inputs change or outputs fail during the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extract/extract.h"
#include "extract/signature.h"
#include "support/forced_search.h"
#include "support/memory_platform.h"
#include "support/memory_run.h"
#include "support/reference_scan.h"
#include "support/reference_windows.h"
#include "support/search_paths.h"
#include "support/tool_texts.h"

namespace {

// Read blocks from the smallest up: with 16 every byte of the input is a block boundary.
constexpr std::array<std::size_t, 8> READ_BLOCKS = {16, 17, 31, 4096, 99999, 100000, 100016, READ_BLOCK_SIZE};
constexpr std::array<TransferMode, 3> TRANSFER_MODES = {TransferMode::whole, TransferMode::none, TransferMode::small};

const char* transfer_name(TransferMode mode) {
    return mode == TransferMode::whole ? "whole" : mode == TransferMode::none ? "none" : "small";
}

std::vector<std::uint8_t> random_bytes(std::uint64_t seed, std::size_t size) {
    std::mt19937_64 random(seed);
    std::vector<std::uint8_t> bytes(size);
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random() >> 56);
    return bytes;
}

// A number from 0 to count - 1 drawn from random, as a size on every word size.
std::size_t below(std::mt19937_64& random, std::size_t count) { return static_cast<std::size_t>(random() % count); }

// A header to write into a buffer: head (4 bytes), the little-endian length, form (8 bytes).
struct Plant {
    std::size_t at;
    std::uint32_t length;
    const char* head = "RIFF";
    const char* form = "WAVEfmt ";
};

// Writes the header at plant.at, as much of it as fits.
void plant(std::vector<std::uint8_t>& bytes, const Plant& p) {
    std::array<std::uint8_t, 16> header{};
    for (std::size_t k = 0; k < 4; ++k) header[k] = static_cast<std::uint8_t>(p.head[k]);
    for (std::size_t k = 0; k < 4; ++k) header[4 + k] = static_cast<std::uint8_t>(p.length >> (8 * k));
    for (std::size_t k = 0; k < 8; ++k) header[8 + k] = static_cast<std::uint8_t>(p.form[k]);
    for (std::size_t k = 0; k < 16 && p.at + k < bytes.size(); ++k) bytes[p.at + k] = header[k];
}

std::vector<std::uint8_t> planted(std::vector<std::uint8_t> bytes, const std::vector<Plant>& plants) {
    for (const Plant& p : plants) plant(bytes, p);
    return bytes;
}

// The length field that makes a header's total come out as total.
constexpr std::uint32_t length_for_total(std::int64_t total) { return static_cast<std::uint32_t>(total - 8); }

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// Runs the extractor and the reference over the same inputs and expects the same answers.
// reference_inputs, when given, describes the inputs as the run will find them (changed ones).
void expect_equivalent(const std::vector<ReferenceInput>& inputs, std::size_t read_block,
                       const MemoryFaults& faults = {}, const std::vector<ReferenceInput>& others = {},
                       const std::vector<ReferenceInput>* reference_inputs = nullptr) {
    std::vector<std::string> existing;
    for (const ReferenceInput& other : others) existing.push_back(other.name);
    const ReferenceRun expected =
        reference_run(reference_inputs != nullptr ? *reference_inputs : inputs, faults, existing);
    // Which search finds the signatures has nothing to do with how the kernel copies outputs or
    // with holes: every search runs with the whole copy, read and viewed; the tool's own choice
    // alone with the other kinds of copy and with holes.
    const auto for_each_path = [&](const auto& check) {
        if (faults.transfer == TransferMode::whole) {
            for_each_search_path(check);
        } else {
            check(SearchPath::fastest);
        }
    };
    const SearchPath fastest_here = search_paths_here().front();
    for_each_path([&](SearchPath path) {
        for (const InputAccess& access : INPUT_ACCESSES) {
            if (path != fastest_here && path != SearchPath::fastest && access.hole_min != 0) continue;
            const MemoryRun actual =
                run_over_memory(inputs, read_block, with_access(faults, access, read_block), others);
            EXPECT_TRUE(actual.problems.empty()) << joined(actual.problems);
            EXPECT_EQ(difference(actual, expected), "")
                << "read block " << read_block << ", transfer " << transfer_name(faults.transfer) << ", " << access.what
                << ", " << search_path_name(path) << " search";
        }
    });
}

void expect_equivalent_everywhere(const std::vector<ReferenceInput>& inputs, const MemoryFaults& faults = {},
                                  const std::vector<ReferenceInput>& others = {}) {
    for (const std::size_t block : READ_BLOCKS) {
        for (const TransferMode mode : TRANSFER_MODES) {
            MemoryFaults with_mode = faults;
            with_mode.transfer = mode;
            expect_equivalent(inputs, block, with_mode, others);
        }
    }
}

// The percentages of the progress lines in terminal, in order.
std::vector<std::string> progress_percents(const std::string& terminal) {
    std::vector<std::string> percents;
    for (std::size_t end = terminal.find("%, total WAVEs "); end != std::string::npos;
         end = terminal.find("%, total WAVEs ", end + 1)) {
        const std::size_t start = terminal.rfind(", ", end) + 2;
        percents.push_back(terminal.substr(start, end - start));
    }
    return percents;
}

// ---- The reference itself, against the figures the rules work out by hand -------------------

TEST(ReferenceScan, WindowsOfAMillionByteFileStep99984BytesAndEndAt100Percent) {
    const ReferenceRun run = reference_run({{"big", std::vector<std::uint8_t>(1'000'000)}});
    const std::vector<std::string> expected = {"10", "19", "29", "39", "49", "59", "69", "79", "89", "99", "100"};
    EXPECT_EQ(progress_percents(run.terminal), expected);
    EXPECT_EQ(run.terminal.substr(0, 2), "\r\n");
    EXPECT_TRUE(run.outputs.empty());
}

TEST(ReferenceScan, A200000ByteFileShows50Then99Then100) {
    const ReferenceRun run = reference_run({{"f", std::vector<std::uint8_t>(200'000)}});
    EXPECT_EQ(run.terminal, "\r\n" + progress("f", 50, 0) + progress("f", 99, 0) + progress("f", 100, 0));
}

TEST(ReferenceScan, AStreamAt5000Of20008BytesIsCopiedAndTheNextWindowStartsAtItsEnd) {
    const std::vector<std::uint8_t> bytes = planted(random_bytes(7, 1'000'000), {{5000, 20000}});
    const ReferenceRun run = reference_run({{"f", bytes}});
    ASSERT_EQ(run.outputs.size(), 1u);
    EXPECT_EQ(run.outputs[0].name, "0.wav");
    EXPECT_EQ(run.outputs[0].image, image_of(std::vector<std::uint8_t>(bytes.begin() + 5000, bytes.begin() + 25008)));
    // The second window starts at 25008: (25008 + 16) * 100 / 1000000 = 2.
    EXPECT_EQ(run.terminal.substr(0, 2 + progress("f", 2, 1).size()), "\r\n" + progress("f", 2, 1));
}

// ---- Signatures around read blocks and windows ----------------------------------------------

struct BoundaryCase {
    std::string what;
    std::size_t size;
    std::vector<Plant> plants;
};

std::vector<BoundaryCase> boundary_cases() {
    std::vector<BoundaryCase> cases;
    // Around the end of the first window and the start of the second (99984), and of the third
    // (199968): every signature that straddles them, and the ones just inside and outside.
    for (std::size_t at = 99'980; at <= 100'002; ++at) cases.push_back({"near 100000", 250'000, {{at, 1000}}});
    for (std::size_t at = 199'950; at <= 199'970; ++at) cases.push_back({"near 199968", 250'000, {{at, 1000}}});
    // The last position that can hold a signature, and the first that cannot.
    for (const std::size_t size : {17u, 18u, 33u, 100'000u, 100'016u, 100'017u, 199'985u, 250'000u}) {
        cases.push_back({"at size - 17", size, {{size - 17, 100}}});
        cases.push_back({"at size - 16", size, {{size - 16, 100}}});
    }
    cases.push_back({"back to back", 20'000, {{1000, 492}, {1500, 100}, {1608, 50}}});
    cases.push_back({"nested stream is never looked at", 20'000, {{1000, 4992}, {2000, 100}, {7000, 100}}});
    cases.push_back({"only the first of a window is taken", 20'000, {{100, 2}, {120, 2}, {140, 2}, {160, 2}}});
    cases.push_back({"LIST chunk first", 20'000, {{500, 100, "RIFF", "WAVELIST"}, {700, 100}}});
    cases.push_back({"RIFX and other forms", 20'000, {{500, 100, "RIFX"}, {600, 100, "RIFF", "AVI LIST"}, {900, 100}}});
    cases.push_back({"stream ends at the window's end", 250'000, {{1000, length_for_total(99'000)}, {100'000, 100}}});
    cases.push_back(
        {"stream ends one byte before the next signature", 250'000, {{1000, length_for_total(500)}, {1500, 8}}});
    cases.push_back({"stream past the end of the file", 5000, {{4000, 10'000}}});
    cases.push_back({"last candidate, past the end", 5000, {{4983, 100}}});
    for (std::int64_t total = 1; total <= 7; ++total) {
        cases.push_back({"total " + std::to_string(total), 2000, {{300, length_for_total(total)}, {320, 50}}});
    }
    cases.push_back(
        {"totals of 1 in a row", 2000, {{100, length_for_total(1)}, {116, length_for_total(1)}, {132, 40}}});
    for (const std::uint32_t length : {0xFFFF'FFF8u, 0x7FFF'FFF8u, 0xFFFF'FFF0u, 0x8000'0000u, 0x8000'0007u}) {
        cases.push_back(
            {"total not positive, L " + std::to_string(length), 2000, {{300, length}, {316, 40}, {400, 40}}});
        cases.push_back({"total not positive at a window's last candidate", 250'000, {{99'983, length}, {99'999, 40}}});
    }
    return cases;
}

// One test for each read block, so that the cases, run through every search, access and transfer,
// spread over as many processes as the tests may run side by side.
class BoundariesByReadBlock : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BoundariesByReadBlock, SignaturesAroundBlockAndWindowBoundaries) {
    std::uint64_t seed = 1;
    for (const BoundaryCase& c : boundary_cases()) {
        SCOPED_TRACE(c.what + ", size " + std::to_string(c.size) + ", first signature at " +
                     std::to_string(c.plants.front().at));
        const std::vector<std::uint8_t> bytes = planted(random_bytes(seed++, c.size), c.plants);
        for (const TransferMode mode : TRANSFER_MODES) {
            MemoryFaults faults;
            faults.transfer = mode;
            expect_equivalent({{"in.bin", bytes}}, GetParam(), faults);
        }
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(ScanEquivalence, BoundariesByReadBlock, ::testing::ValuesIn(READ_BLOCKS));

TEST(ScanEquivalence, SignaturesAroundReadBlockBoundaries) {
    // The first read block ends at its size; the next one is read from 15 bytes before that, so
    // a signature cut by the end of a block must be found in the next. Every offset around the
    // first boundaries of each block size, and every offset of a short file for the tiniest.
    struct BlockCase {
        std::size_t block;
        std::size_t size;
        std::size_t first;
        std::size_t last;
    };
    const std::array<BlockCase, 6> cases = {{{16, 200, 0, 100},
                                             {17, 200, 0, 100},
                                             {31, 200, 0, 100},
                                             {4096, 20'000, 4060, 4100},
                                             {4096, 20'000, 8150, 8180},
                                             {READ_BLOCK_SIZE, 1'100'000, 1'048'550, 1'048'580}}};
    std::uint64_t seed = 500;
    for (const BlockCase& c : cases) {
        for (std::size_t at = c.first; at <= c.last; ++at) {
            SCOPED_TRACE("block " + std::to_string(c.block) + ", signature at " + std::to_string(at));
            // A second signature just after the first stream, so that the block boundary also
            // falls inside or right after a copied stream.
            const std::vector<std::uint8_t> bytes = planted(random_bytes(seed++, c.size), {{at, 12}, {at + 20, 30}});
            for (const TransferMode mode : TRANSFER_MODES) {
                MemoryFaults faults;
                faults.transfer = mode;
                expect_equivalent({{"in.bin", bytes}}, c.block, faults);
            }
            if (HasFailure()) return;
        }
    }
}

TEST(ScanEquivalence, InputsThatFitTheReadBlockAreReadAndLargerOnesViewed) {
    // An input no larger than the read block is read whole, even where views are to be had; one
    // byte more and it is viewed. Either way the answers are the same, with a stream at the start,
    // one cut by the end of the block and one declared past the end of the file.
    std::uint64_t seed = 900;
    for (const std::size_t block : {std::size_t{4096}, std::size_t{100'016}, READ_BLOCK_SIZE}) {
        for (const std::size_t size : {block - 1, block, block + 1}) {
            SCOPED_TRACE("block " + std::to_string(block) + ", input of " + std::to_string(size) + " bytes");
            const std::vector<std::uint8_t> bytes =
                planted(random_bytes(seed++, size), {{0, 100}, {block - 20, 30}, {size - 40, 5000}});
            MemoryFaults faults;
            if (block != READ_BLOCK_SIZE) faults.transfer = TransferMode::small;
            expect_equivalent({{"in.bin", bytes}}, block, faults);
            const MemoryRun viewed =
                run_over_memory({{"in.bin", bytes}}, block, with_access({}, INPUT_ACCESSES[1], block));
            EXPECT_EQ(viewed.status, 0);
            EXPECT_EQ(memory_stats().views_made > 0, size > block);
        }
    }
}

TEST(ScanEquivalence, StreamsDeclaredGigabytesPastTheEndAreFilledWithZeros) {
    for (const std::uint32_t length : {0x7FFF'FFF0u, 0x7FFF'FFF7u}) {
        const std::vector<std::uint8_t> bytes = planted(random_bytes(3, 5000), {{1000, length}});
        for (const TransferMode mode : TRANSFER_MODES) {
            MemoryFaults faults;
            faults.transfer = mode;
            // Small blocks would take minutes to write the zeros; the fill does not depend on them.
            expect_equivalent({{"in.bin", bytes}}, READ_BLOCK_SIZE, faults);
        }
    }
}

TEST(ScanEquivalence, FilesWithoutAnythingToFindStillEndAt100Percent) {
    for (const std::size_t size : {17u, 100u, 99'999u, 100'000u, 100'016u, 100'017u, 300'000u}) {
        SCOPED_TRACE(size);
        expect_equivalent_everywhere({{"zeros", std::vector<std::uint8_t>(size)}});
    }
}

// ---- Holes ----------------------------------------------------------------------------------

// A file of data and holes: random bytes with streams, then zeros in the given stretches.
struct HoleCase {
    std::string what;
    std::size_t size;
    std::vector<std::pair<std::size_t, std::size_t>> holes;  // [start, end)
    std::vector<Plant> plants;
};

std::vector<std::uint8_t> with_holes(const HoleCase& c, std::uint64_t seed) {
    std::vector<std::uint8_t> bytes = planted(random_bytes(seed, c.size), c.plants);
    for (const auto& [start, end] : c.holes)
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.begin() + static_cast<std::ptrdiff_t>(end),
                  std::uint8_t{0});
    return bytes;
}

TEST(ScanEquivalence, HolesAreSteppedOverWindowByWindowAndStreamsAroundThemAreExact) {
    const std::vector<HoleCase> cases = {
        {"a hole to the end", 1'000'000, {{20'000, 1'000'000}}, {{100, 5000}, {19'000, 900}}},
        {"a hole from the start", 1'000'000, {{0, 900'000}}, {{900'000, 5000}, {950'000, 60'000}}},
        {"all hole", 700'000, {{0, 700'000}}, {}},
        {"holes between data",
         1'200'000,
         {{4096, 300'000}, {300'100, 700'000}, {700'050, 1'100'000}},
         {{100, 200}, {300'000, 50}, {700'000, 30}, {1'100'000, 900}}},
        // A hole that ends where a window starts, a byte before and a byte after.
        {"hole ends at windows",
         500'000,
         {{5000, 99'984}, {100'000, 199'967}, {200'000, 299'953}},
         {{99'984, 100}, {199'967, 100}, {299'953, 100}}},
        // A stream whose signature ends where a hole starts, one that runs across a hole into
        // the data beyond it, and one whose declared length reaches past the file's end.
        {"streams at and across holes",
         900'000,
         {{10'016, 200'000}, {250'000, 600'000}},
         {{10'000, 20}, {200'500, length_for_total(450'000)}, {899'000, 50'000}}},
        // The length field of a signature is zero: a hole of 4 bytes inside the signature.
        {"a hole inside a signature", 300'000, {{150'004, 150'008}}, {{150'000, 0}, {150'100, 100}}},
    };
    std::uint64_t seed = 700;
    for (const HoleCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::uint8_t> bytes = with_holes(c, seed++);
        expect_equivalent_everywhere({{"sparse.bin", bytes}});
        if (HasFailure()) return;
    }
}

TEST(ScanEquivalence, ProgressLinesThatRepeatAreRepeatedExactly) {
    // In a file of 30 MB a percentage lasts three windows: the second line repeats the first
    // right after the first was written out on its own, and lines repeat across every later
    // write of the held-back lines and around streams, whose count changes mid-percentage.
    HoleCase c{"",
               30'000'000,
               {{300'000, 14'000'000}, {14'100'000, 30'000'000}},
               {{150'000, 1000}, {250'000, 300'000}, {14'000'000, 40}}};
    const std::vector<std::uint8_t> bytes = with_holes(c, 900);
    for (const std::size_t block : {std::size_t{4096}, READ_BLOCK_SIZE})
        expect_equivalent({{"long.bin", bytes}}, block);
}

TEST(ScanEquivalence, HolesAreNotRead) {
    // 8 MB of which 32 KB are data: read, only the data and the blocks around it are asked for,
    // and every window of the holes still has its progress line.
    HoleCase c{"", 8'000'000, {{16'384, 3'000'000}, {3'016'384, 8'000'000}}, {{100, 300}, {3'000'100, 300}}};
    const std::vector<std::uint8_t> bytes = with_holes(c, 800);
    MemoryFaults faults;
    faults.hole_min = 4096;
    const MemoryRun run = run_over_memory({{"sparse.bin", bytes}}, 4096, faults);
    EXPECT_EQ(difference(run, reference_run({{"sparse.bin", bytes}})), "");
    EXPECT_LE(memory_stats().bytes_read, 64u * 1024u);
}

// ---- Seeded random buffers ------------------------------------------------------------------

// Data that makes the candidate test work: "RIFF" with other forms, and lone 'R', 'W' and 'f'.
std::vector<std::uint8_t> adversarial_bytes(std::uint64_t seed, std::size_t size) {
    std::vector<std::uint8_t> bytes = random_bytes(seed, size);
    std::mt19937_64 random(seed + 1000);
    // The last decoy lacks only the final space, which the next byte supplies now and then: its
    // length field stays small, so that such a stream is short.
    using namespace std::string_view_literals;
    const std::array<std::string_view, 4> decoys = {"RIFF"sv, "WAVE"sv, "fmt "sv, "RIFF\x20\0\0\0WAVEfmt"sv};
    for (std::size_t at = 0; at + 16 < size; at += 3 + below(random, 13)) {
        const std::string_view decoy = decoys[below(random, decoys.size())];
        for (std::size_t k = 0; k < decoy.size(); ++k) bytes[at + k] = static_cast<std::uint8_t>(decoy[k]);
    }
    return bytes;
}

TEST(ScanEquivalence, SeededRandomBuffersWithPlantedStreams) {
    constexpr std::array<std::size_t, 10> sizes = {17,      40,      1000,    65'536,  99'999,
                                                   100'017, 150'000, 250'000, 333'333, 420'000};
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
        std::mt19937_64 random(seed);
        const std::size_t size = sizes[below(random, sizes.size())];
        std::vector<std::uint8_t> bytes = seed % 3 == 0   ? adversarial_bytes(seed, size)
                                          : seed % 3 == 1 ? random_bytes(seed, size)
                                                          : std::vector<std::uint8_t>(size);
        const std::size_t streams = below(random, 9);
        std::vector<std::size_t> taken;
        for (std::size_t k = 0; k < streams; ++k) {
            // Headers never overlap, so that each keeps the length it was given.
            const auto at = static_cast<std::size_t>(random() % size);
            const bool overlaps = std::any_of(taken.begin(), taken.end(),
                                              [&](std::size_t other) { return at + 16 > other && other + 16 > at; });
            std::uint32_t length = 0;
            switch (random() % 4) {
                case 0: length = static_cast<std::uint32_t>(random() % 200'000); break;
                case 1: length = length_for_total(static_cast<std::int64_t>(1 + random() % 7)); break;
                case 2: length = 0x7FFF'FFF8u + static_cast<std::uint32_t>(random() % 0x8000'0001u); break;
                default: length = static_cast<std::uint32_t>(random() % 600); break;
            }
            if (overlaps) continue;
            taken.push_back(at);
            plant(bytes, {at, length});
        }
        // Decoys and headers written over each other's length fields can declare a gigabyte,
        // whose zero fill in 16-byte blocks would take minutes: such lengths are cut down.
        ASSERT_TRUE(cap_declared_lengths(bytes, 100'000));
        const std::size_t block = READ_BLOCKS[below(random, READ_BLOCKS.size())];
        MemoryFaults faults;
        faults.transfer = TRANSFER_MODES[below(random, TRANSFER_MODES.size())];
        SCOPED_TRACE("seed " + std::to_string(seed));
        expect_equivalent({{"random.bin", bytes}}, block, faults);
        if (HasFailure()) return;
    }
}

// ---- Several inputs -------------------------------------------------------------------------

TEST(ScanEquivalence, NumberingContinuesAcrossInputsAndPassesOverInputNames) {
    const std::vector<ReferenceInput> inputs = {
        {"first.bin", planted(random_bytes(11, 3000), {{100, 200}, {1000, 300}})},
        {"short.bin", random_bytes(12, 16)},  // 16 bytes: "\r\n" and nothing else
        {"gone.bin", random_bytes(13, 500), -1, false},  // listed, then removed: nothing at all
        {"1.wav", planted(random_bytes(14, 3000), {{10, 100}})},  // an input that has an output's name
        {"first.bin", planted(random_bytes(11, 3000), {{100, 200}, {1000, 300}})},  // the same file again
    };
    // 2.wav exists but is no input: it is replaced.
    const std::vector<ReferenceInput> others = {{"2.wav", random_bytes(15, 50)}};
    for (const std::size_t block : {std::size_t{16}, std::size_t{4096}, READ_BLOCK_SIZE}) {
        expect_equivalent(inputs, block, {}, others);
        const ReferenceRun expected = reference_run(inputs);
        ASSERT_EQ(expected.outputs.size(), 5u);
        EXPECT_EQ(expected.outputs[1].name, "2.wav");
        EXPECT_EQ(expected.outputs[2].name, "3.wav");  // 1.wav is an input and is passed over
        EXPECT_EQ(*memory_file("1.wav"), image_of(inputs[3].content));
    }
}

TEST(ScanEquivalence, InputsThatCannotBeOpenedOrMeasuredAreSkipped) {
    const std::vector<ReferenceInput> inputs = {
        {"closed.bin", planted(random_bytes(21, 3000), {{100, 200}})},
        {"unmeasured.bin", planted(random_bytes(22, 3000), {{100, 200}})},
        {"fine.bin", planted(random_bytes(23, 3000), {{100, 200}})},
    };
    MemoryFaults faults;
    faults.open_fails = {"closed.bin"};
    faults.size_fails = {"unmeasured.bin"};
    expect_equivalent(inputs, 4096, faults);
}

// ---- Inputs that change or fail during the scan ---------------------------------------------

// An input with streams everywhere: 0.wav in the first window, 1.wav long, 2.wav across the first
// window boundary, 3.wav empty, 4.wav of one byte, 5.wav near the end and 6.wav running past it.
std::vector<std::uint8_t> busy_input(std::uint64_t seed) {
    return planted(random_bytes(seed, 230'000), {{50, 1000},
                                                 {5000, 70'000},
                                                 {99'990, 3000},
                                                 {120'000, length_for_total(0)},
                                                 {150'000, length_for_total(1)},
                                                 {150'020, 20'000},
                                                 {229'000, 50'000}});
}

std::vector<std::uint8_t> prefix(const std::vector<std::uint8_t>& bytes, std::size_t size) {
    return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size)};
}

std::vector<std::uint8_t> grown(std::vector<std::uint8_t> bytes, std::size_t extra, std::uint64_t seed) {
    const std::vector<std::uint8_t> more = random_bytes(seed, extra);
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
}

TEST(ScanEquivalence, AnInputThatShrinksOrGrowsBeforeItsFirstReadIsReadAsItIsThen) {
    const std::vector<std::uint8_t> before = busy_input(31);
    // Cut inside a stream, inside a signature, just after one, and grown by a little and a lot.
    const std::vector<std::vector<std::uint8_t>> afters = {
        prefix(before, 30'000), prefix(before, 99'995), prefix(before, 100'006),  prefix(before, 16),
        prefix(before, 0),      grown(before, 100, 32), grown(before, 60'000, 33)};
    for (const std::vector<std::uint8_t>& after : afters) {
        SCOPED_TRACE("now " + std::to_string(after.size()) + " bytes");
        MemoryFaults faults;
        faults.changes = {{"in.bin", 1, after}};
        const std::vector<ReferenceInput> as_read = {{"in.bin", after, static_cast<std::int64_t>(before.size())}};
        for (const std::size_t block : READ_BLOCKS) {
            for (const TransferMode mode : TRANSFER_MODES) {
                faults.transfer = mode;
                expect_equivalent({{"in.bin", before}}, block, faults, {}, &as_read);
            }
        }
    }
}

// A read that fails ends the scan of its input, wherever it fails: in the scan, in the bytes a
// stream is written from, in a long copy or in a view. The ERROR line names the input and the
// reason, the stream being written is discarded, every output that has a name is whole, the
// status says so, and the next input is scanned in full.
TEST(ScanEquivalence, AReadThatFailsEndsTheScanOfItsInputOnly) {
    const std::vector<std::uint8_t> failing = busy_input(41);
    const std::vector<std::uint8_t> next = planted(random_bytes(42, 150'000), {{10, 2000}, {120'000, 500}});
    const ReferenceRun clean = reference_run({{"in.bin", failing}});
    const ReferenceRun next_alone = reference_run({{"next.bin", next}});
    const std::string error = "\r\nERROR!!! cannot read in.bin: " + std::string(MEMORY_READ_ERROR) + "\r\n";
    // At the start, within the first window, inside the short 0.wav, inside the long 1.wav,
    // across a window boundary, between streams, and inside 6.wav, which runs past the end.
    for (const std::uint64_t failing_from : {0u, 17u, 1'020u, 40'000u, 99'995u, 160'000u, 229'500u}) {
        for (const std::size_t block : {std::size_t{4096}, std::size_t{100'000}, READ_BLOCK_SIZE}) {
            for (const InputAccess& access : INPUT_ACCESSES) {
                for (const TransferMode mode : TRANSFER_MODES) {
                    SCOPED_TRACE("reads fail from " + std::to_string(failing_from) + ", read block " +
                                 std::to_string(block) + ", " + access.what + ", transfer " + transfer_name(mode));
                    MemoryFaults faults;
                    faults.reads_fail_from = {{"in.bin", failing_from}};
                    faults.transfer = mode;
                    const MemoryRun run = run_over_memory({{"in.bin", failing}, {"next.bin", next}}, block,
                                                          with_access(faults, access, block));
                    EXPECT_TRUE(run.problems.empty()) << joined(run.problems);
                    EXPECT_EQ(run.status, -3);
                    const std::size_t at = run.terminal.find(error);
                    ASSERT_NE(at, std::string::npos) << run.terminal;
                    EXPECT_EQ(run.terminal.find(error, at + 1), std::string::npos) << "reported twice";
                    // Before the error: the lines of the scan so far, whole.
                    const std::string before = run.terminal.substr(0, at);
                    EXPECT_EQ(clean.terminal.compare(0, before.size(), before), 0);
                    EXPECT_TRUE(before.size() == clean.terminal.size() || clean.terminal[before.size()] == '\r');
                    // After it: the next input, scanned to its end.
                    const std::string after = run.terminal.substr(at + error.size());
                    EXPECT_EQ(after.rfind("\r\n\rProceeding file next.bin, ", 0), 0u) << after;
                    EXPECT_NE(after.find("next.bin, 100%"), std::string::npos);
                    // The outputs: some of the failing input's, whole, then all of the next one's.
                    ASSERT_GE(run.outputs.size(), next_alone.outputs.size());
                    const std::size_t from_failing = run.outputs.size() - next_alone.outputs.size();
                    ASSERT_LE(from_failing, clean.outputs.size());
                    for (std::size_t k = 0; k < from_failing; ++k) EXPECT_EQ(run.outputs[k], clean.outputs[k]);
                    for (std::size_t k = 0; k < next_alone.outputs.size(); ++k) {
                        EXPECT_TRUE(run.outputs[from_failing + k].image == next_alone.outputs[k].image);
                    }
                    if (HasFailure()) return;
                }
            }
        }
    }
}

TEST(ScanEquivalence, AnInputReadWholeAtOnceIsScannedAsItWasThen) {
    // With a read block as large as the file, its first read gives every scanned byte: a later
    // change only reaches the bytes of the stream copied from beyond the file's old end, and
    // only when the change comes before the read of those bytes (read 2).
    const std::vector<std::uint8_t> before = busy_input(51);
    const std::vector<std::uint8_t> after = grown(before, 30'000, 52);
    const std::vector<ReferenceInput> as_read = {{"in.bin", after, static_cast<std::int64_t>(before.size())}};
    for (const TransferMode mode : TRANSFER_MODES) {
        MemoryFaults faults;
        faults.transfer = mode;
        for (const std::uint64_t at_read : {2u, 3u}) {
            faults.changes = {{"in.bin", at_read, prefix(before, 1000)}};
            expect_equivalent({{"in.bin", before}}, READ_BLOCK_SIZE, faults);
        }
        faults.changes = {{"in.bin", 2, after}};
        expect_equivalent({{"in.bin", before}}, READ_BLOCK_SIZE, faults, {}, &as_read);
    }
}

TEST(ScanEquivalence, AnInputThatChangesMidScanGivesNoStaleByteAndTheScanEnds) {
    const std::vector<std::uint8_t> before = busy_input(61);
    const std::vector<std::vector<std::uint8_t>> afters = {prefix(before, 80'000), prefix(before, 100'010),
                                                           prefix(before, 5'020), grown(before, 40'000, 62)};
    for (const std::vector<std::uint8_t>& after : afters) {
        for (const std::size_t block : {std::size_t{16}, std::size_t{31}, std::size_t{4096}, std::size_t{65'536}}) {
            // Reads numbered so that the change falls early, in the middle and late in the scan.
            const std::uint64_t reads = before.size() / block;
            for (const std::uint64_t at_read : {std::uint64_t{2}, reads / 3, reads / 2, reads - 2, reads + 3}) {
                for (const TransferMode mode : TRANSFER_MODES) {
                    for (const InputAccess& access : INPUT_ACCESSES) {
                        SCOPED_TRACE("now " + std::to_string(after.size()) + " bytes, block " + std::to_string(block) +
                                     ", at read " + std::to_string(at_read) + ", transfer " + transfer_name(mode) +
                                     ", " + access.what);
                        MemoryFaults faults;
                        faults.transfer = mode;
                        faults.changes = {{"in.bin", at_read, after}};
                        const MemoryRun run =
                            run_over_memory({{"in.bin", before}}, block, with_access(faults, access, block));
                        EXPECT_TRUE(run.problems.empty()) << joined(run.problems);
                        EXPECT_EQ(
                            check_changing_input_run("in.bin", before, after, run.terminal, run.outputs, run.status),
                            "");
                        if (HasFailure()) return;
                    }
                }
            }
        }
    }
}

// ---- Outputs that fail ----------------------------------------------------------------------

TEST(ScanEquivalence, OutputFailuresAreReportedAndTheRunGoesOn) {
    const std::vector<ReferenceInput> inputs = {{"in.bin", busy_input(71)}};
    // Names taken before the run: 1.wav and 4.wav by other files, 2.wav by a second input.
    const std::vector<ReferenceInput> inputs_and_taken = {{"in.bin", busy_input(71)}, {"2.wav", random_bytes(72, 40)}};
    const std::vector<ReferenceInput> others = {{"1.wav", random_bytes(73, 30)}, {"4.wav", random_bytes(74, 20)}};
    struct FaultCase {
        const char* what;
        MemoryFaults faults;
        int status;
        bool taken = false;  // with the names above taken
    };
    std::vector<FaultCase> cases(26);
    cases[0] = {"0.wav cannot be created", {}, -3};
    cases[0].faults.create_fails = {"0.wav"};
    cases[1] = {"1.wav and 2.wav cannot be created", {}, -3};
    cases[1].faults.create_fails = {"1.wav", "2.wav"};
    cases[2] = {"zeros past the input's end cannot be made a hole: they are written", {}, 0};
    cases[2].faults.set_length_fails = true;
    cases[3] = {"0.wav takes no byte", {}, -3};
    cases[3].faults.write_limits = {{"0.wav", 0}};
    cases[4] = {"1.wav takes 5000 bytes", {}, -3};
    cases[4].faults.write_limits = {{"1.wav", 5000}};
    cases[5] = {"1.wav takes exactly its stream: no error", {}, 0};
    cases[5].faults.write_limits = {{"1.wav", 70'008}};
    cases[6] = {"6.wav takes less than its zero fill", {}, -3};
    cases[6].faults.write_limits = {{"6.wav", 40'000}};
    cases[7] = {"the empty 3.wav takes no byte: no error", {}, 0};
    cases[7].faults.write_limits = {{"3.wav", 0}};
    cases[8] = {"0.wav and 3.wav fail to close", {}, -3};
    cases[8].faults.close_fails = {"0.wav", "3.wav"};
    cases[9] = {"taken names are replaced, inputs passed over", {}, 0, true};
    cases[10] = {"no file can be made to replace 1.wav", {}, -3, true};
    cases[10].faults.create_fails = {"1.wav"};
    cases[11] = {"1.wav cannot be replaced", {}, -3, true};
    cases[11].faults.replace_fails = {"1.wav"};
    cases[12] = {"the file that is to replace 1.wav cannot be written whole", {}, -3, true};
    cases[12].faults.write_limits = {{"1.wav", 1000}};
    cases[13] = {"the file that is to replace 1.wav fails to close", {}, -3, true};
    cases[13].faults.close_fails = {"1.wav"};
    cases[14] = {"1.wav cannot be examined: an output that cannot be created", {}, -3, true};
    cases[14].faults.identity_fails = {"1.wav"};
    cases[15] = {"an input's identity is unknown: no taken name is replaced", {}, 0, true};
    cases[15].faults.identity_fails = {"2.wav"};
    cases[16] = {"zeros past the end of a file that replaces a name, written", {}, 0, true};
    cases[16].faults.set_length_fails = true;
    cases[17] = {"no unnamed files: temporary names, free and taken names alike", {}, 0, true};
    cases[17].faults.named_temporaries = true;
    cases[18] = {"no unnamed files: the temporary for 3.wav fails to close, 1.wav cannot be replaced", {}, -3, true};
    cases[18].faults.named_temporaries = true;
    cases[18].faults.close_fails = {"3.wav"};
    cases[18].faults.replace_fails = {"1.wav"};
    cases[19] = {"0.wav cannot be given its free name", {}, -3};
    cases[19].faults.replace_fails = {"0.wav"};
    cases[20] = {"another run makes 0.wav and 3.wav meanwhile: replaced, as after that run", {}, 0};
    cases[20].faults.taken_meanwhile = {{"0.wav", {'n', 'e', 'w'}}, {"3.wav", {}}};
    cases[21] = {"another run makes 0.wav meanwhile, and an input's identity is unknown", {}, -3, true};
    cases[21].faults.taken_meanwhile = {{"0.wav", {'n', 'e', 'w'}}};
    cases[21].faults.identity_fails = {"2.wav"};
    cases[22] = {"another run makes 5.wav meanwhile, and it cannot be replaced", {}, -3};
    cases[22].faults.taken_meanwhile = {{"5.wav", {'n', 'e', 'w'}}};
    cases[22].faults.replace_fails = {"5.wav"};
    cases[23] = {"identities change at every look: 2.wav, an input, is still passed over", {}, 0, true};
    cases[23].faults.renumbers = true;
    cases[24] = {"0.wav is made a directory meanwhile", {}, -3};
    cases[24].faults.directory_meanwhile = {"0.wav"};
    cases[25] = {"no name can be examined: every stream is reported, none waits", {}, -3};
    for (std::uint32_t k = 0; k < 8; ++k) cases[25].faults.identity_fails.insert(output_name(k));
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<ReferenceInput>& run_inputs = c.taken ? inputs_and_taken : inputs;
        const std::vector<ReferenceInput> none;
        EXPECT_EQ(reference_run(run_inputs, c.faults,
                                c.taken ? std::vector<std::string>{"1.wav", "4.wav"} : std::vector<std::string>{})
                      .status,
                  c.status);
        expect_equivalent_everywhere(run_inputs, c.faults, c.taken ? others : none);
        if (HasFailure()) return;
    }
}

// ---- Long progress lines ---------------------------------------------------------------------

// Progress lines are held back and written together, yet the terminal gets every byte in order,
// and each error line follows every line before it, however little of what it is offered a slow
// terminal takes at a time. Names of 3000 bytes make the lines overflow the room where they are
// held back (the first file's 26 windows have no long copy, before which the room is emptied);
// one of 70000 bytes makes a single line longer than that room.
TEST(ScanEquivalence, LongProgressLinesAndErrorsReachTheTerminalInOrder) {
    const std::vector<std::uint8_t> long_scan =
        planted(random_bytes(91, 2'600'000), {{70, 5000}, {1'000'000, 300'000}, {2'599'950, 40'000}});
    const std::vector<std::uint8_t> short_streams =
        planted(random_bytes(95, 2'600'000), {{70, 3000}, {1'000'000, 3000}, {2'599'950, 40'000}});
    const std::vector<ReferenceInput> inputs = {{std::string(3000, 'n'), short_streams},
                                                {std::string(70'000, 'h'), busy_input(92)},
                                                {std::string(3000, 'm'), long_scan},
                                                {"short", long_scan}};
    for (const std::size_t takes : {SIZE_MAX, std::size_t{0}, std::size_t{1}, std::size_t{4099}}) {
        for (const bool failing : {false, true}) {
            SCOPED_TRACE((failing ? "1.wav and 8.wav cannot be created" : "no error") +
                         std::string(", terminal takes ") + std::to_string(takes) + " bytes an offer");
            MemoryFaults faults;
            faults.terminal_takes = takes;
            if (failing) faults.create_fails = {"1.wav", "8.wav"};
            expect_equivalent(inputs, 4096, faults);
            // The tool's own read block makes few offers; one kind of terminal is enough there.
            if (takes == SIZE_MAX) expect_equivalent(inputs, READ_BLOCK_SIZE, faults);
            if (HasFailure()) return;
        }
    }
}

// A terminal that takes everything is written to no more often than before, once per
// PROGRESS_INTERVAL_MS (here each look at the clock moves it on by a millisecond, and one look is
// made per read block). What one that is slow to drain did not take is offered again at every
// read block, so that it shows the lines while the scan goes on, not only once they fill the room;
// and it gets every byte, lines taken in part included. The input's 200 windows show half of
// their lines twice, as a long file does.
TEST(ScanEquivalence, ASlowTerminalIsOfferedWhatItLeftAtEveryReadBlock) {
    constexpr std::size_t block = 4096;
    constexpr std::size_t size = 20'000'000;
    constexpr std::uint64_t blocks = size / block;
    const std::vector<ReferenceInput> inputs = {{"in.bin", std::vector<std::uint8_t>(size)}};
    const ReferenceRun expected = reference_run(inputs);
    struct TerminalCase {
        const char* what;
        std::size_t takes;
        std::uint64_t fewest_offers;
        std::uint64_t most_offers;
    };
    const std::array<TerminalCase, 3> cases = {{{"a terminal that takes everything", SIZE_MAX, 1, blocks / 50},
                                                {"a terminal that takes nothing", 0, blocks / 2, blocks},
                                                {"a terminal that takes 7 bytes an offer", 7, 1, blocks}}};
    for (const TerminalCase& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryFaults faults;
        faults.terminal_takes = c.takes;
        const MemoryRun actual = run_over_memory(inputs, block, faults);
        EXPECT_TRUE(actual.problems.empty()) << joined(actual.problems);
        EXPECT_EQ(difference(actual, expected), "");
        EXPECT_GE(memory_stats().terminal_offers, c.fewest_offers);
        EXPECT_LE(memory_stats().terminal_offers, c.most_offers);
    }
}

// ---- The fast signature search against the plain one ----------------------------------------

// Expects find_signature to answer expected through every search that can run here.
void expect_found_by_every_search(std::span<const std::uint8_t> bytes, std::size_t expected) {
    for_each_search_path(
        [&](SearchPath path) { EXPECT_EQ(find_signature(bytes), expected) << search_path_name(path) << " search"; });
}

TEST(SignatureSearch, FastAndPlainSearchesAgreeWithASignatureAtEveryOffsetOfShortBuffers) {
    // Lengths 16 to 80 cover buffers shorter than one 16-byte step of the vector search and every
    // tail after one to four steps. Each span ends where its memory ends, so that a read past it
    // is caught under AddressSanitizer, and starts 0 to 3 bytes into it, for every alignment.
    for (std::size_t length = 16; length <= 80; ++length) {
        for (std::size_t fill = 0; fill < 4; ++fill) {
            for (std::size_t shift = 0; shift < 4; ++shift) {
                const std::vector<std::uint8_t> background = fill == 0   ? random_bytes(length, shift + length)
                                                             : fill == 1 ? adversarial_bytes(length, shift + length)
                                                             : fill == 2
                                                                 ? std::vector<std::uint8_t>(shift + length, 'R')
                                                                 : std::vector<std::uint8_t>(shift + length, 0);
                for (std::size_t offset = 0; offset < 64; ++offset) {
                    SCOPED_TRACE("length " + std::to_string(length) + ", fill " + std::to_string(fill) + ", shift " +
                                 std::to_string(shift) + ", offset " + std::to_string(offset));
                    std::vector<std::uint8_t> memory = background;
                    // Past length - 16 the signature is cut short and must not be found.
                    plant(memory, {shift + offset, 0x1234u});
                    const std::span<const std::uint8_t> bytes(memory.data() + shift, length);
                    const std::size_t plain = find_signature_plain(bytes);
                    expect_found_by_every_search(bytes, plain);
                    if (fill >= 2) {
                        EXPECT_EQ(plain, offset + 16 <= length ? offset : length);
                    }
                    // A second signature further on: the first is still the answer.
                    plant(memory, {shift + offset + 17, 0x4321u});
                    expect_found_by_every_search(bytes, find_signature_plain(bytes));
                    if (HasFailure()) return;
                }
            }
        }
    }
}

TEST(SignatureSearch, NearMissesAreNotTakenAtAnyOffset) {
    // Every one of the 12 tested bytes spoiled in turn, at every offset of a 64-byte buffer.
    for (std::size_t offset = 0; offset + 16 <= 64; ++offset) {
        for (const std::size_t spoiled : {0u, 1u, 2u, 3u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u}) {
            std::vector<std::uint8_t> bytes(64, 0);
            plant(bytes, {offset, 0});
            bytes[offset + spoiled] ^= 0x20;
            SCOPED_TRACE("offset " + std::to_string(offset) + ", byte " + std::to_string(spoiled));
            expect_found_by_every_search(bytes, bytes.size());
            EXPECT_EQ(find_signature_plain(bytes), bytes.size());
        }
    }
}

// Each search a build can hold, forced alone, over every way of getting at the input, on an
// input with streams everywhere and on one of near misses; a search this processor or build
// cannot run is skipped by name, so that a run without it cannot pass for a test of it.
using ScanEquivalenceBy = ForcedSearchTest;

TEST_P(ScanEquivalenceBy, BusyAndAdversarialInputsEveryAccessAndReadBlock) {
    std::vector<std::uint8_t> near_misses = planted(adversarial_bytes(81, 300'000), {{1000, 500}, {200'000, 900}});
    ASSERT_TRUE(cap_declared_lengths(near_misses, 100'000));
    for (const std::vector<std::uint8_t>& bytes : {busy_input(82), near_misses}) {
        const ReferenceRun expected = reference_run({{"in.bin", bytes}});
        for (const std::size_t block : {std::size_t{16}, std::size_t{4096}, READ_BLOCK_SIZE}) {
            for (const InputAccess& access : INPUT_ACCESSES) {
                const MemoryRun actual = run_over_memory({{"in.bin", bytes}}, block, with_access({}, access, block));
                EXPECT_TRUE(actual.problems.empty()) << joined(actual.problems);
                EXPECT_EQ(difference(actual, expected), "") << "read block " << block << ", " << access.what;
                if (HasFailure()) return;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Search, ScanEquivalenceBy, ::testing::ValuesIn(ALL_SEARCH_PATHS),
                         [](const auto& param_info) { return search_path_test_name(param_info.param); });

}  // namespace

// ---- When held lines reach the terminal ----------------------------------------------------------

// However the input is got at, the terminal shows that a file's scan has begun before the next
// read, and every line so far before a long stream is copied.
TEST(ScanEquivalence, LinesAreWrittenAfterTheFirstWindowAndBeforeALongCopy) {
    // Windows start at 0, 99,984 and 199,968; a stream of 10,000 bytes lies in the third.
    const std::vector<std::uint8_t> bytes = planted(random_bytes(121, 400'000), {{250'000, 10'000}});
    const ReferenceRun expected = reference_run({{"in.bin", bytes}});
    const std::size_t first_lines = std::string("\r\n").size() + progress("in.bin", 25, 0).size();
    const std::size_t before_stream = first_lines + progress("in.bin", 49, 0).size();
    for (const InputAccess& access : INPUT_ACCESSES) {
        SCOPED_TRACE(access.what);
        constexpr std::size_t block = 4096;
        const MemoryRun run = run_over_memory({{"in.bin", bytes}}, block, with_access({}, access, block));
        ASSERT_EQ(difference(run, expected), "");
        const MemoryStats& stats = memory_stats();
        // The first read after the first window's line: it is there already.
        const auto later = std::find_if(stats.terminal_at_reads.begin(), stats.terminal_at_reads.end(),
                                        [](std::size_t shown) { return shown > 2; });
        ASSERT_NE(later, stats.terminal_at_reads.end());
        EXPECT_EQ(*later, first_lines);
        ASSERT_EQ(stats.terminal_at_creates.size(), 1u);
        EXPECT_EQ(stats.terminal_at_creates[0], before_stream);
    }
}

// A read block too large to add the progress room to is memory that cannot be had.
TEST(ScanEquivalence, AReadBlockNearTheLargestSizeIsMemoryThatCannotBeHad) {
    for (const std::size_t block : {SIZE_MAX, SIZE_MAX - 16, SIZE_MAX - (std::size_t{1} << 16) + 1}) {
        memory_reset();
        memory_put_file("in.bin", random_bytes(3, 100));
        char name[] = "in.bin";
        char* names[] = {name};
        InputList list;
        list.names = names;
        list.count = 1;
        EXPECT_EQ(extract_waves(list, block), EXTRACT_NO_MEMORY) << block;
        EXPECT_EQ(memory_terminal(), "");
    }
}

// ---- Holes, and files of the largest size --------------------------------------------------------

// Runs the extractor over the memory platform's files `names`, in order, with a terminal or
// without, read or viewed (4 MiB at a time), every run of 4 KiB of zeros and more a hole, and no
// more than 10,000 platform calls: far fewer than stepping the windows of the holes below would
// take. Returns its status.
int extract_sparse(std::vector<std::string> names, bool terminal, bool views) {
    MemoryFaults& faults = memory_faults();
    faults.no_terminal = !terminal;
    faults.hole_min = 4096;
    faults.views = views;
    faults.view_span = std::size_t{4} << 20;
    faults.call_limit = 10'000;
    std::vector<char*> pointers;
    for (std::string& name : names) pointers.push_back(name.data());
    InputList list;
    list.names = pointers.data();
    list.count = static_cast<std::int32_t>(pointers.size());
    return extract_waves(list, READ_BLOCK_SIZE);
}

// A sparse file as memory_put_sparse_file makes it: a head with a stream at 100, a hole of
// hole_length bytes and a tail, which each test gives its streams.
struct SparseInput {
    std::vector<std::uint8_t> head = planted(random_bytes(151, 300'000), {{100, 5000}});
    std::vector<std::uint8_t> tail;
    std::uint64_t hole_length = 0;

    // The `total` bytes of the stream at `at` of `bytes`, then `zeros` more.
    static FileImage stream(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t total,
                            std::uint64_t zeros = 0) {
        FileImage image = image_of({bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at + total, bytes.size()))});
        image_append_zeros(image, zeros);
        return image;
    }
};

// A hole of 2^60 bytes between two streams costs what the terminal shows: without a terminal,
// where no line is seen, its windows are all counted at once; at a terminal, up to each change
// of the percentage, since a line the terminal shows already is not written again. Either way it
// takes a handful of platform calls (stepping its 10^13 windows would never end), and the
// streams come out exact. At the terminal, the head's windows show 0% with its stream, the hole
// every percentage up to 99, the tail's stream comes at 99% and the last window shows 100%.
TEST(ScanEquivalence, AHoleCostsWhatTheTerminalShows) {
    SparseInput sparse;
    sparse.tail = planted(random_bytes(152, 200'001), {{1000, 3000}});
    sparse.tail.back() = 1;
    sparse.hole_length = std::uint64_t{1} << 60;
    const std::vector<std::uint8_t> next = planted(random_bytes(153, 50'000), {{7, 700}});
    const std::string next_lines =
        input_lines("next.bin", std::string_view(reinterpret_cast<const char*>(next.data()), next.size()), 2);
    for (const bool terminal : {false, true}) {
        for (const bool views : {false, true}) {
            SCOPED_TRACE(std::string(terminal ? "terminal, " : "no terminal, ") + (views ? "views" : "reads"));
            memory_reset();
            memory_put_sparse_file("sparse.bin", sparse.head, sparse.hole_length, sparse.tail);
            memory_put_file("next.bin", next);
            EXPECT_EQ(extract_sparse({"sparse.bin", "next.bin"}, terminal, views), EXTRACT_OK);
            EXPECT_EQ(memory_terminal(),
                      terminal ? every_percent_lines("sparse.bin", {{99, 2}, {100, 2}}) + next_lines : "");
            const std::vector<ReferenceOutput> outputs = memory_run_outputs();
            ASSERT_EQ(outputs.size(), 3u);
            EXPECT_EQ(outputs[0], (ReferenceOutput{"0.wav", SparseInput::stream(sparse.head, 100, 5008)}));
            EXPECT_EQ(outputs[1], (ReferenceOutput{"1.wav", SparseInput::stream(sparse.tail, 1000, 3008)}));
            EXPECT_EQ(outputs[2], (ReferenceOutput{"2.wav", SparseInput::stream(next, 7, 708)}));
            EXPECT_LT(memory_stats().data_lookups, 20u);
            EXPECT_TRUE(memory_stats().misuse.empty());
        }
    }
}

// A stream that starts at the first byte of data after a hole is found, wherever that byte lies
// relative to the windows, whether the windows of the hole are passed without a terminal or up
// to where the percentage changes at one: no window that looks at a byte of data is passed.
// Holes of a window and less, of several, and (in a file of 16 MB, where a percentage spans
// windows) of more than a hundred.
TEST(ScanEquivalence, AStreamRightAfterAHoleIsFoundWithOrWithoutATerminal) {
    constexpr std::int64_t step = 100'000 - 16;
    const std::vector<std::uint8_t> head = random_bytes(141, 60'000);
    // Where the data after the hole starts, from the start of the second window (99,984).
    for (const std::int64_t after_window : {step - 1, step, step + 1, 2 * step - 1, 2 * step, 2 * step + 15,
                                            2 * step + 16, 3 * step + 5'000, 150 * step + 5}) {
        const auto data = static_cast<std::size_t>(step + after_window);
        std::vector<std::uint8_t> bytes = head;
        bytes.resize(data, 0);
        const std::vector<std::uint8_t> tail = planted(random_bytes(142, 250'000), {{0, 2000}, {120'000, 300}});
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        const ReferenceRun expected = reference_run({{"in.bin", bytes}});
        ASSERT_EQ(expected.outputs.size(), 2u);
        for (const bool terminal : {true, false}) {
            for (const InputAccess& access : INPUT_ACCESSES) {
                SCOPED_TRACE("data from " + std::to_string(data) + (terminal ? ", terminal, " : ", no terminal, ") +
                             access.what);
                MemoryFaults faults = with_access({}, access, READ_BLOCK_SIZE);
                faults.no_terminal = !terminal;
                const MemoryRun run = run_over_memory({{"in.bin", bytes}}, READ_BLOCK_SIZE, faults);
                EXPECT_TRUE(run.problems.empty()) << joined(run.problems);
                if (terminal) {
                    EXPECT_EQ(difference(run, expected), "");
                } else {
                    EXPECT_EQ(run.terminal, "");
                    EXPECT_EQ(run.status, expected.status);
                    EXPECT_EQ(run.outputs, expected.outputs);
                }
            }
        }
    }
}

// At a terminal the windows of a hole are counted up to where the percentage changes, and no
// further: where the next percentage starts exactly at a window's start, the window before it
// still shows the old one. Files of a hole and a last byte, sized so that 1%, 37% and 98% each
// start at the 50th window or just after it.
TEST(ScanEquivalence, APercentageThatStartsRightAtAWindowIsShown) {
    constexpr std::int64_t step = 100'000 - 16;
    for (const std::int64_t percent : {1, 37, 98}) {
        // The line of the window from p shows (p + 16) * 100 / size percent: `percent` from
        // p = k * step on when size = (k * step + 16) * 100 / percent exactly.
        std::int64_t k = 50;
        while ((k * step + 16) * 100 % percent != 0) ++k;
        ASSERT_LT(k, 50 + percent);
        const std::int64_t size = (k * step + 16) * 100 / percent;
        SCOPED_TRACE(std::to_string(percent) + "% at window " + std::to_string(k) + " of a file of " +
                     std::to_string(size) + " bytes");
        memory_reset();
        memory_put_sparse_file("edge.bin", {}, static_cast<std::uint64_t>(size - 1), {1});
        EXPECT_EQ(extract_sparse({"edge.bin"}, true, false), EXTRACT_OK);
        EXPECT_EQ(memory_terminal(), input_lines("edge.bin", size, {}, 0));
    }
}

// A file of 2^63 - 1 bytes, the largest size there is, with data at its very end: no position of
// its scan overflows, so the scan ends, with or without a terminal. Its last stream starts 100
// bytes before the end and declares 2 GB more, which run past the largest offset there is: they
// are written as zeros, and the scan ends there.
TEST(ScanEquivalence, AFileOfTheLargestSizeIsScannedToItsEnd) {
    SparseInput sparse;
    sparse.tail = planted(random_bytes(161, 300'001), {{1000, 3000}, {299'901, 0x7FFF'0000u}});
    sparse.tail.back() = 1;
    sparse.hole_length = static_cast<std::uint64_t>(INT64_MAX) - sparse.head.size() - sparse.tail.size();
    for (const bool terminal : {true, false}) {
        for (const bool views : {false, true}) {
            SCOPED_TRACE(std::string(terminal ? "terminal, " : "no terminal, ") + (views ? "views" : "reads"));
            memory_reset();
            memory_put_sparse_file("huge.bin", sparse.head, sparse.hole_length, sparse.tail);
            EXPECT_EQ(extract_sparse({"huge.bin"}, terminal, views), EXTRACT_OK);
            EXPECT_EQ(memory_terminal(), terminal ? every_percent_lines("huge.bin", {{99, 2}, {100, 3}}) : "");
            const std::vector<ReferenceOutput> outputs = memory_run_outputs();
            ASSERT_EQ(outputs.size(), 3u);
            EXPECT_EQ(outputs[0], (ReferenceOutput{"0.wav", SparseInput::stream(sparse.head, 100, 5008)}));
            EXPECT_EQ(outputs[1], (ReferenceOutput{"1.wav", SparseInput::stream(sparse.tail, 1000, 3008)}));
            EXPECT_EQ(outputs[2],
                      (ReferenceOutput{"2.wav", SparseInput::stream(sparse.tail, 299'901, 100, 0x7FFF'0008u - 100)}));
            EXPECT_TRUE(memory_stats().misuse.empty());
        }
    }
}

// ---- A device that fails between the search and the copy -----------------------------------------

// The device fails after the search found a stream and before it is copied: bytes of the stream
// held in a view now read as zeros, and the copy from the view must be taken for the read
// failure it is, never named with zeros inside; the input's scan ends there, reported. Read into
// the block, the whole file (300 KB) was read before the failure: its run is as if none came.
TEST(ScanEquivalence, ADeviceThatFailsBeforeTheCopyLosesTheStreamNotItsBytes) {
    // Larger than the read block, so that it is viewed where views are had.
    const std::vector<std::uint8_t> bytes = planted(random_bytes(171, READ_BLOCK_SIZE + 300'000), {{1000, 20'000}});
    const ReferenceRun clean = reference_run({{"in.bin", bytes}});
    ASSERT_EQ(clean.outputs.size(), 1u);
    for (const InputAccess& access : INPUT_ACCESSES) {
        SCOPED_TRACE(access.what);
        MemoryFaults faults = with_access({}, access, READ_BLOCK_SIZE);
        faults.reads_fail_from_first_create = {{"in.bin", 5000}};
        const MemoryRun run = run_over_memory({{"in.bin", bytes}}, READ_BLOCK_SIZE, faults);
        EXPECT_TRUE(run.problems.empty()) << joined(run.problems);
        if (!access.views) {
            // The stream was read whole before the device failed: it is written whole, and the
            // read of the next block reports the failure.
            EXPECT_EQ(run.outputs, clean.outputs);
            EXPECT_EQ(run.status, -3);
            continue;
        }
        EXPECT_EQ(run.terminal, "\r\n\r\nERROR!!! cannot read in.bin: " + std::string(MEMORY_READ_ERROR) + "\r\n");
        EXPECT_EQ(run.status, -3);
        EXPECT_TRUE(run.outputs.empty());
    }
}
