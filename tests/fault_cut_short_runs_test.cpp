// Fault tests of runs cut short, reads that fail and runs side by side: real runs of the built tool
// ended by signals mid-stream or started with one ignored, reads and views of an input that fail,
// two runs at once in one directory, a directory closed to writing, and the memory of a large
// viewed input. No output name ever holds a cut-off stream, and nothing of a run is left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/fault_fixture.h"
#include "support/reference_windows.h"
#include "support/run_tool.h"
#include "support/scratch.h"
#include "support/tool_inputs.h"
#include "support/tool_texts.h"

namespace {

// True when the tool views inputs in directory in place (ext2/3/4, XFS, Btrfs) rather than reading them.
bool views_used_in(const fs::path& directory) {
    struct statfs info {};
    if (statfs(directory.c_str(), &info) != 0) return false;
    const auto type = static_cast<unsigned long>(info.f_type);
    return type == 0xEF53 || type == 0x58465342 || type == 0x9123683E;
}

// The peak resident memory of process pid's program in KiB (VmHWM), or -1 when it cannot be read.
long memory_high_water_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        long value = 0;
        if (key == "VmHWM:" && status >> value) return value;
        status.ignore(1 << 16, '\n');
    }
    return -1;
}

// A run ended by a signal while a large stream is half written: SIGINT, SIGQUIT, SIGTERM and
// SIGHUP remove the file being written, whatever its kind, and end the run by the same signal;
// SIGKILL cannot be caught, and leaves nothing only where the output has no name until it is
// whole. No output name ever holds a cut-off stream, a file the stream was to replace keeps its
// bytes, and the output finished before the signal stays.
TEST_F(Fault, RunsEndedBySignalsLeaveNoCutOffStream) {
    // SIGQUIT's default action dumps core, which here would land in the run's directory.
    const struct rlimit no_core = {0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
    const fs::path where = fs::canonical(dir);
    const bool unnamed_here = has_unnamed_files(where);
    const bool emulated = !std::string_view(KVANE_EMULATOR).empty();
    if (!unnamed_here) {
        std::printf(
            "not tested here: that SIGKILL leaves nothing (the scratch directory's file system has no "
            "unnamed files)\n");
    }

    const std::string small = stream(1000, 21);
    const std::string old_bytes = "an older 1.wav, to be kept whole";
    struct Case {
        int signal_number;
        bool taken;  // 1.wav, the large stream's name, holds an older file
    };
    std::vector<Case> cases;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL}) {
        cases.push_back({signal_number, false});
        cases.push_back({signal_number, true});
    }
    // The large stream must still be being written when the signal comes: it is made larger when
    // a run ends first (up to a total that a header can still declare).
    const std::int64_t large_sizes[] = {128 * MIB, 512 * MIB, 1536 * MIB};
    std::size_t large_index = 0;
    std::int64_t made_size = 0;
    std::int64_t input_size = 0;
    std::vector<PlacedSignature> placed;
    for (const OutputWay& way : output_ways()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(strsignal(c.signal_number)) + (c.taken ? ", 1.wav taken" : ", 1.wav free") + ", " +
                         way.what);
            bool signalled = false;
            ToolRun result;
            for (int attempt = 0; attempt < 3 && !signalled; ++attempt) {
                const std::int64_t large = large_sizes[large_index];
                if (made_size != large) {
                    ASSERT_TRUE(write_large_input(dir / "big.dat", small, large, input_size, placed));
                    made_size = large;
                }
                remove_outputs();
                for (const std::string& name : own_leftovers(dir)) fs::remove(dir / name);
                if (c.taken) put("1.wav", old_bytes);
                ToolCall call{KVANE_BINARY, {"big.dat"}, dir.string(), {}};
                call.extra_environment = way.environment;
                call.while_running = [&](int pid) {
                    signalled = signal_mid_stream(pid, c.signal_number, where, large);
                };
                result = run_tool(call);
                if (!signalled && large_index + 1 < std::size(large_sizes)) ++large_index;
            }
            ASSERT_TRUE(signalled) << "every run ended before its large stream was half written";
            ASSERT_TRUE(result.started);
            EXPECT_FALSE(result.timed_out);
            EXPECT_EQ(result.signal, c.signal_number);
            // An emulator may say on stderr that its program was ended by a signal.
            if (!emulated) {
                EXPECT_EQ(result.err, "");
            }
            EXPECT_EQ(result.out, "");
            // What the terminal shows is the start of what the whole run would have shown.
            const std::string whole_run = BANNER + SCANNING + input_lines("big.dat", input_size, placed, 0);
            EXPECT_TRUE(whole_run.starts_with(result.terminal)) << ::testing::PrintToString(result.terminal);
            EXPECT_EQ(contents("0.wav"), small);
            if (c.taken) {
                EXPECT_EQ(contents("1.wav"), old_bytes);
            }
            Names expected = {"0.wav", "big.dat"};
            if (c.taken) expected.insert(expected.begin() + 1, "1.wav");
            Names left = entries();
            if (c.signal_number == SIGKILL && (!way.unnamed || !unnamed_here || c.taken)) {
                // The file under its temporary name (every output's where there are no unnamed
                // files, and one that replaces a taken name's everywhere) cannot be removed by a
                // process killed outright; the next run removes it.
                std::erase_if(left, [](const std::string& name) { return name.starts_with(".kvane-"); });
            }
            EXPECT_EQ(left, expected);
        }
    }
}

