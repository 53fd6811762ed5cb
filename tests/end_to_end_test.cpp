// End-to-end runs of the built tool in scratch directories: the exact bytes on its terminal (a
// raw pseudo-terminal), the files it writes, its exit status, and silence on stdout and stderr.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/reference_windows.h"
#include "support/run_tool.h"
#include "support/scratch.h"
#include "support/tool_inputs.h"
#include "support/tool_texts.h"

namespace {

namespace fs = std::filesystem;

// ---- Expected terminal bytes --------------------------------------------------------------

// The bytes one opened input puts on the terminal: its line break, then one progress line per
// window, given as (percent, streams so far). For worked examples; other inputs' lines come from
// the reference model (input_lines).
std::string file_lines(const std::string& name, const std::vector<std::pair<int, int>>& windows) {
    std::string text = "\r\n";
    for (const auto& [percent, streams] : windows) text += progress(name, percent, streams);
    return text;
}

// ---- Runs in a scratch directory ----------------------------------------------------------

class EndToEnd : public ScratchTest {
protected:
    ToolRun run(const std::vector<std::string>& arguments, TerminalKind terminal = TerminalKind::pseudo,
                const std::vector<std::string>& environment = {}, const char* binary = KVANE_BINARY) const {
        return run_tool(ToolCall{binary, arguments, dir.string(), environment, terminal});
    }
};

using Names = std::vector<std::string>;

// ---- Front end ----------------------------------------------------------------------------

TEST_F(EndToEnd, NoArgumentsPrintsBannerAndUsage) {
    const ToolRun result = run({});
    expect_quiet_end(result);
    EXPECT_EQ(result.terminal, BANNER + USAGE);
    EXPECT_EQ(result.exit_status, EXIT_USAGE);
    EXPECT_EQ(entries(), Names{});
}

// Arguments that name no file worth scanning: the banner, the scanning line, nothing else.
TEST_F(EndToEnd, ArgumentsThatListNothing) {
    put("small.dat", STREAM_A.substr(0, 16));
    put("notes.txt", filler(40));
    fs::create_directory(dir / "sub");
    const Names before = entries();
    const std::vector<Names> cases = {
        {"*.dat"},  // only a 16-byte file
        {"nothing*"},  // matches no name
        {"missing.dat"},  // no such file
        {"sub"},  // a directory
        {"sub/*"},  // an empty directory
        {"missing/*.dat"},  // no such directory
        {""},  // empty
        {"/"},  // the root directory itself
        {"small.dat", "sub"},
    };
    for (const Names& arguments : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const ToolRun result = run(arguments);
        expect_quiet_end(result);
        EXPECT_EQ(result.terminal, BANNER + SCANNING);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(entries(), before);
    }
}

// ---- Progress lines -----------------------------------------------------------------------

TEST_F(EndToEnd, ProgressOfFilesWithoutStreams) {
    struct Case {
        std::size_t size;
        std::vector<int> percents;
    };
    const std::vector<Case> cases = {
        // Windows start at 0, 99984, 199968, ...; the percentage counts pos + 16.
        {1000000, {10, 19, 29, 39, 49, 59, 69, 79, 89, 99, 100}},
        {200000, {50, 99, 100}},  // the third window holds 32 bytes
        {100016, {99, 100}},
        {100000, {100}},
        {17, {100}},  // a single candidate position
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        put("a.dat", filler(c.size));
        std::vector<std::pair<int, int>> windows;
        for (const int percent : c.percents) windows.emplace_back(percent, 0);
        const std::string lines = file_lines("a.dat", windows);
        EXPECT_EQ(input_lines("a.dat", filler(c.size), 0), lines) << "the reference model";
        const ToolRun result = run({"a.dat"});
        expect_quiet_end(result);
        EXPECT_EQ(result.terminal, BANNER + SCANNING + lines);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(entries(), Names{"a.dat"});
    }
}

// A terminal whose reader is slow fills up, and the tool must wait for it: every progress line
// still reaches it, whole and in order. The 101 lines (one for each percentage) of a name of
// some 3800 bytes, 15 folders deep, give it twice what the terminal and the tool's queue and room
// for lines can hold together; read 1 KiB a millisecond, they take a third of a second to go out.
// The file is mostly holes, on file systems that have them, with a little data every 2 MiB, where
// the tool offers the terminal more lines while it is still busy with earlier ones.
TEST_F(EndToEnd, ASlowTerminalGetsEveryProgressLine) {
    std::string name;
    for (int depth = 0; depth < 15; ++depth) {
        name += std::string(250, static_cast<char>('a' + depth));
        fs::create_directory(dir / name);
        name += '/';
    }
    name += std::string(250, 'p');
    constexpr std::int64_t size = 100'000'000;
    put(name, "");
    fs::resize_file(dir / name, size);
    {
        std::fstream file(dir / name, std::ios::binary | std::ios::in | std::ios::out);
        for (std::int64_t at = 0; at < size; at += std::int64_t{2} << 20) file.seekp(at) << filler(4096);
    }
    ToolCall call{KVANE_BINARY, {name}, dir.string(), {}};
    call.terminal_read_pause_ms = 1;
    const ToolRun result = run_tool(call);
    expect_quiet_end(result);
    // The filler never forms a signature: no window takes a stream.
    EXPECT_EQ(result.terminal, BANNER + SCANNING + input_lines(name, size, {}, 0));
    EXPECT_EQ(result.exit_status, 0);
}

// A file is scanned from 17 bytes on; at 17 bytes its one candidate position is 0. Files a
// pattern matches are passed over the same way, without a line, among empty ones.
TEST_F(EndToEnd, SixteenBytesAreSkippedSeventeenScanned) {
    put("16.dat", signature(8));
    put("17.dat", signature(9) + "x");
    put("0.dat", "");
    put("1.dat", "R");
    for (const Names& arguments : {Names{"16.dat", "17.dat"}, Names{"*.dat"}, Names{"?.dat", "1*.dat"}}) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        remove_outputs();
        const ToolRun result = run(arguments);
        expect_quiet_end(result);
        EXPECT_EQ(result.terminal, BANNER + SCANNING + file_lines("17.dat", {{100, 1}}));
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(contents("0.wav"), signature(9) + "x");
        EXPECT_EQ(entries(), (Names{"0.dat", "0.wav", "1.dat", "16.dat", "17.dat"}));
    }
}

