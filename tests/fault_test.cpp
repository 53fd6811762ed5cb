// Fault tests: real runs of the built tool against inputs and surroundings that misbehave. Files
// that are not regular files, odd and overlong names, inputs that change while the run is under
// way, files past 4 GiB, a read-only file system for the outputs, inputs that cannot be read, and
// a directory of thousands of files; then runs ended by signals mid-stream, reads that fail, two
// runs at once in one directory, a directory closed to writing, and the memory of a large viewed
// input. Every run must end (the harness kills it after a minute), list exactly the files it
// should, and write exactly the streams it found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/bus_error_probe.h"
#include "support/reference_windows.h"
#include "support/run_tool.h"
#include "support/scratch.h"
#include "support/tool_inputs.h"
#include "support/tool_texts.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t MIB = std::int64_t{1} << 20;
constexpr std::int64_t GIB = std::int64_t{1} << 30;

using Names = std::vector<std::string>;

// ---- Expected terminal bytes --------------------------------------------------------------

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
bool make_sparse(const fs::path& path, std::int64_t size,
                 const std::vector<std::pair<std::int64_t, std::string>>& pieces) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool made = ftruncate(fd, static_cast<off_t>(size)) == 0;
    for (const auto& [offset, bytes] : pieces) {
        made = made &&
               pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes.size());
    }
    struct stat info {};
    made = made && fstat(fd, &info) == 0 && static_cast<std::int64_t>(info.st_blocks) * 512 < 64 * MIB;
    close(fd);
    if (!made) unlink(path.c_str());
    return made;
}

// A way the tool may make its outputs in a run: as unnamed files, where the file system has them,
// or under a temporary name from the start, as where it has none (made so by the preloaded test
// library).
struct OutputWay {
    const char* what;
    std::vector<std::string> environment;  // added to the run's
    bool unnamed;
};

