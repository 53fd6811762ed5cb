/*
 * Runs the extractor over the in-memory platform and judges the run against a reference.
 * with_access turns one of the INPUT_ACCESSES into platform faults for a given read block.
 * run_over_memory resets the platform, stores the files and faults, builds the InputList that
 * extract_waves takes, and runs it. It then copies the terminal and outputs and adds a problem for
 * each broken rule it finds in the platform's statistics and files. difference compares a run with
 * a reference in a fixed order and reports only the first mismatch.
 */
#include "memory_run.h"

#include <algorithm>

#include "common/input_list.h"
#include "extract/extract.h"

namespace {

// Some bytes of text around offset, with control bytes shown as escapes.
std::string excerpt(const std::string& text, std::size_t offset) {
    // The window runs from up to 40 bytes before offset to 39 after it: offset 10 shows bytes 0 to
    // 49, and offset 100 shows bytes 60 to 139.
    const std::size_t first = offset < 40 ? 0 : offset - 40;
    std::string shown;
    for (std::size_t k = first; k < text.size() && k < offset + 40; ++k) {
        const char c = text[k];
        if (c == '\r') {
            shown += "\\r";
        } else if (c == '\n') {
            shown += "\\n";
        } else {
            shown += c;
        }
    }
    return "\"" + shown + "\"";
}

}  // namespace

MemoryFaults with_access(MemoryFaults faults, const InputAccess& access, std::size_t read_block) {
    faults.views = access.views;
    // With 4096-byte blocks, 3 blocks per view give 12293 bytes, so view ends fall off block ends;
    // 1 gives exactly 4096; 0 gives 0, meaning views as long as the files.
    faults.view_span = access.blocks_per_view * read_block + (access.blocks_per_view > 1 ? 5 : 0);
    faults.hole_min = access.hole_min;
    return faults;
}

MemoryRun run_over_memory(const std::vector<ReferenceInput>& inputs, std::size_t read_block, const MemoryFaults& faults,
                          const std::vector<ReferenceInput>& others) {
    memory_reset();
    for (const ReferenceInput& input : inputs) {
        // Inputs marked as not existing are left out, so the run meets names with no file behind
        // them.
        if (input.exists) memory_put_file(input.name, input.content);
    }
    for (const ReferenceInput& other : others) memory_put_file(other.name, other.content);
    // memory_reset forgets the faults, so they are set only after the reset and after the files
    // are stored.
    memory_faults() = faults;
    // A run makes a few calls per read block and per window; far more means it is not moving on.
    if (memory_faults().call_limit == 0) memory_faults().call_limit = 200'000'000;

    std::vector<std::string> names;
    for (const ReferenceInput& input : inputs) names.push_back(input.name);
    std::vector<char*> pointers;
    // The list borrows these pointers into names, so names must not change size or go away before
    // extract_waves returns.
    for (std::string& name : names) pointers.push_back(name.data());
    InputList list;
    list.names = pointers.data();
    list.count = static_cast<std::int32_t>(pointers.size());
    list.capacity = list.count;
    // The inputs are what the run must never replace, as a listing would have found them.
    std::vector<FileIdentity> protected_files;
    for (const ReferenceInput& input : inputs) {
        FileIdentity identity;
        // These lookups are platform calls, so they count towards the statistics and obey faults
        // such as identity_fails. A name whose state is unknown marks protection as incomplete;
        // only regular files are protected by identity.
        const NameState state = file_identity_of(input.name.c_str(), &identity);
        if (state == NameState::unknown) list.protection_complete = false;
        if (state == NameState::file) protected_files.push_back(identity);
    }
    list.protected_files = protected_files.data();
    list.protected_count = static_cast<std::int32_t>(protected_files.size());
    list.protected_capacity = list.protected_count;
    // And the output names the inputs in the current directory have.
    std::vector<std::uint32_t> protected_numbers;
    for (const ReferenceInput& input : inputs) {
        std::uint32_t number = 0;
        // Only names without a '/' are in the current directory, so only those can clash with
        // output names there.
        if (input.name.find('/') == std::string::npos && output_number_of(input.name.c_str(), &number))
            protected_numbers.push_back(number);
    }
    list.protected_numbers = protected_numbers.data();
    list.protected_number_count = static_cast<std::int32_t>(protected_numbers.size());
    list.protected_number_capacity = list.protected_number_count;
    sort_protected(list);

    MemoryRun run;
    run.status = extract_waves(list, read_block);
    run.terminal = memory_terminal();
    run.outputs = memory_run_outputs();

    const MemoryStats& stats = memory_stats();
    for (const std::string& misuse : stats.misuse) run.problems.push_back("platform misuse: " + misuse);
    // The platform's statistics catch files or views left open and more than one input or output
    // open at once.
    if (stats.open_inputs != 0 || stats.open_outputs != 0) run.problems.push_back("files left open");
    if (stats.open_views != 0) run.problems.push_back("a view left open");
    if (stats.most_open_inputs > 1) run.problems.push_back("more than one input open at once");
    if (stats.most_open_outputs > 1) run.problems.push_back("more than one output open at once");
    for (const ReferenceInput& other : others) {
        // A file that was not replaced by a complete output stays as it was.
        const bool replaced = std::any_of(run.outputs.begin(), run.outputs.end(),
                                          [&](const ReferenceOutput& output) { return output.name == other.name; });
        const FileImage* now = memory_file(other.name);
        if (!replaced && (now == nullptr || !(*now == image_of(other.content)))) {
            run.problems.push_back("file " + other.name + " was changed, yet it was not replaced by an output");
        }
    }
    // Temporary names are numbered from 1 up to the count the platform made, and each should be
    // gone once the run ends.
    for (std::uint64_t k = 1; k <= stats.temporaries; ++k) {
        if (memory_file(memory_temporary_name(k)) != nullptr) {
            run.problems.push_back("temporary file " + memory_temporary_name(k) + " left behind");
        }
    }
    for (const ReferenceInput& input : inputs) {
        const bool changed = std::any_of(faults.changes.begin(), faults.changes.end(),
                                         [&](const FileChange& change) { return change.name == input.name; });
        // An input that was absent, or whose contents the faults change during the run, has no
        // fixed contents to compare against.
        if (!input.exists || changed) continue;
        const FileImage* now = memory_file(input.name);
        if (now == nullptr || !(*now == image_of(input.content)))
            run.problems.push_back("input " + input.name + " was changed");
    }
    return run;
}

