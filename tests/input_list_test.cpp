// The protected files of the input list: identities that share an inode number on different
// devices (or a file index on different volumes) are different files; and the output names that
// protected files have, letter case aside.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/input_list.h"

namespace {

TEST(ProtectedFiles, TheDeviceCountsAsMuchAsTheInodeNumber) {
    // Three files with inode 5 on three devices, and others around them; every order they may be
    // listed in.
    std::array<FileIdentity, 5> listed = {{{2, 5}, {1, 5}, {3, 5}, {1, 4}, {2, 6}}};
    std::sort(listed.begin(), listed.end(), [](const FileIdentity& a, const FileIdentity& b) {
        return a.index * 10 + a.volume < b.index * 10 + b.volume;
    });
    do {
        InputList list;
        for (const FileIdentity& identity : listed) ASSERT_TRUE(protect_file(list, identity));
        sort_protected(list);
        for (const FileIdentity& identity : listed) {
            EXPECT_TRUE(is_protected(list, identity)) << identity.volume << ":" << identity.index;
        }
        for (const FileIdentity& other :
             std::vector<FileIdentity>{{4, 5}, {3, 4}, {1, 6}, {5, 5}, {0, 5}, {2, 4}, {3, 6}}) {
            EXPECT_FALSE(is_protected(list, other)) << other.volume << ":" << other.index;
        }
        free_input_list(list);
        if (HasFailure()) return;
    } while (std::next_permutation(listed.begin(), listed.end(), [](const FileIdentity& a, const FileIdentity& b) {
        return a.index * 10 + a.volume < b.index * 10 + b.volume;
    }));
}

// What "%x.wav" of a 32-bit counter makes, in any letter case, and nothing else.
TEST(ProtectedNames, OnlyOutputNamesHaveANumber) {
    const std::vector<std::pair<const char*, std::optional<std::uint32_t>>> cases = {
        {"0.wav", 0},
        {"1.WAV", 1},
        {"1F.Wav", 0x1f},
        {"ffffffff.wav", 0xffffffffu},
        {"DeadBeef.wAv", 0xdeadbeefu},
        {"00.wav", std::nullopt},  // a leading zero: no output is named so
        {"01.wav", std::nullopt},
        {"100000000.wav", std::nullopt},  // nine digits: beyond the counter
        {".wav", std::nullopt},
        {"g.wav", std::nullopt},
        {"1.wa", std::nullopt},
        {"1.wave", std::nullopt},
        {"1xwav", std::nullopt},
        {"1.w@v", std::nullopt},
        {"-1.wav", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        std::uint32_t number = 12345;
        const bool found = output_number_of(name, &number);
        EXPECT_EQ(found, expected.has_value()) << name;
        if (found && expected.has_value()) {
            EXPECT_EQ(number, *expected) << name;
        }
    }
    InputList list;
    for (const std::uint32_t number : {7u, 3u, 0xffffffffu}) ASSERT_TRUE(protect_number(list, number));
    sort_protected(list);
    for (const std::uint32_t number : {3u, 7u, 0xffffffffu}) EXPECT_TRUE(is_protected_number(list, number)) << number;
    for (const std::uint32_t number : {0u, 4u, 8u}) EXPECT_FALSE(is_protected_number(list, number)) << number;
    free_input_list(list);
}

}  // namespace