// The ways a run of this build can be made to take: both in a native unsanitized build, unnamed
// only elsewhere (and then it says so on stdout, naming what is not tested).
std::vector<OutputWay> output_ways() {
    std::vector<OutputWay> ways = {{"unnamed outputs", {}, true}};
    if (std::string_view(KVANE_FILE_FAULT_SHIM).empty()) {
        std::printf(
            "not tested here: outputs under a temporary name from the start (needs the preloaded test "
            "library: native, unsanitized builds only)\n");
    } else {
        ways.push_back({"outputs named from the start",
                        {std::string("LD_PRELOAD=") + KVANE_FILE_FAULT_SHIM, "KVANE_NO_UNNAMED_FILES=1"},
                        false});
    }
    return ways;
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

class Fault : public ScratchTest {
protected:
    void TearDown() override {
        if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
        for (const fs::path& path : locked) chmod(path.c_str(), 0700);
        ScratchTest::TearDown();
    }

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

    // Makes the directory work inside the scratch directory afresh, holding only two.dat with
    // TWO_STREAMS in it, for a run whose own directory the test arranges. Returns its path.
    fs::path fresh_work_directory() const {
        const fs::path work = root / "work";
        fs::remove_all(work);
        fs::create_directory(work);
        write_file(work / "two.dat", TWO_STREAMS);
        return work;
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

    // Mounts a fresh XFS file system, made in an image file of the scratch directory, on the new
    // directory name inside it, to be taken down at the end: a file system whose files may be as
    // large as 2^63 - 1 bytes. Needs mkfs.xfs and a loop device, so root. Returns why it cannot be
    // mounted here, or an empty text.
    std::string mount_xfs(const std::string& name) {
        if (geteuid() != 0) return "not root";
        const fs::path image = root / (name + ".img");
        const fs::path point = root / name;
        fs::create_directory(point);
        // XFS needs 300 MB at least; the image is sparse, and holds a few MB.
        if (!make_sparse(image, 300 * MIB, {})) return "no sparse image file";
        const std::string quiet = " >/dev/null 2>&1";
        if (std::system(("mkfs.xfs -q " + image.string() + quiet).c_str()) != 0) return "mkfs.xfs failed or is missing";
        if (std::system(("mount -o loop " + image.string() + " " + point.string() + quiet).c_str()) != 0) {
            return "cannot mount an image through a loop device";
        }
        mounted = point;
        return "";
    }

    // Makes `call` run the tool on `arguments` in `where` as a user without privileges: as it is
    // when the test is not root, through setpriv as nobody when it is (root may read and write
    // everything). Returns why that cannot be done here, or an empty text.
    static std::string as_unprivileged_user(const Names& arguments, const fs::path& where, ToolCall& call) {
        call = ToolCall{KVANE_BINARY, arguments, where.string(), {}};
        if (geteuid() != 0) return "";
        call.binary = "/usr/bin/setpriv";
        if (!fs::exists(call.binary)) return "running as root, and setpriv is not there to drop that";
        // The user the run drops to must be able to read the tool (an emulator loads it) and
        // reach it; a checkout in a private directory does not let it.
        for (fs::path path = fs::absolute(KVANE_BINARY); path != path.root_path(); path = path.parent_path()) {
            struct stat info {};
            const mode_t needed = path == fs::absolute(KVANE_BINARY) ? (S_IROTH | S_IXOTH) : S_IXOTH;
            if (stat(path.c_str(), &info) != 0 || (info.st_mode & needed) != needed) {
                return "the unprivileged user cannot reach the tool at " + path.string();
            }
        }
        call.arguments = {"--reuid=65534", "--regid=65534", "--clear-groups"};
        for (const std::string& word : target_command(KVANE_BINARY)) call.arguments.push_back(word);
        call.arguments.insert(call.arguments.end(), arguments.begin(), arguments.end());
        call.host_program = true;
        return "";
    }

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
        "with space.dat", " lead and trail ", "line\nbreak.dat", "tab\there.dat", "\xff\xfe.dat", "-dash.dat",
        "quote\"'.dat",   "%s%n%x%%.dat",     "back\\slash.dat", "[ab].dat",      "\x01\x7f.dat",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(::testing::PrintToString(name));
        put(name, TWO_STREAMS);
        // Named as it is, and matched by a pattern that has a '?' for its first byte.
        std::string matching = name;
        matching[0] = '?';
        for (const std::string& argument : {name, matching}) {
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
        const std::string lines =
            input_lines(name, has_stream ? streams[index] : filler(40, static_cast<unsigned>(index)),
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

// ---- Inputs that change under the run -----------------------------------------------------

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

// Output names already taken by things other than files: a FIFO with a reader that holds it open
// and never reads, a link to /dev/null and a link that leads nowhere are replaced by complete
// files (never opened, so nothing is written into them and nothing waits); a link to an input is
// passed over, leaving the input whole.
TEST_F(Fault, OutputNamesTakenByOtherThings) {
    // Longer than a pipe holds, so that a write into the FIFO would wait for its reader forever.
    const std::string wave = stream(300'000, 8);
    const std::string input = filler(10) + wave + filler(30, 1);
    put("a.dat", input);
    ASSERT_EQ(mkfifo((dir / "0.wav").c_str(), 0644), 0);
    const int reader = open((dir / "0.wav").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    fs::create_symlink("a.dat", dir / "1.wav");
    fs::create_symlink("/dev/null", dir / "2.wav");
    fs::create_symlink("nowhere/x.wav", dir / "3.wav");
    // a.dat four times: its stream goes to 0.wav, 2.wav (1.wav is a.dat), 3.wav and 4.wav.
    const ToolRun result = run({"a.dat", "a.dat", "a.dat", "a.dat"});
    char byte = 0;
    const ssize_t got = read(reader, &byte, 1);
    close(reader);
    expect_quiet_end(result);
    std::string expected = BANNER + SCANNING;
    for (std::int64_t k = 0; k < 4; ++k) expected += input_lines("a.dat", input, k);
    EXPECT_EQ(result.terminal, expected);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_LE(got, 0) << "the FIFO was written to";
    EXPECT_EQ(contents("a.dat"), input);
    EXPECT_TRUE(fs::is_symlink(dir / "1.wav"));
    for (const char* name : {"0.wav", "2.wav", "3.wav", "4.wav"}) {
        // Read only once it is known not to be the FIFO, whose open would wait for a writer.
        const bool regular = fs::is_regular_file(fs::symlink_status(dir / name));
        EXPECT_TRUE(regular) << name;
        if (regular) {
            EXPECT_EQ(contents(name), wave) << name;
        }
    }
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_EQ(entries(), (Names{"0.wav", "1.wav", "2.wav", "3.wav", "4.wav", "a.dat"}));
}

// Inputs and directories the user may not read: passed over in silence, the run going on with
// the files around them. A directory that may be entered but not read still yields the files
// named in it, but no wildcard matches in it. Root may read and write everything, so a root run
// drops to an unprivileged user for the tool.
TEST_F(Fault, InputsThatCannotBeRead) {
    ToolCall probe;
    const std::string unable = as_unprivileged_user({}, dir, probe);
    if (!unable.empty()) GTEST_SKIP() << unable;
    if (geteuid() == 0) {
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
    // The tool on arguments, as the unprivileged user when the test runs as root.
    const auto run_as_user = [&](const Names& arguments) {
        ToolCall call;
        static_cast<void>(as_unprivileged_user(arguments, dir, call));
        return run_tool(call);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        remove_outputs();
        const ToolRun result = run_as_user(c.arguments);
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
    const ToolRun result = run_as_user({"0.wav"});
    expect_quiet_end(result);
    EXPECT_EQ(result.terminal, two_streams_run({"0.wav"}));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(contents("0.wav"), TWO_STREAMS);
    EXPECT_EQ(contents("1.wav"), STREAM_A);
    EXPECT_EQ(contents("2.wav"), STREAM_B);
}

// ---- Outputs that cannot hurt --------------------------------------------------------------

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

// Inserts text before the line-th progress line (from 0) of terminal.
std::string before_progress_line(std::string terminal, std::size_t line, const std::string& text) {
    std::size_t at = 0;
    for (std::size_t k = 0; k <= line; ++k) at = terminal.find("\rProceeding file ", k == 0 ? 0 : at + 1);
    terminal.insert(at, text);
    return terminal;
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

// ---- Runs cut short, reads that fail, runs side by side -------------------------------------

// The names in directory that the tool makes for itself while it writes (.kvane-*).
Names own_leftovers(const fs::path& directory) {
    Names found;
    for (const std::string& name : sorted_entries(directory)) {
        if (name.starts_with(".kvane-")) found.push_back(name);
    }
    return found;
}

// True when directory's file system can make unnamed files (O_TMPFILE), which vanish with the
// process that made them, whatever ends it.
bool has_unnamed_files(const fs::path& directory) {
    const int fd = open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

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

// True when process pid has ended (it is a zombie, not yet collected) or is gone.
bool has_ended(int pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat_file, text)) return true;
    const std::size_t after_name = text.rfind(')');
    return after_name == std::string::npos || after_name + 2 >= text.size() || text[after_name + 2] == 'Z';
}

// The size of the file that process pid is writing an output to in directory before the output
// has its name: a descriptor on an unnamed file there (its link reads "DIRECTORY/#... (deleted)")
// or on a .kvane-*.tmp. Returns -1 when it has none open.
std::int64_t unnamed_output_size(int pid, const fs::path& directory) {
    const fs::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    std::int64_t largest = -1;
    for (fs::directory_iterator entry(descriptors, error), end; !error && entry != end; entry.increment(error)) {
        const fs::path target = fs::read_symlink(entry->path(), error);
        if (error) {
            error.clear();
            continue;
        }
        const std::string text = target.string();
        const bool unnamed = text.starts_with(directory.string() + "/#") && text.ends_with(" (deleted)");
        const bool temporary = target.parent_path() == directory && target.filename().string().starts_with(".kvane-");
        if (!unnamed && !temporary) continue;
        struct stat info {};
        if (stat(entry->path().c_str(), &info) == 0) largest = std::max<std::int64_t>(largest, info.st_size);
    }
    return largest;
}

// Writes the input of the signal tests to path: `small`, then a stream of `large` bytes, each
// after a little filler. Sets size and placed to its size and its streams. Returns false when it
// could not be written.
bool write_large_input(const fs::path& path, const std::string& small, std::int64_t large, std::int64_t& size,
                       std::vector<PlacedSignature>& placed) {
    const std::string head = filler(10) + small + filler(100, 1);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << head << signature(static_cast<std::uint32_t>(large - 8));
    for (std::int64_t written = 16; written < large;) {
        const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(large - written, MIB));
        file << body(piece, static_cast<unsigned>(written / MIB));
        written += static_cast<std::int64_t>(piece);
    }
    file << filler(10, 2);
    size = static_cast<std::int64_t>(head.size()) + large + 10;
    placed = {{10, static_cast<std::int64_t>(small.size())}, {static_cast<std::int64_t>(head.size()), large}};
    return file.good();
}

// Sends signal_number to process pid once it writes an output of `large` bytes in directory that
// has no name yet, past its first MiB (so past any smaller stream) and short of its end (so not
// while a whole one is being named). Returns true when it was sent, false when pid ended first.
bool signal_mid_stream(int pid, int signal_number, const fs::path& directory, std::int64_t large) {
    while (!has_ended(pid)) {
        const std::int64_t size = unnamed_output_size(pid, directory);
        if (size > MIB && size < large) return kill(pid, signal_number) == 0;
        usleep(200);
    }
    return false;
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
            if (c.signal_number == SIGKILL && (!way.unnamed || !unnamed_here)) {
                // The file under its temporary name cannot be removed by a process killed outright.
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

// ---- Surroundings that refuse the usual ways --------------------------------------------------

// Runs `call`, and once it writes an output of `large` bytes past its first MiB, stops it, calls
// `meanwhile` and lets it go on. Returns whether it was stopped; the run's result is in `result`.
bool run_stopped_mid_stream(ToolCall call, std::int64_t large, const std::function<void()>& meanwhile,
                            ToolRun& result) {
    const fs::path where = fs::canonical(call.directory);
    bool stopped = false;
    call.while_running = [&](int pid) {
        stopped = signal_mid_stream(pid, SIGSTOP, where, large);
        if (!stopped) return;
        meanwhile();
        kill(pid, SIGCONT);
    };
    result = run_tool(call);
    return stopped;
}

// The preloaded test library, with what it is asked to do, for a run's environment; empty when
// this build has none (and the caller skips).
std::vector<std::string> shim_environment(std::vector<std::string> asked) {
    if (std::string_view(KVANE_FILE_FAULT_SHIM).empty()) return {};
    asked.push_back(std::string("LD_PRELOAD=") + KVANE_FILE_FAULT_SHIM);
    return asked;
}

// Where the usual ways of making and naming outputs are refused, the outputs are still made,
// whole, free names and taken ones alike, and nothing of the run's is left: unnamed files refused
// as a file system without them refuses them (EOPNOTSUPP) or as an old kernel does (EISDIR), an
// unnamed file that may not be given a name (no /proc, no privilege to link a descriptor), a file
// system without hard links. Where closing an output reports an error (as NFS, CIFS and quotas
// report a write that failed), the output is reported and discarded, never named.
TEST_F(Fault, OutputsWhereTheUsualWaysAreRefused) {
    if (std::string_view(KVANE_FILE_FAULT_SHIM).empty()) {
        GTEST_SKIP() << "not tested here: refused unnamed files, links and closes (needs the preloaded test "
                        "library: native, unsanitized builds only)";
    }
    struct Case {
        const char* what;
        std::vector<std::string> asked;
        bool close_fails = false;
    };
    const std::vector<Case> cases = {
        {"no unnamed files (EOPNOTSUPP)", {"KVANE_NO_UNNAMED_FILES=1"}},
        {"no unnamed files (EISDIR)", {"KVANE_NO_UNNAMED_FILES=EISDIR"}},
        {"unnamed files that cannot be named", {"KVANE_NO_PROC=1"}},
        {"no hard links", {"KVANE_NO_HARD_LINKS=1"}},
        {"no hard links, no unnamed files", {"KVANE_NO_HARD_LINKS=1", "KVANE_NO_UNNAMED_FILES=1"}},
        {"closing an output fails", {"KVANE_FAIL_OUTPUT_CLOSE=1"}, true},
        {"closing an output fails, no unnamed files", {"KVANE_FAIL_OUTPUT_CLOSE=1", "KVANE_NO_UNNAMED_FILES=1"}, true},
    };
    for (const Case& c : cases) {
        for (const bool taken : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (taken ? ", 1.wav taken" : ", 1.wav free"));
            const fs::path work = fresh_work_directory();
            if (taken) write_file(work / "1.wav", "older 1.wav");
            const ToolRun result =
                run_tool(ToolCall{KVANE_BINARY, {"two.dat"}, work.string(), shim_environment(c.asked)});
            expect_quiet_end(result);
            std::string expected = two_streams_run({"two.dat"});
            Names left = {"two.dat"};
            if (c.close_fails) {
                expected = before_progress_line(expected, 0, "\r\nERROR!!! cannot write 0.wav: Input/output error\r\n");
                expected = before_progress_line(expected, 1, "\r\nERROR!!! cannot write 1.wav: Input/output error\r\n");
                if (taken) {
                    EXPECT_EQ(read_file(work / "1.wav"), "older 1.wav");
                    left.insert(left.begin(), "1.wav");
                }
            } else {
                EXPECT_EQ(read_file(work / "0.wav"), STREAM_A);
                EXPECT_EQ(read_file(work / "1.wav"), STREAM_B);
                left = {"0.wav", "1.wav", "two.dat"};
            }
            EXPECT_EQ(result.terminal, expected);
            EXPECT_EQ(result.exit_status, c.close_fails ? EXIT_OUTPUT_FAILED : 0);
            EXPECT_EQ(sorted_entries(work), left);
        }
    }
}

// On a file system without hard links, an output under a temporary name takes its name by a rename
// that refuses to replace: an input moved to the name meanwhile is found there, and kept.
TEST_F(Fault, AnInputMovedToTheNameMeanwhileIsNotReplaced) {
    if (std::string_view(KVANE_FILE_FAULT_SHIM).empty()) {
        GTEST_SKIP() << "not tested here: a file moved to a name meanwhile (needs the preloaded test library: "
                        "native, unsanitized builds only)";
    }
    const fs::path work = fresh_work_directory();
    write_file(work / "notes.txt", "my notes\n");
    const ToolRun result = run_tool(
        ToolCall{KVANE_BINARY,
                 {"notes.txt", "two.dat"},
                 work.string(),
                 shim_environment({"KVANE_NO_UNNAMED_FILES=1", "KVANE_NO_HARD_LINKS=1",
                                   "KVANE_MOVE_BEFORE_RENAME=" + (fs::canonical(work) / "notes.txt").string()})});
    expect_quiet_end(result);
    EXPECT_EQ(result.terminal, before_progress_line(two_streams_run({"two.dat"}), 0,
                                                    "\r\nERROR!!! cannot create 0.wav: File exists\r\n"));
    EXPECT_EQ(result.exit_status, EXIT_OUTPUT_FAILED);
    EXPECT_EQ(read_file(work / "0.wav"), "my notes\n");
    EXPECT_EQ(read_file(work / "1.wav"), STREAM_B);
    EXPECT_EQ(sorted_entries(work), (Names{"0.wav", "1.wav", "two.dat"}));
}

// An interrupt that comes the moment a temporary name is made, before anything is written, still
// removes it: the name is known to the handler before it exists.
TEST_F(Fault, AnInterruptAsATemporaryNameIsMadeLeavesNothing) {
    if (std::string_view(KVANE_FILE_FAULT_SHIM).empty()) {
        GTEST_SKIP() << "not tested here: an interrupt as a temporary name is made (needs the preloaded test "
                        "library: native, unsanitized builds only)";
    }
    struct Case {
        const char* what;
        std::vector<std::string> asked;
        bool taken;  // 1.wav holds an older file
        Names left;
    };
    const std::vector<Case> cases = {
        {"the first output, made under a temporary name",
         {"KVANE_NO_UNNAMED_FILES=1", "KVANE_INTERRUPT_AT_TEMPORARY=1"},
         false,
         {"two.dat"}},
        {"the first unnamed output, named once to see that it can be",
         {"KVANE_INTERRUPT_AT_TEMPORARY=1"},
         false,
         {"two.dat"}},
        {"an unnamed output linked under a temporary name to replace 1.wav",
         {"KVANE_INTERRUPT_AT_TEMPORARY=2"},
         true,
         {"0.wav", "1.wav", "two.dat"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path work = fresh_work_directory();
        if (c.taken) write_file(work / "1.wav", "older 1.wav");
        const ToolRun result = run_tool(ToolCall{KVANE_BINARY, {"two.dat"}, work.string(), shim_environment(c.asked)});
        EXPECT_EQ(result.signal, SIGINT);
        EXPECT_EQ(sorted_entries(work), c.left);
        if (c.taken) {
            EXPECT_EQ(read_file(work / "0.wav"), STREAM_A);
            EXPECT_EQ(read_file(work / "1.wav"), "older 1.wav");
        }
    }
}

// What a killed run leaves under a temporary name is removed by the next run in the directory,
// but only what no running kvane holds: a temporary that a live process holds locked, or one that
// is empty (its owner may be about to lock it), stays; so does the temporary of a run that is
// stopped mid-stream, which then goes on and names its output.
TEST_F(Fault, LeftoversOfKilledRunsAreRemovedOnlyWhenNoRunHoldsThem) {
    const fs::path work = fresh_work_directory();
    const std::string held_name = ".kvane-00000000000000b2.tmp";
    const std::string empty_name = ".kvane-00000000000000c3.tmp";
    const std::string other_name = ".kvane-0123456789abcdeg.tmp";  // not a name of kvane's
    write_file(work / ".kvane-00000000000000a1.tmp", "left by a killed run");
    write_file(work / held_name, "held by a live run");
    write_file(work / empty_name, "");
    write_file(work / other_name, "not a name kvane makes");
    const int held = open((work / held_name).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(held, F_OFD_SETLK, &lock), 0);
    ToolRun result = run_tool(ToolCall{KVANE_BINARY, {"two.dat"}, work.string(), {}});
    close(held);
    expect_quiet_end(result);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(sorted_entries(work), (Names{held_name, empty_name, other_name, "0.wav", "1.wav", "two.dat"}));

    // Real runs, with temporaries from the start: one killed mid-stream, one stopped mid-stream.
    if (std::string_view(KVANE_FILE_FAULT_SHIM).empty()) {
        std::printf("not tested here: the temporaries of real runs (needs the preloaded test library)\n");
        return;
    }
    constexpr std::int64_t LARGE = 64 * MIB;
    std::int64_t size = 0;
    std::vector<PlacedSignature> placed;
    ASSERT_TRUE(write_large_input(root / "big.dat", stream(1000, 21), LARGE, size, placed));
    const fs::path big = fs::canonical(root / "big.dat");
    const std::vector<std::string> named = shim_environment({"KVANE_NO_UNNAMED_FILES=1"});
    for (const std::string& name : own_leftovers(work)) fs::remove(work / name);
    remove_wav_files(work);
    ToolCall killed{KVANE_BINARY, {big.string()}, work.string(), named};
    const fs::path where = fs::canonical(work);
    bool signalled = false;
    killed.while_running = [&](int pid) { signalled = signal_mid_stream(pid, SIGKILL, where, LARGE); };
    result = run_tool(killed);
    ASSERT_TRUE(signalled) << "the run ended before its large stream was half written";
    ASSERT_EQ(own_leftovers(work).size(), 1u);
    result = run_tool(ToolCall{KVANE_BINARY, {"two.dat"}, work.string(), named});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(own_leftovers(work), Names{});

    remove_wav_files(work);
    ToolRun second;
    ASSERT_TRUE(run_stopped_mid_stream(
        ToolCall{KVANE_BINARY, {big.string()}, work.string(), named}, LARGE,
        [&] {
            second = run_tool(ToolCall{KVANE_BINARY, {"two.dat"}, work.string(), named});
        },
        result));
    expect_quiet_end(result);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(second.exit_status, 0);
    const std::optional<std::string> whole = read_file(work / "1.wav");
    EXPECT_TRUE(whole.has_value() && static_cast<std::int64_t>(whole->size()) == LARGE);
    EXPECT_EQ(own_leftovers(work), Names{});
}

// An output name turned into a directory while its stream is written: reported as a directory,
// whether the name was free or taken when the stream began, and the file written for it is gone.
TEST_F(Fault, AnOutputNameTurnedIntoADirectoryMidStream) {
    constexpr std::int64_t LARGE = 32 * MIB;
    std::int64_t size = 0;
    std::vector<PlacedSignature> placed;
    const std::string small = stream(1000, 21);
    ASSERT_TRUE(write_large_input(dir / "big.dat", small, LARGE, size, placed));
    for (const OutputWay& way : output_ways()) {
        for (const bool taken : {false, true}) {
            SCOPED_TRACE(std::string(way.what) + (taken ? ", 1.wav taken" : ", 1.wav free"));
            remove_outputs();
            if (taken) put("1.wav", "older 1.wav");
            ToolRun result;
            ASSERT_TRUE(run_stopped_mid_stream(
                ToolCall{KVANE_BINARY, {"big.dat"}, dir.string(), way.environment}, LARGE,
                [&] {
                    fs::remove(dir / "1.wav");
                    fs::create_directory(dir / "1.wav");
                },
                result));
            expect_quiet_end(result);
            const std::string error_line = std::string("\r\nERROR!!! ") + (taken ? "cannot replace" : "cannot create") +
                                           " 1.wav: Is a directory\r\n";
            std::string expected = BANNER + SCANNING + input_lines("big.dat", size, placed, 0);
            expected = before_progress_line(expected, 1, error_line);
            expect_same_text(result.terminal, expected);
            EXPECT_EQ(result.exit_status, EXIT_OUTPUT_FAILED);
            EXPECT_EQ(contents("0.wav"), small);
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "1.wav")));
            EXPECT_EQ(entries(), (Names{"0.wav", "1.wav", "big.dat"}));
            fs::remove(dir / "1.wav");
        }
    }
}

// The current directory removed while a stream is written: that output and every later one are
// reported as outputs that cannot be created because nothing is there, and the run ends.
TEST_F(Fault, TheCurrentDirectoryRemovedMidRun) {
    const fs::path work = root / "work";
    fs::create_directory(work);
    if (!has_unnamed_files(work)) GTEST_SKIP() << "not tested here: the directory must be empty to be removed";
    constexpr std::int64_t LARGE = 32 * MIB;
    std::int64_t size = 0;
    std::vector<PlacedSignature> placed;
    ASSERT_TRUE(write_large_input(root / "big.dat", stream(1000, 21), LARGE, size, placed));
    write_file(root / "two.dat", TWO_STREAMS);
    ToolRun result;
    ASSERT_TRUE(run_stopped_mid_stream(
        ToolCall{KVANE_BINARY,
                 {fs::canonical(root / "big.dat").string(), fs::canonical(root / "two.dat").string()},
                 work.string(),
                 {}},
        LARGE, [&] { fs::remove_all(work); }, result));
    expect_quiet_end(result);
    EXPECT_EQ(result.exit_status, EXIT_OUTPUT_FAILED);
    for (const char* name : {"1.wav", "2.wav", "3.wav"}) {
        EXPECT_NE(result.terminal.find(std::string("ERROR!!! cannot create ") + name + ": No such file or directory"),
                  std::string::npos)
            << name;
    }
    EXPECT_EQ(result.terminal.find("Operation not permitted"), std::string::npos);
}

// A current directory the user may no longer search (here mode 600): no output name there can be
// examined, so every stream is an output that cannot be created, with the reason, and the run
// ends. Root may search everything, so a root run drops to an unprivileged user for the tool.
TEST_F(Fault, OutputNamesThatCannotBeExaminedEndTheRun) {
    ToolCall probe;
    const std::string unable = as_unprivileged_user({}, dir, probe);
    if (!unable.empty()) GTEST_SKIP() << unable;
    const fs::path input = root / "in.dat";
    write_file(input, TWO_STREAMS);
    const fs::path work = root / "closed";
    fs::create_directory(work);
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
        ASSERT_EQ(chmod(input.c_str(), 0644), 0);
        ASSERT_EQ(chown(work.c_str(), 65534, 65534), 0);
    }
    locked.push_back(work);
    // The run goes to the directory while it may, and then takes away its own right to search it.
    ToolCall call;
    static_cast<void>(as_unprivileged_user({input.string()}, work, call));
    const std::vector<std::string> shell = {"/bin/sh", "-c", "chmod 600 . && exec \"$0\" \"$@\""};
    if (call.host_program) {
        // setpriv, its three options, then the command it starts.
        std::vector<std::string> arguments(call.arguments.begin(), call.arguments.begin() + 3);
        arguments.insert(arguments.end(), shell.begin(), shell.end());
        arguments.insert(arguments.end(), call.arguments.begin() + 3, call.arguments.end());
        call.arguments = arguments;
    } else {
        call.binary = shell[0];
        call.arguments.assign(shell.begin() + 1, shell.end());
        for (const std::string& word : target_command(KVANE_BINARY)) call.arguments.push_back(word);
        call.arguments.push_back(input.string());
        call.host_program = true;
    }
    const ToolRun result = run_tool(call);
    if (result.terminal.empty() && (result.exit_status == 126 || result.exit_status == 127)) {
        GTEST_SKIP() << "the unprivileged user cannot reach the tool or the scratch directory";
    }
    expect_quiet_end(result);
    std::string expected = two_streams_run({input.string()});
    expected = before_progress_line(expected, 0, "\r\nERROR!!! cannot create 0.wav: Permission denied\r\n");
    expected = before_progress_line(expected, 1, "\r\nERROR!!! cannot create 1.wav: Permission denied\r\n");
    EXPECT_EQ(result.terminal, expected);
    EXPECT_EQ(result.exit_status, EXIT_OUTPUT_FAILED);
}

// Inputs on tmpfs are read, never viewed: a view of a hole there takes memory, and fills the hole,
// which a read does not. The file's holes are too short to be stepped over, so all of it is scanned.
TEST_F(Fault, InputsOnTmpfsAreReadNotViewed) {
    fs::path where;
    if (mount_tmpfs("tmpfs", 0)) {
        where = mounted;
    } else {
        struct statfs info {};
        if (statfs("/dev/shm", &info) != 0 || info.f_type != 0x01021994) {
            GTEST_SKIP() << "no tmpfs here: cannot mount one, and /dev/shm is none";
        }
        where = make_scratch_directory("/dev/shm/kvane-tmpfs");
        ASSERT_FALSE(where.empty());
    }
    constexpr std::int64_t SIZE = 12 * MIB;
    std::vector<std::pair<std::int64_t, std::string>> pieces;
    for (std::int64_t at = 0; at < SIZE; at += 512 * 1024) pieces.emplace_back(at, filler(4096, 5));
    const bool made = make_sparse(where / "holes.dat", SIZE, pieces);
    ToolRun result;
    struct stat after {};
    if (made) {
        result = run_tool(ToolCall{KVANE_BINARY, {(where / "holes.dat").string()}, dir.string(), {}});
        ASSERT_EQ(stat((where / "holes.dat").c_str(), &after), 0);
    }
    if (where != mounted) fs::remove_all(where);
    if (!made) GTEST_SKIP() << "no sparse files on this tmpfs";
    expect_quiet_end(result);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_LT(static_cast<std::int64_t>(after.st_blocks) * 512, 2 * MIB) << "the input's holes were filled";
}

// On FAT and exFAT a file's identity is made when it is loaded, so it changes when the file leaves
// the cache, and for each way its name is written. An input named like an output is still never
// replaced: named as 1.WAV, and named as 1.wav with the caches dropped while a stream is written.
// Through the FUSE drivers, where this machine has them and lets them be mounted.
TEST_F(Fault, InputsNamedLikeOutputsOnFatAndExfat) {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "not tested here: FAT and exFAT through FUSE need root and /dev/fuse";
    }
    struct FileSystem {
        const char* what;
        const char* make;  // the image's file system, made by a shell command on IMAGE
        const char* mount;  // the command that mounts IMAGE on POINT
    };
    const std::vector<FileSystem> systems = {
        {"FAT", "mkfs.vfat IMAGE", "fusefat -o rw+ IMAGE POINT"},
        {"exFAT", "mkfs.exfat IMAGE",
         "losetup -f --show IMAGE > IMAGE.loop && mount.exfat-fuse \"$(cat IMAGE.loop)\" POINT"},
    };
    const auto shell = [](std::string command, const fs::path& image, const fs::path& point) {
        for (const auto& [word, path] : {std::pair{std::string("IMAGE"), image}, {std::string("POINT"), point}}) {
            for (std::size_t at = command.find(word); at != std::string::npos; at = command.find(word, at))
                command.replace(at, word.size(), path.string());
        }
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    };
    constexpr std::int64_t LARGE = 8 * MIB;
    std::int64_t size = 0;
    std::vector<PlacedSignature> placed;
    const std::string small = stream(1000, 21);
    bool any = false;
    for (const FileSystem& system : systems) {
        for (const char* given : {"1.WAV", "1.wav"}) {
            SCOPED_TRACE(std::string(system.what) + ", " + given);
            const fs::path image = root / "stick.img";
            const fs::path point = root / "stick";
            fs::create_directories(point);
            { std::ofstream(image, std::ios::binary | std::ios::trunc); }
            fs::resize_file(image, 64 * MIB);
            if (!shell(system.make, image, point) || !shell(system.mount, image, point)) {
                std::printf("not tested here: %s through FUSE (cannot make or mount it)\n", system.what);
                break;
            }
            mounted = point;
            any = true;
            write_file(point / "1.wav", "the user's own recording");
            // The large stream first, so that the caches are dropped before the name of the small
            // one is chosen.
            ASSERT_TRUE(write_large_input(point / "game.dat", "", LARGE, size, placed));
            {
                std::ofstream game(point / "game.dat", std::ios::binary | std::ios::app);
                game << filler(50, 3) << small;
            }
            ToolRun result;
            const bool stopped = run_stopped_mid_stream(
                ToolCall{KVANE_BINARY, {"game.dat", given}, point.string(), {}}, LARGE,
                [] { std::ofstream("/proc/sys/vm/drop_caches") << "2\n"; }, result);
            EXPECT_TRUE(stopped || std::string_view(given) == "1.WAV")
                << "the run ended before the caches were dropped";
            expect_quiet_end(result);
            EXPECT_EQ(result.exit_status, 0);
            EXPECT_EQ(read_file(point / "1.wav"), "the user's own recording");
            const std::optional<std::string> first = read_file(point / "0.wav");
            EXPECT_TRUE(first.has_value() && static_cast<std::int64_t>(first->size()) == LARGE);
            EXPECT_EQ(read_file(point / "2.wav"), small);
            umount2(point.c_str(), MNT_DETACH);
            mounted.clear();
            // The loop device an exFAT image was mounted through, if any, once its daemon let go.
            const std::optional<std::string> loop = read_file(image.string() + ".loop");
            if (loop.has_value()) {
                usleep(200'000);
                static_cast<void>(std::system(("losetup -d " + *loop + " >/dev/null 2>&1").c_str()));
                fs::remove(image.string() + ".loop");
            }
            fs::remove(image);
        }
    }
    if (!any) GTEST_SKIP() << "neither FAT nor exFAT could be mounted through FUSE here";
}

}  // namespace