// A directory holding a 2,000,000-byte file with a 500008-byte stream at offset 70000 and a
// 12-byte file: only the large one is listed, under its directory, and the stream comes out
// whole in the current directory.
TEST_F(EndToEnd, StreamInsideALargeFileInASubdirectory) {
    fs::create_directory(dir / "data");
    const std::string wave = stream(500000, 5);
    const std::string archive = filler(70000) + wave + filler(2000000 - 70000 - wave.size(), 3);
    write_file(dir / "data" / "a.dat", archive);
    write_file(dir / "data" / "b.dat", filler(12));
    write_file(dir / "data" / "c.txt", stream(40, 6));
    std::vector<std::pair<int, int>> windows;
    for (const int percent : {28, 33, 38, 43, 48, 53, 58, 63, 68, 73, 78, 83, 88, 93, 98, 100}) {
        windows.emplace_back(percent, 1);
    }
    const std::string lines = file_lines("data/a.dat", windows);
    EXPECT_EQ(input_lines("data/a.dat", archive, 0), lines) << "the reference model";
    const ToolRun result = run({"data/*.dat"});
    expect_quiet_end(result);
    EXPECT_EQ(result.terminal, BANNER + SCANNING + lines);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(contents("0.wav"), wave);
    EXPECT_EQ(entries(), (Names{"0.wav", "data"}));
}

// ---- Output names -------------------------------------------------------------------------

