// The input list expansion over the memory platform, where a search can meet a file whose
// identity cannot be had.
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

}  // namespace
