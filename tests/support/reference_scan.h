#pragma once
// A plain model of a whole extraction run, written for the tests straight from the rules of the
// scan, without any of the extractor's shortcuts: it finds every signature of an input with a byte
// comparison at every position, goes through the input's windows by the rule in
// reference_windows.h, and copies streams byte by byte. Its answers (the terminal bytes, the
// outputs and the status) are what the extractor must produce over the memory platform.
#include <cstdint>
#include <string>
#include <vector>

#include "memory_platform.h"

// One entry of the input list, as the run will find it.
struct ReferenceInput {
    std::string name;
    // What reading the file delivers; reads beyond it deliver nothing, and the scan takes zeros.
    std::vector<std::uint8_t> content;
    // The length the run learns when it opens the file; -1 stands for content.size(). A larger
    // value models a file that shrank after its length was taken, a smaller one a file that grew.
    std::int64_t measured_size = -1;
    // False for a name that is not there when the run starts: nothing is opened or protected.
    bool exists = true;
};

struct ReferenceOutput {
    std::string name;
    FileImage image;
    bool operator==(const ReferenceOutput&) const = default;
};

struct ReferenceRun {
    std::string terminal;
    // Every output made, in order; a name that could not be created, completely written or
    // given to its output is absent.
    std::vector<ReferenceOutput> outputs;
    int status = 0;
};

// The run over inputs, with the faults of the memory platform that concern it: open_fails,
// size_fails, create_fails, replace_fails, taken_meanwhile (contents aside), directory_meanwhile,
// identity_fails, renumbers (which changes nothing: inputs are protected by their names too),
// write_limits and close_fails; not reads_fail_from (changes are modelled by the caller through content and
// measured_size). existing names the files that are there besides the inputs (none a directory).
[[nodiscard]] ReferenceRun reference_run(const std::vector<ReferenceInput>& inputs, const MemoryFaults& faults = {},
                                         const std::vector<std::string>& existing = {});

// Checks the run over one input, named name and first holding before, whose contents became after
// at some read during the scan (after a prefix of before, or before a prefix of after), where
// exact answers depend on the moment: the terminal shows "\r\n" and then progress lines whose
// percentages rise to a final 100 and whose counts rise by at most one per line up to the number
// of outputs; the outputs are 0.wav, 1.wav, ... in order; each output's bytes are, at increasing
// offsets of the input, bytes the input held at that offset before or after the change, or zeros
// (never a byte from anywhere else), starting with a signature that lies within the measured
// length and as long as that signature declares. Returns an empty string, or the first fault.
[[nodiscard]] std::string check_changing_input_run(const std::string& name, const std::vector<std::uint8_t>& before,
                                                   const std::vector<std::uint8_t>& after, const std::string& terminal,
                                                   const std::vector<ReferenceOutput>& outputs, int status);

// Rewrites the length field of every signature in bytes whose positive total reaches more than
// most_fill bytes past the end of bytes, taking it modulo that reach, so that test data never asks
// for gigabytes of zero fill. Rewriting a length can make or break another signature, so this
// repeats until nothing changes. Returns false when it does not settle within a few passes.
[[nodiscard]] bool cap_declared_lengths(std::vector<std::uint8_t>& bytes, std::uint64_t most_fill);

// The outputs the memory platform holds after a run, in the order they were made.
[[nodiscard]] std::vector<ReferenceOutput> memory_run_outputs();
