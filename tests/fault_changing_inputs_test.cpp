// Fault tests of inputs that change under the run: real runs of the built tool stopped at a known
// point while an input is removed, replaced, shrunk or grown, between the listing and the scan and
// during the scan. An input is scanned as it is when opened, and what it loses reads as zeros.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/bus_error_probe.h"
#include "support/fault_fixture.h"
#include "support/reference_windows.h"
#include "support/run_tool.h"
#include "support/scratch.h"
#include "support/tool_inputs.h"
#include "support/tool_texts.h"

namespace {

// How many bytes the process has read so far, by its own account; -1 when unknown.
std::int64_t bytes_read_by(int pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::int64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return -1;
}

// Pieces of filler, 4 KiB each, one every 1 MiB and 4 KiB from `from` up to `to`: the holes between
// them are just long enough to be stepped over, so the scan asks where each piece lies and views
// it, some 20 ms a GiB; long enough for a test to stop the run there, where a hole alone is passed
// at once.
std::vector<std::pair<std::int64_t, std::string>> paced_pieces(std::int64_t from, std::int64_t to) {
    std::vector<std::pair<std::int64_t, std::string>> pieces;
    for (std::int64_t at = from; at + 4096 <= to; at += MIB + 4096) pieces.emplace_back(at, filler(4096, 9));
    return pieces;
}

// An input changed at a known point of a run: the tool is stopped when it shows its first
// progress line for the input paused_name, provided it has by then read fewer than read_limit
// bytes and made no output (a busy machine may stop it later: then the run is tried again, after
// prepare), and change is made while it stands still. Returns the run, or nullopt when no try
// stopped in time. The tool's scan may run ahead of what its terminal shows: through a hole of
// any size at once, and through data by what the terminal, and the tool's own queue and room for
// progress lines, hold. What must come after the stop lies further in, behind data the scan must
// visit (paced_pieces).
std::optional<ToolRun> run_with_change(const fs::path& dir, const Names& arguments, const std::string& paused_name,
                                       std::int64_t read_limit, const std::function<void()>& prepare,
                                       const std::function<void()>& change) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        prepare();
        bool in_time = false;
        ToolCall call{KVANE_BINARY, arguments, dir.string(), {}};
        call.pause_at = "\rProceeding file " + paused_name + ", ";
        call.while_paused = [&](int pid) {
            const std::int64_t read = bytes_read_by(pid);
            in_time = read >= 0 && read < read_limit && !fs::exists(dir / output_name(0));
            if (in_time) change();
        };
        ToolRun result = run_tool(call);
        if (in_time) return result;
    }
    return std::nullopt;
}

// Between the listing and the scan: the second input is changed while the first, 2 GiB of
// filler pieces and holes, is being scanned. It is then scanned as it is when opened: gone, or no longer a regular
// file, it is passed over in silence (a FIFO is never waited on); shrunk, its stream is cut and
// zero-filled; grown, its new stream is found too.
TEST_F(Fault, InputChangedBetweenListingAndScan) {
    enum class Change { removed, fifo, directory, device_link, looping_link, shrunk_small, shrunk_into_stream, grown };
    struct Case {
        const char* what;
        Change change;
        std::string shown;  // after a.dat's lines
        Names outputs;
    };
    const std::string third = stream(14, 3);
    const std::string cut_a = TWO_STREAMS.substr(10, 20) + std::string(20, '\0');
    const std::vector<Case> cases = {
        {"removed", Change::removed, "", {}},
        {"replaced by a FIFO", Change::fifo, "", {}},
        {"replaced by a directory", Change::directory, "", {}},
        {"replaced by a link to /dev/zero", Change::device_link, "", {}},
        {"replaced by a looping link", Change::looping_link, "", {}},
        {"shrunk to 10 bytes", Change::shrunk_small, "\r\n", {}},
        {"shrunk into its first stream",
         Change::shrunk_into_stream,
         input_lines("b.dat", TWO_STREAMS.substr(0, 30), 0),
         {cut_a}},
        {"grown by a stream", Change::grown, input_lines("b.dat", TWO_STREAMS + third, 0), {STREAM_A, STREAM_B, third}},
    };
    constexpr std::int64_t first_size = 2 * GIB;
    if (!make_sparse(dir / "a.dat", first_size, paced_pieces(0, first_size))) GTEST_SKIP() << "no sparse files here";
    const fs::path second = dir / "b.dat";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto prepare = [&] {
            remove_outputs();
            fs::remove_all(second);
            write_file(second, TWO_STREAMS);
        };
        const auto change = [&] {
            if (c.change == Change::shrunk_small) fs::resize_file(second, 10);
            if (c.change == Change::shrunk_into_stream) fs::resize_file(second, 30);
            if (c.change == Change::grown) std::ofstream(second, std::ios::binary | std::ios::app) << third;
            if (c.change < Change::shrunk_small) fs::remove(second);
            if (c.change == Change::fifo) mkfifo(second.c_str(), 0644);
            if (c.change == Change::directory) fs::create_directory(second);
            if (c.change == Change::device_link) fs::create_symlink("/dev/zero", second);
            if (c.change == Change::looping_link) fs::create_symlink("b.dat", second);
        };
        const std::optional<ToolRun> result =
            run_with_change(dir, {"a.dat", "b.dat"}, "a.dat", first_size / 2, prepare, change);
        ASSERT_TRUE(result.has_value()) << "the run could not be stopped while it read a.dat";
        expect_quiet_end(*result);
        expect_same_text(result->terminal, BANNER + SCANNING + input_lines("a.dat", first_size, {}, 0) + c.shown);
        EXPECT_EQ(result->exit_status, 0);
        for (std::size_t k = 0; k < c.outputs.size(); ++k) {
            EXPECT_EQ(contents(output_name(k)), c.outputs[k]) << output_name(k);
        }
        EXPECT_FALSE(contents(output_name(c.outputs.size())).has_value());
    }
}

