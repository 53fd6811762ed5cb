#pragma once
// One run of the extractor over the memory platform, with the checks that every run must pass
// whatever its input: the platform used properly, every file closed, one input and one output
// open at most, and no input touched.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "memory_platform.h"
#include "reference_scan.h"

// How a run gets at its inputs: read or viewed, with views spanning a read block or several
// (their ends then fall at other places than the blocks'), and with every run of zeros a hole
// that the platform reports, or none. Every path of the extractor's input side is among them.
struct InputAccess {
    const char* what;
    bool views;
    std::size_t blocks_per_view;  // the view span, in read blocks, plus 5 bytes when more than 1
    std::uint64_t hole_min;
};
constexpr std::array<InputAccess, 4> INPUT_ACCESSES = {{{"reads", false, 0, 0},
                                                        {"views of 3 blocks", true, 3, 0},
                                                        {"reads, zeros as holes", false, 0, 1},
                                                        {"views of a block, zeros as holes", true, 1, 1}}};

// faults, with its inputs got at as access says for runs with read_block.
[[nodiscard]] MemoryFaults with_access(MemoryFaults faults, const InputAccess& access, std::size_t read_block);

struct MemoryRun {
    std::string terminal;
    std::vector<ReferenceOutput> outputs;
    int status = 0;
    // What went wrong in the use of the platform, in plain words; empty when nothing did.
    std::vector<std::string> problems;
};

// Resets the memory platform, stores every input that exists with its content and every file of
// others, sets faults, runs extract_waves over the inputs' names with read_block, and gathers the
// result. An input that faults.changes names is not checked for being untouched.
[[nodiscard]] MemoryRun run_over_memory(const std::vector<ReferenceInput>& inputs, std::size_t read_block,
                                        const MemoryFaults& faults = {},
                                        const std::vector<ReferenceInput>& others = {});

// A description of the first difference between a run and the reference, or an empty string.
[[nodiscard]] std::string difference(const MemoryRun& actual, const ReferenceRun& expected);
