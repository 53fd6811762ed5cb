// Views of files through the real platform layer: they show the file's bytes at any offset, and a
// file that loses bytes while it is viewed reads as zeros there, whether the bytes are touched by
// the process or written from the view, without ending the process.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "support/bus_error_probe.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

class View : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        if (HasFatalFailure()) return;
        input = (dir / "in.bin").string();
        // Views are only made on the disk file systems where they pay; elsewhere every input is
        // read, and there is nothing here to test.
        const FileRef file = make_input(4096);
        ASSERT_NE(file.value, INVALID_FILE.value);
        const std::uint8_t* view = file_map(file, 0, 4096);
        if (view != nullptr) file_unmap(view, 4096);
        file_close(file);
        if (view == nullptr) GTEST_SKIP() << "no views of files in " << dir << " on this file system";
    }

    // Writes size bytes that differ from their neighbours and from zero into the input, and
    // opens it; the bytes are kept in bytes.
    FileRef make_input(std::size_t size) {
        bytes.resize(size);
        for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<std::uint8_t>(k % 251 + 1);
        std::ofstream(input, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
        return file_open_read(input.c_str());
    }

    // What the view shows: every byte, each read by the process.
    static std::vector<std::uint8_t> shown(const std::uint8_t* view, std::size_t size) {
        std::vector<std::uint8_t> seen(size);
        for (std::size_t k = 0; k < size; ++k) seen[k] = static_cast<const volatile std::uint8_t*>(view)[k];
        return seen;
    }

    // The input's bytes [from, from + size), with zeros from its byte kept on.
    std::vector<std::uint8_t> expected(std::size_t from, std::size_t size, std::size_t kept) const {
        std::vector<std::uint8_t> want(size, 0);
        for (std::size_t k = from; k < from + size && k < kept; ++k) want[k - from] = bytes[k];
        return want;
    }

    std::string input;
    std::vector<std::uint8_t> bytes;
};

TEST_F(View, ShowsTheFileBytesFromAnyOffset) {
    const FileRef file = make_input(3 * 65536 + 123);
    ASSERT_NE(file.value, INVALID_FILE.value);
    struct Case {
        std::size_t offset;
        std::size_t size;
    };
    for (const Case c : {Case{0, 1}, Case{1, 4095}, Case{4095, 2}, Case{4096, 65536}, Case{70001, 3},
                         Case{100, 3 * 65536 + 23}, Case{3 * 65536 + 122, 1}}) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
        const std::uint8_t* view = file_map(file, static_cast<std::int64_t>(c.offset), c.size);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(shown(view, c.size), expected(c.offset, c.size, bytes.size()));
        file_unmap(view, c.size);
    }
    file_close(file);
}

