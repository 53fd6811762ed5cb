// libFuzzer target: the conversions of the Windows layer between UTF-16 names and generalised
// UTF-8 (platform/win32/wide_names.h), which compile on every platform. Each input is taken two
// ways:
//   - as 16-bit units (pairs of bytes, low byte first; an odd last byte is left out): their UTF-8
//     form, made in memory of exactly its length, must convert back to exactly those units;
//   - as bytes: refused exactly when a plain decoder written from the definition below refuses
//     them, and otherwise converted to the units it finds, whose UTF-8 form is the bytes again.
//     The console's conversion of the same bytes, cut in two where the first byte says, gives the
//     same units too.
// Every buffer has exactly its length, so that a read or write past either end is caught by
// AddressSanitizer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/win32/wide_names.h"

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "fuzz_wide_names: %s\n", what);
    std::abort();
}

// The one form of `code` (at most U+10FFFF, surrogates included) in the fewest bytes.
std::vector<std::uint8_t> shortest_form(std::uint32_t code) {
    if (code < 0x80) return {static_cast<std::uint8_t>(code)};
    if (code < 0x800)
        return {static_cast<std::uint8_t>(0xC0 | code >> 6), static_cast<std::uint8_t>(0x80 | (code & 0x3F))};
    if (code < 0x10000) {
        return {static_cast<std::uint8_t>(0xE0 | code >> 12), static_cast<std::uint8_t>(0x80 | (code >> 6 & 0x3F)),
                static_cast<std::uint8_t>(0x80 | (code & 0x3F))};
    }
    return {static_cast<std::uint8_t>(0xF0 | code >> 18), static_cast<std::uint8_t>(0x80 | (code >> 12 & 0x3F)),
            static_cast<std::uint8_t>(0x80 | (code >> 6 & 0x3F)), static_cast<std::uint8_t>(0x80 | (code & 0x3F))};
}

// The units that `size` bytes at `bytes` stand for, straight from the definition: the bytes are a
// row of code points up to U+10FFFF, each in its shortest form, and no leading surrogate stands
// right before a trailing one (that pair has a form of its own). Stores in `accepted` whether they
// are.
std::vector<char16_t> reference_units(const std::uint8_t* bytes, std::size_t size, bool* accepted) {
    std::vector<char16_t> units;
    *accepted = false;
    bool after_leading = false;
    for (std::size_t k = 0; k < size;) {
        // The length from the lead byte's high bits, the code point from the bits that follow.
        const std::uint8_t lead = bytes[k];
        const std::size_t length = lead < 0x80 ? 1 : lead >> 5 == 6 ? 2 : lead >> 4 == 14 ? 3 : lead >> 3 == 30 ? 4 : 0;
        if (length == 0 || k + length > size) return units;
        std::uint32_t code = lead & (0xFFu >> (length == 1 ? 1 : length + 1));
        for (std::size_t j = 1; j < length; ++j) {
            if (bytes[k + j] >> 6 != 2) return units;
            code = code << 6 | (bytes[k + j] & 0x3Fu);
        }
        if (code > 0x10FFFF || shortest_form(code) != std::vector<std::uint8_t>(bytes + k, bytes + k + length)) {
            return units;
        }
        if (after_leading && code >= 0xDC00 && code <= 0xDFFF) return units;
        after_leading = code >= 0xD800 && code <= 0xDBFF;
        if (code < 0x10000) {
            units.push_back(static_cast<char16_t>(code));
        } else {
            units.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        }
        k += length;
    }
    *accepted = true;
    return units;
}

// The UTF-8 form of `count` units at `units`, in memory of exactly its length, checked to convert
// back to them.
void check_units(const char16_t* units, std::size_t count) {
    const std::size_t size = utf8_size(units, count);
    const std::unique_ptr<char[]> bytes(new char[size == 0 ? 1 : size]);
    if (utf16_to_utf8(units, count, bytes.get()) != size) fail("units: not as many bytes as utf8_size said");
    if (utf16_size(bytes.get(), size) != count) fail("units: their UTF-8 form is refused or not as many units");
    const std::unique_ptr<char16_t[]> back(new char16_t[count == 0 ? 1 : count]);
    if (utf8_to_utf16(bytes.get(), size, back.get()) != count) fail("units: not as many back as utf16_size said");
    if (std::memcmp(back.get(), units, count * sizeof(char16_t)) != 0) fail("units: not the same units back");
}

// `size` bytes at `bytes`: refused as the reference refuses them, or converted as it converts them.
void check_bytes(const std::uint8_t* data, std::size_t size) {
    const std::unique_ptr<char[]> bytes(new char[size == 0 ? 1 : size]);
    std::memcpy(bytes.get(), data, size);
    bool accepted = false;
    const std::vector<char16_t> expected = reference_units(data, size, &accepted);
    const std::size_t count = utf16_size(bytes.get(), size);
    if ((count != NOT_GENERALISED_UTF8) != accepted)
        fail(accepted ? "bytes: refused, yet a form" : "bytes: taken, yet no form");
    if (!accepted) return;
    if (count != expected.size()) fail("bytes: not as many units as the reference");
    const std::unique_ptr<char16_t[]> units(new char16_t[count == 0 ? 1 : count]);
    if (utf8_to_utf16(bytes.get(), size, units.get()) != count) fail("bytes: not as many units as utf16_size said");
    if (std::vector<char16_t>(units.get(), units.get() + count) != expected)
        fail("bytes: other units than the reference");
    if (utf8_size(units.get(), count) != size) fail("bytes: the units' UTF-8 form is of another length");
    const std::unique_ptr<char[]> again(new char[size == 0 ? 1 : size]);
    if (utf16_to_utf8(units.get(), count, again.get()) != size || std::memcmp(again.get(), bytes.get(), size) != 0) {
        fail("bytes: the units' UTF-8 form is not the bytes");
    }

    // The console's conversion, in two pieces: the same units, nothing held at the end.
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    const std::unique_ptr<char16_t[]> shown(new char16_t[size + 3]);
    char16_t lone[128] = {};
    Utf8Stream stream;
    std::size_t made = stream_to_utf16(stream, bytes.get(), cut, lone, shown.get());
    made += stream_to_utf16(stream, bytes.get() + cut, size - cut, lone, shown.get() + made);
    if (made != count || stream.held_size != 0 ||
        std::memcmp(shown.get(), units.get(), count * sizeof(char16_t)) != 0) {
        fail("bytes: the console's conversion in two pieces differs");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t count = size / 2;
    const std::unique_ptr<char16_t[]> units(new char16_t[count == 0 ? 1 : count]);
    for (std::size_t k = 0; k < count; ++k) units[k] = static_cast<char16_t>(data[2 * k] | data[2 * k + 1] << 8);
    check_units(units.get(), count);
    check_bytes(data, size);
    return 0;
}