// Reads of an input that fail (EIO from the disk, here made by the preloaded test library) end
// that input's scan: the error line names it, the output being written is removed, the streams
// written before stay, the run goes on with the next input and ends with -3. Either the copy of a
// stream or the scan itself meets the failing bytes.
TEST_F(Fault, ReadsThatFailEndTheInputsScan) {
    if (std::string_view(KVANE_FILE_FAULT_SHIM).empty()) {
        GTEST_SKIP() << "not tested here: inputs whose reads fail (needs the preloaded test library: native, "
                        "unsanitized builds only)";
    }
    // A name with a control in it: the error line shows it inert too.
    const std::string name = "bad\xc2\x9b.dat";
    const std::string shown = "bad?.dat";
    const std::string first = stream(24, 1);
    struct Case {
        const char* what;
        std::int64_t second_at;  // where the second stream starts
        std::int64_t second_size;
        // The first byte whose read fails.
        std::int64_t failing_from;
        // Progress lines shown before the failure: one per window read whole.
        std::size_t lines_before;
        // Streams counted before the next input, and the names that input's two streams get.
        std::int64_t found;
        Names next_outputs;
        bool taken;  // 1.wav holds an older file, to be kept whole
    };
    const std::vector<Case> cases = {
        // The second stream is found, and its name used up; its copy fails past the first MiB.
        {"the copy of a stream", 200'000, 3'000'000, MIB, 2, 2, {"2.wav", "3.wav"}, false},
        {"the copy of a stream that was to replace 1.wav", 200'000, 3'000'000, MIB, 2, 2, {"2.wav", "3.wav"}, true},
        // The window that would reach past the first MiB cannot be read.
        {"the scan between streams", 1'500'000, 1'000, MIB, 11, 1, {"1.wav", "2.wav"}, false},
    };
    for (const OutputWay& way : output_ways()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + way.what);
            remove_outputs();
            if (c.taken) put("1.wav", "older 1.wav");
            const std::string second = stream(static_cast<std::size_t>(c.second_size), 2);
            const std::string bytes =
                filler(10) + first + filler(static_cast<std::size_t>(c.second_at) - 50, 1) + second + filler(100, 2);
            put(name, bytes);
            put("good.dat", TWO_STREAMS);
            ToolCall call{KVANE_BINARY, {name, "good.dat"}, dir.string(), {}};
            call.extra_environment = {std::string("LD_PRELOAD=") + KVANE_FILE_FAULT_SHIM,
                                      "KVANE_FAIL_READS_OF=" + (fs::canonical(dir) / name).string(),
                                      "KVANE_FAIL_READS_FROM=" + std::to_string(c.failing_from)};
            if (!way.unnamed) call.extra_environment.push_back("KVANE_NO_UNNAMED_FILES=1");
            const ToolRun result = run_tool(call);
            expect_quiet_end(result);
            // The lines of the whole input up to the window that failed, then the error line.
            std::string lines = input_lines(name, bytes, 0);
            std::size_t cut = 0;
            for (std::size_t k = 0; k <= c.lines_before; ++k) cut = lines.find("\rProceeding file ", cut + 1);
            ASSERT_NE(cut, std::string::npos);
            lines.resize(cut);
            EXPECT_EQ(result.terminal, BANNER + SCANNING + lines + "\r\nERROR!!! cannot read " + shown +
                                           ": Input/output error\r\n" + two_streams_lines("good.dat", c.found));
            EXPECT_EQ(result.exit_status, EXIT_OUTPUT_FAILED);
            EXPECT_EQ(contents("0.wav"), first);
            EXPECT_EQ(contents(c.next_outputs[0]), STREAM_A);
            EXPECT_EQ(contents(c.next_outputs[1]), STREAM_B);
            Names left = {"0.wav", c.next_outputs[0], c.next_outputs[1], name, "good.dat"};
            if (c.taken) {
                EXPECT_EQ(contents("1.wav"), "older 1.wav");
                left.push_back("1.wav");
            }
            std::sort(left.begin(), left.end());
            EXPECT_EQ(entries(), left);
        }
    }
}

// A viewed input whose pages read as zeros while the file still seems to have them (its device
// failed: here the file is cut to nothing during the scan while the preloaded test library keeps
// reporting its size) is an input that cannot be read: its scan ends with the error line, the run
// goes on with the next input and ends with -3. (A file that really shrank is no error.)
TEST_F(Fault, AViewThatLosesPagesTheFileStillHasIsAReadError) {
    if (std::string_view(KVANE_FILE_FAULT_SHIM).empty()) {
        GTEST_SKIP() << "not tested here: views whose pages fail (needs the preloaded test library: native, "
                        "unsanitized builds only)";
    }
    if (!views_used_in(dir)) {
        GTEST_SKIP() << "not tested here: views whose pages fail (inputs are viewed on ext4, XFS and Btrfs only, "
                        "and the scratch directory is on none of them)";
    }
    // 1 GiB, a 4 KiB piece of data every 512 KiB: holes too short to step over, so the whole file
    // is viewed, page by page, which takes far longer than stopping the run at its first line:
    // the cut always comes before the scan's end.
    constexpr std::int64_t SIZE = GIB;
    std::vector<std::pair<std::int64_t, std::string>> pieces;
    for (std::int64_t at = 0; at < SIZE; at += 512 * 1024) pieces.emplace_back(at, filler(4096, 5));
    if (!make_sparse(dir / "c.dat", SIZE, pieces)) GTEST_SKIP() << "no sparse files here";
    put("good.dat", TWO_STREAMS);
    ToolCall call{KVANE_BINARY, {"c.dat", "good.dat"}, dir.string(), {}};
    call.extra_environment = {std::string("LD_PRELOAD=") + KVANE_FILE_FAULT_SHIM,
                              "KVANE_KEEP_SIZE_OF=" + (fs::canonical(dir) / "c.dat").string(),
                              "KVANE_KEPT_SIZE=" + std::to_string(SIZE)};
    call.terminal_read_pause_ms = 2;
    call.pause_at = "\rProceeding file c.dat, ";
    call.while_paused = [&](int) { fs::resize_file(dir / "c.dat", 0); };
    const ToolRun result = run_tool(call);
    expect_quiet_end(result);
    EXPECT_TRUE(result.paused);
    const std::string error_line = "\r\nERROR!!! cannot read c.dat: Input/output error\r\n";
    const std::size_t error_at = result.terminal.find(error_line);
    ASSERT_NE(error_at, std::string::npos) << "no error line";
    // Before it, the lines of c.dat up to where the scan met the lost pages.
    const std::string before = result.terminal.substr(0, error_at);
    const std::string whole = BANNER + SCANNING + input_lines("c.dat", SIZE, {}, 0);
    EXPECT_TRUE(whole.starts_with(before) && before.size() < whole.size() && whole[before.size()] == '\r')
        << "not the start of c.dat's lines, cut at a line: "
        << ::testing::PrintToString(before.substr(before.size() > 200 ? before.size() - 200 : 0));
    EXPECT_EQ(result.terminal.substr(error_at + error_line.size()), two_streams_lines("good.dat", 0));
    EXPECT_EQ(result.exit_status, EXIT_OUTPUT_FAILED);
    EXPECT_EQ(contents("0.wav"), STREAM_A);
    EXPECT_EQ(contents("1.wav"), STREAM_B);
    EXPECT_EQ(entries(), (Names{"0.wav", "1.wav", "c.dat", "good.dat"}));
}

// Two runs at once in one directory, over inputs whose streams differ, again and again: each
// output name ends up with a whole stream of that number from one run or the other, never a mix
// or a cut-off one, both runs go through, and nothing of theirs is left behind.
TEST_F(Fault, TwoRunsAtOnceInOneDirectory) {
    constexpr std::size_t STREAMS = 20;
    std::array<std::vector<std::string>, 2> streams;
    std::array<std::string, 2> inputs;
    const std::array<std::string, 2> names = {"one.dat", "two.dat"};
    for (std::size_t run_index = 0; run_index < 2; ++run_index) {
        for (std::size_t k = 0; k < STREAMS; ++k) {
            // Sizes that differ between the runs, so that they get out of step.
            const std::size_t size = 20'000 + (k * 7 + run_index * 13) % 11 * 15'000;
            streams[run_index].push_back(stream(size, static_cast<unsigned>(100 * run_index + k)));
            inputs[run_index] += filler(30, static_cast<unsigned>(k)) + streams[run_index].back();
        }
        put(names[run_index], inputs[run_index]);
    }
    Names expected = {names[0], names[1]};
    for (std::size_t k = 0; k < STREAMS; ++k) expected.push_back(output_name(k));
    std::sort(expected.begin(), expected.end());
    for (const OutputWay& way : output_ways()) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(std::string(way.what) + ", round " + std::to_string(round));
            remove_outputs();
            std::array<ToolRun, 2> results;
            std::array<std::thread, 2> runs;
            for (std::size_t run_index = 0; run_index < 2; ++run_index) {
                runs[run_index] = std::thread([&, run_index] {
                    results[run_index] =
                        run_tool(ToolCall{KVANE_BINARY, {names[run_index]}, dir.string(), way.environment});
                });
            }
            for (std::thread& thread : runs) thread.join();
            for (std::size_t run_index = 0; run_index < 2; ++run_index) {
                expect_quiet_end(results[run_index]);
                EXPECT_EQ(results[run_index].terminal,
                          BANNER + SCANNING + input_lines(names[run_index], inputs[run_index], 0));
                EXPECT_EQ(results[run_index].exit_status, 0);
            }
            for (std::size_t k = 0; k < STREAMS; ++k) {
                const std::optional<std::string> output = contents(output_name(k));
                EXPECT_TRUE(output == streams[0][k] || output == streams[1][k])
                    << output_name(k) << " is no stream " << k;
            }
            EXPECT_EQ(entries(), expected);
        }
    }
}

