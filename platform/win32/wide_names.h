#pragma once
// Names as Windows holds them, in UTF-16 units, and as the rest of the tool carries them, in 8-bit
// strings of generalised UTF-8: UTF-8 that also encodes a surrogate unit standing alone (0xD800
// to 0xDFFF, which an NTFS name may hold) as UTF-8 would encode that code point, in three bytes.
// Every sequence of 16-bit units has exactly one such form, which converts back to it, and every
// byte string is either such a form or refused. Also the extended-length form of a long path.
// Pure: no system call, no allocation, no windows.h, so that the native unit tests and the fuzz
// target compile this file too.
#include <cstddef>
#include <cstdint>

// What decode_sequence found at the start of its bytes.
enum class SequenceKind {
    complete,  // a whole sequence, of `length` bytes, standing for `code`
    incomplete,  // the bytes end inside what could still become a sequence
    invalid,  // no sequence starts with the first byte
};

struct Sequence {
    SequenceKind kind = SequenceKind::invalid;
    std::uint32_t code = 0;  // the code point, a surrogate standing alone included; when complete
    std::size_t length = 1;  // bytes taken: the sequence's when complete, all of them when
                             // incomplete, 1 when invalid
};

// Reads the generalised UTF-8 sequence at the start of the `size` bytes (at least 1) at `bytes`.
// Overlong forms, code points beyond U+10FFFF, a continuation byte where none belongs and the
// bytes 0xC0, 0xC1 and 0xF5 to 0xFF are invalid. An encoded surrogate is complete, whatever
// follows it.
[[nodiscard]] Sequence decode_sequence(const unsigned char* bytes, std::size_t size);

// The number of bytes of the generalised UTF-8 form of the `count` units at `units`.
[[nodiscard]] std::size_t utf8_size(const char16_t* units, std::size_t count);

// Writes the generalised UTF-8 form of the `count` units at `units` to `to`, which has room for
// utf8_size of them: a leading surrogate followed by a trailing one is one code point in four
// bytes, every other surrogate stands alone in three. Returns the number of bytes written.
std::size_t utf16_to_utf8(const char16_t* units, std::size_t count, char* to);

// What utf16_size returns for bytes that are not the generalised UTF-8 form of any units.
constexpr std::size_t NOT_GENERALISED_UTF8 = SIZE_MAX;

// The number of UTF-16 units that the `size` bytes at `bytes` stand for, or NOT_GENERALISED_UTF8
// when they hold an invalid or incomplete sequence, or an encoded leading surrogate right before an
// encoded trailing one (that pair of units has a four-byte form of its own, so taking the six bytes
// would not give them back).
[[nodiscard]] std::size_t utf16_size(const char* bytes, std::size_t size);

// Writes the units that the `size` bytes at `bytes`, which utf16_size accepted, stand for to `to`,
// which has room for that many. Returns the number of units written.
std::size_t utf8_to_utf16(const char* bytes, std::size_t size, char16_t* to);

// The longest full path, terminator not counted, that every Windows version takes in its ordinary
// form (MAX_PATH less the terminator); longer ones need the extended-length form.
constexpr std::size_t LONGEST_ORDINARY_PATH = 259;

// The most units extended_path adds to a path: "\\?\UNC\" in place of "\\".
constexpr std::size_t EXTENDED_PATH_GROWTH = 6;

// Writes to `to`, which has room for `length` + EXTENDED_PATH_GROWTH units, the extended-length
// form of the full path of `length` units at `full` (as GetFullPathNameW gives it), in which the
// system takes a path of any length: "\\?\" before a path that starts with a drive ("C:\"),
// "\\?\UNC\" in place of the "\\" that starts a network path, and anything else (a path already in
// the device or extended-length form, "\\.\" or "\\?\") unchanged. Returns the units written.
std::size_t extended_path(const char16_t* full, std::size_t length, char16_t* to);

// Bytes of generalised UTF-8 that come in pieces cut anywhere, such as the console's text: what a
// piece ended inside of, waiting for the next piece.
struct Utf8Stream {
    unsigned char held[3] = {};
    std::size_t held_size = 0;  // at most 3
};

// Turns the `size` bytes at `bytes`, which follow those `stream` holds, into UTF-16 units at `to`,
// which has room for held_size + `size` units (never more are written). Each sequence becomes its
// units; a byte that starts none becomes `lone`[byte - 0x80] (a byte below 0x80 always starts
// one). A sequence that the bytes end inside of is held in `stream` until the next call. Returns
// the number of units written.
std::size_t stream_to_utf16(Utf8Stream& stream, const char* bytes, std::size_t size, const char16_t* lone,
                            char16_t* to);
