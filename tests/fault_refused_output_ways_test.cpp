// Fault tests of surroundings that refuse the usual ways of making outputs: real runs of the built
// tool where unnamed files, links or closes are refused, temporary names are met by interrupts,
// leftovers and other runs, the current directory or an output name changes mid-stream, and file
// systems such as tmpfs, FAT and exFAT behave their own way. Outputs are still whole, inputs never
// replaced, and nothing of the run's is left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fault_fixture.h"
#include "support/reference_windows.h"
#include "support/run_tool.h"
#include "support/scratch.h"
#include "support/tool_inputs.h"
#include "support/tool_texts.h"

namespace {

// Runs `call`, and once it writes an output of `large` bytes past its first MiB, stops it, calls
// `meanwhile` and lets it go on. Returns whether it was stopped; the run's result is in `result`.
// When `prepare` is given, it is called before each run, and a run the watch could not stop in
// time (a busy machine may keep the watch from looking while the stream is written) is made again,
// a few times at most.
bool run_stopped_mid_stream(ToolCall call, std::int64_t large, const std::function<void()>& meanwhile, ToolRun& result,
                            const std::function<void()>& prepare = {}) {
    bool stopped = false;
    for (int attempt = 0; attempt < (prepare ? 5 : 1) && !stopped; ++attempt) {
        if (prepare) prepare();
        const fs::path where = fs::canonical(call.directory);
        call.while_running = [&](int pid) {
            stopped = signal_mid_stream(pid, SIGSTOP, where, large);
            if (!stopped) return;
            meanwhile();
            kill(pid, SIGCONT);
        };
        result = run_tool(call);
    }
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
        LARGE, [&] { fs::remove_all(work); }, result,
        [&] {
            fs::remove_all(work);
            fs::create_directory(work);
        }));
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
