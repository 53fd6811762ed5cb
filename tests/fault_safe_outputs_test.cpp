// Fault tests of outputs that cannot hurt: real runs of the built tool where output names are taken
// by links, other files and the run's own inputs, where the file size limit cuts outputs short,
// where streams run past the end of their input, and where names carry terminal controls. No
// output is written through a name it does not own, none is left cut short, and no input is
// replaced or opened for writing.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fault_fixture.h"
#include "support/reference_windows.h"
#include "support/run_tool.h"
#include "support/scratch.h"
#include "support/tool_inputs.h"
#include "support/tool_texts.h"

namespace {

// Whatever stands at an output name that is not protected is replaced by a complete file of the
// run's own and never written through: links are replaced, not followed, out of the directory
// or within it; a file whose data has other names keeps it under them. No stream is lost, and no
// file of the run's making is left behind.
TEST_F(Fault, TakenOutputNamesAreReplacedNeverWrittenThrough) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& work, const fs::path& victim)> arrange;
        std::function<void(const fs::path& work, const fs::path& victim)> check;
    };
    const std::vector<Case> cases = {
        {"1.wav a link to 0.wav",
         [](const fs::path& work, const fs::path&) { fs::create_symlink("0.wav", work / "1.wav"); },
         [](const fs::path&, const fs::path&) {}},
        {"1.wav another name of 0.wav's data, and so is keep",
         [](const fs::path& work, const fs::path&) {
             write_file(work / "0.wav", "old data");
             fs::create_hard_link(work / "0.wav", work / "1.wav");
             fs::create_hard_link(work / "0.wav", work / "keep");
         },
         [](const fs::path& work, const fs::path&) { EXPECT_EQ(read_file(work / "keep"), "old data"); }},
        {"0.wav a link to a directory, 1.wav a link to itself",
         [](const fs::path& work, const fs::path& victim) {
             write_file(victim / "inside", "kept");
             fs::create_directory_symlink("../victim", work / "0.wav");
             fs::create_symlink("1.wav", work / "1.wav");
         },
         [](const fs::path&, const fs::path& victim) {
             EXPECT_EQ(sorted_entries(victim), (Names{"inside"}));
             EXPECT_EQ(read_file(victim / "inside"), "kept");
         }},
        {"0.wav a link to itself, 1.wav a link to that link",
         [](const fs::path& work, const fs::path&) {
             fs::create_symlink("0.wav", work / "0.wav");
             fs::create_symlink("0.wav", work / "1.wav");
         },
         [](const fs::path&, const fs::path&) {}},
        {"0.wav and 1.wav links that lead to each other",
         [](const fs::path& work, const fs::path&) {
             fs::create_symlink("1.wav", work / "0.wav");
             fs::create_symlink("0.wav", work / "1.wav");
         },
         [](const fs::path&, const fs::path&) {}},
        {"links out of the directory, to a file and to nothing",
         [](const fs::path& work, const fs::path& victim) {
             write_file(victim / "important.conf", "setting = 1\n");
             fs::create_symlink("../victim/important.conf", work / "0.wav");
             fs::create_symlink("../victim/newfile", work / "1.wav");
         },
         [](const fs::path&, const fs::path& victim) {
             EXPECT_EQ(read_file(victim / "important.conf"), "setting = 1\n");
             EXPECT_FALSE(fs::exists(victim / "newfile"));
         }},
    };
    for (const OutputWay& way : output_ways()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + way.what);
            const fs::path work = fresh_work_directory();
            const fs::path victim = root / "victim";
            fs::remove_all(victim);
            fs::create_directory(victim);
            c.arrange(work, victim);
            const ToolRun result = run_tool(ToolCall{KVANE_BINARY, {"two.dat"}, work.string(), way.environment});
            expect_quiet_end(result);
            EXPECT_EQ(result.terminal, two_streams_run({"two.dat"}));
            EXPECT_EQ(result.exit_status, 0);
            for (const char* name : {"0.wav", "1.wav"}) {
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(work / name))) << name;
            }
            EXPECT_EQ(read_file(work / "0.wav"), STREAM_A);
            EXPECT_EQ(read_file(work / "1.wav"), STREAM_B);
            c.check(work, victim);
            for (const std::string& name : sorted_entries(work)) EXPECT_FALSE(name.starts_with(".kvane-")) << name;
        }
    }
}

