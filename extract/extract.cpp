#include "extract/extract.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "base/memory.h"
#include "common/message.h"
#include "extract/signature.h"
#include "platform/platform.h"

namespace {

constexpr const char* PROGRESS_FORMAT = "\rProceeding file %s, %lu%%, total WAVEs %lu";
// The parts of a progress line before and after the file name.
constexpr std::string_view PROGRESS_LEAD = "\rProceeding file ";
constexpr const char* PROGRESS_TAIL_FORMAT = ", %lu%%, total WAVEs %lu";
constexpr const char* OUTPUT_ERROR_FORMAT = "\r\nERROR!!! %s %s: %s\r\n";
// Room for progress lines not yet written: about 1400 lines of a short file name.
constexpr std::size_t PROGRESS_SIZE = 65536;
// Held-back progress lines are written at the latest this many milliseconds after the last ones,
// checked before each read block.
constexpr std::uint64_t PROGRESS_INTERVAL_MS = 100;

// What one run keeps from file to file.
struct Run {
    std::uint8_t* buffer = nullptr;  // read block, also the copy buffer
    std::size_t capacity = 0;
    char* progress = nullptr;  // PROGRESS_SIZE bytes, in the same allocation as buffer
    std::size_t progress_length = 0;  // bytes of progress lines not yet written
    std::uint64_t progress_written_at = 0;  // clock_milliseconds() when they were last written
    bool progress_refused = false;  // the terminal did not take all of them when last offered
    // The line that ends the room's bytes, when it does, and what it shows: the next line is
    // often the same (a long stretch of a file moves the percentage slowly), and is then copied.
    std::size_t line_length = 0;  // 0: the room does not end with a known line
    const char* line_name = nullptr;
    std::int64_t line_percent = 0;
    std::uint64_t line_streams = 0;
    char* output_name = nullptr;  // NAME_BUFFER_SIZE bytes
    char* temporary_name = nullptr;  // TEMPORARY_NAME_SIZE bytes, in the same allocation
    const InputList* list = nullptr;  // whose protected files no output may replace
    std::uint32_t next_name = 0;  // counter behind the next output name
    std::uint64_t streams = 0;  // streams found so far, shown as "total WAVEs"
    bool output_failed = false;
};

// The input being scanned, and which of its bytes are held: bytes [held_start, held_start +
// held_length) are at held, at most the run's capacity of them, either in the run's buffer or
// inside the input's view of the file. Whatever copies from held keeps this true or, having
// used the buffer for something else, sets held_length to 0.
struct Input {
    FileRef file = INVALID_FILE;
    std::int64_t size = 0;  // as measured when the file was opened
    const std::uint8_t* held = nullptr;
    std::int64_t held_start = 0;
    std::size_t held_length = 0;
    bool viewed = false;  // held lies in the view
    bool may_view = true;  // false once a view could not be had: the rest of the file is read
    // The view from file_map, when viewed: bytes [view_start, view_start + view_length) of the
    // file, which may be far more than are held at a time.
    const std::uint8_t* view = nullptr;
    std::int64_t view_start = 0;
    std::size_t view_length = 0;
    // What is known of where the file may hold data: [data_start, data_end), found by asking
    // from an offset at or before data_start, so that every byte from there to data_start is
    // zero. Known up to data_end; nothing is known at first.
    std::int64_t data_start = 0;
    std::int64_t data_end = 0;
};

// Where the bytes the input holds end.
std::int64_t held_end(const Input& input) { return input.held_start + static_cast<std::int64_t>(input.held_length); }

// Writes the progress lines held back so far to the terminal, in one piece, waiting for it to
// take them all.
void flush_progress(Run& run) {
    run.progress_written_at = clock_milliseconds();
    run.progress_refused = false;
    if (run.progress_length == 0) return;
    terminal_write(run.progress, run.progress_length);
    run.progress_length = 0;
    run.line_length = 0;
}

// Writes as many of the progress lines held back as the terminal takes at once, without waiting
// for it; the rest stay held, at the front of the room, and are offered again at the next read
// block. A terminal drained by a slow reader (a pseudo-terminal, a remote session) then shows
// them while the scan goes on, rather than holding the scan up.
void offer_progress(Run& run) {
    run.progress_written_at = clock_milliseconds();
    if (run.progress_length == 0) return;
    const std::size_t taken = std::min(terminal_offer(run.progress, run.progress_length), run.progress_length);
    run.progress_length -= taken;
    std::memmove(run.progress, run.progress + taken, run.progress_length);
    run.progress_refused = run.progress_length != 0;
    // The last line, when partly taken, can no longer be copied from the room.
    if (run.line_length > run.progress_length) run.line_length = 0;
}

// The moments at which progress lines held back may be written.
enum class ProgressMoment {
    next_block,  // a read block is about to be got
    long_copy,  // a stream longer than a read block is about to be copied
    first_window,  // a file's first window has been scanned
    error,  // an error line is about to be written
    input_end,  // a file's scan has ended
};

// The one rule for when progress lines held back are written (besides a full room): at the first
// read block PROGRESS_INTERVAL_MS after the last ones were, as many as the terminal takes at once,
// and at every read block while it has not taken them all; in full, at once, before a long copy
// (it takes a while) and before an error line (which must follow every line before it); after a
// file's first window, to show that its scan has begun; and at a file's end.
void pace_progress(Run& run, ProgressMoment moment) {
    if (moment == ProgressMoment::next_block) {
        if (run.progress_refused || clock_milliseconds() - run.progress_written_at >= PROGRESS_INTERVAL_MS) {
            offer_progress(run);
        }
        return;
    }
    flush_progress(run);
}

// Shows size bytes of a file name at text as they are, but for those a terminal would take as
// controls (below 0x20, and 0x7F), which become '?': a name can neither break the line nor move,
// recolour or retitle anything.
void make_inert(char* text, std::size_t size) {
    for (std::size_t k = 0; k < size; ++k) {
        const auto byte = static_cast<unsigned char>(text[k]);
        if (byte < 0x20 || byte == 0x7F) text[k] = '?';
    }
}

// Writes a progress line too long for the room straight to the terminal, its name in pieces
// through the room (which must hold nothing), each made inert.
void write_long_line(Run& run, const char* name, std::size_t name_length, unsigned long percent,
                     unsigned long streams) {
    terminal_write(PROGRESS_LEAD.data(), PROGRESS_LEAD.size());
    for (std::size_t shown = 0; shown < name_length;) {
        const std::size_t piece = std::min(PROGRESS_SIZE, name_length - shown);
        std::memcpy(run.progress, name + shown, piece);
        make_inert(run.progress, piece);
        terminal_write(run.progress, piece);
        shown += piece;
    }
    print_message(PROGRESS_TAIL_FORMAT, percent, streams);
}

// Adds a progress line. Lines are held back and written together (the terminal sees exactly the
// same bytes, in far fewer writes: on a pseudo-terminal each write costs as much as scanning
// several windows, and wakes whoever drains it), at the moments pace_progress names. When the
// room is full, the terminal is offered what it holds, and waited for only if the line still
// does not fit. A line too long for the room goes out on its own, in pieces.
void print_progress(Run& run, const char* name, std::int64_t percent) {
    const auto percent_value = static_cast<unsigned long>(percent);
    const auto streams_value = static_cast<unsigned long>(run.streams);
    if (run.line_length != 0 && run.line_length < PROGRESS_SIZE - run.progress_length && run.line_name == name &&
        run.line_percent == percent && run.line_streams == run.streams) {
        std::memcpy(run.progress + run.progress_length, run.progress + run.progress_length - run.line_length,
                    run.line_length);
        run.progress_length += run.line_length;
        return;
    }
    run.line_length = 0;
    const std::size_t name_length = std::strlen(name);
    const int length = std::snprintf(run.progress + run.progress_length, PROGRESS_SIZE - run.progress_length,
                                     PROGRESS_FORMAT, name, percent_value, streams_value);
    if (length < 0) return;
    const auto line = static_cast<std::size_t>(length);
    if (line >= PROGRESS_SIZE - run.progress_length) {
        offer_progress(run);
        if (line >= PROGRESS_SIZE - run.progress_length) flush_progress(run);
        if (line >= PROGRESS_SIZE) {
            write_long_line(run, name, name_length, percent_value, streams_value);
            return;
        }
        std::snprintf(run.progress + run.progress_length, PROGRESS_SIZE - run.progress_length, PROGRESS_FORMAT, name,
                      percent_value, streams_value);
    }
    make_inert(run.progress + run.progress_length + PROGRESS_LEAD.size(), name_length);
    run.progress_length += line;
    run.line_length = line;
    run.line_name = name;
    run.line_percent = percent;
    run.line_streams = run.streams;
}

void report_output_failure(Run& run, const char* what, const char* reason) {
    pace_progress(run, ProgressMoment::error);
    print_message(OUTPUT_ERROR_FORMAT, what, run.output_name, reason);
    run.output_failed = true;
}

// Gives up the input's view, if it has one.
void release_view(Input& input) {
    if (!input.viewed) return;
    file_unmap(input.view, input.view_length);
    input.viewed = false;
    input.view = nullptr;
    input.held_length = 0;
}

// Makes the input hold its bytes from offset from on: as many as fit in the run's buffer, up to
// the size the input had when it was opened. Where the platform can, they lie in a view of the
// file and are not copied at all; a view spans many read blocks, and the bytes behind from are
// given back as the scan moves on. Otherwise they are read into the buffer, keeping rather than
// reading again the bytes it already holds from there on. Bytes the file no longer has (it
// shrank, or a read failed) are held as zeros, so nothing left from an earlier read is ever
// taken for file content.
void hold_from(Run& run, Input& input, std::int64_t from) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(run.capacity), input.size - from));
    if (input.viewed && from >= input.view_start &&
        from - input.view_start <= static_cast<std::int64_t>(input.view_length - wanted)) {
        const auto done = static_cast<std::size_t>(from - input.view_start);
        file_view_behind(input.view, input.view_length, done);
        input.held = input.view + done;
        input.held_start = from;
        input.held_length = wanted;
        return;
    }
    release_view(input);
    if (input.may_view) {
        const std::size_t span = static_cast<std::size_t>(
            std::min<std::uint64_t>(std::max(file_view_span(), wanted), static_cast<std::uint64_t>(input.size - from)));
        const std::uint8_t* view = file_map(input.file, from, span);
        if (view != nullptr) {
            input.view = view;
            input.view_start = from;
            input.view_length = span;
            input.viewed = true;
            input.held = view;
            input.held_start = from;
            input.held_length = wanted;
            return;
        }
        input.may_view = false;
    }
    std::size_t kept = 0;
    if (from >= input.held_start && from < held_end(input)) {
        kept = static_cast<std::size_t>(held_end(input) - from);
        std::memmove(run.buffer, run.buffer + (from - input.held_start), kept);
    }
    const std::size_t missing = wanted - kept;
    const std::size_t got =
        file_read_at(input.file, from + static_cast<std::int64_t>(kept), run.buffer + kept, missing);
    std::memset(run.buffer + kept + got, 0, missing - got);
    input.held = run.buffer;
    input.held_start = from;
    input.held_length = wanted;
}