TEST_F(EndToEnd, StreamsAreNumberedAcrossFiles) {
    put("a.dat", TWO_STREAMS);
    const std::string third = stream(14, 3);
    put("b.dat", third + filler(30));
    const std::string lines = two_streams_lines("a.dat", 0) + file_lines("b.dat", {{76, 3}, {100, 3}});
    EXPECT_EQ(input_lines("a.dat", TWO_STREAMS, 0) + input_lines("b.dat", third + filler(30), 2), lines)
        << "the reference model";
    const ToolRun result = run({"a.dat", "b.dat"});
    expect_quiet_end(result);
    EXPECT_EQ(result.terminal, BANNER + SCANNING + lines);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(contents("0.wav"), STREAM_A);
    EXPECT_EQ(contents("1.wav"), STREAM_B);
    EXPECT_EQ(contents("2.wav"), third);
}

// Seventeen streams back to back: 0.wav to 9.wav, a.wav to f.wav, then 10.wav.
TEST_F(EndToEnd, OutputNamesCountInLowercaseHex) {
    constexpr int count = 17;
    std::string archive;
    for (int k = 0; k < count; ++k) archive += stream(4, static_cast<unsigned>(k));
    archive += std::string(32, '\0');
    put("a.dat", archive);
    const ToolRun result = run({"a.dat"});
    expect_quiet_end(result);
    EXPECT_EQ(result.terminal, BANNER + SCANNING + input_lines("a.dat", archive, 0));
    EXPECT_EQ(result.exit_status, 0);
    const Names names = {"0.wav", "1.wav", "2.wav", "3.wav", "4.wav", "5.wav", "6.wav", "7.wav", "8.wav",
                         "9.wav", "a.wav", "b.wav", "c.wav", "d.wav", "e.wav", "f.wav", "10.wav"};
    for (int k = 0; k < count; ++k) {
        EXPECT_EQ(contents(names[static_cast<std::size_t>(k)]), stream(4, static_cast<unsigned>(k))) << k;
    }
    Names expected = names;
    expected.push_back("a.dat");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(), expected);
}

TEST_F(EndToEnd, ExistingOutputIsReplaced) {
    put("0.wav", std::string(500, 'J'));
    put("a.dat", TWO_STREAMS);
    const ToolRun result = run({"a.dat"});
    expect_quiet_end(result);
    EXPECT_EQ(result.terminal, BANNER + SCANNING + two_streams_lines("a.dat", 0));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(contents("0.wav"), STREAM_A);
    EXPECT_EQ(contents("1.wav"), STREAM_B);
}