// Every file an argument names or a pattern matches is protected, whatever its size or type, and
// through any link: an output name that is one of them is passed over, and the file stays as it
// is. The run's files are looked up by identity, whatever the order of their names.
TEST_F(Fault, NamedAndMatchedFilesAreNeverReplaced) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& work)> arrange;
        Names arguments;
        Names scanned;
        std::string first_output;
    };
    const std::vector<Case> cases = {
        {"a small file named on the command line",
         [](const fs::path& work) { write_file(work / "0.wav", "my notes\n"); },
         {"0.wav", "two.dat"},
         {"two.dat"},
         "1.wav"},
        {"a link at the output name to a small named file",
         [](const fs::path& work) {
             write_file(work / "notes.txt", "my notes\n");
             fs::create_symlink("notes.txt", work / "0.wav");
         },
         {"notes.txt", "two.dat"},
         {"two.dat"},
         "1.wav"},
        {"an input that is a link named like an output",
         [](const fs::path& work) { fs::create_symlink("two.dat", work / "0.wav"); },
         {"0.wav"},
         {"0.wav"},
         "1.wav"},
        {"a FIFO matched by a pattern",
         [](const fs::path& work) { ASSERT_EQ(mkfifo((work / "0.wav").c_str(), 0644), 0); },
         {"*.wav", "two.dat"},
         {"two.dat"},
         "1.wav"},
        {"a hard link to it, matched by a pattern elsewhere",
         [](const fs::path& work) {
             write_file(work / "0.wav", "my notes\n");
             fs::create_directory(work / "sub");
             fs::create_hard_link(work / "0.wav", work / "sub" / "notes");
         },
         {"sub/*", "two.dat"},
         {"two.dat"},
         "1.wav"},
        {"a directory matched by a pattern",
         [](const fs::path& work) { fs::create_directory(work / "0.wav"); },
         {"*", "nothing.dat"},
         {"two.dat"},
         "1.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path work = fresh_work_directory();
        c.arrange(work);
        const auto before = fs::symlink_status(work / "0.wav").type();
        const bool regular = fs::is_regular_file(work / "0.wav");
        const std::optional<std::string> before_bytes =
            regular ? read_file(work / "0.wav") : std::optional<std::string>{};
        const ToolRun result = run_tool(ToolCall{KVANE_BINARY, c.arguments, work.string(), {}});
        expect_quiet_end(result);
        EXPECT_EQ(result.terminal, two_streams_run(c.scanned));
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(fs::symlink_status(work / "0.wav").type(), before);
        if (regular) {
            EXPECT_EQ(read_file(work / "0.wav"), before_bytes);
        }
        EXPECT_EQ(read_file(work / c.first_output), STREAM_A);
        EXPECT_EQ(read_file(work / "2.wav"), STREAM_B);
        EXPECT_EQ(read_file(work / "two.dat"), TWO_STREAMS);
    }

    // Eight small files named like outputs, given in the reverse order of their identities.
    const fs::path work = fresh_work_directory();
    std::vector<std::pair<ino_t, std::string>> kept;
    for (std::size_t k = 0; k < 8; ++k) {
        write_file(work / output_name(k), "keep " + std::to_string(k));
        struct stat info {};
        ASSERT_EQ(stat((work / output_name(k)).c_str(), &info), 0);
        kept.emplace_back(info.st_ino, output_name(k));
    }
    std::sort(kept.rbegin(), kept.rend());
    Names arguments;
    for (const auto& entry : kept) arguments.push_back(entry.second);
    arguments.push_back("two.dat");
    const ToolRun result = run_tool(ToolCall{KVANE_BINARY, arguments, work.string(), {}});
    expect_quiet_end(result);
    EXPECT_EQ(result.terminal, two_streams_run({"two.dat"}));
    EXPECT_EQ(result.exit_status, 0);
    for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(read_file(work / output_name(k)), "keep " + std::to_string(k));
    EXPECT_EQ(read_file(work / "8.wav"), STREAM_A);
    EXPECT_EQ(read_file(work / "9.wav"), STREAM_B);
}