// True when the input must hold its bytes from p on before the signature can be looked for at p:
// it does not hold the 16 bytes there. Bytes in a view are held afresh, at no cost, once less than
// half a read block is held beyond p, so that a stream found there is most often held whole and
// written in one piece.
bool must_hold_from(const Run& run, const Input& input, std::int64_t p) {
    constexpr auto signature = static_cast<std::int64_t>(SIGNATURE_SIZE);
    if (p < input.held_start || p + signature > held_end(input)) return true;
    const std::int64_t view_end = input.view_start + static_cast<std::int64_t>(input.view_length);
    return input.viewed && held_end(input) - p < static_cast<std::int64_t>(run.capacity / 2) &&
           held_end(input) < view_end;
}

// Returns the first offset at or after from, and before the input's size, where the input may
// hold a byte other than zero; the input's size when there is none. Asks the platform only when
// from lies beyond what is known already.
std::int64_t data_from(Input& input, std::int64_t from) {
    if (from >= input.data_end) {
        const DataStretch stretch = file_find_data(input.file, from);
        input.data_start = std::clamp(stretch.start, from, input.size);
        input.data_end = std::clamp(stretch.end, input.data_start, input.size);
        // A stretch that says nothing (it ends where it starts, before the size) is taken for
        // data to the end, so that the question is never asked again at the same place.
        if (input.data_end == input.data_start && input.data_start < input.size) input.data_end = input.size;
    }
    return std::max(from, input.data_start);
}

