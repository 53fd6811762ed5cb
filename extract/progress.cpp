// Progress lines, in this order: writing the held lines out (in full, or as much as the
// terminal takes), names made inert, the rule for when lines are written, error lines, and
// adding a line.
#include "extract/progress.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/message.h"
#include "platform/platform.h"

namespace {

constexpr const char* PROGRESS_FORMAT = "\rProceeding file %s, %lu%%, total WAVEs %lu";
// The parts of a progress line before and after the file name.
constexpr std::string_view PROGRESS_LEAD = "\rProceeding file ";
constexpr const char* PROGRESS_TAIL_FORMAT = ", %lu%%, total WAVEs %lu";
// Held-back progress lines are written at the latest this many milliseconds after the last ones,
// checked before each read block.
constexpr std::uint64_t PROGRESS_INTERVAL_MS = 100;

// Writes the lines held in `progress` to the terminal, in one piece, waiting for it to take them
// all.
void flush_progress(Progress& progress) {
    progress.written_at = clock_milliseconds();
    progress.refused = false;
    if (progress.length == 0) return;
    terminal_write(progress.room, progress.length);
    progress.length = 0;
}

// Writes as many of the lines held in `progress` as the terminal takes at once, without waiting
// for it; the rest stay held, at the front of the room, and are offered again at the next read
// block. A terminal drained by a slow reader (a pseudo-terminal, a remote session) then shows
// them while the scan goes on, rather than holding the scan up.
void offer_progress(Progress& progress) {
    progress.written_at = clock_milliseconds();
    if (progress.length == 0) return;
    const std::size_t taken = std::min(terminal_offer(progress.room, progress.length), progress.length);
    progress.length -= taken;
    std::memmove(progress.room, progress.room + taken, progress.length);
    progress.refused = progress.length != 0;
}

// Writes the `name_length` bytes of `name` to the terminal made inert, in pieces through the room
// of `progress`, which must hold nothing.
void write_inert_name(Progress& progress, const char* name, std::size_t name_length) {
    assert(progress.length == 0);
    for (std::size_t shown = 0; shown < name_length;) {
        std::size_t used = 0;
        const std::size_t piece = copy_inert(progress.room, name + shown, name_length - shown, PROGRESS_SIZE, &used);
        terminal_write(progress.room, piece);
        shown += used;
    }
}

// The length of the valid UTF-8 sequence at `at`, of the `left` bytes there are, or 1 when there is
// none there (a byte below 0x80 is a sequence of its own).
std::size_t sequence_length(const unsigned char* at, std::size_t left) {
    const unsigned char lead = at[0];
    std::size_t length = 1;
    unsigned char low = 0x80;  // the range of the second byte, which rules out overlong forms,
    unsigned char high = 0xBF;  // surrogates and code points beyond U+10FFFF
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    }
    if (length == 1 || left < length) return 1;
    if (at[1] < low || at[1] > high) return 1;
    for (std::size_t k = 2; k < length; ++k) {
        if (at[k] < 0x80 || at[k] > 0xBF) return 1;
    }
    return length;
}

// True when the unit of `length` bytes at `at` is one a terminal takes as a control, or one that
// reorders the text after it: U+202A to U+202E (E2 80 AA to E2 80 AE) and U+2066 to U+2069 (E2 81
// A6 to E2 81 A9).
bool is_control(const unsigned char* at, std::size_t length) {
    if (length == 3) {
        return at[0] == 0xE2 &&
               ((at[1] == 0x80 && at[2] >= 0xAA && at[2] <= 0xAE) || (at[1] == 0x81 && at[2] >= 0xA6 && at[2] <= 0xA9));
    }
    if (length == 2) return at[0] == 0xC2 && at[1] <= 0x9F;
    return length == 1 && (at[0] < 0x20 || at[0] == 0x7F || (at[0] >= 0x80 && at[0] <= 0x9F));
}

}  // namespace

void pace_progress(Progress& progress, ProgressMoment moment) {
    if (!progress.shown) return;
    if (moment == ProgressMoment::next_block) {
        if (progress.refused || clock_milliseconds() - progress.written_at >= PROGRESS_INTERVAL_MS) {
            offer_progress(progress);
        }
        return;
    }
    flush_progress(progress);
}

std::size_t copy_inert(char* to, const char* from, std::size_t size, std::size_t most, std::size_t* used) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(from);
    std::size_t taken = 0;
    std::size_t written = 0;
    while (taken < size) {
        const std::size_t length = sequence_length(bytes + taken, size - taken);
        if (taken + length > most) break;
        if (is_control(bytes + taken, length)) {
            to[written++] = '?';
        } else {
            std::memmove(to + written, from + taken, length);
            written += length;
        }
        taken += length;
    }
    *used = taken;
    return written;
}

void print_error_line(Progress& progress, const char* what, const char* name, const char* reason) {
    flush_progress(progress);
    progress.screen_name = nullptr;
    print_message("\r\nERROR!!! %s ", what);
    write_inert_name(progress, name, std::strlen(name));
    print_message(": %s\r\n", reason);
}

void start_input_lines(Progress& progress) {
    flush_progress(progress);
    progress.screen_name = nullptr;
    print_message("\r\n");
}

void print_progress(Progress& progress, const char* name, std::int64_t percent, std::uint64_t streams) {
    // Without a terminal, a line would be made only to be dropped: a window with a stream would
    // pay for formatting one, about a microsecond.
    if (!progress.shown) return;
    if (progress.screen_name == name && progress.screen_percent == percent && progress.screen_streams == streams) {
        return;
    }
    const auto percent_value = static_cast<unsigned long>(percent);
    const auto streams_value = static_cast<unsigned long>(streams);
    const std::size_t name_length = std::strlen(name);
    const int length = std::snprintf(progress.room + progress.length, PROGRESS_SIZE - progress.length, PROGRESS_FORMAT,
                                     name, percent_value, streams_value);
    if (length < 0) return;
    progress.screen_name = name;
    progress.screen_percent = percent;
    progress.screen_streams = streams;
    auto line = static_cast<std::size_t>(length);
    if (line >= PROGRESS_SIZE - progress.length) {
        offer_progress(progress);
        if (line >= PROGRESS_SIZE - progress.length) flush_progress(progress);
        if (line >= PROGRESS_SIZE) {
            // Too long for the room: written straight to the terminal.
            terminal_write(PROGRESS_LEAD.data(), PROGRESS_LEAD.size());
            write_inert_name(progress, name, name_length);
            print_message(PROGRESS_TAIL_FORMAT, percent_value, streams_value);
            return;
        }
        std::snprintf(progress.room + progress.length, PROGRESS_SIZE - progress.length, PROGRESS_FORMAT, name,
                      percent_value, streams_value);
    }
    // The name made inert may be shorter: what follows it moves up.
    char* shown = progress.room + progress.length + PROGRESS_LEAD.size();
    std::size_t used = 0;
    const std::size_t shown_length = copy_inert(shown, shown, name_length, name_length, &used);
    assert(used == name_length);
    std::memmove(shown + shown_length, shown + name_length, line - PROGRESS_LEAD.size() - name_length);
    line -= name_length - shown_length;
    progress.length += line;
    assert(progress.length <= PROGRESS_SIZE);
}
