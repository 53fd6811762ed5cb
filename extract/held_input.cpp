// The held input, in this order: its invariant, views given up, bytes held (from a view or
// read) and whether they can be trusted, when to hold afresh, and where the data lies.
#include "extract/held_input.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "extract/signature.h"

namespace {

// Checks what Input promises of its held bytes, for a read block of `capacity` bytes: no more
// than the block holds, none beyond the input's size, and, in a view, all within the view.
void check_held([[maybe_unused]] const Input& input, [[maybe_unused]] std::size_t capacity) {
    assert(input.held_length <= capacity);
    assert(input.held_length == 0 || (input.held_start >= 0 && held_end(input) <= input.size));
    assert(!input.viewed || (input.held_start >= input.view_start &&
                             held_end(input) <= input.view_start + static_cast<std::int64_t>(input.view_length)));
}

}  // namespace

std::int64_t held_end(const Input& input) { return input.held_start + static_cast<std::int64_t>(input.held_length); }

void release_view(Input& input) {
    if (!input.viewed) return;
    file_unmap(input.view, input.view_length);
    input.viewed = false;
    input.view = nullptr;
    input.held_length = 0;
}

bool hold_from(const ReadBlock& block, Input& input, std::int64_t from) {
    assert(from >= 0 && from < input.size);
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(block.capacity), input.size - from));
    if (input.viewed && from >= input.view_start &&
        from - input.view_start <= static_cast<std::int64_t>(input.view_length - wanted)) {
        const auto done = static_cast<std::size_t>(from - input.view_start);
        file_view_behind(input.view, input.view_length, done);
        input.held = input.view + done;
        input.held_start = from;
        input.held_length = wanted;
        check_held(input, block.capacity);
        return true;
    }
    release_view(input);
    // A file that fits in the block is read whole with one read: a view of it would cost more to
    // make and give up than the copy saves.
    if (input.may_view && input.size > static_cast<std::int64_t>(block.capacity)) {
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
            check_held(input, block.capacity);
            return true;
        }
        input.may_view = false;
    }
    std::size_t kept = 0;
    if (from >= input.held_start && from < held_end(input)) {
        kept = static_cast<std::size_t>(held_end(input) - from);
        std::memmove(block.bytes, block.bytes + (from - input.held_start), kept);
    }
    const std::size_t missing = wanted - kept;
    const std::size_t got =
        file_read_at(input.file, from + static_cast<std::int64_t>(kept), block.bytes + kept, missing);
    if (got == READ_FAILED) {
        input.held_length = 0;
        return false;
    }
    std::memset(block.bytes + kept + got, 0, missing - got);
    input.held = block.bytes;
    input.held_start = from;
    input.held_length = wanted;
    check_held(input, block.capacity);
    return true;
}

bool held_intact(const Input& input) { return !input.viewed || !file_view_failed(input.file); }

bool must_hold_from(std::size_t capacity, const Input& input, std::int64_t p) {
    constexpr auto signature = static_cast<std::int64_t>(SIGNATURE_SIZE);
    if (p < input.held_start || p + signature > held_end(input)) return true;
    const std::int64_t view_end = input.view_start + static_cast<std::int64_t>(input.view_length);
    return input.viewed && held_end(input) - p < static_cast<std::int64_t>(capacity / 2) && held_end(input) < view_end;
}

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