std::string difference(const MemoryRun& actual, const ReferenceRun& expected) {
    if (actual.terminal != expected.terminal) {
        const auto mismatch = std::mismatch(actual.terminal.begin(), actual.terminal.end(), expected.terminal.begin(),
                                            expected.terminal.end());
        // When the actual terminal is a prefix of the expected one, the mismatch lands at its end,
        // so at equals its length.
        const auto at = static_cast<std::size_t>(mismatch.first - actual.terminal.begin());
        return "terminal bytes differ at " + std::to_string(at) + ": got " + excerpt(actual.terminal, at) +
               ", expected " + excerpt(expected.terminal, at);
    }
    if (actual.status != expected.status) {
        return "status " + std::to_string(actual.status) + ", expected " + std::to_string(expected.status);
    }
    if (actual.outputs.size() != expected.outputs.size()) {
        return std::to_string(actual.outputs.size()) + " outputs, expected " + std::to_string(expected.outputs.size());
    }
    for (std::size_t k = 0; k < actual.outputs.size(); ++k) {
        const ReferenceOutput& got = actual.outputs[k];
        const ReferenceOutput& want = expected.outputs[k];
        if (got.name != want.name) return "output " + got.name + ", expected " + want.name;
        // Sizes are compared before bytes so that a length mismatch is reported as such. The byte
        // scan uses image_byte, which reads counted zeros and holes as well as stored bytes.
        if (got.image.size() != want.image.size()) {
            return got.name + " holds " + std::to_string(got.image.size()) + " bytes, expected " +
                   std::to_string(want.image.size());
        }
        if (!(got.image == want.image)) {
            std::uint64_t at = 0;
            while (image_byte(got.image, at) == image_byte(want.image, at)) ++at;
            return got.name + " differs at byte " + std::to_string(at);
        }
    }
    // An empty string means the run matched the reference.
    return {};
}
