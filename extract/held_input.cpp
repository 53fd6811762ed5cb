// The held input, in this order: its invariant, the three ways of holding bytes (within the view,
// in a new view, read into the block), views given up and the block lent, bytes held and whether
// they can be trusted, when to hold afresh, and where the data lies.
#include "extract/held_input.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "extract/signature.h"

namespace {

// Checks what Input promises of its held bytes, for a read block of `capacity` bytes: no more
// than the block holds, none beyond the input's size, and, in a view, all within the view.
void check_held([[maybe_unused]] const Input& input, [[maybe_unused]] std::size_t capacity) {
    assert(input.held.length <= capacity);
    assert(input.held.length == 0 || (input.held.start >= 0 && held_end(input) <= input.size));
    assert(!input.viewed || (input.held.start >= input.view.start &&
                             held_end(input) <= input.view.start + static_cast<std::int64_t>(input.view.length)));
}

// True when the view of `input` has the `wanted` bytes from `from` on.
bool view_has(const Input& input, std::int64_t from, std::size_t wanted) {
    return input.viewed && from >= input.view.start &&
           from - input.view.start <= static_cast<std::int64_t>(input.view.length - wanted);
}

// Holds the `wanted` bytes from `from` on where they lie in the view, which has them, and gives
// back those behind them.
void hold_within_view(Input& input, std::int64_t from, std::size_t wanted) {
    const auto done = static_cast<std::size_t>(from - input.view.start);
    file_view_behind(input.view.bytes, input.view.length, done);
    input.held = {input.view.bytes + done, from, wanted};
}

// Holds the `wanted` bytes from `from` on in a new view of the file, which spans many read blocks
// where the file has them. Returns false, having made no view, when the platform gives none; the
// rest of the file is then read.
bool hold_in_new_view(Input& input, std::int64_t from, std::size_t wanted) {
    const std::size_t span = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max(file_view_span(), wanted), static_cast<std::uint64_t>(input.size - from)));
    const std::uint8_t* view = file_map(input.file, from, span);
    if (view == nullptr) {
        input.may_view = false;
        return false;
    }
    input.view = {view, from, span};
    input.viewed = true;
    input.held = {view, from, wanted};
    return true;
}

// Reads the `wanted` bytes from `from` on into `block`, keeping rather than reading again those
// it holds already, and holding bytes the file no longer has as zeros. Returns false when the
// read failed (the reason is then in last_error_text()); the input then holds nothing.
bool hold_by_reading(const ReadBlock& block, Input& input, std::int64_t from, std::size_t wanted) {
    const std::span<const std::uint8_t> held = held_bytes_from(input, from);
    const std::size_t kept = held.size();
    if (kept > 0) std::memmove(block.bytes, held.data(), kept);
    const std::size_t missing = wanted - kept;
    const std::size_t got =
        file_read_at(input.file, from + static_cast<std::int64_t>(kept), block.bytes + kept, missing);
    if (got == READ_FAILED) {
        input.held.length = 0;
        return false;
    }
    std::memset(block.bytes + kept + got, 0, missing - got);
    input.held = {block.bytes, from, wanted};
    return true;
}

}  // namespace

void release_view(Input& input) {
    if (!input.viewed) return;
    file_unmap(input.view.bytes, input.view.length);
    input.viewed = false;
    input.view.bytes = nullptr;
    input.held.length = 0;
}

void lend_block(Input& input) {
    if (!input.viewed) input.held.length = 0;
}

bool hold_from(const ReadBlock& block, Input& input, std::int64_t from) {
    assert(from >= 0 && from < input.size);
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(block.capacity), input.size - from));
    if (view_has(input, from, wanted)) {
        hold_within_view(input, from, wanted);
    } else {
        release_view(input);
        // A file that fits in the block is read whole with one read: a view of it would cost more
        // to make and give up than the copy saves.
        const bool viewed = input.may_view && input.size > static_cast<std::int64_t>(block.capacity) &&
                            hold_in_new_view(input, from, wanted);
        if (!viewed && !hold_by_reading(block, input, from, wanted)) return false;
    }
    check_held(input, block.capacity);
    return true;
}

bool held_intact(const Input& input) { return !input.viewed || !file_view_failed(input.file); }

bool must_hold_from(std::size_t capacity, const Input& input, std::int64_t p) {
    constexpr auto signature = static_cast<std::int64_t>(SIGNATURE_SIZE);
    if (p < input.held.start || p + signature > held_end(input)) return true;
    const std::int64_t view_end = input.view.start + static_cast<std::int64_t>(input.view.length);
    return input.viewed && held_end(input) - p < static_cast<std::int64_t>(capacity / 2) && held_end(input) < view_end;
}

std::int64_t data_from(Input& input, std::int64_t from) {
    if (from >= input.data.end) {
        const DataStretch stretch = file_find_data(input.file, from);
        input.data.start = std::clamp(stretch.start, from, input.size);
        input.data.end = std::clamp(stretch.end, input.data.start, input.size);
        // A stretch that says nothing (it ends where it starts, before the size) is taken for
        // data to the end, so that the question is never asked again at the same place.
        if (input.data.end == input.data.start && input.data.start < input.size) input.data.end = input.size;
    }
    return std::max(from, input.data.start);
}
