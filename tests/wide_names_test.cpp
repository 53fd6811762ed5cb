// The conversions of the Windows platform layer between UTF-16 names and generalised UTF-8, and the
// extended-length form of a long path (platform/win32/wide_names.h). Pure code: these tests run
// natively and, built by tests/windows, under wine.
#include "platform/win32/wide_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// The generalised UTF-8 form of `units`, through utf8_size and utf16_to_utf8.
std::string to_utf8(const std::u16string& units) {
    std::string bytes(utf8_size(units.data(), units.size()), '\0');
    bytes.resize(utf16_to_utf8(units.data(), units.size(), bytes.data()));
    return bytes;
}

// The units `bytes` stand for, through utf16_size and utf8_to_utf16; a refusal fails the test.
std::u16string to_utf16(const std::string& bytes) {
    const std::size_t count = utf16_size(bytes.data(), bytes.size());
    if (count == NOT_GENERALISED_UTF8) {
        ADD_FAILURE() << "refused";
        return {};
    }
    std::u16string units(count, u'\0');
    units.resize(utf8_to_utf16(bytes.data(), bytes.size(), units.data()));
    return units;
}

struct Form {
    const char* what;
    std::u16string units;
    std::string bytes;
};

// Names of every kind a Windows user has, the edges of each sequence length, and surrogates that
// stand alone, each with its generalised UTF-8 form.
const Form FORMS[] = {
    {"empty", u"", ""},
    {"plain", u"plain.dat", "plain.dat"},
    {"the zero unit", std::u16string(1, u'\0'), std::string(1, '\0')},
    {"Latin-1", u"M\u00FCller.dat", "M\xC3\xBCller.dat"},
    {"Japanese", u"\u30B5\u30A6\u30F3\u30C9.dat", "\xE3\x82\xB5\xE3\x82\xA6\xE3\x83\xB3\xE3\x83\x89.dat"},
    {"Cyrillic", u"\u0437\u0432\u0443\u043A\u0438", "\xD0\xB7\xD0\xB2\xD1\x83\xD0\xBA\xD0\xB8"},
    {"Greek", u"\u03AE\u03C7\u03BF\u03C2", "\xCE\xAE\xCF\x87\xCE\xBF\xCF\x82"},
    {"emoji, a surrogate pair", u"\U0001F3B5music", "\xF0\x9F\x8E\xB5music"},
    {"last of one byte, first of two", u"\u007F\u0080", "\x7F\xC2\x80"},
    {"last of two bytes, first of three", u"\u07FF\u0800", "\xDF\xBF\xE0\xA0\x80"},
    {"last before the surrogates, first after", u"\uD7FF\uE000", "\xED\x9F\xBF\xEE\x80\x80"},
    {"last of three bytes, first of four", u"\uFFFF\U00010000", "\xEF\xBF\xBF\xF0\x90\x80\x80"},
    {"last code point", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
    {"leading surrogate alone", u"a\xD800z", "a\xED\xA0\x80z"},
    {"trailing surrogate alone", u"a\xDFFFz", "a\xED\xBF\xBFz"},
    {"leading surrogate at the end", u"a\xD83C", "a\xED\xA0\xBC"},
    {"trailing surrogate at the start", u"\xDC00z", "\xED\xB0\x80z"},
    {"trailing before leading: no pair", u"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},
    {"two leading, then a pair", u"\xD83C\xD83C\xDFB5", "\xED\xA0\xBC\xF0\x9F\x8E\xB5"},
    {"a pair, then a trailing", u"\xD83C\xDFB5\xDFB5", "\xF0\x9F\x8E\xB5\xED\xBE\xB5"},
};

TEST(WideNames, UnitsAndBytesConvertIntoEachOther) {
    for (const Form& form : FORMS) {
        SCOPED_TRACE(form.what);
        EXPECT_EQ(to_utf8(form.units), form.bytes);
        EXPECT_EQ(to_utf16(form.bytes), form.units);
    }
}

// Every unit alone, and every surrogate pair, converts to bytes and back to itself.
TEST(WideNames, EveryUnitAndEveryPairRoundTrips) {
    for (std::uint32_t unit = 0; unit <= 0xFFFF; ++unit) {
        const std::u16string units(1, static_cast<char16_t>(unit));
        ASSERT_EQ(to_utf16(to_utf8(units)), units) << unit;
    }
    for (std::uint32_t code = 0x10000; code <= 0x10FFFF; ++code) {
        const std::u16string units = {static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)),
                                      static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF))};
        const std::string bytes = to_utf8(units);
        ASSERT_EQ(bytes.size(), 4u) << code;
        ASSERT_EQ(to_utf16(bytes), units) << code;
    }
}

