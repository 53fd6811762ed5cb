// Progress and error lines on their own, over the memory platform's terminal: names shown inert
// byte for byte, lines that just fit the room or do not, and names split across pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract/progress.h"
#include "support/memory_platform.h"
#include "support/tool_texts.h"

namespace {

// A progress room of its own, on a fresh memory platform.
struct ProgressFixture : ::testing::Test {
    std::vector<char> room = std::vector<char>(PROGRESS_SIZE);
    Progress progress;

    void SetUp() override {
        memory_reset();
        progress.room = room.data();
    }

    // Every byte the terminal got, once what is held is written.
    std::string terminal() {
        pace_progress(progress, ProgressMoment::input_end);
        return memory_terminal();
    }
};

TEST_F(ProgressFixture, NamesAreShownInertByteForByte) {
    struct Case {
        const char* what;
        std::string name;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"plain", "sound.dat", "sound.dat"},
        {"C0 controls and DEL", "a\x1b[2Jb\r\n\x07\x7f", "a?[2Jb????"},
        {"CSI as UTF-8 (C2 9B)",
         "x\xC2\x9B"
         "31my",
         "x?31my"},
        {"OSC and ST as UTF-8 (C2 9D, C2 9C)",
         "\xC2\x9D"
         "0;owned\xC2\x9C",
         "?0;owned?"},
        {"every C1 code point", "\xC2\x80\xC2\x85\xC2\x9F", "???"},
        {"C1 bytes outside UTF-8",
         "\x9B"
         "2J\x90\x9F",
         "?2J??"},
        {"letters: e acute, a breve, sharp s, CJK, a note",
         "caf\xC3\xA9 \xC4\x83 \xC3\x9F \xE6\x97\xA5 \xF0\x9F\x8E\xB5",
         "caf\xC3\xA9 \xC4\x83 \xC3\x9F \xE6\x97\xA5 \xF0\x9F\x8E\xB5"},
        {"U+00A0 right after the C1 range", "\xC2\xA0", "\xC2\xA0"},
        {"Latin-1 bytes outside UTF-8 stay", "caf\xE9 \xA9", "caf\xE9 \xA9"},
        {"a lead byte cut off at the end", "ab\xC2", "ab\xC2"},
        {"overlong CSI (C0 9B)", "\xC0\x9B", "\xC0?"},
        {"overlong in three bytes (E0 82 9B)", "\xE0\x82\x9B", "\xE0??"},
        {"a surrogate (ED A0 80)", "\xED\xA0\x80", "\xED\xA0?"},
        {"beyond U+10FFFF (F4 90 80 80)", "\xF4\x90\x80\x80", "\xF4???"},
        {"a name that ends in a control", "name\x1b", "name?"},
        // The controls that reorder what follows them: "txt.exe" would show as "exe.txt".
        {"right-to-left override (U+202E)", "a\xE2\x80\xAEtxt.exe", "a?txt.exe"},
        {"embeddings, pop and the other override (U+202A to U+202D)",
         "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "????"},
        {"isolates (U+2066 to U+2069)", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "????"},
        {"their neighbours stay (U+2029, U+202F, U+2065, U+206A)", "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
         "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
        {"an override cut off at the end stays bytes", "a\xE2\x80", "a\xE2?"},
        // Quotes ending in 0x9B and 0x9D are letters to a UTF-8 terminal, which the promise names.
        {"U+201B and U+201D", "\xE2\x80\x9Bq\xE2\x80\x9D", "\xE2\x80\x9Bq\xE2\x80\x9D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shown_name(c.name), c.shown) << "the tests' own rule";
        SetUp();
        print_progress(progress, c.name.c_str(), 42, 7);
        EXPECT_EQ(terminal(), "\rProceeding file " + c.shown + ", 42%, total WAVEs 7");
        SetUp();
        print_error_line(progress, "cannot read", c.name.c_str(), "Input/output error");
        EXPECT_EQ(terminal(), "\r\nERROR!!! cannot read " + c.shown + ": Input/output error\r\n");
    }
}

// A line the terminal shows already would change nothing there, and is left out; once a line
// break or an error line came between, the same line is new to the terminal and is written.
// Lines too long for the room, written straight out, count too.
TEST_F(ProgressFixture, ALineTheTerminalShowsAlreadyIsNotWrittenAgain) {
    // Lines of one input: the same name, at the same address.
    const char* const name = "a";
    const std::string long_name(PROGRESS_SIZE + 10, 'n');
    print_progress(progress, name, 1, 0);
    print_progress(progress, name, 1, 0);
    print_progress(progress, name, 2, 0);
    print_progress(progress, name, 2, 1);
    print_progress(progress, name, 2, 1);
    print_error_line(progress, "cannot write", "0.wav", "No space left on device");
    print_progress(progress, name, 2, 1);
    print_progress(progress, name, 2, 1);
    start_input_lines(progress);
    print_progress(progress, name, 2, 1);
    print_progress(progress, long_name.c_str(), 3, 1);
    print_progress(progress, long_name.c_str(), 3, 1);
    print_progress(progress, name, 2, 1);
    EXPECT_EQ(terminal(), ::progress("a", 1, 0) + ::progress("a", 2, 0) + ::progress("a", 2, 1) +
                              "\r\nERROR!!! cannot write 0.wav: No space left on device\r\n" + ::progress("a", 2, 1) +
                              "\r\n" + ::progress("a", 2, 1) + ::progress(long_name, 3, 1) + ::progress("a", 2, 1));
}

// Lines around the size of the room: one that fills it to the last byte, one a byte longer, and
// names far longer, written in pieces; each with controls (and a sequence) right at the edges.
TEST_F(ProgressFixture, LinesThatFillTheRoomOrOverflowIt) {
    const std::string lead = "\rProceeding file ";
    const std::string tail = ", 100%, total WAVEs 3";
    struct Case {
        const char* what;
        std::size_t name_length;
    };
    const std::size_t fits = PROGRESS_SIZE - 1 - lead.size() - tail.size();  // with the terminator
    const std::size_t first_line = ::progress("short", 1, 3).size();
    for (const Case& c : {Case{"the longest line the room holds", fits}, Case{"one byte more", fits + 1},
                          Case{"exactly what the room has left after the first line", fits + 1 - first_line},
                          Case{"the name alone fills the room", PROGRESS_SIZE},
                          Case{"a name of two rooms and more", 2 * PROGRESS_SIZE + 5}}) {
        SCOPED_TRACE(c.what);
        std::string name(c.name_length, 'n');
        name.front() = '\x1b';
        name.back() = '\x07';
        // A control in UTF-8 across where the room would cut the name, and controls on each side.
        if (c.name_length > PROGRESS_SIZE + 2) {
            name[PROGRESS_SIZE - 2] = '\x1b';
            name[PROGRESS_SIZE - 1] = '\xC2';
            name[PROGRESS_SIZE] = '\x9B';
            name[PROGRESS_SIZE + 1] = '\x0a';
        }
        SetUp();
        print_progress(progress, "short", 1, 3);
        print_progress(progress, name.c_str(), 100, 3);
        print_progress(progress, "short", 2, 3);
        EXPECT_EQ(terminal(), ::progress("short", 1, 3) + ::progress(name, 100, 3) + ::progress("short", 2, 3));
    }
}

}  // namespace
