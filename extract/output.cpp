// Outputs, in this order: failures reported, the next output opened, a stream copied, the
// output named or discarded.
#include "extract/output.h"

#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Reports that `what` (e.g. "cannot write") happened to the output being written, for `reason`;
// marks `outputs` failed.
void report_output_failure(Outputs& outputs, Progress& progress, const char* what, const char* reason) {
    print_error_line(progress, what, outputs.name, reason);
    outputs.failed = true;
}

// True when the entry at the output name may be replaced: it is not one of the run's protected
// files and could not be one. `state` and `identity` are what file_identity_of found there, which
// could examine it. The first call completes the protected files.
bool may_replace(const Outputs& outputs, NameState state, const FileIdentity& identity) {
    protect_pending_identities(*outputs.list);
    // Anything at all might be a protected file when some protected file's identity is not known.
    if (!outputs.list->protection_complete) return false;
    return state != NameState::unknown && !is_protected(*outputs.list, identity);
}

// Gives the closed `output` its name, in one step. A name that another run made meanwhile is
// replaced as a later run would replace it, unless it may not be. Returns false when the output
// could not be named (reported); it is still the output being written then.
bool name_output(Outputs& outputs, Progress& progress, const Output& output) {
    NameResult named = output_name(outputs.name, output.replacing);
    if (named == NameResult::taken) {
        FileIdentity identity;
        const NameState state = file_identity_of(outputs.name, &identity);
        if (state == NameState::unknown) {
            report_output_failure(outputs, progress, "cannot create", last_error_text());
            return false;
        }
        if (state == NameState::directory) {
            report_output_failure(outputs, progress, "cannot create", "Is a directory");
            return false;
        }
        if (!may_replace(outputs, state, identity)) {
            report_output_failure(outputs, progress, "cannot create", "File exists");
            return false;
        }
        named = output_name(outputs.name, true);
    }
    if (named == NameResult::named) return true;
    report_output_failure(outputs, progress, output.replacing ? "cannot replace" : "cannot create", last_error_text());
    return false;
}

}  // namespace

Output open_next_output(Outputs& outputs, Progress& progress) {
    // Each name passed over is a protected number or an entry that stands there: a search that
    // has gone round every name the counter can make ends.
    const std::uint32_t first = outputs.next_name;
    for (;;) {
        const std::uint32_t number = outputs.next_name;
        std::snprintf(outputs.name, NAME_BUFFER_SIZE, "%" PRIx32 ".wav", number);
        ++outputs.next_name;
        if (outputs.next_name == first) {
            report_output_failure(outputs, progress, "cannot create", "every output name is taken");
            return Output{};
        }
        if (is_protected_number(*outputs.list, number)) continue;
        Output output;
        FileIdentity identity;
        const NameState state = file_identity_of(outputs.name, &identity);
        // A name that cannot be examined is no name an output can be given: the next one is
        // most likely no better (a directory that may not be searched, a file system whose
        // server is gone).
        if (state == NameState::unknown) {
            report_output_failure(outputs, progress, "cannot create", last_error_text());
            return Output{};
        }
        if (state != NameState::absent) {
            if (!may_replace(outputs, state, identity)) continue;
            if (state == NameState::directory) {
                report_output_failure(outputs, progress, "cannot create", "Is a directory");
                return Output{};
            }
            output.replacing = true;
        }
        output.file = output_create(outputs.name, output.replacing);
        if (output.file.value == INVALID_FILE.value) {
            report_output_failure(outputs, progress,
                                  output.replacing ? "cannot create a file to replace" : "cannot create",
                                  last_error_text());
            return Output{};
        }
        return output;
    }
}

CopyResult copy_stream(const ReadBlock& block, Input& input, std::int64_t start, std::int64_t total, FileRef output) {
    assert(start >= 0 && start < input.size && total > 0);
    std::int64_t copied = 0;
    const std::span<const std::uint8_t> held = held_bytes_from(input, start);
    if (!held.empty()) {
        copied = std::min(total, static_cast<std::int64_t>(held.size()));
        if (!file_write(output, held.data(), static_cast<std::size_t>(copied))) {
            return CopyResult::write_failed;
        }
        if (!held_intact(input)) return CopyResult::read_failed;
    }
    if (copied == total) return CopyResult::copied;
    copied += file_transfer(input.file, start + copied, output, total - copied);
    // The read block now serves as copy space.
    lend_block(input);
    bool input_ended = false;
    while (copied < total) {
        const std::size_t step =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(block.capacity), total - copied));
        std::size_t count = step;
        if (input_ended) {
            if (file_set_length(output, total)) return CopyResult::copied;
            // A file whose length cannot be set gets its zeros written.
            std::memset(block.bytes, 0, step);
        } else {
            // No file has a byte at offset 2^63 - 1 or beyond, and a system may refuse a read that
            // would reach past it rather than find the file's end there.
            const std::int64_t at = start + copied;
            const auto readable =
                static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(step), INT64_MAX - at));
            count = readable == 0 ? 0 : file_read_at(input.file, at, block.bytes, readable);
            if (count == READ_FAILED) return CopyResult::read_failed;
            input_ended = count < step;
        }
        if (count > 0 && !file_write(output, block.bytes, count)) return CopyResult::write_failed;
        copied += static_cast<std::int64_t>(count);
    }
    return CopyResult::copied;
}

void finish_output(Outputs& outputs, Progress& progress, const Output& output, CopyResult copy) {
    if (copy != CopyResult::copied) {
        if (copy == CopyResult::write_failed)
            report_output_failure(outputs, progress, "cannot write", last_error_text());
        output_discard(output.file);
        return;
    }
    if (!output_close(output.file)) {
        report_output_failure(outputs, progress, "cannot write", last_error_text());
        output_discard(INVALID_FILE);
        return;
    }
    if (!name_output(outputs, progress, output)) output_discard(INVALID_FILE);
}
