// Fault tests of large files: real runs of the built tool over sparse files past 4 GiB, as large as
// the file system allows, and of 2^63 - 1 bytes. Streams anywhere in them are found and come out
// whole, no position overflows, a hole costs the terminal only what it shows, and the tool's
// memory stays small.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fault_fixture.h"
#include "support/reference_windows.h"
#include "support/run_tool.h"
#include "support/tool_inputs.h"
#include "support/tool_texts.h"

namespace {

// A file past 4 GiB (sparse, so it costs no disk): streams just past 2 GiB, across 4 GiB and
// past it are found where they are and come out whole, and the percentages use the whole size.
// Then the same file cut to 4 GiB + 10 bytes (a size of 10 in 32 bits, too small to be listed):
// it is listed and scanned to 100%, and the stream across 4 GiB, now running past the end, is
// zero-filled. The file is read through a buffer of fixed size, so the tool's memory stays small.
TEST_F(Fault, FilesBeyondFourGibibytes) {
    const std::string past_2 = stream(1000, 1);
    const std::string across_4 = stream(1000, 2);
    const std::string past_4 = stream(1000, 3);
    constexpr std::int64_t total = 1016;
    // Holes read from a tmpfs cost nothing; elsewhere the first reading of 4 GiB of holes takes
    // the kernel some 10 s (the second finds them in the page cache).
    if (mount_tmpfs("sparse", 0)) dir = mounted;
    const fs::path big = dir / "big.dat";
    if (!make_sparse(big, 4 * GIB + MIB,
                     {{2 * GIB + 5, past_2}, {4 * GIB - 20, across_4}, {4 * GIB + 300007, past_4}})) {
        GTEST_SKIP() << "this file system cannot hold a sparse file past 4 GiB";
    }
    struct Case {
        const char* what;
        std::int64_t size;
        std::vector<PlacedSignature> streams;
        std::vector<std::string> outputs;
    };
    const std::vector<Case> cases = {
        {"4 GiB + 1 MiB",
         4 * GIB + MIB,
         {{2 * GIB + 5, total}, {4 * GIB - 20, total}, {4 * GIB + 300007, total}},
         {past_2, across_4, past_4}},
        {"cut to 4 GiB + 10 bytes",
         4 * GIB + 10,
         {{2 * GIB + 5, total}, {4 * GIB - 20, total}},
         {past_2, across_4.substr(0, 30) + std::string(total - 30, '\0')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        remove_outputs();
        fs::resize_file(big, static_cast<std::uintmax_t>(c.size));
        const ToolRun result = run({"big.dat"});
        expect_quiet_end(result);
        expect_same_text(result.terminal, BANNER + SCANNING + input_lines("big.dat", c.size, c.streams, 0));
        EXPECT_TRUE(result.terminal.ends_with(progress("big.dat", 100, static_cast<std::int64_t>(c.outputs.size()))));
        EXPECT_EQ(result.exit_status, 0);
        for (std::size_t k = 0; k < c.outputs.size(); ++k) {
            EXPECT_EQ(contents(output_name(k)), c.outputs[k]) << output_name(k);
        }
        EXPECT_EQ(entries().size(), c.outputs.size() + 1);
        EXPECT_LT(result.peak_memory_kib, KVANE_PEAK_MEMORY_LIMIT_KIB);
        RecordProperty(c.size == 4 * GIB + 10 ? "peak_memory_kib_cut" : "peak_memory_kib",
                       static_cast<int>(result.peak_memory_kib));
    }
}

// What a terminal as wide as any line shows once it has taken `bytes`: its rows from the first,
// with "\r" taking the cursor back to the start of its row and "\n" down to the next one, and
// every other byte written over what stands at the cursor.
std::vector<std::string> screen_of(const std::string& bytes) {
    std::vector<std::string> rows(1);
    std::size_t row = 0;
    std::size_t column = 0;
    for (const char byte : bytes) {
        if (byte == '\r') {
            column = 0;
        } else if (byte == '\n') {
            if (++row == rows.size()) rows.emplace_back();
        } else {
            if (rows[row].size() <= column) rows[row].resize(column + 1, ' ');
            rows[row][column++] = byte;
        }
    }
    return rows;
}

// A hole at a terminal costs what it shows: a line the terminal shows already is not written
// again, so the windows of a hole are counted up to each change of the percentage. A file of 16
// GiB, two streams and holes, ends on the screen that a line from each of its 171,799 windows
// left, with one line for each percentage and each stream found. A file as large as the file
// system allows (1 PiB on tmpfs, 16 TiB on ext4) sends as few, where a line for each of its
// windows would be gigabytes.
TEST_F(Fault, AHoleAtATerminalCostsWhatItShows) {
    const std::string first = stream(1000, 11);
    const std::string second = stream(2000, 12);
    // A tmpfs, where one can be mounted, holds files of 1 PiB, and its files are read, not viewed
    // (qemu-i386 and qemu-arm view files past 4 GiB wrongly).
    if (mount_tmpfs("sparse", 0)) dir = mounted;
    const std::vector<std::pair<std::int64_t, std::string>> pieces = {{4096, first}, {16 * GIB - 300'000, second}};
    if (!make_sparse(dir / "big.dat", 16 * GIB, pieces)) GTEST_SKIP() << "no sparse files of 16 GiB here";
    const std::vector<PlacedSignature> placed = {{4096, 1016}, {16 * GIB - 300'000, 2016}};
    std::string every_window = BANNER + SCANNING + "\r\n";
    std::int64_t found = 0;
    for (const ScanWindow& window : scan_windows(16 * GIB, placed)) {
        if (window.taken >= 0) ++found;
        every_window += progress("big.dat", window.percent, found);
    }
    ToolRun result = run({"big.dat"});
    expect_quiet_end(result);
    expect_same_text(result.terminal, BANNER + SCANNING + input_lines("big.dat", 16 * GIB, placed, 0));
    EXPECT_EQ(screen_of(result.terminal), screen_of(every_window));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(contents("0.wav"), first);
    EXPECT_EQ(contents("1.wav"), second);

    fs::remove(dir / "big.dat");
    remove_outputs();
    std::int64_t size = 0;
    for (const std::int64_t tried : {std::int64_t{1} << 50, (std::int64_t{16} << 40) - 4096}) {
        if (make_sparse(dir / "largest.dat", tried, {{4096, first}, {tried - 300'000, second}})) {
            size = tried;
            break;
        }
    }
    if (size == 0) GTEST_SKIP() << "no sparse file of 16 TiB or more here";
    RecordProperty("largest_size", std::to_string(size));
    result = run({"largest.dat"});
    expect_quiet_end(result);
    EXPECT_EQ(result.terminal, BANNER + SCANNING + every_percent_lines("largest.dat", {{99, 2}, {100, 2}}));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(contents("0.wav"), first);
    EXPECT_EQ(contents("1.wav"), second);
}

// A file of 2^63 - 1 bytes, the largest there can be, on XFS, a file system that allows it (a
// tmpfs takes the size too, but reports no data in such a file): no position of the scan
// overflows, so it ends, at a terminal and without one. Its streams lie at 4 KiB, 300 KB before
// its end, and 100 bytes before it, declaring 1000 bytes more than the file has, which are written
// as zeros.
TEST_F(Fault, AFileOfTheLargestSizeIsScannedToItsEnd) {
    if (!std::string_view(KVANE_EMULATOR).empty() && sizeof(void*) < 8) {
        GTEST_SKIP() << "not tested under a 32-bit emulator: qemu-i386 and qemu-arm view a file at an offset of "
                        "4 GiB or more from the offset's low 32 bits";
    }
    const std::string reason = mount_xfs("xfs");
    if (!reason.empty()) GTEST_SKIP() << "no XFS file system to hold the file: " << reason;
    dir = mounted;
    constexpr std::int64_t size = INT64_MAX;
    const std::string first = stream(1000, 13);
    const std::string second = stream(2000, 14);
    const std::string last = signature(1092) + body(84, 15);
    if (!make_sparse(dir / "huge.dat", size, {{4096, first}, {size - 300'000, second}, {size - 100, last}})) {
        GTEST_SKIP() << "this XFS cannot hold a file of 2^63 - 1 bytes";
    }
    for (const TerminalKind terminal : {TerminalKind::pseudo, TerminalKind::none}) {
        SCOPED_TRACE(terminal == TerminalKind::pseudo ? "terminal" : "no terminal");
        remove_outputs();
        ToolCall call{KVANE_BINARY, {"huge.dat"}, dir.string(), {}};
        call.terminal = terminal;
        const ToolRun result = run_tool(call);
        expect_quiet_end(result);
        EXPECT_EQ(result.terminal, terminal == TerminalKind::pseudo
                                       ? BANNER + SCANNING + every_percent_lines("huge.dat", {{99, 2}, {100, 3}})
                                       : "");
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(contents("0.wav"), first);
        EXPECT_EQ(contents("1.wav"), second);
        EXPECT_EQ(contents("2.wav"), last + std::string(1000, '\0'));
    }
}

}  // namespace
