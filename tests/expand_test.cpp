// The directory part of a pattern, the Linux directory search, and the list expansion over it,
// on real directories made by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/input_list.h"
#include "front/expand.h"
#include "platform/platform.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;

using Names = std::vector<std::string>;

TEST(DirectoryPrefixLength, EndsAfterTheLastSlash) {
    struct Case {
        const char* pattern;
        std::size_t length;
    };
    const Case cases[] = {
        {"", 0},
        {"a.dat", 0},
        {"*.dat", 0},
        {"/", 1},
        {"data/*.dat", 5},
        {"data/", 5},
        {"a/b/c?.dat", 4},
        {"/abs/x", 5},
        {"a//b", 3},
        {"data\\*.dat", 0},  // the backslash is an ordinary byte of a
                             // name here
        {"d\\x/y\\z", 4},
        {"C:name", 0},
        {"w*d/x", 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(directory_prefix_length(c.pattern), c.length) << c.pattern;
    }
}

struct Found {
    std::string name;
    std::uint32_t attributes = 0;
    std::uint64_t size = 0;
    bool size_asked = true;
};

// Every entry the search delivers for pattern, in its order.
std::vector<Found> search_all(const std::string& pattern) {
    std::vector<Found> found;
    SearchEntry entry;
    DirSearch* search = search_open(pattern.c_str(), &entry);
    if (search == nullptr) return found;
    do {
        found.push_back(Found{entry.name, entry.attributes, entry.size, entry.size_asked});
    } while (search_next(search, &entry));
    search_close(search);
    return found;
}

// The entries the list expansion puts on the input list for pattern alone, each without the
// pattern's directory part (which every name must start with), sorted, since the directory's
// order is not fixed; those it listed without their size also in `unsized`, when given.
Names listed(const std::string& pattern, Names* unsized = nullptr) {
    std::string argument = pattern;
    char* patterns[] = {argument.data()};
    InputList list;
    const bool grown = list_inputs(list, patterns, 1);
    EXPECT_TRUE(grown) << pattern;
    const std::string prefix = pattern.substr(0, directory_prefix_length(pattern));
    Names names;
    for (std::int32_t k = 0; k < list.count; ++k) {
        const char* name = list.names[k];
        if (name == nullptr) {
            ADD_FAILURE() << "a name of " << pattern << " could not be allocated";
            continue;
        }
        const std::string_view full(name);
        EXPECT_TRUE(full.starts_with(prefix)) << full;
        names.emplace_back(full.substr(std::min(prefix.size(), full.size())));
        if (unsized != nullptr &&
            std::binary_search(list.size_pending.slots, list.size_pending.slots + list.size_pending.count, k)) {
            unsized->push_back(names.back());
        }
    }
    if (unsized != nullptr) std::sort(unsized->begin(), unsized->end());
    free_input_list(list);
    std::sort(names.begin(), names.end());
    return names;
}

class DirectorySearch : public ScratchTest {
protected:
    // Makes name a file of size bytes.
    void put_size(const std::string& name, std::size_t size) const { put(name, std::string(size, 'x')); }

    std::string in_dir(const std::string& pattern) const { return (dir / "").string() + pattern; }
};

// Regular files are listed from 17 bytes on, or whatever their size where the search did not ask
// for it (it is then checked as they are opened); links are looked up, and what they lead to counts.
TEST_F(DirectorySearch, StarListsOnlyRegularFilesLargerThanSixteenBytes) {
    put_size("big", 17);
    put_size("small", 16);
    put_size(".hidden", 20);
    fs::create_directory(dir / "sub");
    put_size("sub/inner", 40);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("nowhere", dir / "dangling");
    fs::create_symlink("loop", dir / "loop");
    fs::create_symlink("big", dir / "to_big");
    fs::create_symlink("sub", dir / "to_sub");

    std::vector<Found> found = search_all(in_dir("*"));
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.name < b.name; });
    Names names;
    for (const Found& f : found) names.push_back(f.name);
    // Dangling and looping links cannot be examined and are not delivered; nothing inside sub is.
    EXPECT_EQ(names, (Names{".", "..", ".hidden", "big", "fifo", "small", "sub", "to_big", "to_sub"}));
    for (const Found& f : found) {
        SCOPED_TRACE(f.name);
        if (f.name == "." || f.name == ".." || f.name == "sub" || f.name == "to_sub") {
            EXPECT_EQ(f.attributes, ATTRIBUTE_DIRECTORY);
        } else if (f.name == "fifo") {
            EXPECT_EQ(f.attributes, ATTRIBUTE_DEVICE);
        } else {
            EXPECT_EQ(f.attributes, 0u);
        }
        if (f.name.starts_with("to_") || f.attributes != 0) {
            EXPECT_TRUE(f.size_asked);
        }
        if (f.size_asked && f.attributes == 0) {
            EXPECT_EQ(f.size, f.name == "small" ? 16u : f.name == "big" || f.name == "to_big" ? 17u : 20u);
        }
    }
    Names unsized;
    const Names list = listed(in_dir("*"), &unsized);
    const bool small_unsized = std::binary_search(unsized.begin(), unsized.end(), "small");
    EXPECT_EQ(list, small_unsized ? (Names{".hidden", "big", "small", "to_big"}) : (Names{".hidden", "big", "to_big"}));
    EXPECT_FALSE(std::binary_search(unsized.begin(), unsized.end(), "to_big"));
}

