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
    InputList* list = nullptr;  // whose protected files no output may replace
    std::uint32_t next_name = 0;  // counter behind the next output name
    bool failed = false;  // some output could not be created or completely written
};

// An output being written, with no name yet: it takes outputs.name once it is complete, as a new
// entry or replacing the one that stood there when it was opened.
struct Output {
    FileRef file = INVALID_FILE;
    bool replacing = false;
};

// How copy_stream ended.
enum class CopyResult {
    copied,
    write_failed,  // the reason is in last_error_text()
    read_failed,  // the input could not be read; the reason is in last_error_text()
};

// Opens the output for the next output name that is not one of the run's protected files,
// passing over (and leaving untouched) every name that is, or that cannot be told apart from one.
// Whatever stands at the name is never opened: the stream is written where no name shows it, and
// takes the name when complete (finish_output). Returns the output, or one with INVALID_FILE when
// none can be had for the name (a name that cannot be examined included, and every name the
// counter can make passed over); the failure is then reported through `progress` and the name
// used up.
[[nodiscard]] Output open_next_output(Outputs& outputs, Progress& progress);

// Copies `total` bytes from offset `start` of `input` to the file `output`: first what the input
// holds (in the read block or a view), then by the kernel where it can, then through `block`.
// Bytes beyond the input's end are zeros, made by setting the output's length where the platform
// can (a hole on disk) and written otherwise. `start` lies before the input's size, and `total`
// is at least 1. Nothing is reported.
[[nodiscard]] CopyResult copy_stream(const ReadBlock& block, Input& input, std::int64_t start, std::int64_t total,
                                     FileRef output);

// Ends `output`, whose bytes were copied as `copy` says. A complete one takes its name; one that
// could not be completely written or closed is discarded, so that no cut-off stream ever carries
// a name, and whatever stood at the name stays as it was. Output failures are reported through
// `progress`; a read failure is the caller's to report, before this call.
void finish_output(Outputs& outputs, Progress& progress, const Output& output, CopyResult copy);
