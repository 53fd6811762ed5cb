// Names between UTF-16 and generalised UTF-8, and the extended-length form of a long path. Pure,
// compiled on every platform (see wide_names.h).
#include "platform/win32/wide_names.h"

#include <cstring>

namespace {

constexpr std::uint32_t FIRST_LEADING = 0xD800;  // the leading surrogates, 0xD800 to 0xDBFF,
constexpr std::uint32_t FIRST_TRAILING = 0xDC00;  // then the trailing ones, 0xDC00 to 0xDFFF
constexpr std::uint32_t AFTER_SURROGATES = 0xE000;

bool is_leading(std::uint32_t unit) { return unit >= FIRST_LEADING && unit < FIRST_TRAILING; }
bool is_trailing(std::uint32_t unit) { return unit >= FIRST_TRAILING && unit < AFTER_SURROGATES; }

// True when units `at` and `at` + 1 of the `count` at `units` are a surrogate pair.
bool pair_at(const char16_t* units, std::size_t count, std::size_t at) {
    return at + 1 < count && is_leading(units[at]) && is_trailing(units[at + 1]);
}

// Writes to `to` the units of the sequence `sequence` found at `at`, a lone byte by way of `lone`
// (see stream_to_utf16). Returns how many: 1 or 2.
std::size_t put_sequence(const Sequence& sequence, const unsigned char* at, const char16_t* lone, char16_t* to) {
    if (sequence.kind != SequenceKind::complete) {
        to[0] = lone[at[0] - 0x80];
        return 1;
    }
    const std::uint32_t code = sequence.code;
    if (code < 0x10000) {
        to[0] = static_cast<char16_t>(code);
        return 1;
    }
    to[0] = static_cast<char16_t>(FIRST_LEADING + ((code - 0x10000) >> 10));
    to[1] = static_cast<char16_t>(FIRST_TRAILING + ((code - 0x10000) & 0x3FF));
    return 2;
}

}  // namespace

Sequence decode_sequence(const unsigned char* bytes, std::size_t size) {
    const unsigned char lead = bytes[0];
    if (lead < 0x80) return {SequenceKind::complete, lead, 1};
    std::size_t length = 0;
    std::uint32_t code = 0;
    // The range of the second byte, which rules out overlong forms and code points beyond
    // U+10FFFF. Unlike strict UTF-8, 0xED takes 0xA0 to 0xBF too: the surrogates.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {};
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (k == size) return {SequenceKind::incomplete, 0, size};
        const unsigned char byte = bytes[k];
        if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) return {};
        code = code << 6 | (byte & 0x3Fu);
    }
    return {SequenceKind::complete, code, length};
}

std::size_t utf8_size(const char16_t* units, std::size_t count) {
    std::size_t size = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const char16_t unit = units[k];
        if (pair_at(units, count, k)) {
            size += 4;
            ++k;
        } else {
            size += unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        }
    }
    return size;
}

std::size_t utf16_to_utf8(const char16_t* units, std::size_t count, char* to) {
    auto* out = reinterpret_cast<unsigned char*>(to);
    std::size_t written = 0;
    for (std::size_t k = 0; k < count; ++k) {
        std::uint32_t code = units[k];
        if (pair_at(units, count, k)) {
            code = 0x10000 + ((code - FIRST_LEADING) << 10 | (units[k + 1] - FIRST_TRAILING));
            ++k;
        }
        if (code < 0x80) {
            out[written++] = static_cast<unsigned char>(code);
        } else if (code < 0x800) {
            out[written++] = static_cast<unsigned char>(0xC0 | code >> 6);
            out[written++] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out[written++] = static_cast<unsigned char>(0xE0 | code >> 12);
            out[written++] = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3F));
            out[written++] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        } else {
            out[written++] = static_cast<unsigned char>(0xF0 | code >> 18);
            out[written++] = static_cast<unsigned char>(0x80 | (code >> 12 & 0x3F));
            out[written++] = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3F));
            out[written++] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        }
    }
    return written;
}

std::size_t utf16_size(const char* bytes, std::size_t size) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes);
    std::size_t count = 0;
    bool after_leading = false;  // the sequence before was an encoded leading surrogate
    for (std::size_t k = 0; k < size;) {
        const Sequence sequence = decode_sequence(in + k, size - k);
        if (sequence.kind != SequenceKind::complete) return NOT_GENERALISED_UTF8;
        if (after_leading && is_trailing(sequence.code)) return NOT_GENERALISED_UTF8;
        after_leading = is_leading(sequence.code);
        count += sequence.code < 0x10000 ? 1 : 2;
        k += sequence.length;
    }
    return count;
}

std::size_t utf8_to_utf16(const char* bytes, std::size_t size, char16_t* to) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes);
    std::size_t written = 0;
    for (std::size_t k = 0; k < size;) {
        const Sequence sequence = decode_sequence(in + k, size - k);
        // Bytes that utf16_size accepted hold complete sequences only: no lone byte to show.
        written += put_sequence(sequence, in + k, nullptr, to + written);
        k += sequence.length;
    }
    return written;
}

std::size_t stream_to_utf16(Utf8Stream& stream, const char* bytes, std::size_t size, const char16_t* lone,
                            char16_t* to) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes);
    std::size_t written = 0;
    std::size_t taken = 0;  // of the new bytes
    if (stream.held_size > 0) {
        // The held bytes and enough of the new ones to end any sequence they begin.
        unsigned char joined[3 + 4];
        const std::size_t held = stream.held_size;
        const std::size_t more = size < 4 ? size : 4;
        std::memcpy(joined, stream.held, held);
        std::memcpy(joined + held, in, more);
        std::size_t at = 0;
        while (at < held) {
            const Sequence sequence = decode_sequence(joined + at, held + more - at);
            if (sequence.kind == SequenceKind::incomplete) {
                // Still unfinished, so every new byte is in it: fewer than four in all.
                stream.held_size = held + more - at;
                std::memmove(stream.held, joined + at, stream.held_size);
                return written;
            }
            written += put_sequence(sequence, joined + at, lone, to + written);
            at += sequence.length;
        }
        taken = at - held;
        stream.held_size = 0;
    }
    while (taken < size) {
        const Sequence sequence = decode_sequence(in + taken, size - taken);
        if (sequence.kind == SequenceKind::incomplete) {
            stream.held_size = size - taken;
            std::memcpy(stream.held, in + taken, stream.held_size);
            break;
        }
        written += put_sequence(sequence, in + taken, lone, to + written);
        taken += sequence.length;
    }
    return written;
}

std::size_t extended_path(const char16_t* full, std::size_t length, char16_t* to) {
    const bool drive = length >= 3 && full[1] == u':' && full[2] == u'\\';
    const bool network = length >= 3 && full[0] == u'\\' && full[1] == u'\\' && full[2] != u'?' && full[2] != u'.';
    std::size_t written = 0;
    std::size_t from = 0;
    if (drive || network) {
        const char16_t prefix[] = u"\\\\?\\UNC\\";
        // A drive takes "\\?\"; a network path's "\\" becomes "\\?\UNC\".
        written = drive ? 4 : 8;
        from = drive ? 0 : 2;
        std::memcpy(to, prefix, written * sizeof(char16_t));
    }
    std::memcpy(to + written, full + from, (length - from) * sizeof(char16_t));
    return written + length - from;
}
