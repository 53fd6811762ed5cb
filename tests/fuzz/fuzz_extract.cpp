// libFuzzer target: the whole scan-and-extract over one in-memory input made from the fuzzer's
// bytes, checked against the plain reference scan: every terminal byte, every output byte, the
// status, forward progress (a run that makes far more platform calls than its input allows is
// aborted) and proper use of the platform (no file left open, no input touched). Each input is
// scanned once, in the configuration its byte 10 chooses (signature search, read or viewed, view
// span, holes), so that the fuzzer spends its time on new inputs rather than on repeats of one;
// the scan equivalence tests run every configuration over their inputs. At start-up the target
// names the searches this processor or build cannot run; inputs that choose one of them run
// through the fastest search here instead.
//
// Layout of a fuzz input (missing header bytes count as zeros):
//   byte 0     options: bits 0-1 the kernel copy (0 and 3: copies all, 1: copies nothing,
//              2: copies at most 7 bytes a call); bits 2-4 what happens to the input (4: it
//              shrinks, 5: it grows, 6: its reads fail from an offset on, other: nothing);
//              bit 5 the input is listed twice (not with failing reads); bits 6-7 an output
//              fault, not with failing reads (1: the input is named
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
//   byte 10    the configuration: bits 0-1 the signature search (AVX-512BW, AVX2, SSE2, plain),
//              unless bit 7 asks for the AVX-512VBMI2 one;
//              bit 2 the input is viewed rather than read; bits 3-4 the view span in read blocks
//              (0: the whole file; 2 and 3 blocks plus 5 bytes, so that view ends fall elsewhere
//              than block ends); bits 5-6 holes: runs of at least 0 (none), 1, 16 or 4096 zero
//              bytes are reported as holes
//   bytes 11-  the data
#include <algorithm>
#include <array>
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

constexpr std::size_t HEADER_SIZE = 11;
constexpr std::uint32_t MOST_FILLER = 300'000;
// Declared totals reaching more than this beyond the input's end are cut down.
constexpr std::uint64_t MOST_FILL = 65'536;

void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_extract: %s\n", what.c_str());
    std::abort();
}

constexpr std::array<std::uint64_t, 4> HOLE_MINIMA = {0, 1, 16, 4096};

// Checks a run over the one input `name` whose reads fail from some offset on, against `clean`,
// the run as it would be without the failure: either the failure was never met (the run is the
// clean one), or the scan ended where it was met: the clean run's terminal up to the end of some
// line, then the error line and nothing more, some of the clean run's outputs, whole, and the
// status -3. Returns an empty string, or the first fault.
std::string check_failing_read_run(const MemoryRun& run, const ReferenceRun& clean, const std::string& name) {
    if (difference(run, clean).empty()) return {};
    const std::string error = "\r\nERROR!!! cannot read " + name + ": " + MEMORY_READ_ERROR + "\r\n";
    const std::size_t at = run.terminal.find(error);
    if (at == std::string::npos) return "no read error reported, and the run is not the one without failures";
    if (at + error.size() != run.terminal.size()) return "terminal bytes after the read error";
    if (clean.terminal.compare(0, at, run.terminal, 0, at) != 0) return "terminal bytes before the read error differ";
    if (at < clean.terminal.size() && clean.terminal[at] != '\r') return "the read error cuts a progress line";
    if (run.status != -3) return "status " + std::to_string(run.status) + " after a read error";
    if (run.outputs.size() > clean.outputs.size()) return "more outputs than without the failure";
    for (std::size_t k = 0; k < run.outputs.size(); ++k) {
        if (!(run.outputs[k] == clean.outputs[k])) return run.outputs[k].name + " is not the stream it would be";
    }
    return {};
}

// The search that configuration byte code asks for, or the fastest here when this processor or
// build cannot run that one.
SearchPath chosen_search(std::uint8_t code) {
    // The order of the searches that the older seeds were made for, then the newer one.
    constexpr SearchPath BY_LOW_BITS[4] = {SearchPath::avx512, SearchPath::avx2, SearchPath::sse2, SearchPath::plain};
    const SearchPath asked = (code & 0x80u) != 0 ? SearchPath::avx512vbmi2 : BY_LOW_BITS[code & 3u];
    return search_path_available(asked) ? asked : fastest_search_path();
}

