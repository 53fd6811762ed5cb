// Progress lines, in this order: writing the held lines out (in full, or as much as the
// terminal takes), the rule for when that happens, names made inert, and adding a line.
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
    progress.line_length = 0;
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
    // The last line, when partly taken, can no longer be copied from the room.
    if (progress.line_length > progress.length) progress.line_length = 0;
}

// Writes a progress line too long for the room straight to the terminal, the `name_length` bytes
// of its `name` in pieces through the room (which must hold nothing), each made inert.
void write_long_line(Progress& progress, const char* name, std::size_t name_length, unsigned long percent,
                     unsigned long streams) {
    assert(progress.length == 0);
    terminal_write(PROGRESS_LEAD.data(), PROGRESS_LEAD.size());
    for (std::size_t shown = 0; shown < name_length;) {
        const std::size_t piece = std::min(PROGRESS_SIZE, name_length - shown);
        std::memcpy(progress.room, name + shown, piece);
        make_inert(progress.room, piece);
        terminal_write(progress.room, piece);
        shown += piece;
    }
    print_message(PROGRESS_TAIL_FORMAT, percent, streams);
}

}  // namespace

void pace_progress(Progress& progress, ProgressMoment moment) {
    if (moment == ProgressMoment::next_block) {
        if (progress.refused || clock_milliseconds() - progress.written_at >= PROGRESS_INTERVAL_MS) {
            offer_progress(progress);
        }
        return;
    }
    flush_progress(progress);
}

void make_inert(char* text, std::size_t size) {
    for (std::size_t k = 0; k < size; ++k) {
        const auto byte = static_cast<unsigned char>(text[k]);
        if (byte < 0x20 || byte == 0x7F) text[k] = '?';
    }
}

void print_progress(Progress& progress, const char* name, std::int64_t percent, std::uint64_t streams) {
    const auto percent_value = static_cast<unsigned long>(percent);
    const auto streams_value = static_cast<unsigned long>(streams);
    if (progress.line_length != 0 && progress.line_length < PROGRESS_SIZE - progress.length &&
        progress.line_name == name && progress.line_percent == percent && progress.line_streams == streams) {
        std::memcpy(progress.room + progress.length, progress.room + progress.length - progress.line_length,
                    progress.line_length);
        progress.length += progress.line_length;
        return;
    }
    progress.line_length = 0;
    const std::size_t name_length = std::strlen(name);
    const int length = std::snprintf(progress.room + progress.length, PROGRESS_SIZE - progress.length, PROGRESS_FORMAT,
                                     name, percent_value, streams_value);
    if (length < 0) return;
    const auto line = static_cast<std::size_t>(length);
    if (line >= PROGRESS_SIZE - progress.length) {
        offer_progress(progress);
        if (line >= PROGRESS_SIZE - progress.length) flush_progress(progress);
        if (line >= PROGRESS_SIZE) {
            write_long_line(progress, name, name_length, percent_value, streams_value);
            return;
        }
        std::snprintf(progress.room + progress.length, PROGRESS_SIZE - progress.length, PROGRESS_FORMAT, name,
                      percent_value, streams_value);
    }
    make_inert(progress.room + progress.length + PROGRESS_LEAD.size(), name_length);
    progress.length += line;
    assert(progress.length <= PROGRESS_SIZE);
    progress.line_length = line;
    progress.line_name = name;
    progress.line_percent = percent;
    progress.line_streams = streams;
}