// No file can be made in a directory the user may not write to. One that was to replace 0.wav,
// itself writable, is reported as such, and 0.wav keeps its bytes; a free name is reported as a
// name that cannot be created. Either way the run ends with -3 and leaves nothing.
TEST_F(Fault, NoOutputCanBeMadeInADirectoryClosedToWriting) {
    const fs::path work = root / "closed";
    fs::create_directory(work);
    write_file(work / "one.dat", filler(20) + STREAM_A);
    ASSERT_EQ(chmod((work / "one.dat").c_str(), 0644), 0);
    ToolCall probe;
    const std::string unable = as_unprivileged_user({}, work, probe);
    if (!unable.empty()) GTEST_SKIP() << unable;
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    }
    struct Case {
        bool taken;  // 0.wav holds a file, writable by anyone
        std::string error_line;
    };
    const std::vector<Case> cases = {
        {true, "\r\nERROR!!! cannot create a file to replace 0.wav: Permission denied\r\n"},
        {false, "\r\nERROR!!! cannot create 0.wav: Permission denied\r\n"},
    };
    for (const OutputWay& way : output_ways()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.error_line + way.what);
            ASSERT_EQ(chmod(work.c_str(), 0755), 0);
            fs::remove(work / "0.wav");
            if (c.taken) {
                write_file(work / "0.wav", "old and writable");
                ASSERT_EQ(chmod((work / "0.wav").c_str(), 0666), 0);
            }
            restrict(work, 0555);
            ToolCall call;
            static_cast<void>(as_unprivileged_user({"one.dat"}, work, call));
            call.extra_environment = way.environment;
            const ToolRun result = run_tool(call);
            if (result.terminal.empty() && (result.exit_status == 126 || result.exit_status == 127)) {
                GTEST_SKIP() << "the unprivileged user cannot reach the tool or the scratch directory";
            }
            expect_quiet_end(result);
            EXPECT_EQ(result.terminal, BANNER + SCANNING + "\r\n" + c.error_line + progress("one.dat", 100, 1));
            EXPECT_EQ(result.exit_status, EXIT_OUTPUT_FAILED);
            if (c.taken) {
                EXPECT_EQ(read_file(work / "0.wav"), "old and writable");
            }
            EXPECT_EQ(sorted_entries(work), (c.taken ? Names{"0.wav", "one.dat"} : Names{"one.dat"}));
        }
    }
}