// Inputs that carry output names: they are never truncated, their names are passed over, and
// "total WAVEs" still counts every stream.
TEST_F(EndToEnd, InputsAreNeverOverwritten) {
    struct Case {
        Names inputs;  // each a standalone stream
        Names arguments;
        std::string terminal;  // after the scanning line
        Names outputs;  // receive the inputs' streams, in order
    };
    const std::vector<Case> cases = {
        {{"0.wav"}, {"*.wav"}, file_lines("0.wav", {{100, 1}}), {"1.wav"}},
        {{"0.wav"}, {"./0.wav"}, file_lines("./0.wav", {{100, 1}}), {"1.wav"}},
        {{"0.wav", "1.wav"},
         {"0.wav", "1.wav"},
         file_lines("0.wav", {{100, 1}}) + file_lines("1.wav", {{100, 2}}),
         {"2.wav", "3.wav"}},
        {{"1.wav"},
         {"1.wav", "1.wav"},
         file_lines("1.wav", {{100, 1}}) + file_lines("1.wav", {{100, 2}}),
         {"0.wav", "2.wav"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        remove_outputs();
        std::vector<std::string> streams;
        for (std::size_t k = 0; k < c.inputs.size(); ++k) {
            streams.push_back(stream(28, static_cast<unsigned>(10 + k)));
            put(c.inputs[k], streams.back());
        }
        const ToolRun result = run(c.arguments);
        expect_quiet_end(result);
        EXPECT_EQ(result.terminal, BANNER + SCANNING + c.terminal);
        EXPECT_EQ(result.exit_status, 0);
        for (std::size_t k = 0; k < c.inputs.size(); ++k) EXPECT_EQ(contents(c.inputs[k]), streams[k]);
        for (std::size_t k = 0; k < c.outputs.size(); ++k) {
            EXPECT_EQ(contents(c.outputs[k]), streams[k % streams.size()]) << c.outputs[k];
        }
        Names expected = c.inputs;
        expected.insert(expected.end(), c.outputs.begin(), c.outputs.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(entries(), expected);
    }
}

// An output that cannot be created or written is reported, its name is used up, the run goes
// on with the next stream and ends with status -3.
TEST_F(EndToEnd, OutputThatFailsIsReportedAndTheRunGoesOn) {
    enum class Obstacle { directory, size_limit };
    struct Case {
        Obstacle obstacle;
        std::string error_line;
        Names left;
    };
    const std::vector<Case> cases = {
        {Obstacle::directory, "\r\nERROR!!! cannot create 0.wav: Is a directory\r\n", {"0.wav", "1.wav", "a.dat"}},
        // The cut-off stream is removed, not left to pass for a whole one.
        {Obstacle::size_limit, "\r\nERROR!!! cannot write 0.wav: File too large\r\n", {"1.wav", "a.dat"}},
    };
    put("a.dat", TWO_STREAMS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error_line);
        fs::remove_all(dir / "0.wav");
        fs::remove(dir / "1.wav");
        ToolCall call{KVANE_BINARY, {"a.dat"}, dir.string(), {}};
        if (c.obstacle == Obstacle::directory) {
            fs::create_directory(dir / "0.wav");
        } else {
            // Stream A is 40 bytes, stream B 30.
            call.file_size_limit = 35;
        }
        const ToolRun result = run_tool(call);
        expect_quiet_end(result);
        EXPECT_EQ(result.terminal, BANNER + SCANNING + "\r\n" + c.error_line + progress("a.dat", 55, 1) +
                                       progress("a.dat", 96, 2) + progress("a.dat", 100, 2));
        EXPECT_EQ(result.exit_status, EXIT_OUTPUT_FAILED);
        EXPECT_EQ(contents("1.wav"), STREAM_B);
        EXPECT_EQ(entries(), c.left);
    }
}

// ---- Declared lengths ---------------------------------------------------------------------

// A stream declared longer than what is left of its file gets its full length, the missing
// bytes as zeros, and ends the file's scan.
TEST_F(EndToEnd, StreamPastTheEndOfItsFileIsZeroFilled) {
    struct Case {
        std::size_t at;
        std::uint32_t declared;
    };
    // The last case starts at size - 17, the last position a signature is found at.
    const std::vector<Case> cases = {{20, 200}, {20, 300000}, {83, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declared);
        remove_outputs();
        const std::string archive = filler(c.at) + signature(c.declared) + filler(100 - c.at - 16, 4);
        put("a.dat", archive);
        const ToolRun result = run({"a.dat"});
        expect_quiet_end(result);
        EXPECT_EQ(result.terminal, BANNER + SCANNING + file_lines("a.dat", {{100, 1}}));
        EXPECT_EQ(result.exit_status, 0);
        std::string expected = archive.substr(c.at);
        expected.resize(c.declared + 8, '\0');
        EXPECT_EQ(contents("0.wav"), expected);
    }
}

// L from 0xFFFFFFF9 to 0xFFFFFFFF: a total of 1 to 7 bytes, the start of the header itself,
// and the next window starts right after them.
TEST_F(EndToEnd, TotalsOfOneToSevenBytes) {
    for (std::uint32_t total = 1; total <= 7; ++total) {
        SCOPED_TRACE(total);
        remove_outputs();
        const std::string archive = filler(8) + signature(total - 8) + filler(76, 5);
        put("a.dat", archive);
        const ToolRun result = run({"a.dat"});
        expect_quiet_end(result);
        EXPECT_EQ(result.terminal,
                  BANNER + SCANNING + file_lines("a.dat", {{24 + static_cast<int>(total), 1}, {100, 1}}));
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(contents("0.wav"), archive.substr(8, total));
    }
}

// A total that is not positive: the empty output is still created and counted, and the scan
// resumes 16 bytes after the signature, where a second stream waits (40% shows pos = 24).
TEST_F(EndToEnd, TotalsThatAreNotPositive) {
    const std::string second = stream(4, 7);
    for (const std::uint32_t declared : {0xFFFFFFF8u, 0xFFFFFFF0u, 0x80000000u, 0x7FFFFFF8u}) {
        SCOPED_TRACE(declared);
        remove_outputs();
        put("a.dat", filler(8) + signature(declared) + second + filler(56, 6));
        const ToolRun result = run({"a.dat"});
        expect_quiet_end(result);
        EXPECT_EQ(result.terminal, BANNER + SCANNING + file_lines("a.dat", {{40, 1}, {60, 2}, {100, 2}}));
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(contents("0.wav"), "");
        EXPECT_EQ(contents("1.wav"), second);
    }
}

// ---- The list ------------------------------------------------------------------------------

TEST_F(EndToEnd, SamePatternTwiceScansTwice) {
    put("a.dat", TWO_STREAMS);
    put("b.txt", TWO_STREAMS);
    const ToolRun result = run({"*.dat", "*.dat"});
    expect_quiet_end(result);
    EXPECT_EQ(result.terminal, BANNER + SCANNING + two_streams_lines("a.dat", 0) + two_streams_lines("a.dat", 2));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(contents("0.wav"), STREAM_A);
    EXPECT_EQ(contents("1.wav"), STREAM_B);
    EXPECT_EQ(contents("2.wav"), STREAM_A);
    EXPECT_EQ(contents("3.wav"), STREAM_B);
}

// ---- Without a terminal -------------------------------------------------------------------

TEST_F(EndToEnd, WithoutTerminalNothingIsShownAndOutputsAreWritten) {
    put("a.dat", TWO_STREAMS);
    const ToolRun result = run({"a.dat"}, TerminalKind::none);
    expect_quiet_end(result);
    EXPECT_EQ(result.terminal, "");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(contents("0.wav"), STREAM_A);
    EXPECT_EQ(contents("1.wav"), STREAM_B);

    // An output failure changes the status only: its message has nowhere to go.
    fs::remove(dir / "0.wav");
    fs::create_directory(dir / "0.wav");
    const ToolRun failed = run({"a.dat"}, TerminalKind::none);
    expect_quiet_end(failed);
    EXPECT_EQ(failed.exit_status, EXIT_OUTPUT_FAILED);
    EXPECT_EQ(contents("1.wav"), STREAM_B);
}

// ---- Out of memory ------------------------------------------------------------------------

// Every allocation of a run fails in turn, from the first on, until a run gets through without
// meeting its failing allocation. No run crashes or hangs; each ends with 0 or -2; an output
// is either right or absent, and the terminal shows what the run got to do.
TEST_F(EndToEnd, EveryAllocationFailingInTurn) {
    put("a.dat", TWO_STREAMS);
    // With both patterns listed, a.dat is scanned twice: 0.wav to 3.wav.
    const Names arguments = {"*.dat", "*.dat"};
    bool completed = false;
    bool buffers_failed = false;
    for (int failing = 1; failing <= 200 && !completed; ++failing) {
        SCOPED_TRACE(failing);
        remove_outputs();
        const ToolRun result = run(arguments, TerminalKind::pseudo,
                                   {"KVANE_FAIL_ALLOCATION=" + std::to_string(failing)}, KVANE_FAILING_ALLOC_BINARY);
        expect_quiet_end(result);
        if (result.timed_out || result.signal != 0) break;

        // The outputs that exist are 0.wav up to some name, each with its stream, two per scan.
        const Names present = entries();
        const auto outputs = static_cast<int>(present.size()) - 1;
        ASSERT_EQ(outputs % 2, 0);
        for (int k = 0; k < outputs; ++k) {
            EXPECT_EQ(contents(std::to_string(k) + ".wav"), k % 2 == 0 ? STREAM_A : STREAM_B);
        }

        if (failing == 1) {
            // The argument list: nothing but the banner and the message, without a line break.
            EXPECT_EQ(result.terminal, BANNER + OUT_OF_MEMORY);
            EXPECT_EQ(result.exit_status, EXIT_NO_MEMORY);
        }
        if (result.exit_status == 0) {
            EXPECT_EQ(result.terminal, two_streams_run(Names(static_cast<std::size_t>(outputs / 2), "a.dat")));
            completed = outputs == 4;
            continue;
        }
        ASSERT_EQ(result.exit_status, EXIT_NO_MEMORY) << result.terminal;
        EXPECT_EQ(outputs, 0);
        const bool known = result.terminal == BANNER + OUT_OF_MEMORY ||
                           result.terminal == BANNER + SCANNING + OUT_OF_MEMORY || result.terminal == BANNER + SCANNING;
        EXPECT_TRUE(known) << ::testing::PrintToString(result.terminal);
        // The extractor's own buffers: nothing scanned, nothing printed after the scanning line.
        if (result.terminal == BANNER + SCANNING) buffers_failed = true;
    }
    EXPECT_TRUE(completed);
    EXPECT_TRUE(buffers_failed);
}

// The same with 0.wav taken by a file no argument names, which the first stream replaces once the
// run knows the identities of the files it matched. When that knowledge cannot be had for want of
// memory, the name is passed over instead and the file kept: no existing file is ever replaced
// while it might be one of them.
TEST_F(EndToEnd, AllocationsFailingInTurnWithAnOutputNameTaken) {
    put("a.dat", TWO_STREAMS);
    bool completed = false;
    bool name_passed_over = false;
    for (int failing = 1; failing <= 200 && !completed; ++failing) {
        SCOPED_TRACE(failing);
        remove_outputs();
        put("0.wav", "kept");
        const ToolRun result = run({"*.dat"}, TerminalKind::pseudo,
                                   {"KVANE_FAIL_ALLOCATION=" + std::to_string(failing)}, KVANE_FAILING_ALLOC_BINARY);
        expect_quiet_end(result);
        if (result.timed_out || result.signal != 0) break;
        ASSERT_TRUE(result.exit_status == 0 || result.exit_status == EXIT_NO_MEMORY) << result.exit_status;
        // A search that cannot be started for want of memory matches nothing, in silence.
        if (result.exit_status != 0 || result.terminal == BANNER + SCANNING) {
            EXPECT_EQ(entries(), (Names{"0.wav", "a.dat"}));
            EXPECT_EQ(contents("0.wav"), "kept");
            continue;
        }
        EXPECT_EQ(result.terminal, two_streams_run({"a.dat"}));
        if (contents("0.wav") == "kept") {
            name_passed_over = true;
            EXPECT_EQ(entries(), (Names{"0.wav", "1.wav", "2.wav", "a.dat"}));
            EXPECT_EQ(contents("1.wav"), STREAM_A);
            EXPECT_EQ(contents("2.wav"), STREAM_B);
        } else {
            completed = true;
            EXPECT_EQ(entries(), (Names{"0.wav", "1.wav", "a.dat"}));
            EXPECT_EQ(contents("0.wav"), STREAM_A);
            EXPECT_EQ(contents("1.wav"), STREAM_B);
        }
    }
    EXPECT_TRUE(completed);
    EXPECT_TRUE(name_passed_over);
}

}  // namespace