// Returns the first position p, from <= p <= last, where the input holds the signature, or -1.
// last + 16 must not exceed the input's size. A signature opens with "RIFF", so no position in a
// hole of the file can hold one: holes are stepped over without being read.
std::int64_t find_in_range(Run& run, Input& input, std::int64_t from, std::int64_t last) {
    constexpr auto signature = static_cast<std::int64_t>(SIGNATURE_SIZE);
    std::int64_t p = from;
    while (p <= last) {
        p = data_from(input, p);
        if (p > last) break;
        if (must_hold_from(run, input, p)) {
            pace_progress(run, ProgressMoment::next_block);
            hold_from(run, input, p);
        }
        // Positions up to the end of the data are looked at, with the bytes that complete them;
        // a signature cannot begin in the hole beyond.
        const std::int64_t end = std::min({last + signature, held_end(input), input.data_end + signature - 1});
        const std::span<const std::uint8_t> bytes(input.held + (p - input.held_start),
                                                  static_cast<std::size_t>(end - p));
        const std::size_t found = find_signature(bytes);
        if (found < bytes.size()) return p + static_cast<std::int64_t>(found);
        // The last 15 bytes may still open a signature that continues beyond them.
        p = end - (signature - 1);
    }
    return -1;
}

// An output being written: either a new file under its own name, or a file of the run's own
// that takes the name of an existing entry once it is complete.
struct Output {
    FileRef file = INVALID_FILE;
    bool replacing = false;  // written under run.temporary_name, to replace run.output_name
};

