// The extractor's story, read top-down: a run over the input list, the scan of one input window
// by window, the search of a window, and a stream written out. Progress lines (progress.h), the
// held input bytes (held_input.h) and outputs (output.h) each live in a room of their own.
#include "extract/extract.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <span>

#include "base/memory.h"
#include "extract/held_input.h"
#include "extract/output.h"
#include "extract/progress.h"
#include "extract/signature.h"
#include "platform/platform.h"

namespace {

// What one run keeps from file to file. The main thread alone touches it.
struct Run {
    ReadBlock block;  // read block, also the copy buffer
    Progress progress;  // its room in the same allocation as the read block
    Outputs outputs;
    std::uint64_t streams = 0;  // streams found so far, shown as "total WAVEs"
    bool read_failed = false;  // some input could not be read to its end
};

// What find_in_range returns besides a position.
constexpr std::int64_t NOT_FOUND = -1;
constexpr std::int64_t READ_ERROR = -2;

bool set_up_run(Run& run, InputList& list, std::size_t read_block);
void release_run(Run& run);
void scan_input(Run& run, Input& input, const char* name);
std::int64_t find_in_range(Run& run, Input& input, std::int64_t from, std::int64_t last);
std::int64_t past_empty_windows(Input& input, std::int64_t pos, std::int64_t before);
std::int64_t line_percent(std::int64_t pos, std::int64_t size);
std::int64_t percent_changes_at(std::int64_t pos, std::int64_t size);
std::int64_t percent_of(std::int64_t done, std::int64_t size);
bool extract_stream(Run& run, Input& input, std::int64_t start, std::int32_t total);
void report_read_failure(Run& run, const char* name);

}  // namespace

int extract_waves(InputList& list, std::size_t read_block) {
    Run run;
    if (!set_up_run(run, list, read_block)) {
        release_run(run);
        return EXTRACT_NO_MEMORY;
    }

    std::int32_t next_unsized = 0;
    for (std::int32_t k = 0; k < list.count; ++k) {
        const SlotSet& unsized = list.size_pending;
        const bool sized_by_listing = next_unsized == unsized.count || unsized.slots[next_unsized] != k;
        if (!sized_by_listing) ++next_unsized;
        const char* name = list.names[k];
        if (name == nullptr) continue;
        Input input;
        input.file = file_open_read(name);
        if (input.file.value == INVALID_FILE.value) continue;
        const bool sized = file_size(input.file, &input.size);
        const bool large = sized && input.size > static_cast<std::int64_t>(SIGNATURE_SIZE);
        // A file whose size the listing did not have is checked now, as the listing checks the
        // others: too small, it is passed over without a line.
        if (sized_by_listing || large) start_input_lines(run.progress);
        if (large) scan_input(run, input, name);
        file_close(input.file);
    }

    release_run(run);
    return run.outputs.failed || run.read_failed ? EXTRACT_FAILED : EXTRACT_OK;
}