// A large input viewed in place gives its pages back behind the scan: the tool's peak memory
// stays a few MiB however much of the file it has seen. The file holds real data (a hole maps no
// page), and lies where views are used.
TEST_F(Fault, ViewedInputsAreGivenBackBehindTheScan) {
    if (!views_used_in(dir)) {
        GTEST_SKIP() << "not tested here: pages of a view given back (inputs are viewed on ext4, XFS and Btrfs "
                        "only, and the scratch directory is on none of them)";
    }
    constexpr std::int64_t SIZE = 256 * MIB;
    {
        std::ofstream file(dir / "large.dat", std::ios::binary | std::ios::trunc);
        const std::string piece = filler(static_cast<std::size_t>(MIB), 3);
        for (std::int64_t written = 0; written < SIZE; written += MIB) file << piece;
        ASSERT_TRUE(file.good());
    }
    // The run's peak as the harness has it also counts what the forked copy of this process held
    // before the tool started, which a test process that has run others (under a sanitizer, which
    // keeps freed memory a while) may hold much of. The peak of the tool's own memory (VmHWM,
    // which starts afresh with the program and only grows) is read while it runs instead.
    long own_peak_kib = -1;
    ToolCall call{KVANE_BINARY, {"large.dat"}, dir.string(), {}};
    call.while_running = [&](int pid) {
        while (!has_ended(pid)) {
            own_peak_kib = std::max(own_peak_kib, memory_high_water_kib(pid));
            usleep(500);
        }
    };
    const ToolRun result = run_tool(call);
    expect_quiet_end(result);
    EXPECT_EQ(result.exit_status, 0);
    expect_same_text(result.terminal, BANNER + SCANNING + input_lines("large.dat", SIZE, {}, 0));
    const long peak_kib = own_peak_kib > 0 ? own_peak_kib : result.peak_memory_kib;
    EXPECT_LT(peak_kib, KVANE_PEAK_MEMORY_LIMIT_KIB);
    RecordProperty("peak_memory_kib", static_cast<int>(peak_kib));
    EXPECT_EQ(entries(), (Names{"large.dat"}));
}

