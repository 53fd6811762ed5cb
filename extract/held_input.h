#pragma once
// The input being scanned and the bytes of it that are held: read into the run's read block, or
// lying in place in a view of the file, with the file's holes stepped over unread.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/platform.h"

// The run's read block: `capacity` bytes at `bytes`, for holding input and as copy space.
struct ReadBlock {
    std::uint8_t* bytes = nullptr;
    std::size_t capacity = 0;
};

// Bytes [start, start + length) of the input, lying at bytes.
struct InputBytes {
    const std::uint8_t* bytes = nullptr;
    std::int64_t start = 0;
    std::size_t length = 0;
};

// The input being scanned, and which of its bytes are held. Only held_input.cpp writes its
// fields; other rooms ask through the functions below.
struct Input {
    FileRef file = INVALID_FILE;
    std::int64_t size = 0;  // as measured when the file was opened
    // The bytes held: at most the read block's capacity of them and none beyond size, either in
    // the read block or inside the view (check_held states it).
    InputBytes held;
    // The view from file_map, when viewed: bytes of the file that may be far more than are held
    // at a time.
    InputBytes view;
    bool viewed = false;
    bool may_view = true;  // false once a view could not be had: the rest of the file is read
    // What is known of where the file may hold data: [start, end), found by asking from an offset
    // at or before start, so that every byte from there to start is zero. Known up to end;
    // nothing is known at first.
    DataStretch data;
};

// Where the bytes `input` holds end.
[[nodiscard]] inline std::int64_t held_end(const Input& input) {
    return input.held.start + static_cast<std::int64_t>(input.held.length);
}

// The bytes `input` holds from offset `p` on, up to where they end; none when it does not hold
// the byte at `p`. They stay valid until the input next holds other bytes or lends its block.
[[nodiscard]] inline std::span<const std::uint8_t> held_bytes_from(const Input& input, std::int64_t p) {
    if (p < input.held.start || p >= held_end(input)) return {};
    return {input.held.bytes + (p - input.held.start), static_cast<std::size_t>(held_end(input) - p)};
}

// Makes `input` hold its bytes from offset `from` on: as many as fit in `block`, up to the size
// the input had when it was opened. Where the platform can, they lie in a view of the file and
// are not copied at all; a view spans many read blocks, and the bytes behind `from` are given
// back as the scan moves on. Otherwise, and always for an input no larger than the block, they
// are read into the block, keeping rather than reading again the bytes it already holds from
// there on. Bytes the file no longer has (it shrank) are
// held as zeros, so nothing left from an earlier read is ever taken for file content. `from`
// must lie before the input's size. Returns false when a read failed (the reason is then in
// last_error_text()); the input then holds nothing.
[[nodiscard]] bool hold_from(const ReadBlock& block, Input& input, std::int64_t from);

// True unless bytes of the view that `input` holds from have read as zeros for a failing device
// since the view was made: what was read from it can then not be trusted (the reason is in
// last_error_text()). Asked after the held bytes are used.
[[nodiscard]] bool held_intact(const Input& input);

// True when `input` must hold its bytes from `p` on before the signature can be looked for at
// `p`: it does not hold the 16 bytes there. Bytes in a view are held afresh, at no cost, once less
// than half of a read block of `capacity` bytes is held beyond `p`, so that a stream found there
// is most often held whole and written in one piece.
[[nodiscard]] bool must_hold_from(std::size_t capacity, const Input& input, std::int64_t p);

// Returns the first offset at or after `from`, and before the input's size, where `input` may
// hold a byte other than zero; the input's size when there is none. Asks the platform only when
// `from` lies beyond what is known already.
[[nodiscard]] std::int64_t data_from(Input& input, std::int64_t from);

// Lends the read block of `input` for other use, as copy space say: whatever the input held in
// it is given up. Bytes held in a view stay held.
void lend_block(Input& input);

// Gives up the input's view, if it has one; it then holds nothing.
void release_view(Input& input);
