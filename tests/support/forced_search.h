#pragma once
// A GoogleTest fixture for tests run once for each search a build can hold (instantiate it with
// ALL_SEARCH_PATHS): find_signature is forced to the test's search, and on a processor or build
// without it the test is skipped and says which search went untested, so that such a run cannot
// pass for a test of it.
#include <gtest/gtest.h>

#include "extract/signature.h"

class ForcedSearchTest : public ::testing::TestWithParam<SearchPath> {
protected:
    void SetUp() override {
        if (!force_search_path(GetParam())) {
            GTEST_SKIP() << "the " << search_path_name(GetParam())
                         << " search is not tested: this processor or build cannot run it";
        }
    }
    void TearDown() override { (void)force_search_path(SearchPath::fastest); }
};