// A run started with an interrupt ignored (SIGHUP under nohup, say) keeps ignoring it: the signal
// sent while a large stream is half written neither ends the run nor costs a stream.
TEST_F(Fault, InterruptsIgnoredFromTheStartStayIgnored) {
    const fs::path where = fs::canonical(dir);
    const std::string small = stream(1000, 21);
    constexpr std::int64_t LARGE = 64 * MIB;
    std::int64_t size = 0;
    std::vector<PlacedSignature> placed;
    ASSERT_TRUE(write_large_input(dir / "big.dat", small, LARGE, size, placed));
    // The run inherits what this process ignores.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &before), 0);
    bool signalled = false;
    ToolRun result;
    // A busy machine may let the run write the whole stream before the signal: then it is run again.
    for (int attempt = 0; attempt < 3 && !signalled; ++attempt) {
        remove_outputs();
        ToolCall call{KVANE_BINARY, {"big.dat"}, dir.string(), {}};
        call.while_running = [&](int pid) { signalled = signal_mid_stream(pid, SIGHUP, where, LARGE); };
        result = run_tool(call);
    }
    sigaction(SIGHUP, &before, nullptr);
    EXPECT_TRUE(signalled) << "every run wrote its large stream before SIGHUP could be sent";
    expect_quiet_end(result);
    expect_same_text(result.terminal, BANNER + SCANNING + input_lines("big.dat", size, placed, 0));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(contents("0.wav"), small);
    const std::optional<std::string> whole = contents("1.wav");
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(static_cast<std::int64_t>(whole->size()), LARGE);
    std::ifstream input(dir / "big.dat", std::ios::binary);
    input.seekg(placed[1].at);
    std::string expected(static_cast<std::size_t>(LARGE), '\0');
    input.read(expected.data(), LARGE);
    EXPECT_TRUE(*whole == expected) << "1.wav differs from the large stream";
    EXPECT_EQ(entries(), (Names{"0.wav", "1.wav", "big.dat"}));
}

}  // namespace