TEST_F(View, BytesTheFileLosesWhileViewedReadAsZeros) {
    if (!bus_errors_in_views_recoverable()) GTEST_SKIP() << NO_BUS_ERROR_RECOVERY;
    constexpr std::size_t size = 256 * 1024;
    struct Case {
        const char* what;
        std::size_t offset;
        std::size_t kept;  // the file's length after the cut
    };
    for (const Case c : {Case{"cut mid-page", 100, 10'000}, Case{"cut at a page", 5000, 8192},
                         Case{"cut before the view", 70'000, 4096}, Case{"emptied", 1, 0}}) {
        SCOPED_TRACE(c.what);
        const FileRef file = make_input(size);
        ASSERT_NE(file.value, INVALID_FILE.value);
        const std::size_t length = size - c.offset;
        const std::uint8_t* view = file_map(file, static_cast<std::int64_t>(c.offset), length);
        ASSERT_NE(view, nullptr);
        ASSERT_EQ(truncate(input.c_str(), static_cast<off_t>(c.kept)), 0);
        EXPECT_EQ(shown(view, length), expected(c.offset, length, c.kept));
        EXPECT_FALSE(file_view_failed(file)) << "the file shrank; its device did not fail";
        file_unmap(view, length);
        file_close(file);
    }
}

TEST_F(View, WritesFromAViewWhoseFileLostBytesWriteZerosThere) {
    if (!bus_errors_in_views_recoverable()) GTEST_SKIP() << NO_BUS_ERROR_RECOVERY;
    constexpr std::size_t size = 256 * 1024;
    for (const std::size_t kept : {std::size_t{0}, std::size_t{4096}, std::size_t{70'001}}) {
        SCOPED_TRACE("cut to " + std::to_string(kept));
        const FileRef file = make_input(size);
        ASSERT_NE(file.value, INVALID_FILE.value);
        const std::uint8_t* view = file_map(file, 10, size - 10);
        ASSERT_NE(view, nullptr);
        // Half the view is touched before the cut, so both kinds of page are written from.
        static_cast<void>(shown(view, size / 2));
        ASSERT_EQ(truncate(input.c_str(), static_cast<off_t>(kept)), 0);
        const std::string name = (dir / "out.bin").string();
        // Outputs are made in the current directory.
        const fs::path previous = fs::current_path();
        fs::current_path(dir);
        const FileRef output = output_create("out.bin", false);
        ASSERT_NE(output.value, INVALID_FILE.value) << last_error_text();
        EXPECT_TRUE(file_write(output, view, size - 10)) << last_error_text();
        EXPECT_FALSE(file_view_failed(file)) << "the file shrank; its device did not fail";
        EXPECT_TRUE(output_close(output));
        EXPECT_EQ(output_name("out.bin", false), NameResult::named);
        fs::current_path(previous);
        file_unmap(view, size - 10);
        file_close(file);
        std::ifstream written(name, std::ios::binary);
        const std::vector<std::uint8_t> got{std::istreambuf_iterator<char>(written), std::istreambuf_iterator<char>()};
        EXPECT_EQ(got, expected(10, size - 10, kept));
        fs::remove(name);
    }
}

// A view spans many read blocks now, and gives back its pages behind the scan as it moves on:
// bytes behind, at and ahead of where the scan is stay the file's, and a cut anywhere still
// reads as zeros from there on, in pages given back, pages touched and pages never touched.
TEST_F(View, ALargeViewGivenBackBehindTheScanShowsTheFileAndZerosWhereItWasCut) {
    if (!bus_errors_in_views_recoverable()) GTEST_SKIP() << NO_BUS_ERROR_RECOVERY;
    constexpr std::size_t size = 12 * 1024 * 1024 + 777;
    struct Case {
        const char* what;
        std::size_t offset;
        std::size_t done;  // given back before the cut
        std::size_t kept;  // the file's length after the cut
    };
    for (const Case c :
         {Case{"no cut", 3, 9 * 1024 * 1024, size}, Case{"cut ahead of the scan", 4095, 5'000'001, 9'000'003},
          Case{"cut at the scan", 100, 6 * 1024 * 1024, 6 * 1024 * 1024 + 100},
          Case{"cut behind the scan", 8191, 10 * 1024 * 1024, 2 * 1024 * 1024 + 1}}) {
        SCOPED_TRACE(c.what);
        const FileRef file = make_input(size);
        ASSERT_NE(file.value, INVALID_FILE.value);
        const std::size_t length = size - c.offset;
        const std::uint8_t* view = file_map(file, static_cast<std::int64_t>(c.offset), length);
        ASSERT_NE(view, nullptr);
        // The scan moves on a MiB at a time, touching what it passes.
        for (std::size_t done = 0; done <= c.done; done += 1024 * 1024) {
            static_cast<void>(shown(view + done, std::min<std::size_t>(1024 * 1024, length - done)));
            file_view_behind(view, length, done);
        }
        file_view_behind(view, length, c.done);
        if (c.kept < size) {
            ASSERT_EQ(truncate(input.c_str(), static_cast<off_t>(c.kept)), 0);
        }
        EXPECT_EQ(shown(view, length), expected(c.offset, length, c.kept));
        file_unmap(view, length);
        file_close(file);
    }
}

// Only faults inside the open view are turned into zeros: a bus error anywhere else still ends
// the process, as it would without the tool's handler.
TEST_F(View, BusErrorsElsewhereStillEndTheProcess) {
    const FileRef file = make_input(65536);
    ASSERT_NE(file.value, INVALID_FILE.value);
    const std::uint8_t* view = file_map(file, 0, 4096);
    ASSERT_NE(view, nullptr);
    EXPECT_DEATH(
        {
            const int fd = open(input.c_str(), O_RDONLY);
            void* other = mmap(nullptr, 65536, PROT_READ, MAP_SHARED, fd, 0);
            if (other == MAP_FAILED || truncate(input.c_str(), 0) != 0) std::_Exit(0);
            static_cast<void>(static_cast<const volatile std::uint8_t*>(other)[8192]);
            std::_Exit(0);
        },
        "");
    EXPECT_DEATH(std::raise(SIGBUS), "");
    file_unmap(view, 4096);
    file_close(file);
}

}  // namespace

namespace {

// Where a file holds data: stretches reported by file_find_data always cover every byte that is
// not zero, and holes of a MiB and more are reported as holes where the file system knows them.
TEST(FindData, StretchesCoverTheDataAndLeaveOutLargeHoles) {
    const fs::path dir = make_scratch_directory("kvane-holes");
    ASSERT_FALSE(dir.empty());
    const std::string name = (dir / "sparse.bin").string();
    constexpr std::int64_t MIB = 1024 * 1024;
    // Data: one byte at 0, 4 KiB at 3 MiB, one page just after a 64 KiB hole, and the last byte.
    const std::vector<std::pair<std::int64_t, std::int64_t>> data = {
        {0, 1}, {3 * MIB, 3 * MIB + 4096}, {3 * MIB + 69'632, 3 * MIB + 69'633}, {40 * MIB - 1, 40 * MIB}};
    {
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        for (const auto& [start, end] : data) {
            const std::vector<char> bytes(static_cast<std::size_t>(end - start), 'x');
            ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(start)),
                      static_cast<ssize_t>(bytes.size()));
        }
        close(fd);
    }
    const FileRef file = file_open_read(name.c_str());
    ASSERT_NE(file.value, INVALID_FILE.value);
    // Walk the file as a scan does: every byte of data lies in a reported stretch.
    std::vector<std::pair<std::int64_t, std::int64_t>> stretches;
    for (std::int64_t at = 0; at < 40 * MIB;) {
        const DataStretch stretch = file_find_data(file, at);
        ASSERT_GE(stretch.start, at);
        if (stretch.start >= 40 * MIB) break;
        ASSERT_GT(stretch.end, stretch.start);
        stretches.emplace_back(stretch.start, stretch.end);
        at = stretch.end;
    }
    for (const auto& [start, end] : data) {
        const bool covered = std::any_of(stretches.begin(), stretches.end(), [&](const auto& stretch) {
            return stretch.first <= start && end <= stretch.second;
        });
        EXPECT_TRUE(covered) << "data at " << start;
    }
    // Where the file system tells holes apart, the large ones are left out and the small one is
    // not worth stepping over.
    const int fd = open(name.c_str(), O_RDONLY);
    const bool holes_known = lseek(fd, 0, SEEK_HOLE) < 40 * MIB;
    close(fd);
    if (holes_known) {
        ASSERT_EQ(stretches.size(), 3u);
        EXPECT_LT(stretches[0].second, 3 * MIB);
        EXPECT_GE(stretches[1].first, 2 * MIB);
        EXPECT_LT(stretches[1].second, 39 * MIB);
    }
    EXPECT_EQ(file_find_data(file, 40 * MIB).start, INT64_MAX);
    file_close(file);
    fs::remove_all(dir);
}

}  // namespace