// During the scan: a 2 GiB input with two streams, at 1.5 GiB and 1.75 GiB, is changed while its
// first megabytes are scanned. Its size is taken when it is opened: what it has lost reads as
// zeros (no byte left over from an earlier read is ever taken for its content), what it gains is
// not looked at, and a file removed while open is read to its end.
TEST_F(Fault, InputChangedDuringItsScan) {
    constexpr std::int64_t size = 2 * GIB;
    constexpr std::int64_t first_at = 1536 * MIB;
    constexpr std::int64_t second_at = 1792 * MIB;
    const std::string first = stream(1000, 5);
    const std::string second = stream(1000, 6);
    // Letters fill the 2 MiB before the first stream, so that a byte left over in the read buffer
    // from there would show in what is extracted after the cut; pieces of them before that make
    // the scan take long enough to be stopped before it reaches the streams.
    std::vector<std::pair<std::int64_t, std::string>> pieces = paced_pieces(0, first_at - 2 * MIB);
    pieces.insert(
        pieces.end(),
        {{first_at - 2 * MIB, filler(static_cast<std::size_t>(2 * MIB))}, {first_at, first}, {second_at, second}});
    const std::vector<PlacedSignature> both = {{first_at, 1016}, {second_at, 1016}};
    enum class Change { removed, shrunk_before_streams, shrunk_into_first, grown };
    struct Case {
        const char* what;
        Change change;
        std::vector<PlacedSignature> found;
        Names outputs;
    };
    const std::vector<Case> cases = {
        {"removed", Change::removed, both, {first, second}},
        {"shrunk before its streams", Change::shrunk_before_streams, {}, {}},
        {"shrunk into its first stream",
         Change::shrunk_into_first,
         {{first_at, 1016}},
         {first.substr(0, 100) + std::string(916, '\0')}},
        {"grown by a stream", Change::grown, both, {first, second}},
    };
    const fs::path input = dir / "c.dat";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.change == Change::shrunk_before_streams || c.change == Change::shrunk_into_first) &&
            !bus_errors_in_views_recoverable()) {
            std::printf("case \"%s\" skipped: %s\n", c.what, NO_BUS_ERROR_RECOVERY);
            continue;
        }
        bool made = true;
        const auto prepare = [&] {
            remove_outputs();
            made = made && make_sparse(input, size, pieces);
        };
        const auto change = [&] {
            switch (c.change) {
                case Change::removed: fs::remove(input); break;
                case Change::shrunk_before_streams: fs::resize_file(input, 100 * MIB); break;
                case Change::shrunk_into_first: fs::resize_file(input, first_at + 100); break;
                case Change::grown: std::ofstream(input, std::ios::binary | std::ios::app) << stream(100, 7); break;
            }
        };
        const std::optional<ToolRun> result = run_with_change(dir, {"c.dat"}, "c.dat", 100 * MIB, prepare, change);
        if (!made) GTEST_SKIP() << "no sparse files here";
        ASSERT_TRUE(result.has_value()) << "the run could not be stopped early in the scan of c.dat";
        expect_quiet_end(*result);
        expect_same_text(result->terminal, BANNER + SCANNING + input_lines("c.dat", size, c.found, 0));
        EXPECT_EQ(result->exit_status, 0);
        for (std::size_t k = 0; k < c.outputs.size(); ++k) {
            EXPECT_EQ(contents(output_name(k)), c.outputs[k]) << output_name(k);
        }
        EXPECT_FALSE(contents(output_name(c.outputs.size())).has_value());
    }
}

}  // namespace
