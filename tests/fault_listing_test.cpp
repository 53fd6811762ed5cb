// Fault tests of what is listed: real runs of the built tool over files that are not regular files,
// odd and overlong names and patterns, and a directory of thousands of files. Only regular files
// are listed, each once, in the directory's order, and shown byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fault_fixture.h"
#include "support/reference_windows.h"
#include "support/run_tool.h"
#include "support/tool_inputs.h"
#include "support/tool_texts.h"

namespace {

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

}  // namespace
