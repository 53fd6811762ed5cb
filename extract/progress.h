#pragma once
// Progress lines: one per window of an input, left out where it would repeat the line the
// terminal shows, gathered in a room of their own and handed to the terminal together, at the
// moments pace_progress names.
#include <cstddef>
#include <cstdint>

// Room for progress lines not yet written: about 1400 lines of a short file name.
constexpr std::size_t PROGRESS_SIZE = 65536;

// The progress lines of a run that are not written yet. The main thread alone touches it.
struct Progress {
    char* room = nullptr;  // PROGRESS_SIZE bytes, owned by whoever set the run up
    bool shown = true;  // false: there is no terminal, and no line will ever be seen
    std::size_t length = 0;  // bytes of progress lines held in room; never more than PROGRESS_SIZE
    std::uint64_t written_at = 0;  // clock_milliseconds() when they were last written
    bool refused = false;  // the terminal did not take all of them when last offered
    // The progress line the terminal shows once the room's bytes are written, when the last
    // bytes written or held are one: the next line is most often the same (a long stretch of a
    // file moves the percentage slowly), and would change nothing on the screen.
    const char* screen_name = nullptr;  // null: the terminal shows something else
    std::int64_t screen_percent = 0;
    std::uint64_t screen_streams = 0;
};

// The moments at which progress lines held back may be written.
enum class ProgressMoment {
    next_block,  // a read block is about to be got
    long_copy,  // a stream longer than a read block is about to be copied
    first_window,  // a file's first window has been scanned
    error,  // an error line is about to be written
    input_end,  // a file's scan has ended
};

// The one rule for when the lines held in `progress` are written (besides a full room), at
// `moment`: at the first read block PROGRESS_INTERVAL_MS after the last ones were, as many as the
// terminal takes at once, and at every read block while it has not taken them all; in full, at
// once, before a long copy (it takes a while) and before an error line (which must follow every
// line before it); after a file's first window, to show that its scan has begun; and at a file's
// end.
void pace_progress(Progress& progress, ProgressMoment moment);

// Adds the line "\rProceeding file NAME, PERCENT%, total WAVEs STREAMS" for `name`, `percent`
// and `streams` to `progress`, unless it is not shown (then neither this nor pace_progress does
// anything), or is the very line the terminal shows (the same `name`, `percent` and `streams`
// since the last line break), which it would only write over with itself. The terminal sees
// exactly the other lines, the name made inert (copy_inert), in far fewer writes: on a
// pseudo-terminal each write costs as much as scanning several windows, and wakes whoever drains
// it. When the room is full, the terminal is offered what it holds, and waited for only if the
// line still does not fit. A line too long for the room goes out on its own, in pieces. `name`
// must stay valid while its line may be held, and is told apart from other names by its address.
void print_progress(Progress& progress, const char* name, std::int64_t percent, std::uint64_t streams);

// Writes "\r\n", after every line held in `progress`, so that the next input's lines start on a
// line of their own.
void start_input_lines(Progress& progress);

// Writes the line "\r\nERROR!!! WHAT NAME: REASON\r\n" for `what`, `name` and `reason`, after every
// line held in `progress`, the name shown as in a progress line.
void print_error_line(Progress& progress, const char* what, const char* name, const char* reason);

// Copies a file name made inert from `from` to `to` (which may be `from`): whole units of it, as
// many as fit in `most` bytes of the `size` there are. A unit is a valid UTF-8 sequence, or else a
// single byte. Units a UTF-8 terminal would take as controls each become one '?': the bytes below
// 0x20, 0x7F, the code points U+0080 to U+009F and the bytes 0x80 to 0x9F outside a valid
// sequence; so do the code points that reorder the text after them (U+202A to U+202E and U+2066
// to U+2069, the bidirectional embeddings, overrides and isolates). So a name can neither break
// the line nor move, clear, recolour, retitle or reverse anything, while letters of any script
// show as they are. Stores in `used` how many bytes of `from` were taken, and returns how many
// were written to `to` (never more than were taken).
[[nodiscard]] std::size_t copy_inert(char* to, const char* from, std::size_t size, std::size_t most, std::size_t* used);
