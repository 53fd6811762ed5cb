#pragma once
// The input being scanned and the bytes of it that are held: read into the run's read block, or
// lying in place in a view of the file, with the file's holes stepped over unread.
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// The run's read block: `capacity` bytes at `bytes`, for holding input and as copy space.
struct ReadBlock {
    std::uint8_t* bytes = nullptr;
    std::size_t capacity = 0;
};

// The input being scanned, and which of its bytes are held: bytes [held_start, held_start +
// held_length) are at held, at most the read block's capacity of them and none beyond size,
// either in the read block or inside the input's view of the file (check_held states it).
// Whatever copies from held keeps this true or, having used the read block for something else,
// sets held_length to 0.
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

// Where the bytes `input` holds end.
[[nodiscard]] std::int64_t held_end(const Input& input);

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

// Gives up the input's view, if it has one; it then holds nothing.
void release_view(Input& input);
