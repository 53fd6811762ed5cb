// The input list expansion over the memory platform, where a search can meet a file whose
// identity cannot be had, and files named like outputs in the current directory and elsewhere.
#include <gtest/gtest.h>

#include <string>

#include "common/input_list.h"
#include "extract/extract.h"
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

// A search that leaves a plain file's identity, or its identity and size, for later changes
// nothing a run does: a file too small to scan gets no line, and 0.wav, which no pattern matches,
// is replaced unless the identity of some match cannot be had, when it is passed over and kept.
// Where the search tells the size, a file too small to be listed is looked up at once; the
// identities of listed files are looked up once a name is found taken.
TEST(ExpandOverMemory, WhatTheSearchLeavesForLaterChangesNothing) {
    // A stream of 40 bytes: its header declares 32 after the first 8.
    const std::string head = "RIFF";
    const std::string rest = "WAVEfmt 0123456789abcdefghijklmn";
    std::vector<std::uint8_t> stream(head.begin(), head.end());
    stream.insert(stream.end(), {32, 0, 0, 0});
    stream.insert(stream.end(), rest.begin(), rest.end());
    std::vector<std::uint8_t> input(30, 'x');
    input.insert(input.end(), stream.begin(), stream.end());
    input.insert(input.end(), 30, 'y');
    const std::vector<std::uint8_t> kept = {'k', 'e', 'p', 't'};
    struct Case {
        SearchLeaves leaves;
        std::int32_t listed;  // a.dat, and tiny.dat too where its size was left for later
        std::int32_t protected_when_listed;  // identities had while listing, when none fails
    };
    const std::vector<Case> cases = {
        {SearchLeaves::nothing, 1, 2},
        {SearchLeaves::identity, 1, 1},
        {SearchLeaves::identity_and_size, 2, 0},
    };
    for (const Case& c : cases) {
        for (const bool fails : {false, true}) {
            SCOPED_TRACE(static_cast<int>(c.leaves));
            SCOPED_TRACE(fails ? "the identity of a.dat cannot be had" : "every identity can be had");
            memory_reset();
            memory_put_file("a.dat", input);
            memory_put_file("tiny.dat", std::vector<std::uint8_t>(10, 't'));
            memory_put_file("0.wav", kept);
            memory_faults().search_leaves = c.leaves;
            if (fails) memory_faults().identity_fails = {"a.dat"};
            std::string pattern = "*.dat";
            char* patterns[] = {pattern.data()};
            InputList list;
            ASSERT_TRUE(list_inputs(list, patterns, 1));
            EXPECT_EQ(list.count, c.listed);
            if (!fails) {
                EXPECT_EQ(list.protected_count, c.protected_when_listed);
            }
            EXPECT_EQ(extract_waves(list), EXTRACT_OK);
            // One input's lines: a single line break.
            const std::string& terminal = memory_terminal();
            EXPECT_EQ(terminal.find("\r\n"), 0u) << terminal;
            EXPECT_EQ(terminal.find("\r\n", 1), std::string::npos) << terminal;
            const FileImage* first = memory_file("0.wav");
            const FileImage* second = memory_file("1.wav");
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(first->bytes, fails ? kept : stream);
            EXPECT_EQ(second != nullptr, fails);
            if (fails && second != nullptr) {
                EXPECT_EQ(second->bytes, stream);
            }
            free_input_list(list);
        }
    }
}

}  // namespace