// Opens a file for the next output name that is not one of the run's protected files, passing
// over (and leaving untouched) every name that is, or that cannot be told apart from one. A free
// name is created; an existing one is never opened: the stream goes to a new file of the run's own,
// which replaces the name when it is complete (finish_output). Returns the output, or one with
// INVALID_FILE when the name cannot be had; the failure is then reported and the name used up.
Output open_next_output(Run& run) {
    for (;;) {
        std::snprintf(run.output_name, NAME_BUFFER_SIZE, "%" PRIx32 ".wav", run.next_name);
        ++run.next_name;
        Output output;
        const CreateResult created = file_create_new(run.output_name, &output.file);
        if (created == CreateResult::created) return output;
        if (created == CreateResult::failed) {
            report_output_failure(run, "cannot create", last_error_text());
            return Output{};
        }
        FileIdentity identity;
        const NameState state = file_identity_of(run.output_name, &identity);
        // Whatever cannot be examined might be a protected file, and so might anything at all when
        // some protected file's identity is not known: such names are passed over, never replaced.
        if (state == NameState::unknown || !run.list->protection_complete) continue;
        if (state != NameState::absent && is_protected(*run.list, identity)) continue;
        if (state == NameState::directory) {
            report_output_failure(run, "cannot create", "Is a directory");
            return Output{};
        }
        output.file = file_create_temporary(run.temporary_name);
        if (output.file.value == INVALID_FILE.value) {
            report_output_failure(run, "cannot create", last_error_text());
            return Output{};
        }
        output.replacing = true;
        return output;
    }
}

// The name the output's bytes are written under.
const char* written_name(const Run& run, const Output& output) {
    return output.replacing ? run.temporary_name : run.output_name;
}

// Closes the output. A complete one keeps, or takes, its name; one that could not be completely
// written or closed is removed, so that no cut-off stream passes for a whole one and an existing
// file it was to replace stays as it was. Failures are reported.
void finish_output(Run& run, const Output& output, bool written) {
    const bool closed = file_close(output.file);
    if (written && !closed) report_output_failure(run, "cannot write", last_error_text());
    if (!written || !closed) {
        file_remove(written_name(run, output));
        return;
    }
    if (output.replacing && !file_rename_over(run.temporary_name, run.output_name)) {
        report_output_failure(run, "cannot replace", last_error_text());
        file_remove(run.temporary_name);
    }
}

// Copies total bytes from offset start of the input to output: first what the input holds (in
// the buffer or a view), then by the kernel where it can, then through the buffer. Bytes beyond
// the input's end are zeros, made by setting the output's length where the platform can (a hole
// on disk) and written otherwise. Returns false when a write fails (the failure is reported).
bool copy_stream(Run& run, Input& input, std::int64_t start, std::int64_t total, FileRef output) {
    std::int64_t copied = 0;
    if (start >= input.held_start && start < held_end(input)) {
        copied = std::min(total, held_end(input) - start);
        if (!file_write(output, input.held + (start - input.held_start), static_cast<std::size_t>(copied))) {
            report_output_failure(run, "cannot write", last_error_text());
            return false;
        }
    }
    if (copied == total) return true;
    copied += file_transfer(input.file, start + copied, output, total - copied);
    // The buffer now serves as copy space; what it held is gone.
    if (!input.viewed) input.held_length = 0;
    bool input_ended = false;
    while (copied < total) {
        const std::size_t step =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(run.capacity), total - copied));
        std::size_t count = step;
        if (input_ended) {
            if (file_set_length(output, total)) return true;
            // A file whose length cannot be set gets its zeros written.
            std::memset(run.buffer, 0, step);
        } else {
            count = file_read_at(input.file, start + copied, run.buffer, step);
            input_ended = count < step;
        }
        if (count > 0 && !file_write(output, run.buffer, count)) {
            report_output_failure(run, "cannot write", last_error_text());
            return false;
        }
        copied += static_cast<std::int64_t>(count);
    }
    return true;
}