namespace {

// Allocates the run's memory for `list` and a read block of `read_block` bytes: the output name,
// and the read block with the progress room after it (one allocation, so that a run makes no more
// allocations than it would without the room). Returns false when any of it cannot be had, a read block too large to
// add the room to included; release_run frees whatever was had either way.
bool set_up_run(Run& run, InputList& list, std::size_t read_block) {
    run.outputs.list = &list;
    run.block.capacity = std::max(read_block, SIGNATURE_SIZE);
    if (run.block.capacity > SIZE_MAX - PROGRESS_SIZE) return false;
    run.outputs.name = static_cast<char*>(mem_alloc(NAME_BUFFER_SIZE));
    if (run.outputs.name == nullptr) return false;
    run.block.bytes = static_cast<std::uint8_t*>(mem_alloc(run.block.capacity + PROGRESS_SIZE));
    if (run.block.bytes == nullptr) return false;
    run.progress.room = reinterpret_cast<char*>(run.block.bytes + run.block.capacity);
    run.progress.shown = terminal_attached();
    return true;
}

// Frees what set_up_run allocated.
void release_run(Run& run) {
    mem_free(run.block.bytes);
    mem_free(run.outputs.name);
}

// Scans the opened `input`, called `name`, window by window, extracting every stream found. A read
// that fails ends the scan, reported. A file may be as large as 2^63 - 1 bytes: positions are
// compared with what is left of the file before anything is added to them, so no sum overflows.
void scan_input(Run& run, Input& input, const char* name) {
    constexpr auto signature = static_cast<std::int64_t>(SIGNATURE_SIZE);
    std::int64_t pos = 0;
    while (pos < input.size - signature) {
        const std::int64_t window_end = input.size - pos > WINDOW_SIZE ? pos + WINDOW_SIZE : input.size;
        const std::int64_t found = find_in_range(run, input, pos, window_end - signature - 1);
        std::int64_t next = window_end - signature;
        if (found == READ_ERROR) {
            report_read_failure(run, name);
            break;
        }
        if (found >= 0) {
            const std::int32_t total = stream_total(held_bytes_from(input, found).data());
            if (!extract_stream(run, input, found, total)) {
                report_read_failure(run, name);
                break;
            }
            // A header that declares no positive length is stepped over whole, so the scan
            // always moves on; a stream that ends beyond the file ends the file's scan.
            const std::int64_t skipped = total > 0 ? total : signature;
            next = skipped < input.size - found ? found + skipped : input.size;
        }
        const bool first_window = pos == 0;
        pos = next;
        // The windows that lie in a hole are counted rather than stepped. Unseen, their lines can
        // all be left out; at a terminal, those up to where the percentage changes, as each of
        // them repeats the line the terminal shows, which changes nothing there.
        if (found == NOT_FOUND) {
            pos = past_empty_windows(input, pos, run.progress.shown ? percent_changes_at(pos, input.size) : INT64_MAX);
        }
        print_progress(run.progress, name, line_percent(pos, input.size), run.streams);
        if (first_window) pace_progress(run.progress, ProgressMoment::first_window);
    }
    release_view(input);
    pace_progress(run.progress, ProgressMoment::input_end);
}

// Returns the first position p, `from` <= p <= `last`, where `input` holds the signature;
// NOT_FOUND when there is none, and READ_ERROR when the input could not be read (the reason is
// then in last_error_text()). `last` + 16 must not exceed the input's size. A signature opens with
// "RIFF", so no position in a hole of the file can hold one: holes are stepped over unread.
std::int64_t find_in_range(Run& run, Input& input, std::int64_t from, std::int64_t last) {
    constexpr auto signature = static_cast<std::int64_t>(SIGNATURE_SIZE);
    assert(from >= 0 && last <= input.size - signature);
    std::int64_t p = from;
    while (p <= last) {
        p = data_from(input, p);
        if (p > last) break;
        if (must_hold_from(run.block.capacity, input, p)) {
            pace_progress(run.progress, ProgressMoment::next_block);
            if (!hold_from(run.block, input, p)) return READ_ERROR;
        }
        // Positions up to the end of the data are looked at, with the bytes that complete them;
        // a signature cannot begin in the hole beyond.
        // (The data's end is compared before 15 is added to it: it may be the largest size there is.)
        const std::int64_t data_reach = input.data.end > last ? last + signature : input.data.end + signature - 1;
        const std::int64_t end = std::min(data_reach, held_end(input));
        const std::span<const std::uint8_t> bytes = held_bytes_from(input, p).first(static_cast<std::size_t>(end - p));
        const std::size_t found = find_signature(bytes);
        if (!held_intact(input)) return READ_ERROR;
        if (found < bytes.size()) return p + static_cast<std::int64_t>(found);
        // The last 15 bytes may still open a signature that continues beyond them.
        p = end - (signature - 1);
    }
    return NOT_FOUND;
}

// Returns where the scan of `input` goes on from the start of a window at `pos`: past every whole
// window from there on in which no signature can begin, because the positions it looks at lie in
// a hole, as long as the scan stays before `before` (> `pos`). Those windows are counted, not
// stepped one by one, so that a hole costs the same whatever its size: a window's only other work
// is its progress line.
std::int64_t past_empty_windows(Input& input, std::int64_t pos, std::int64_t before) {
    constexpr auto signature = static_cast<std::int64_t>(SIGNATURE_SIZE);
    constexpr std::int64_t step = WINDOW_SIZE - signature;
    assert(before > pos);
    if (input.size - pos < WINDOW_SIZE) return pos;
    const std::int64_t data = data_from(input, pos);
    // The window from p looks at positions up to p + WINDOW_SIZE - 17, and is whole while it ends
    // within the file; both bound how many can be passed, and so does `before`. (Written so as
    // never to overflow.)
    if (data - pos < WINDOW_SIZE - signature) return pos;
    const std::int64_t before_data = (data - pos - (WINDOW_SIZE - signature)) / step;
    const std::int64_t whole = (input.size - pos - WINDOW_SIZE) / step;
    const std::int64_t passed = std::min(std::min(before_data, whole) + 1, (before - 1 - pos) / step);
    return pos + passed * step;
}

// The percentage the progress line shows once the scan of a file of `size` bytes has reached
// `pos` (at most `size`): how far it got, counting the 16 bytes a signature needs, and 100 at the
// end.
std::int64_t line_percent(std::int64_t pos, std::int64_t size) {
    constexpr auto signature = static_cast<std::int64_t>(SIGNATURE_SIZE);
    return pos < size - signature ? percent_of(pos + signature, size) : 100;
}

// Returns the first position after `pos` (at most `size`) at which the progress line of a file of
// `size` bytes shows a percentage other than at `pos`: where pos + 16 first reaches the next
// percent of `size`, (percent + 1) * `size` / 100 rounded up, formed from `size` / 100 and
// `size` % 100 so as never to overflow; `size` - 16, where the line shows 100, at most; INT64_MAX
// when it shows 100 at `pos` already.
std::int64_t percent_changes_at(std::int64_t pos, std::int64_t size) {
    constexpr auto signature = static_cast<std::int64_t>(SIGNATURE_SIZE);
    const std::int64_t next = line_percent(pos, size) + 1;
    if (next > 100) return INT64_MAX;
    return next * (size / 100) + (next * (size % 100) + 99) / 100 - signature;
}

// Returns `done` * 100 / `size`, truncated, for 0 <= `done` < `size`, for files of any size: where
// `done` * 100 would overflow (files beyond 92 PB, sparse ones say), the largest p with p * `size`
// <= `done` * 100 is found without forming either product.
std::int64_t percent_of(std::int64_t done, std::int64_t size) {
    if (done <= INT64_MAX / 100) return done * 100 / size;
    // With size = 100 * unit + rest, p * size <= done * 100 holds when left = done - p * unit is
    // at least 0 and 100 * left >= p * rest; a left of 100 or more is always enough.
    const std::int64_t unit = size / 100;
    const std::int64_t rest = size % 100;
    const auto fits = [&](std::int64_t p) {
        const std::int64_t left = done - p * unit;
        return left >= 0 && (left >= 100 || left * 100 >= p * rest);
    };
    std::int64_t p = std::min<std::int64_t>(100, done / unit);
    while (p > 0 && !fits(p)) --p;
    return p;
}

// Writes the stream of `total` bytes that starts at offset `start` of `input` into the next
// output file. Returns false when the input could not be read (the reason is then in
// last_error_text()); the output is then discarded, and the failure is the caller's to report.
bool extract_stream(Run& run, Input& input, std::int64_t start, std::int32_t total) {
    if (total > static_cast<std::int64_t>(run.block.capacity)) pace_progress(run.progress, ProgressMoment::long_copy);
    ++run.streams;
    const Output output = open_next_output(run.outputs, run.progress);
    if (output.file.value == INVALID_FILE.value) return true;
    const CopyResult copy = total > 0 ? copy_stream(run.block, input, start, total, output.file) : CopyResult::copied;
    finish_output(run.outputs, run.progress, output, copy);
    return copy != CopyResult::read_failed;
}

// Reports that the input called `name` could not be read, for the reason last_error_text() gives.
void report_read_failure(Run& run, const char* name) {
    print_error_line(run.progress, "cannot read", name, last_error_text());
    run.read_failed = true;
}

}  // namespace
