/*
 * Checks wildcard_match against a table of pattern, name and expected result, and has_wildcard on
 * a few strings. The cases show that only '*' and '?' are special: brackets and backslashes match
 * themselves, case counts, '?' takes exactly one character and '*' may take none.
 */
#include <gtest/gtest.h>

#include "base/wildcard.h"

namespace {

// One row: whether name matches pattern as a whole.
struct MatchCase {
    const char* pattern;
    const char* name;
    bool matches;
};

TEST(WildcardMatch, StarAndQuestionMarkOnlyAreSpecial) {
    const MatchCase cases[] = {
        {"*", "anything", true},
        {"*", "", true},
        {"*", ".hidden", true},
        {"*.dat", "sound.dat", true},
        {"*.dat", "sound.dat.bak", false},
        {"*.dat", ".dat", true},
        {"?", "a", true},
        {"?", "", false},
        {"?", "ab", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbYcZ", false},
        {"a*b", "abab", true},
        {"**", "x", true},
        {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"[ab]", "a", false},
        {"[ab]", "[ab]", true},
        {"a\\*", "a\\xyz", true},
        {"Sound.DAT", "sound.dat", false},
        {"plain", "plain", true},
        {"plain", "plain2", false},
        {"\xFE*", "\xFE\x01", true},
    };
    for (const MatchCase& c : cases) {
        // The message names both strings, so a failing row can be told apart.
        EXPECT_EQ(wildcard_match(c.pattern, c.name), c.matches) << c.pattern << " vs " << c.name;
    }
}

TEST(HasWildcard, FindsStarOrQuestionMark) {
    EXPECT_TRUE(has_wildcard("a*"));
    EXPECT_TRUE(has_wildcard("?"));
    // Brackets do not count as a wildcard.
    EXPECT_FALSE(has_wildcard("plain[1].dat"));
    EXPECT_FALSE(has_wildcard(""));
}

}  // namespace