// An input named like an output is never opened for writing, not even for a moment: nothing that
// watches it sees it written or closed after writing.
TEST_F(Fault, InputsAreNeverOpenedForWriting) {
    put("0.wav", TWO_STREAMS);
    put("two.dat", TWO_STREAMS);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0) GTEST_SKIP() << "no inotify here";
    ASSERT_GE(inotify_add_watch(watch, (dir / "0.wav").c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB), 0);
    const ToolRun result = run({"0.wav", "two.dat"});
    alignas(inotify_event) char events[4096];
    const ssize_t seen = read(watch, events, sizeof events);
    close(watch);
    expect_quiet_end(result);
    EXPECT_EQ(result.terminal, two_streams_run({"0.wav", "two.dat"}));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_LT(seen, 0) << "0.wav was opened for writing, written or changed";
    EXPECT_EQ(contents("0.wav"), TWO_STREAMS);
    for (std::size_t k = 1; k <= 4; ++k) EXPECT_EQ(contents(output_name(k)), k % 2 == 1 ? STREAM_A : STREAM_B);
}

// Outputs that cannot be written whole, here for the file size limit: the run is not killed, each
// is reported and removed, a file it was to replace keeps its contents, and the run goes on to
// write the streams after it and ends with -3.
TEST_F(Fault, OutputsCutShortAreRemovedAndTheRunGoesOn) {
    constexpr std::uint64_t LIMIT = 1'024'000;
    const std::string big_a = stream(3'000'000, 3);
    const std::string big_b = stream(2'000'000, 4);
    const std::string small = stream(100, 5);
    const std::string input = filler(10) + big_a + big_b + small + filler(40, 1);
    put("big.dat", input);
    put("1.wav", "old contents");
    ToolCall call{KVANE_BINARY, {"big.dat"}, dir.string(), {}};
    call.file_size_limit = LIMIT;
    const ToolRun result = run_tool(call);
    expect_quiet_end(result);
    std::string expected = BANNER + SCANNING + input_lines("big.dat", input, 0);
    expected = before_progress_line(expected, 0, "\r\nERROR!!! cannot write 0.wav: File too large\r\n");
    expected = before_progress_line(expected, 1, "\r\nERROR!!! cannot write 1.wav: File too large\r\n");
    expect_same_text(result.terminal, expected);
    EXPECT_EQ(result.exit_status, EXIT_OUTPUT_FAILED);
    EXPECT_EQ(contents("1.wav"), "old contents");
    EXPECT_EQ(contents("2.wav"), small);
    EXPECT_EQ(entries(), (Names{"1.wav", "2.wav", "big.dat"}));
}

