#pragma once
// Outputs: the next free numbered name, a stream's bytes written whole, and the name given to
// the output only once it is complete.
#include <cstddef>
#include <cstdint>

#include "common/input_list.h"
#include "extract/held_input.h"
#include "extract/progress.h"
#include "platform/platform.h"

// Room for an output name: "%x.wav" of a 32-bit counter.
constexpr std::size_t NAME_BUFFER_SIZE = 256;

// What a run knows of its outputs. The main thread alone touches it.
struct Outputs {
    char* name = nullptr;  // NAME_BUFFER_SIZE bytes: the name of the output being written
    char* temporary_name = nullptr;  // TEMPORARY_NAME_SIZE bytes: the file it is written to, when replacing
    const InputList* list = nullptr;  // whose protected files no output may replace
    std::uint32_t next_name = 0;  // counter behind the next output name
    bool failed = false;  // some output could not be created or completely written
};

// An output being written: either a new file under its own name, or a file of the run's own
// that takes the name of an existing entry once it is complete.
struct Output {
    FileRef file = INVALID_FILE;
    bool replacing = false;  // written under outputs.temporary_name, to replace outputs.name
};

// Reports on the terminal that `what` (e.g. "cannot write") happened to the output being
// written, for `reason`, after every progress line held in `progress`; marks `outputs` failed.
void report_output_failure(Outputs& outputs, Progress& progress, const char* what, const char* reason);

// Opens a file for the next output name that is not one of the run's protected files, passing
// over (and leaving untouched) every name that is, or that cannot be told apart from one. A free
// name is created; an existing one is never opened: the stream goes to a new file of the run's
// own, which replaces the name when it is complete (finish_output). Returns the output, or one
// with INVALID_FILE when the name cannot be had; the failure is then reported through `progress`
// and the name used up.
[[nodiscard]] Output open_next_output(Outputs& outputs, Progress& progress);

// Copies `total` bytes from offset `start` of `input` to the file `output`: first what the input
// holds (in the read block or a view), then by the kernel where it can, then through `block`.
// Bytes beyond the input's end are zeros, made by setting the output's length where the platform
// can (a hole on disk) and written otherwise. Returns false when a write fails, the reason then
// in last_error_text(); nothing is reported.
[[nodiscard]] bool copy_stream(const ReadBlock& block, Input& input, std::int64_t start, std::int64_t total,
                               FileRef output);

// Closes `output`. A complete one (`written`) keeps, or takes, its name; one that could not be
// completely written or closed is removed, so that no cut-off stream passes for a whole one and
// an existing file it was to replace stays as it was. Failures are reported through `progress`.
void finish_output(Outputs& outputs, Progress& progress, const Output& output, bool written);