TEST_F(DirectorySearch, WildcardsInTheLastComponent) {
    for (const char* name : {"a1", "a12", "b1", "A1", "a[1]", "a\\1", "ab", ".h"}) put_size(name, 20);
    struct Case {
        const char* pattern;
        Names names;
    };
    const std::vector<Case> cases = {
        {"*", {".h", "A1", "a1", "a12", "a[1]", "a\\1", "ab", "b1"}},
        {".*", {".h"}},
        {"a?", {"a1", "ab"}},  // '?' is exactly one byte
        {"??", {".h", "A1", "a1", "ab", "b1"}},
        {"a??", {"a12", "a\\1"}},
        {"?", {}},
        {"a*", {"a1", "a12", "a[1]", "a\\1", "ab"}},
        {"a1*", {"a1", "a12"}},  // '*' may match nothing
        {"*1", {"A1", "a1", "a\\1", "b1"}},
        {"*1*", {"A1", "a1", "a12", "a[1]", "a\\1", "b1"}},
        {"A*", {"A1"}},  // case-sensitive
        {"a[?]", {"a[1]"}},  // '[' is an ordinary byte
        {"a[1-9]", {}},
        {"a\\?", {"a\\1"}},  // so is '\'
        {"*x*", {}},
        {"a1", {"a1"}},  // no wildcard: that one name
        {"a[1]", {"a[1]"}},
        {"a\\1", {"a\\1"}},
        {"A", {}},
        {"missing", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(listed(in_dir(c.pattern)), c.names) << c.pattern;
    }
}

// Patterns that name nothing worth scanning, or one entry without wildcards.
TEST_F(DirectorySearch, PlainNamesAndEdgePatterns) {
    put_size("big", 30);
    put_size("small", 16);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "w*d");
    put_size("w*d/x", 20);
    fs::create_symlink("nowhere", dir / "dangling");
    fs::create_symlink("big", dir / "to_big");

    EXPECT_TRUE(search_all("").empty());
    EXPECT_EQ(listed("/"), Names{});
    EXPECT_EQ(listed(dir.string()), Names{});
    EXPECT_EQ(listed(in_dir("")), Names{});
    EXPECT_TRUE(search_all(in_dir("missing")).empty());
    EXPECT_TRUE(search_all(in_dir("dangling")).empty());
    EXPECT_TRUE(search_all(in_dir("missing/*")).empty());
    EXPECT_EQ(listed(in_dir("small")), Names{});
    EXPECT_EQ(listed(in_dir("fifo")), Names{});
    EXPECT_EQ(listed(in_dir("big")), Names{"big"});
    EXPECT_EQ(listed(in_dir("to_big")), Names{"to_big"});
    // The directory part is used as typed, wildcard bytes and all.
    EXPECT_EQ(listed(in_dir("w*d/*")), Names{"x"});
    EXPECT_EQ(listed(in_dir("w*d/x")), Names{"x"});
    EXPECT_EQ(listed(in_dir("w?d/*")), Names{});
    EXPECT_EQ(listed(in_dir("./big")), Names{"big"});
}

// The size is the whole length: a file of 4 GiB + 16 bytes is large, not 16 bytes.
TEST_F(DirectorySearch, SizeIsTheWholeLength) {
    const std::uint64_t size = (std::uint64_t{1} << 32) + 16;
    const int fd = open((dir / "huge").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const bool grown = ftruncate(fd, static_cast<off_t>(size)) == 0;
    close(fd);
    if (!grown) GTEST_SKIP() << "no sparse file of 4 GiB here";
    const std::vector<Found> found = search_all(in_dir("huge"));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].size, size);
    EXPECT_EQ(listed(in_dir("h*")), Names{"huge"});
    EXPECT_EQ(listed(in_dir("huge")), Names{"huge"});
}

// A search says whether its entries lie in the current directory, however the directory is written.
TEST_F(DirectorySearch, EntriesInTheCurrentDirectoryAreKnownAsSuch) {
    put_size("1.wav", 20);
    fs::create_directory(dir / "sub");
    put_size("sub/2.wav", 20);
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    const std::string name = dir.filename().string();
    const std::vector<std::pair<std::string, bool>> cases = {
        {"1.wav", true},      {"./1.wav", true},      {in_dir("1.wav"), true}, {"../" + name + "/1.wav", true},
        {"*.wav", true},      {"./*.wav", true},      {in_dir("1.wa?"), true}, {"sub/2.wav", false},
        {"sub/*.wav", false}, {"sub/../1.wav", true},
    };
    for (const auto& [pattern, here] : cases) {
        SearchEntry entry;
        DirSearch* search = search_open(pattern.c_str(), &entry);
        EXPECT_NE(search, nullptr) << pattern;
        if (search == nullptr) continue;
        EXPECT_EQ(entry.in_current_directory, here) << pattern;
        search_close(search);
    }
    fs::current_path(before);
}

}  // namespace
