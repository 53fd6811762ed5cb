// Fault tests: real runs of the built tool against inputs and surroundings that misbehave. Files
// that are not regular files, odd and overlong names, inputs that change while the run is under
// way, files past 4 GiB, a read-only file system for the outputs, inputs that cannot be read, and
// a directory of thousands of files. Every run must end (the harness kills it after a minute),
// list exactly the files it should, and write exactly the streams it found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "front/texts.h"
#include "support/bus_error_probe.h"
#include "support/run_tool.h"
#include "support/tool_inputs.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;

const std::string BANNER = std::string(BANNER_LINE_1) + BANNER_LINE_2;
const std::string SCANNING = SCANNING_FOLDERS;

constexpr int EXIT_OUTPUT_FAILED = 253;

constexpr std::int64_t MIB = std::int64_t{1} << 20;
constexpr std::int64_t GIB = std::int64_t{1} << 30;

using Names = std::vector<std::string>;

// ---- Building inputs ----------------------------------------------------------------------






// A 120-byte input with two streams, A at offset 10 (40 bytes) and B at offset 70 (30 bytes).
const std::string STREAM_A = stream(24, 1);
const std::string STREAM_B = stream(14, 2);
const std::string TWO_STREAMS = filler(10) + STREAM_A + filler(20, 1) + STREAM_B + filler(20, 2);

// ---- Expected terminal bytes --------------------------------------------------------------


// A stream inside an input: where its signature starts and the total its header declares.
struct Placed {
    std::int64_t at;
    std::int64_t total;
};

// The bytes one opened input of size bytes puts on the terminal, when its only signatures are
// the given ones (in order) and `before` streams were found earlier in the run: its line break,
// then a progress line per window. Windows of 100000 bytes overlap by 16; a window takes the
// first signature that starts in it at least 17 bytes before its end, and the next window starts
// where that stream ends (16 bytes on for a total that is not positive).
std::string input_lines(const std::string& name, std::int64_t size, const std::vector<Placed>& streams,
                        std::int64_t before) {
    std::string text = "\r\n";
    std::int64_t pos = 0;
    std::int64_t found = before;
    std::size_t next_stream = 0;
    while (pos + 16 < size) {
        const std::int64_t window_end = std::min(pos + 100000, size);
        while (next_stream < streams.size() && streams[next_stream].at < pos) ++next_stream;
        std::int64_t next = window_end - 16;
        if (next_stream < streams.size() && streams[next_stream].at + 17 <= window_end) {
            const Placed& taken = streams[next_stream++];
            ++found;
            next = taken.at + (taken.total > 0 ? taken.total : 16);
        }
        pos = next;
        text += progress(name, pos + 16 < size ? (pos + 16) * 100 / size : 100, found);
    }
    return text;
}

// TWO_STREAMS scanned under name with `before` streams found earlier in the run.
std::string two_streams_lines(const std::string& name, std::int64_t before) {
    return input_lines(name, 120, {{10, 40}, {70, 30}}, before);
}

// What a run shows when each of names holds TWO_STREAMS.
std::string two_streams_run(const Names& names) {
    std::string text = BANNER + SCANNING;
    for (std::size_t k = 0; k < names.size(); ++k) text += two_streams_lines(names[k], 2 * static_cast<std::int64_t>(k));
    return text;
}

// Compares terminal texts that may be megabytes long, showing only where they part.
void expect_same_text(const std::string& actual, const std::string& expected) {
    if (actual == expected) return;
    const auto parted = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    const auto at = static_cast<std::size_t>(parted.first - actual.begin());
    const std::size_t from = at > 100 ? at - 100 : 0;
    ADD_FAILURE() << "terminal texts part at byte " << at << " (actual " << actual.size() << " bytes, expected "
                  << expected.size() << ")\n  actual:   " << ::testing::PrintToString(actual.substr(from, 200))
                  << "\n  expected: " << ::testing::PrintToString(expected.substr(from, 200));
}

// ---- Files --------------------------------------------------------------------------------



