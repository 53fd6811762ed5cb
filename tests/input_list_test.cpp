// The protected files of the input list: identities that share an inode number on different
// devices (or a file index on different volumes) are different files.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

}  // namespace
