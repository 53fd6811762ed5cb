#pragma once
// The fixture of the fault tests (fault_*_test.cpp), which run the built tool against inputs and
// surroundings that misbehave, and the helpers their files share: expected terminal bytes, sparse
// files, the ways a run may make its outputs, and watching a run's process and the files it
// leaves. Every run must end (the harness kills it after a minute), list exactly the files it
// should, and write exactly the streams it found.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "reference_windows.h"
#include "run_tool.h"
#include "scratch.h"
#include "tool_inputs.h"
#include "tool_texts.h"

namespace fs = std::filesystem;

constexpr std::int64_t MIB = std::int64_t{1} << 20;
constexpr std::int64_t GIB = std::int64_t{1} << 30;

using Names = std::vector<std::string>;

// Compares terminal texts that may be megabytes long, showing only where they part.
void expect_same_text(const std::string& actual, const std::string& expected);

// Makes path a file of size bytes that holds each piece at its offset and zeros (holes) elsewhere.
// Returns false when the file system refuses the length or cannot leave holes.
[[nodiscard]] bool make_sparse(const fs::path& path, std::int64_t size,
                               const std::vector<std::pair<std::int64_t, std::string>>& pieces);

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
[[nodiscard]] std::vector<OutputWay> output_ways();

// A scratch directory for runs of the tool (KVANE_BINARY) in it, with a file system the test may
// mount inside it and modes it may take away, both undone at the end.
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

// Inserts text before the line-th progress line (from 0) of terminal.
[[nodiscard]] std::string before_progress_line(std::string terminal, std::size_t line, const std::string& text);

// The names in directory that the tool makes for itself while it writes (.kvane-*).
[[nodiscard]] Names own_leftovers(const fs::path& directory);

// True when directory's file system can make unnamed files (O_TMPFILE), which vanish with the
// process that made them, whatever ends it.
[[nodiscard]] bool has_unnamed_files(const fs::path& directory);

// True when process pid has ended (it is a zombie, not yet collected) or is gone.
[[nodiscard]] bool has_ended(int pid);

// The size of the file that process pid is writing an output to in directory before the output
// has its name: a descriptor on an unnamed file there (its link reads "DIRECTORY/#... (deleted)")
// or on a .kvane-*.tmp. Returns -1 when it has none open.
[[nodiscard]] std::int64_t unnamed_output_size(int pid, const fs::path& directory);

// Writes the input of the signal tests to path: `small`, then a stream of `large` bytes, each
// after a little filler. Sets size and placed to its size and its streams. Returns false when it
// could not be written.
[[nodiscard]] bool write_large_input(const fs::path& path, const std::string& small, std::int64_t large,
                                     std::int64_t& size, std::vector<PlacedSignature>& placed);

// Sends signal_number to process pid once it writes an output of `large` bytes in directory that
// has no name yet, past its first MiB (so past any smaller stream) and short of its end (so not
// while a whole one is being named). Returns true when it was sent, false when pid ended first.
[[nodiscard]] bool signal_mid_stream(int pid, int signal_number, const fs::path& directory, std::int64_t large);