TEST(WideNames, BytesThatAreNoGeneralisedUtf8AreRefused) {
    const struct {
        const char* what;
        std::string bytes;
    } refused[] = {
        {"a continuation byte alone", "a\x80z"},
        {"overlong two bytes", "\xC0\x80"},
        {"overlong two bytes, highest", "\xC1\xBF"},
        {"overlong three bytes", "\xE0\x9F\xBF"},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
        {"a lead byte of no sequence", "\xF5\x80\x80\x80"},
        {"the usage text's 0xFE", "  \xFE Diablo"},
        {"0xFF", "\xFF"},
        {"cut after its lead byte", "ab\xC3"},
        {"cut inside three bytes", "\xE3\x82"},
        {"cut inside four bytes", "\xF0\x9F\x8E"},
        {"a continuation byte missing", "\xE3\x82z"},
        {"a pair written as two surrogates", "\xED\xA0\xBC\xED\xBE\xB5"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf16_size(c.bytes.data(), c.bytes.size()), NOT_GENERALISED_UTF8);
    }
}

// What the console's text is made of: whole sequences, bytes that start none, and sequences still
// waiting for their end.
TEST(WideNames, SequencesAreCompleteIncompleteOrInvalid) {
    const struct {
        std::string bytes;
        SequenceKind kind;
        std::uint32_t code;
        std::size_t length;
    } cases[] = {
        {"A", SequenceKind::complete, 'A', 1},
        {"\xE3\x82\xB5z", SequenceKind::complete, 0x30B5, 3},
        {"\xED\xA0\x80", SequenceKind::complete, 0xD800, 3},
        {"\xF0\x9F\x8E\xB5", SequenceKind::complete, 0x1F3B5, 4},
        {"\xE3\x82", SequenceKind::incomplete, 0, 2},
        {"\xF0", SequenceKind::incomplete, 0, 1},
        {"\xFE", SequenceKind::invalid, 0, 1},
        {"\xE3\x41", SequenceKind::invalid, 0, 1},
        {"\xE0\x80", SequenceKind::invalid, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const Sequence sequence =
            decode_sequence(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(sequence.kind, c.kind);
        if (c.kind == SequenceKind::complete) {
            EXPECT_EQ(sequence.code, c.code);
        }
        EXPECT_EQ(sequence.length, c.length);
    }
}

// The console's text cut into pieces anywhere shows the same as in one piece: a sequence cut in
// two waits for its end; a byte that starts no sequence shows as its stand-in.
TEST(WideNames, TextCutAnywhereShowsTheSame) {
    char16_t lone[128];
    for (std::size_t k = 0; k < 128; ++k) lone[k] = static_cast<char16_t>(0x2000 + k);
    const std::string text = "\r\nProceeding file \xE3\x82\xB5\xF0\x9F\x8E\xB5\xCE\xAE.dat  \xFE \xE3\x82z\xC3";
    const std::u16string whole_text = u"\r\nProceeding file \u30B5\U0001F3B5\u03AE.dat  \u207E \u2063\u2002z";
    for (std::size_t first = 0; first <= text.size(); ++first) {
        for (std::size_t second = first; second <= text.size(); ++second) {
            SCOPED_TRACE(testing::Message() << first << ", " << second);
            Utf8Stream stream;
            std::u16string shown(text.size() + 3, u'\0');
            std::size_t count = 0;
            for (const auto& [from, to] :
                 {std::pair{std::size_t{0}, first}, std::pair{first, second}, std::pair{second, text.size()}}) {
                count += stream_to_utf16(stream, text.data() + from, to - from, lone, shown.data() + count);
            }
            shown.resize(count);
            // The text ends inside a sequence, whose lead byte is held for a next piece.
            EXPECT_EQ(shown, whole_text);
            EXPECT_EQ(stream.held_size, 1u);
        }
    }
}

TEST(WideNames, LongPathsTakeTheExtendedLengthForm) {
    const struct {
        std::u16string full;
        std::u16string extended;
    } cases[] = {
        {u"C:\\Games\\data.dat", u"\\\\?\\C:\\Games\\data.dat"},
        {u"\\\\server\\share\\data.dat", u"\\\\?\\UNC\\server\\share\\data.dat"},
        {u"\\\\?\\C:\\Games\\data.dat", u"\\\\?\\C:\\Games\\data.dat"},
        {u"\\\\.\\COM1", u"\\\\.\\COM1"},
    };
    for (const auto& c : cases) {
        std::u16string extended(c.full.size() + EXTENDED_PATH_GROWTH, u'\0');
        extended.resize(extended_path(c.full.data(), c.full.size(), extended.data()));
        EXPECT_EQ(extended, c.extended);
    }
}

}  // namespace
