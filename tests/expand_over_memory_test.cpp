// The input list expansion over the memory platform, where a search can meet a file whose
// identity cannot be had, and files named like outputs in the current directory and elsewhere.
#include <gtest/gtest.h>

#include <string>

#include "common/input_list.h"
#include "front/expand.h"
#include "support/memory_platform.h"

namespace {

TEST(ExpandOverMemory, AMatchWhoseIdentityCannotBeHadLeavesProtectionIncomplete) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "one identity cannot be had" : "every identity is known");
        memory_reset();
        memory_put_file("a.dat", std::vector<std::uint8_t>(40, 'a'));
        memory_put_file("b.dat", std::vector<std::uint8_t>(40, 'b'));
        if (fails) memory_faults().identity_fails = {"b.dat"};
        std::string pattern = "*.dat";
        char* patterns[] = {pattern.data()};
        InputList list;
        ASSERT_TRUE(list_inputs(list, patterns, 1));
        EXPECT_EQ(list.count, 2);
        EXPECT_EQ(list.protection_complete, !fails);
        EXPECT_EQ(list.protected_count, fails ? 1 : 2);
        free_input_list(list);
    }
}

// Matches in the current directory whose names are output names, letter case aside, are protected
// by those names; names elsewhere, and names of another form, are not.
TEST(ExpandOverMemory, OutputNamesInTheCurrentDirectoryAreProtectedByName) {
    memory_reset();
    for (const char* name : {"1.WAV", "a.wav", "01.wav", "x.wav", "sub/2.wav", "notes.txt"}) {
        memory_put_file(name, std::vector<std::uint8_t>(4, 'n'));
    }
    std::string here = "*";
    std::string there = "sub/*";
    char* patterns[] = {here.data(), there.data()};
    InputList list;
    ASSERT_TRUE(list_inputs(list, patterns, 2));
    EXPECT_EQ(list.protected_count, 6);
    ASSERT_EQ(list.protected_number_count, 2);
    EXPECT_TRUE(is_protected_number(list, 1));
    EXPECT_TRUE(is_protected_number(list, 0xa));
    EXPECT_FALSE(is_protected_number(list, 2));
    free_input_list(list);
}

}  // namespace
