// Outputs, in this order: failures reported, the next output opened, a stream copied, the
// output finished.
#include "extract/output.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/message.h"

namespace {

constexpr const char* OUTPUT_ERROR_FORMAT = "\r\nERROR!!! %s %s: %s\r\n";

// The name the output's bytes are written under.
const char* written_name(const Outputs& outputs, const Output& output) {
    return output.replacing ? outputs.temporary_name : outputs.name;
}

}  // namespace

void report_output_failure(Outputs& outputs, Progress& progress, const char* what, const char* reason) {
    pace_progress(progress, ProgressMoment::error);
    print_message(OUTPUT_ERROR_FORMAT, what, outputs.name, reason);
    outputs.failed = true;
}

Output open_next_output(Outputs& outputs, Progress& progress) {
    for (;;) {
        std::snprintf(outputs.name, NAME_BUFFER_SIZE, "%" PRIx32 ".wav", outputs.next_name);
        ++outputs.next_name;
        Output output;
        const CreateResult created = file_create_new(outputs.name, &output.file);
        if (created == CreateResult::created) return output;
        if (created == CreateResult::failed) {
            report_output_failure(outputs, progress, "cannot create", last_error_text());
            return Output{};
        }
        FileIdentity identity;
        const NameState state = file_identity_of(outputs.name, &identity);
        // Whatever cannot be examined might be a protected file, and so might anything at all when
        // some protected file's identity is not known: such names are passed over, never replaced.
        if (state == NameState::unknown || !outputs.list->protection_complete) continue;
        if (state != NameState::absent && is_protected(*outputs.list, identity)) continue;
        if (state == NameState::directory) {
            report_output_failure(outputs, progress, "cannot create", "Is a directory");
            return Output{};
        }
        output.file = file_create_temporary(outputs.temporary_name);
        if (output.file.value == INVALID_FILE.value) {
            report_output_failure(outputs, progress, "cannot create", last_error_text());
            return Output{};
        }
        output.replacing = true;
        return output;
    }
}

bool copy_stream(const ReadBlock& block, Input& input, std::int64_t start, std::int64_t total, FileRef output) {
    std::int64_t copied = 0;
    if (start >= input.held_start && start < held_end(input)) {
        copied = std::min(total, held_end(input) - start);
        if (!file_write(output, input.held + (start - input.held_start), static_cast<std::size_t>(copied))) {
            return false;
        }
    }
    if (copied == total) return true;
    copied += file_transfer(input.file, start + copied, output, total - copied);
    // The read block now serves as copy space; what it held is gone.
    if (!input.viewed) input.held_length = 0;
    bool input_ended = false;
    while (copied < total) {
        const std::size_t step =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(block.capacity), total - copied));
        std::size_t count = step;
        if (input_ended) {
            if (file_set_length(output, total)) return true;
            // A file whose length cannot be set gets its zeros written.
            std::memset(block.bytes, 0, step);
        } else {
            count = file_read_at(input.file, start + copied, block.bytes, step);
            input_ended = count < step;
        }
        if (count > 0 && !file_write(output, block.bytes, count)) return false;
        copied += static_cast<std::int64_t>(count);
    }
    return true;
}

void finish_output(Outputs& outputs, Progress& progress, const Output& output, bool written) {
    const bool closed = file_close(output.file);
    if (written && !closed) report_output_failure(outputs, progress, "cannot write", last_error_text());
    if (!written || !closed) {
        file_remove(written_name(outputs, output));
        return;
    }
    if (output.replacing && !file_rename_over(outputs.temporary_name, outputs.name)) {
        report_output_failure(outputs, progress, "cannot replace", last_error_text());
        file_remove(outputs.temporary_name);
    }
}