// Makes path a file of size bytes that holds each piece at its offset and zeros (holes) elsewhere.
// Returns false when the file system refuses the length or cannot leave holes.
bool make_sparse(const fs::path& path, std::int64_t size, const std::vector<std::pair<std::int64_t, std::string>>& pieces) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool made = ftruncate(fd, static_cast<off_t>(size)) == 0;
    for (const auto& [offset, bytes] : pieces) {
        made = made && pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                           static_cast<ssize_t>(bytes.size());
    }
    struct stat info {};
    made = made && fstat(fd, &info) == 0 && static_cast<std::int64_t>(info.st_blocks) * 512 < 64 * MIB;
    close(fd);
    if (!made) unlink(path.c_str());
    return made;
}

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

// The hex output name of the k-th stream of a run.
std::string output_name(std::size_t k) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx.wav", k);
    return text;
}


class Fault : public ::testing::Test {
protected:
    void SetUp() override {
        root = make_scratch_directory("kvane-fault");
        ASSERT_FALSE(root.empty());
        dir = root;
    }

    void TearDown() override {
        if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
        for (const fs::path& path : locked) chmod(path.c_str(), 0700);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    void put(const std::string& name, const std::string& bytes) { write_file(dir / name, bytes); }

    std::optional<std::string> contents(const std::string& name) const { return read_file(dir / name); }

    // The names in the working directory (not recursive), sorted.
    Names entries() const { return sorted_entries(dir); }

    void remove_outputs() const { remove_wav_files(dir); }

    // Gives path the mode, and has it made removable again at the end.
    void restrict(const fs::path& path, mode_t mode) {
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        locked.push_back(path);
    }

    ToolRun run(const Names& arguments) const { return run_tool(ToolCall{KVANE_BINARY, arguments, dir.string(), {}}); }

    // Expects the outputs of a run over inputs that each hold TWO_STREAMS: 0.wav, 1.wav, ... in
    // pairs, and no other output.
    void expect_two_streams_outputs(std::size_t inputs) const {
        std::size_t outputs = 0;
        for (const std::string& name : entries()) {
            if (name.ends_with(".wav")) ++outputs;
        }
        EXPECT_EQ(outputs, 2 * inputs);
        for (std::size_t k = 0; k < 2 * inputs; ++k) {
            EXPECT_EQ(contents(output_name(k)), k % 2 == 0 ? STREAM_A : STREAM_B) << output_name(k);
        }
    }

    // Runs the tool on arguments, from a directory without outputs, and expects exactly the
    // inputs scanned (each holding TWO_STREAMS) to be scanned, in that order, and nothing else.
    void expect_run_scans(const Names& arguments, const Names& scanned) const {
        remove_outputs();
        const ToolRun result = run(arguments);
        expect_quiet_end(result);
        EXPECT_EQ(result.terminal, two_streams_run(scanned));
        EXPECT_EQ(result.exit_status, 0);
        expect_two_streams_outputs(scanned.size());
    }

    // Mounts a fresh tmpfs (read-only with MS_RDONLY) on the new directory name inside the
    // scratch directory, to be taken down at the end. Returns false, with the reason in errno,
    // when this process may not mount file systems.
    bool mount_tmpfs(const std::string& name, unsigned long flags) {
        const fs::path point = root / name;
        fs::create_directory(point);
        if (mount("kvane-test", point.c_str(), "tmpfs", flags, "size=16m") != 0) {
            const int reason = errno;
            fs::remove(point);
            errno = reason;
            return false;
        }
        mounted = point;
        return true;
    }

    fs::path root;  // the scratch directory, removed at the end
    fs::path dir;  // where the tool runs and the helpers above work: root, or a mount inside it
    fs::path mounted;  // a file system mounted inside root by the test, taken down first
    std::vector<fs::path> locked;  // paths whose mode the test took away
};

// ---- What is listed -----------------------------------------------------------------------

// Only regular files are listed, whether named or matched: FIFOs (never opened, so never
// waited on), devices, directories, and links that lead nowhere or round in a circle are
// passed over in silence; a link to a regular file is scanned under the link's name.
TEST_F(Fault, OnlyRegularFilesAreListed) {
    fs::create_directory(dir / "odd");
    put("odd/only", TWO_STREAMS);
    ASSERT_EQ(mkfifo((dir / "odd/fifo").c_str(), 0644), 0);
    fs::create_directory(dir / "odd/sub");
    fs::create_symlink("nowhere", dir / "odd/dangling");
    fs::create_symlink("loop", dir / "odd/loop");
    fs::create_symlink("ring_b", dir / "odd/ring_a");
    fs::create_symlink("ring_a", dir / "odd/ring_b");
    fs::create_symlink("/dev/zero", dir / "odd/zero");
    fs::create_symlink("/dev/null", dir / "odd/null");
    fs::create_symlink("..", dir / "odd/up");
    fs::create_symlink("odd/only", dir / "link");

    struct Case {
        Names arguments;
        Names scanned;
    };
    const std::vector<Case> cases = {
        {{"odd/*"}, {"odd/only"}},
        {{"odd/fifo"}, {}},
        {{"odd/fif?"}, {}},
        {{"odd/dangling", "odd/loop", "odd/ring_a", "odd/dang*", "odd/loo?", "odd/ring*"}, {}},
        {{"odd/zero", "odd/null", "/dev/zero", "/dev/null", "/dev/zer?", "/dev/nul?"}, {}},
        {{"odd/sub", "odd/sub/", "odd/su?", "odd/", "odd/.", "odd//"}, {}},
        {{"link"}, {"link"}},
        {{"odd/fifo", "odd/only", "/dev/zero", "odd/loop", "link", "odd/sub"}, {"odd/only", "link"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        expect_run_scans(c.arguments, c.scanned);
    }
    EXPECT_EQ(contents("odd/only"), TWO_STREAMS);
}

// Names are shown, opened and matched byte for byte: spaces, line breaks, tabs, quotes, '%'
// (never taken for a format), '\', '[' and bytes that are not UTF-8, also in the directory part.
TEST_F(Fault, OddNamesAreShownByteForByte) {
    const Names names = {
        "with space.dat", " lead and trail ", "line\nbreak.dat", "tab\there.dat", "\xff\xfe.dat",
        "-dash.dat", "quote\"'.dat", "%s%n%x%%.dat", "back\\slash.dat", "[ab].dat", "\x01\x7f.dat",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(::testing::PrintToString(name));
        put(name, TWO_STREAMS);
        // Named as it is, and matched by a pattern that has a '?' for its first byte.
        for (const std::string& argument : {name, "?" + name.substr(1)}) {
            remove_outputs();
            const ToolRun result = run({argument});
            expect_quiet_end(result);
            EXPECT_EQ(result.terminal, two_streams_run({name}));
            EXPECT_EQ(result.exit_status, 0);
            expect_two_streams_outputs(1);
        }
        EXPECT_EQ(contents(name), TWO_STREAMS);
        fs::remove(dir / name);
    }

    const std::string folder = "folder \n\xff";
    fs::create_directory(dir / folder);
    put(folder + "/in \xfe.dat", TWO_STREAMS);
    remove_outputs();
    const ToolRun result = run({folder + "/*"});
    expect_quiet_end(result);
    EXPECT_EQ(result.terminal, two_streams_run({folder + "/in \xfe.dat"}));
    EXPECT_EQ(result.exit_status, 0);
    expect_two_streams_outputs(1);
}

// Patterns of 4096 bytes and more. A name the system can still open (under 4096 bytes) is found
// and shown whole; a longer one finds nothing and harms nothing. A last component of thousands
// of wildcards matches like a short one.
TEST_F(Fault, LongPatterns) {
    const auto dots = [](std::size_t count) {
        std::string text;
        for (std::size_t k = 0; k < count; ++k) text += "./";
        return text;
    };
    // Twenty nested directories with 200-byte names: a 4020-byte directory part.
    std::string deep;
    for (char letter = 'a'; letter < 'a' + 20; ++letter) deep += std::string(200, letter) + "/";
    deep.pop_back();
    ASSERT_TRUE(fs::create_directories(dir / deep));
    put("a.dat", TWO_STREAMS);
    put(deep + "/b.dat", TWO_STREAMS);

    struct Case {
        Names arguments;
        Names scanned;
    };
    const std::vector<Case> cases = {
        {{dots(2045) + "a.dat"}, {dots(2045) + "a.dat"}},  // 4095 bytes: the longest name there is
        {{dots(2046) + "a.dat"}, {}},  // 4097 bytes
        {{dots(2043) + "*.dat"}, {dots(2043) + "a.dat"}},
        {{dots(2043) + "*.dat*"}, {dots(2043) + "a.dat"}},
        {{dots(3000) + "*.dat"}, {}},
        {{std::string(5000, '*') + "a.dat"}, {"a.dat"}},
        {{std::string(5000, '*') + "?" + std::string(5000, '*') + "t"}, {"a.dat"}},
        {{std::string(5000, '?')}, {}},
        {{std::string(100000, 'x')}, {}},
        {{deep + "/b.dat"}, {deep + "/b.dat"}},
        {{deep + "/*"}, {deep + "/b.dat"}},
        {{deep + "/" + dots(40) + "b.dat"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0].size());
        expect_run_scans(c.arguments, c.scanned);
    }
}

// A directory of 3000 files of 40 bytes, every hundredth a stream, and 200 of 16 bytes: the 3000
// are listed once each, in the directory's order, and each stream goes to the output its place
// in that order gives it.
TEST_F(Fault, DirectoryOfThousandsOfFiles) {
    constexpr int file_count = 3000;
    std::vector<std::string> streams(file_count);
    Names expected_names;
    for (int k = 0; k < file_count; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.dat", k);
        expected_names.push_back(name);
        if (k % 100 == 7) streams[static_cast<std::size_t>(k)] = stream(24, static_cast<unsigned>(k));
        put(name, k % 100 == 7 ? streams[static_cast<std::size_t>(k)] : filler(40, static_cast<unsigned>(k)));
    }
    for (int k = 0; k < 200; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "s%03d.dat", k);
        put(name, filler(16));
    }

    const ToolRun result = run({"*.dat"});
    expect_quiet_end(result);
    EXPECT_EQ(result.exit_status, 0);
    ASSERT_TRUE(result.terminal.starts_with(BANNER + SCANNING));

    // Each file shows its line break and one progress line; the names come in readdir order.
    const std::string opening = "\r\n\rProceeding file ";
    Names seen;
    std::size_t at = BANNER.size() + SCANNING.size();
    std::size_t found = 0;
    while (at < result.terminal.size()) {
        ASSERT_EQ(result.terminal.compare(at, opening.size(), opening), 0) << "at byte " << at;
        const std::size_t name_end = result.terminal.find(", ", at + opening.size());
        ASSERT_NE(name_end, std::string::npos);
        const std::string name = result.terminal.substr(at + opening.size(), name_end - at - opening.size());
        const std::size_t index = std::stoul(name.substr(1, 4));
        ASSERT_LT(index, streams.size()) << name;
        const bool has_stream = !streams[index].empty();
        const std::string lines = input_lines(name, 40, has_stream ? std::vector<Placed>{{0, 24}} : std::vector<Placed>{},
                                              static_cast<std::int64_t>(found));
        if (has_stream) {
            EXPECT_EQ(contents(output_name(found)), streams[index]) << name;
            ++found;
        }
        ASSERT_EQ(result.terminal.compare(at, lines.size(), lines), 0) << name;
        seen.push_back(name);
        at += lines.size();
    }
    EXPECT_EQ(found, 30u);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected_names);
    EXPECT_EQ(entries().size(), 3000u + 200u + 30u);
}

// ---- Large files --------------------------------------------------------------------------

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
    if (!make_sparse(big, 4 * GIB + MIB, {{2 * GIB + 5, past_2}, {4 * GIB - 20, across_4}, {4 * GIB + 300007, past_4}})) {
        GTEST_SKIP() << "this file system cannot hold a sparse file past 4 GiB";
    }
    struct Case {
        const char* what;
        std::int64_t size;
        std::vector<Placed> streams;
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

// ---- Inputs that change under the run -----------------------------------------------------

// An input changed at a known point of a run: the tool is stopped when it shows its first
// progress line for the input paused_name, provided it has by then read fewer than read_limit
// bytes (a busy machine may stop it later: then the run is tried again, after prepare), and
// change is made while it stands still. Returns the run, or nullopt when no try stopped in time.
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
            in_time = read >= 0 && read < read_limit;
            if (in_time) change();
        };
        ToolRun result = run_tool(call);
        if (in_time) return result;
    }
    return std::nullopt;
}

