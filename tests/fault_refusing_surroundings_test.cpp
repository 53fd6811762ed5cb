// Fault tests of surroundings that refuse: real runs of the built tool with its outputs on a
// read-only file system, output names taken by things other than files, and inputs and
// directories the user may not read. Every refusal is reported or passed over as it should be, and
// the run goes on to its end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fault_fixture.h"
#include "support/reference_windows.h"
#include "support/run_tool.h"
#include "support/tool_inputs.h"
#include "support/tool_texts.h"

namespace {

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

}  // namespace