std::uint32_t little_endian(const std::uint8_t* at, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t k = count; k-- > 0;) value = value << 8 | at[k];
    return value;
}

}  // namespace

// Says once, before the first input, which searches this run cannot test.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string missing = search_paths_missing_here();
    if (!missing.empty()) {
        std::fprintf(stderr, "fuzz_extract: not tested here (this processor or build cannot run them): %s search\n",
                     missing.c_str());
    }
    return 0;
}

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
    // A read that fails ends the input's scan at a point that depends on how it is read: such
    // runs are checked against the run without the failure, up to where it cut the scan short.
    const bool failing = input_event == 6;
    const std::uint32_t output_fault = exact && !failing ? options >> 6 : 0;
    const std::string name = output_fault == 1 ? "1.wav" : "in.bin";

    MemoryFaults faults;
    const std::uint32_t transfer = options & 3u;
    faults.transfer = transfer == 1 ? TransferMode::none : transfer == 2 ? TransferMode::small : TransferMode::whole;
    // What the input holds once it has changed (only an input that changes has it).
    std::vector<std::uint8_t> after;
    if (input_event == 4) {
        after.assign(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(scaled(parameter)));
    } else if (input_event == 5) {
        after = before;
        // Bytes of 0x80 and more: no signature can start in them, so no length needs capping.
        for (std::uint32_t k = 0; k < parameter; ++k) after.push_back(static_cast<std::uint8_t>(0x80 + k % 0x7F));
    } else if (input_event == 6) {
        faults.reads_fail_from = {{name, scaled(parameter)}};
    }
    if (changes) faults.changes = {{name, change_read + 1, after}};
    if (output_fault == 2) faults.create_fails = {"1.wav"};
    if (output_fault == 3) faults.write_limits = {{"0.wav", parameter}};

    // The inputs as the run starts, and as the run reads them: the same unless the input changes.
    // (Inputs of 300 KB, copied a few times an input, cost a fuzzed run much of its time.)
    std::vector<ReferenceInput> inputs;
    std::vector<ReferenceInput> as_read;
    if (changes) {
        inputs = {{name, before}};
        as_read = {{name, after, static_cast<std::int64_t>(before.size())}};
    } else {
        inputs = {{name, std::move(before)}};
        if ((options & 0x20u) != 0 && !failing) inputs.push_back(inputs.front());
    }
    // A file that is no input holds 2.wav before the run: its stream replaces it whole.
    const std::vector<ReferenceInput> others = {{"2.wav", {'o', 'l', 'd'}}};
    const ReferenceRun expected = exact ? reference_run(changes ? as_read : inputs, faults, {"2.wav"}) : ReferenceRun{};
    const std::uint8_t configuration = header[10];
    const SearchPath path = chosen_search(configuration);
    const InputAccess access = {"", (configuration & 4u) != 0, configuration >> 3 & 3u,
                                HOLE_MINIMA[configuration >> 5 & 3u]};
    const std::string how = " (read block " + std::to_string(read_block) + (access.views ? ", views" : ", reads") +
                            " of span " + std::to_string(access.blocks_per_view) + " blocks, holes from " +
                            std::to_string(access.hole_min) + " zeros, " + search_path_name(path) + " search)";
    if (!force_search_path(path)) fail("cannot force the search" + how);
    const MemoryRun run = run_over_memory(inputs, read_block, with_access(faults, access, read_block), others);
    for (const std::string& problem : run.problems) fail(problem + how);
    const std::string fault =
        failing ? check_failing_read_run(run, expected, name)
        : exact ? difference(run, expected)
                : check_changing_input_run(name, before, after, run.terminal, run.outputs, run.status);
    if (!fault.empty()) fail(fault + how);
    // The platform's files go now rather than at the next input's start: an input that leaves
    // memory allocated makes libFuzzer run it again to look for a leak.
    memory_reset();
    return 0;
}