// The zeros of a stream declared far longer than its file are a hole, not written: an 18-byte
// file that declares 2 GiB makes a 2 GiB output that takes next to no room on disk.
TEST_F(Fault, ZerosPastTheEndOfAnInputTakeNoRoom) {
    const std::string input = signature(0x7FFFFFF7u) + std::string(2, '\0');
    put("x.dat", input);
    const ToolRun result = run({"x.dat"});
    expect_quiet_end(result);
    EXPECT_EQ(result.terminal, BANNER + SCANNING + "\r\n" + progress("x.dat", 100, 1));
    EXPECT_EQ(result.exit_status, 0);
    struct stat info {};
    ASSERT_EQ(stat((dir / "0.wav").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0x7FFFFFFF);
    EXPECT_LT(static_cast<std::int64_t>(info.st_blocks) * 512, MIB);
    std::ifstream output(dir / "0.wav", std::ios::binary);
    std::string head(64, 'x');
    output.read(head.data(), 64);
    EXPECT_EQ(head, input + std::string(64 - input.size(), '\0'));
}

// A stream that runs past the end of a file longer than one read block from where the stream
// starts: the part past the block is copied by the kernel, exactly, and the rest is zeros.
TEST_F(Fault, StreamPastTheEndOfALargeFileIsCopiedExactly) {
    const std::string whole = stream(1'500'000, 6);
    const std::string head = whole.substr(0, whole.size() - 200'000);
    const std::string input = filler(50'000) + head;
    put("large.dat", input);
    const ToolRun result = run({"large.dat"});
    expect_quiet_end(result);
    EXPECT_EQ(result.exit_status, 0);
    const std::optional<std::string> output = contents("0.wav");
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->size(), head.size() + 200'000);
    EXPECT_TRUE(*output == head + std::string(200'000, '\0')) << "0.wav differs from the stream and its zeros";
}

// A file name reaches the terminal inert: every control byte is shown as '?', so a name can
// neither retitle, clear nor recolour the terminal, nor break the progress line. The file is
// still found and opened by its real name.
TEST_F(Fault, NamesOnTheTerminalAreInert) {
    const std::string hostile = "a\x1b]0;PWNED\x07\x1b[2J\x1b[31mb.dat";
    put(hostile, TWO_STREAMS);
    put("line\nbreak.dat", TWO_STREAMS);
    // The same controls in their 8-bit forms, which a terminal obeys too: CSI (U+009B), OSC
    // (U+009D) and ST (U+009C) written in UTF-8, and lone bytes 0x9B and 0x9D that are no part of a
    // UTF-8 letter. Letters of other scripts are shown as they are.
    put("c\xc2\x9b"
        "2J\xc2\x9d"
        "0;X\xc2\x9c\x9b"
        "1m\x9d.dat",
        TWO_STREAMS);
    put("\xc3\xa9t\xc3\xa9 \xc4\x83\xc3\x9f\xe6\x97\xa5.dat", TWO_STREAMS);
    const ToolRun result = run({"a*.dat", "line?break.dat", "c*.dat", "\xc3\xa9*.dat"});
    expect_quiet_end(result);
    EXPECT_EQ(result.terminal,
              BANNER + SCANNING +
                  "\r\n"
                  "\rProceeding file a?]0;PWNED??[2J?[31mb.dat, 55%, total WAVEs 1"
                  "\rProceeding file a?]0;PWNED??[2J?[31mb.dat, 96%, total WAVEs 2"
                  "\rProceeding file a?]0;PWNED??[2J?[31mb.dat, 100%, total WAVEs 2"
                  "\r\n"
                  "\rProceeding file line?break.dat, 55%, total WAVEs 3"
                  "\rProceeding file line?break.dat, 96%, total WAVEs 4"
                  "\rProceeding file line?break.dat, 100%, total WAVEs 4"
                  "\r\n"
                  "\rProceeding file c?2J?0;X??1m?.dat, 55%, total WAVEs 5"
                  "\rProceeding file c?2J?0;X??1m?.dat, 96%, total WAVEs 6"
                  "\rProceeding file c?2J?0;X??1m?.dat, 100%, total WAVEs 6"
                  "\r\n"
                  "\rProceeding file \xc3\xa9t\xc3\xa9 \xc4\x83\xc3\x9f\xe6\x97\xa5.dat, 55%, total WAVEs 7"
                  "\rProceeding file \xc3\xa9t\xc3\xa9 \xc4\x83\xc3\x9f\xe6\x97\xa5.dat, 96%, total WAVEs 8"
                  "\rProceeding file \xc3\xa9t\xc3\xa9 \xc4\x83\xc3\x9f\xe6\x97\xa5.dat, 100%, total WAVEs 8");
    EXPECT_EQ(result.exit_status, 0);
    expect_two_streams_outputs(4);
}

}  // namespace