// Between the listing and the scan: the second input is changed while the first, 256 MiB of
// zeros, is being scanned. It is then scanned as it is when opened: gone, or no longer a regular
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
        {"shrunk into its first stream", Change::shrunk_into_stream, input_lines("b.dat", 30, {{10, 40}}, 0),
         {cut_a}},
        {"grown by a stream", Change::grown, input_lines("b.dat", 150, {{10, 40}, {70, 30}, {120, 30}}, 0),
         {STREAM_A, STREAM_B, third}},
    };
    constexpr std::int64_t first_size = 256 * MIB;
    if (!make_sparse(dir / "a.dat", first_size, {})) GTEST_SKIP() << "no sparse files here";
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

// During the scan: a 256 MiB input with two streams, at 200 MiB and 250 MiB, is changed while its
// first megabytes are scanned. Its size is taken when it is opened: what it has lost reads as
// zeros (no byte left over from an earlier read is ever taken for its content), what it gains is
// not looked at, and a file removed while open is read to its end.
TEST_F(Fault, InputChangedDuringItsScan) {
    constexpr std::int64_t size = 256 * MIB;
    const std::string first = stream(1000, 5);
    const std::string second = stream(1000, 6);
    // Letters fill the 2 MiB before the first stream, so that a byte left over in the read buffer
    // from there would show in what is extracted after the cut.
    const std::vector<std::pair<std::int64_t, std::string>> pieces = {
        {198 * MIB, filler(static_cast<std::size_t>(2 * MIB))}, {200 * MIB, first}, {250 * MIB, second}};
    const std::vector<Placed> both = {{200 * MIB, 1016}, {250 * MIB, 1016}};
    enum class Change { removed, shrunk_before_streams, shrunk_into_first, grown };
    struct Case {
        const char* what;
        Change change;
        std::vector<Placed> found;
        Names outputs;
    };
    const std::vector<Case> cases = {
        {"removed", Change::removed, both, {first, second}},
        {"shrunk before its streams", Change::shrunk_before_streams, {}, {}},
        {"shrunk into its first stream", Change::shrunk_into_first, {{200 * MIB, 1016}},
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
                case Change::shrunk_into_first: fs::resize_file(input, 200 * MIB + 100); break;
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

// ---- Surroundings that refuse ---------------------------------------------------------------

// The current directory on a read-only file system: every output is reported as it fails, the
// run goes on to the end, and it ends with -3.
TEST_F(Fault, OutputsOnAReadOnlyFileSystem) {
    put("a.dat", TWO_STREAMS);
    if (!mount_tmpfs("ro", MS_RDONLY)) {
        GTEST_SKIP() << "cannot mount a read-only file system here: " << std::strerror(errno);
    }
    const ToolRun result = run_tool(ToolCall{KVANE_BINARY, {"../a.dat"}, mounted.string(), {}});
    expect_quiet_end(result);
    const std::string refused = "\r\nERROR!!! cannot create %.wav: Read-only file system\r\n";
    const auto error_line = [&](char digit) {
        std::string line = refused;
        line[line.find('%')] = digit;
        return line;
    };
    EXPECT_EQ(result.terminal, BANNER + SCANNING + "\r\n" + error_line('0') + progress("../a.dat", 55, 1) +
                                   error_line('1') + progress("../a.dat", 96, 2) + progress("../a.dat", 100, 2));
    EXPECT_EQ(result.exit_status, EXIT_OUTPUT_FAILED);
    EXPECT_TRUE(fs::is_empty(mounted));
    EXPECT_EQ(contents("a.dat"), TWO_STREAMS);
}

// Output names already taken by things other than files: a FIFO without a reader (opening it
// must not wait for one) and a link that leads nowhere are reported and used up; a link to an
// input is passed over, leaving the input whole; a link to /dev/null takes its stream silently.
TEST_F(Fault, OutputNamesTakenByOtherThings) {
    const std::string wave = stream(24, 8);
    put("a.dat", filler(10) + wave + filler(30, 1));
    ASSERT_EQ(mkfifo((dir / "0.wav").c_str(), 0644), 0);
    fs::create_symlink("a.dat", dir / "1.wav");
    fs::create_symlink("/dev/null", dir / "2.wav");
    fs::create_symlink("nowhere/x.wav", dir / "3.wav");
    // a.dat five times: its stream goes to 0.wav (refused), 2.wav (1.wav is a.dat), 3.wav
    // (refused), 4.wav and 5.wav.
    const ToolRun result = run({"a.dat", "a.dat", "a.dat", "a.dat", "a.dat"});
    expect_quiet_end(result);
    const std::vector<std::string> errors = {
        "\r\nERROR!!! cannot create 0.wav: No such device or address\r\n", "",
        "\r\nERROR!!! cannot create 3.wav: No such file or directory\r\n", "", ""};
    std::string expected = BANNER + SCANNING;
    for (std::size_t k = 0; k < errors.size(); ++k) {
        expected += "\r\n" + errors[k] + input_lines("a.dat", 80, {{10, 40}}, static_cast<std::int64_t>(k)).substr(2);
    }
    EXPECT_EQ(result.terminal, expected);
    EXPECT_EQ(result.exit_status, EXIT_OUTPUT_FAILED);
    EXPECT_EQ(contents("a.dat"), filler(10) + wave + filler(30, 1));
    EXPECT_TRUE(fs::is_fifo(dir / "0.wav"));
    EXPECT_EQ(contents("4.wav"), wave);
    EXPECT_EQ(contents("5.wav"), wave);
    EXPECT_EQ(entries(), (Names{"0.wav", "1.wav", "2.wav", "3.wav", "4.wav", "5.wav", "a.dat"}));
}

// Inputs and directories the user may not read: passed over in silence, the run going on with
// the files around them. A directory that may be entered but not read still yields the files
// named in it, but no wildcard matches in it. Root may read and write everything, so a root run
// drops to an unprivileged user for the tool.
TEST_F(Fault, InputsThatCannotBeRead) {
    Names prefix;
    std::string binary = KVANE_BINARY;
    if (geteuid() == 0) {
        binary = "/usr/bin/setpriv";
        if (!fs::exists(binary)) GTEST_SKIP() << "running as root, and setpriv is not there to drop that";
        prefix = {"--reuid=65534", "--regid=65534", "--clear-groups"};
        for (const std::string& word : target_command(KVANE_BINARY)) prefix.push_back(word);
        ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    }
    put("a.dat", TWO_STREAMS);
    put("b.dat", TWO_STREAMS);
    put("locked.dat", TWO_STREAMS);
    fs::create_directory(dir / "closed");
    put("closed/c.dat", TWO_STREAMS);
    fs::create_directory(dir / "dark");
    put("dark/d.dat", TWO_STREAMS);
    restrict(dir / "locked.dat", 0);
    restrict(dir / "closed", 0);
    restrict(dir / "dark", 0111);

    struct Case {
        Names arguments;
        Names scanned;
    };
    const std::vector<Case> cases = {
        {{"a.dat", "locked.dat", "missing.dat", "b.dat"}, {"a.dat", "b.dat"}},
        {{"lock*"}, {}},
        {{"closed/c.dat", "closed/*", "closed/c.da?"}, {}},
        {{"dark/d.dat"}, {"dark/d.dat"}},
        {{"dark/*", "dark/d.da?"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        remove_outputs();
        Names arguments = prefix;
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ToolCall call{binary, arguments, dir.string(), {}};
        call.host_program = binary != KVANE_BINARY;
        const ToolRun result = run_tool(call);
        if (result.terminal.empty() && (result.exit_status == 126 || result.exit_status == 127)) {
            GTEST_SKIP() << "the unprivileged user cannot reach the tool or the scratch directory";
        }
        expect_quiet_end(result);
        EXPECT_EQ(result.terminal, two_streams_run(c.scanned));
        EXPECT_EQ(result.exit_status, 0);
        expect_two_streams_outputs(c.scanned.size());
    }

    // An input the user may read but not write, named like the first output: passed over as an
    // input, not reported as an output that cannot be created, and its streams go to the next
    // names.
    remove_outputs();
    put("0.wav", TWO_STREAMS);
    restrict(dir / "0.wav", 0444);
    Names arguments = prefix;
    arguments.push_back("0.wav");
    ToolCall call{binary, arguments, dir.string(), {}};
    call.host_program = binary != KVANE_BINARY;
    const ToolRun result = run_tool(call);
    expect_quiet_end(result);
    EXPECT_EQ(result.terminal, two_streams_run({"0.wav"}));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(contents("0.wav"), TWO_STREAMS);
    EXPECT_EQ(contents("1.wav"), STREAM_A);
    EXPECT_EQ(contents("2.wav"), STREAM_B);
}

}  // namespace
