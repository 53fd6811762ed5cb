// libFuzzer target: the whole scan-and-extract over one in-memory input made from the fuzzer's
// bytes, checked against the plain reference scan: every terminal byte, every output byte, the
// status, forward progress (a run that makes far more platform calls than its input allows is
// aborted) and proper use of the platform (no file left open, no input touched). Each input is
// scanned four ways (read into the buffer and through views of the file, each with and without
// its runs of zeros reported as holes) through the fastest signature search, and read and viewed
// through every other search this build holds and this processor runs (SSE2, plain).
//
// Layout of a fuzz input (missing header bytes count as zeros):
//   byte 0     options: bits 0-1 the kernel copy (0 and 3: copies all, 1: copies nothing,
//              2: copies at most 7 bytes a call); bits 2-4 what happens to the input (4: it
//              shrinks, 5: it grows, 6: its reads fail from an offset on, other: nothing);
//              bit 5 the input is listed twice; bits 6-7 an output fault (1: the input is named
//              1.wav, which outputs must pass over; 2: 1.wav cannot be created; 3: 0.wav takes
//              only a limited number of bytes); 2.wav is always taken by another file before
//              the run
//   bytes 1-2  the read block, little-endian v: 16 + v below 0xF000, else 2^(10 + v % 11)
//   bytes 3-5  filler: this many bytes (little-endian, modulo 300001) are put before the data,
//   byte 6     all of this value, so that small inputs reach window boundaries at 100000
//   bytes 7-8  P: the shrunk length (P/65536 of the input), the number of bytes grown, the
//              offset where reads fail (P/65536 of the input), or 0.wav's byte limit
//   byte 9     K: the input changes just before its read K + 1 (K = 0: before the first read,
//              where the answer is exact; later, only what holds at any moment is checked)
//   bytes 10-  the data
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "extract/extract.h"
#include "support/memory_platform.h"
#include "support/memory_run.h"
#include "support/reference_scan.h"
#include "support/search_paths.h"

namespace {

constexpr std::size_t HEADER_SIZE = 10;
constexpr std::uint32_t MOST_FILLER = 300'000;
// Declared totals reaching more than this beyond the input's end are cut down.
constexpr std::uint64_t MOST_FILL = 65'536;

void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_extract: %s\n", what.c_str());
    std::abort();
}

std::uint32_t little_endian(const std::uint8_t* at, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t k = count; k-- > 0;) value = value << 8 | at[k];
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t header[HEADER_SIZE] = {};
    std::copy(data, data + std::min(size, HEADER_SIZE), header);
    const std::uint8_t options = header[0];
    const std::uint32_t block_code = little_endian(header + 1, 2);
    const std::size_t read_block = block_code < 0xF000 ? 16 + block_code : std::size_t{1} << (10 + block_code % 11);
    const std::uint32_t filler = little_endian(header + 3, 3) % (MOST_FILLER + 1);
    const std::uint32_t parameter = little_endian(header + 7, 2);
    const std::uint64_t change_read = header[9];

    std::vector<std::uint8_t> before(filler, header[6]);
    if (size > HEADER_SIZE) before.insert(before.end(), data + HEADER_SIZE, data + size);
    // A declared length of about 2^31 would make every run write gigabytes of zero fill and
    // leave the fuzzer nothing but such runs: lengths reaching far past the end are cut down.
    if (!cap_declared_lengths(before, MOST_FILL)) return 0;
    const auto scaled = [&](std::uint32_t fraction) {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(before.size()) * fraction / 65'536);
    };

    const std::uint32_t input_event = options >> 2 & 7u;
    const bool changes = input_event == 4 || input_event == 5;
    // A change at a later read makes the exact answer depend on its moment: such runs are
    // checked for what holds at any moment, over one input and without output faults.
    const bool exact = !changes || change_read == 0;
    const std::uint32_t output_fault = exact ? options >> 6 : 0;
    const std::string name = output_fault == 1 ? "1.wav" : "in.bin";

    MemoryFaults faults;
    const std::uint32_t transfer = options & 3u;
    faults.transfer = transfer == 1 ? TransferMode::none : transfer == 2 ? TransferMode::small : TransferMode::whole;
    std::vector<std::uint8_t> after = before;
    if (input_event == 4) {
        after.resize(scaled(parameter));
    } else if (input_event == 5) {
        // Bytes of 0x80 and more: no signature can start in them, so no length needs capping.
        for (std::uint32_t k = 0; k < parameter; ++k) after.push_back(static_cast<std::uint8_t>(0x80 + k % 0x7F));
    } else if (input_event == 6) {
        faults.reads_fail_from = {{name, scaled(parameter)}};
    }
    if (changes) faults.changes = {{name, change_read + 1, after}};
    if (output_fault == 2) faults.create_fails = {"1.wav"};
    if (output_fault == 3) faults.write_limits = {{"0.wav", parameter}};

    std::vector<ReferenceInput> inputs = {{name, before}};
    std::vector<ReferenceInput> as_read = {{name, after, static_cast<std::int64_t>(before.size())}};
    if ((options & 0x20u) != 0 && !changes) {
        inputs.push_back(inputs.front());
        as_read.push_back(as_read.front());
    }
    // A file that is no input holds 2.wav before the run: its stream replaces it whole.
    const std::vector<ReferenceInput> others = {{"2.wav", {'o', 'l', 'd'}}};
    const ReferenceRun expected = exact ? reference_run(as_read, faults, {"2.wav"}) : ReferenceRun{};
    // The fastest search sees every way of getting at the input; the others, reads and views.
    bool first_path = true;
    for_each_search_path([&](SearchPath path) {
        for (const InputAccess& access : INPUT_ACCESSES) {
            if (!first_path && access.hole_min != 0) continue;
            const std::string how = " (read block " + std::to_string(read_block) + ", " + access.what + ", " +
                                    search_path_name(path) + " search)";
            const MemoryRun run = run_over_memory(inputs, read_block, with_access(faults, access, read_block), others);
            for (const std::string& problem : run.problems) fail(problem + how);
            const std::string fault =
                exact ? difference(run, expected)
                      : check_changing_input_run(name, before, after, run.terminal, run.outputs, run.status);
            if (!fault.empty()) fail(fault + how);
        }
        first_path = false;
    });
    return 0;
}
