#pragma once
// One run of the extractor over the memory platform, with the checks that every run must pass
// whatever its input: the platform used properly, every file closed, one input and one output
// open at most, and no input touched.
#include <cstddef>
#include <string>
#include <vector>

#include "memory_platform.h"
#include "reference_scan.h"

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
