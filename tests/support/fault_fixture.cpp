// The fault tests' shared helpers (fault_fixture.h).
#include "fault_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Finds the first byte where the texts differ and prints a 200-byte window starting up to 100
// bytes before it; texts parting at byte 250 show bytes 150 to 349 of each.
void expect_same_text(const std::string& actual, const std::string& expected) {
    if (actual == expected) return;
    // With both ends given, mismatch stops at the shorter text's end, so when one text is a prefix
    // of the other, `at` is the shorter length.
    const auto parted = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    const auto at = static_cast<std::size_t>(parted.first - actual.begin());
    const std::size_t from = at > 100 ? at - 100 : 0;
    ADD_FAILURE() << "terminal texts part at byte " << at << " (actual " << actual.size() << " bytes, expected "
                  << expected.size() << ")\n  actual:   " << ::testing::PrintToString(actual.substr(from, 200))
                  << "\n  expected: " << ::testing::PrintToString(expected.substr(from, 200));
}

// Sets the length with ftruncate and writes each piece in place, so every byte outside the pieces
// is a hole that reads as zero; on any failure the file is removed.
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
    // st_blocks counts 512-byte units, so this checks that under 64 MiB is really allocated: a
    // file system that cannot leave holes fails large sizes here.
    made = made && fstat(fd, &info) == 0 && static_cast<std::int64_t>(info.st_blocks) * 512 < 64 * MIB;
    close(fd);
    if (!made) unlink(path.c_str());
    return made;
}

std::vector<OutputWay> output_ways() {
    std::vector<OutputWay> ways = {{"unnamed outputs", {}, true}};
    // An empty shim path means this build has no preload library, so only the unnamed way is
    // offered, and stdout notes the untested way.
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

std::string before_progress_line(std::string terminal, std::size_t line, const std::string& text) {
    std::size_t at = 0;
    for (std::size_t k = 0; k <= line; ++k) at = terminal.find("\rProceeding file ", k == 0 ? 0 : at + 1);
    terminal.insert(at, text);
    return terminal;
}

Names own_leftovers(const fs::path& directory) {
    Names found;
    for (const std::string& name : sorted_entries(directory)) {
        if (name.starts_with(".kvane-")) found.push_back(name);
    }
    return found;
}

bool has_unnamed_files(const fs::path& directory) {
    // Probes by making an unnamed file and closing it at once, which leaves nothing behind.
    const int fd = open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool has_ended(int pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat_file, text)) return true;
    // The stat line reads "pid (name) state ...", and the name may itself hold ')', so the last
    // ')' is taken and the state letter sits two bytes after it.
    const std::size_t after_name = text.rfind(')');
    return after_name == std::string::npos || after_name + 2 >= text.size() || text[after_name + 2] == 'Z';
}

std::int64_t unnamed_output_size(int pid, const fs::path& directory) {
    const fs::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    std::int64_t largest = -1;
    // An error while listing ends the scan; a descriptor whose link cannot be read is skipped.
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
        // stat through the /proc link reaches the open file itself even when it has no name; the
        // largest such file wins, and -1 stays when none matches.
        if (stat(entry->path().c_str(), &info) == 0) largest = std::max<std::int64_t>(largest, info.st_size);
    }
    return largest;
}

bool write_large_input(const fs::path& path, const std::string& small, std::int64_t large, std::int64_t& size,
                       std::vector<PlacedSignature>& placed) {
    // The layout is 10 filler bytes, small, 100 filler bytes, then the large stream, then 10 more
    // filler bytes; with a 44-byte small, the head is 154 bytes and size is 164 + large.
    const std::string head = filler(10) + small + filler(100, 1);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << head << signature(static_cast<std::uint32_t>(large - 8));
    // Counting starts at 16 because the signature's 16 bytes belong to the large stream; the body
    // follows in pieces of at most 1 MiB.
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

bool signal_mid_stream(int pid, int signal_number, const fs::path& directory, std::int64_t large) {
    // Polls every 200 µs until the output lies strictly between 1 MiB and its full size, or until
    // the process ends.
    while (!has_ended(pid)) {
        const std::int64_t size = unnamed_output_size(pid, directory);
        if (size > MIB && size < large) return kill(pid, signal_number) == 0;
        usleep(200);
    }
    return false;
}