// Writes the stream of total bytes that starts at offset start into the next output file.
void extract_stream(Run& run, Input& input, std::int64_t start, std::int32_t total) {
    if (total > static_cast<std::int64_t>(run.capacity)) pace_progress(run, ProgressMoment::long_copy);
    ++run.streams;
    const Output output = open_next_output(run);
    if (output.file.value == INVALID_FILE.value) return;
    const bool written = total <= 0 || copy_stream(run, input, start, total, output.file);
    finish_output(run, output, written);
}

// Scans one opened input window by window, extracting every stream found.
void scan_input(Run& run, Input& input, const char* name) {
    constexpr auto signature = static_cast<std::int64_t>(SIGNATURE_SIZE);
    std::int64_t pos = 0;
    while (pos + signature < input.size) {
        const std::int64_t window_end = std::min(pos + WINDOW_SIZE, input.size);
        const std::int64_t found = find_in_range(run, input, pos, window_end - signature - 1);
        std::int64_t next = window_end - signature;
        if (found >= 0) {
            const std::int32_t total = stream_total(input.held + (found - input.held_start));
            extract_stream(run, input, found, total);
            // A header that declares no positive length is stepped over whole, so the scan
            // always moves on; a stream that ends beyond the file ends the file's scan.
            next = found + (total > 0 ? total : signature);
        }
        const bool first_window = pos == 0;
        pos = next;
        const std::int64_t percent = pos + signature < input.size ? (pos + signature) * 100 / input.size : 100;
        print_progress(run, name, percent);
        if (first_window) pace_progress(run, ProgressMoment::first_window);
    }
    release_view(input);
    pace_progress(run, ProgressMoment::input_end);
}

// Allocates the run's memory: the output name with room for a temporary one after it, and the
// read block with the progress room after it (one allocation each, so that a run makes no more
// allocations than it would without the rooms). Returns false when any of it cannot be had, a
// read block too large to add the room to included; release_run frees whatever was had either way.
bool set_up_run(Run& run, std::size_t read_block) {
    run.capacity = std::max(read_block, SIGNATURE_SIZE);
    if (run.capacity > SIZE_MAX - PROGRESS_SIZE) return false;
    run.output_name = static_cast<char*>(mem_alloc(NAME_BUFFER_SIZE + TEMPORARY_NAME_SIZE));
    if (run.output_name == nullptr) return false;
    run.temporary_name = run.output_name + NAME_BUFFER_SIZE;
    run.buffer = static_cast<std::uint8_t*>(mem_alloc(run.capacity + PROGRESS_SIZE));
    if (run.buffer == nullptr) return false;
    run.progress = reinterpret_cast<char*>(run.buffer + run.capacity);
    return true;
}

// Frees what set_up_run allocated.
void release_run(Run& run) {
    mem_free(run.buffer);
    mem_free(run.output_name);
}

}  // namespace

int extract_waves(const InputList& list, std::size_t read_block) {
    Run run;
    run.list = &list;
    if (!set_up_run(run, read_block)) {
        release_run(run);
        return EXTRACT_NO_MEMORY;
    }

    for (std::int32_t k = 0; k < list.count; ++k) {
        const char* name = list.names[k];
        if (name == nullptr) continue;
        Input input;
        input.file = file_open_read(name);
        if (input.file.value == INVALID_FILE.value) continue;
        print_message("\r\n");
        if (file_size(input.file, &input.size) && input.size > static_cast<std::int64_t>(SIGNATURE_SIZE)) {
            scan_input(run, input, name);
        }
        file_close(input.file);
    }

    release_run(run);
    return run.output_failed ? EXTRACT_OUTPUT_FAILED : EXTRACT_OK;
}
