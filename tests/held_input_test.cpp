// The held input on its own, over the memory platform: bytes read or viewed from an offset,
// bytes kept rather than read again, bytes a file no longer has held as zeros, views held afresh,
// and holes found once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "extract/held_input.h"
#include "support/memory_platform.h"

namespace {

// A file of size bytes whose byte k is (k * 7 + 3) mod 251: no two nearby offsets hold the same
// byte, so a byte held from the wrong place shows.
std::vector<std::uint8_t> numbered_bytes(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<std::uint8_t>((k * 7 + 3) % 251);
    return bytes;
}

// The memory platform reset, with name holding bytes and faults in force, and name opened as an
// input with its size measured.
struct HeldInputFixture : ::testing::Test {
    std::vector<std::uint8_t> block_bytes;
    ReadBlock block;
    Input input;

    void open(const std::vector<std::uint8_t>& bytes, std::size_t capacity, const MemoryFaults& faults = {}) {
        memory_reset();
        memory_put_file("in.bin", bytes);
        memory_faults() = faults;
        block_bytes.assign(capacity, 0xEE);
        block = {block_bytes.data(), capacity};
        input.file = file_open_read("in.bin");
        ASSERT_NE(input.file.value, INVALID_FILE.value);
        ASSERT_TRUE(file_size(input.file, &input.size));
    }

    void TearDown() override {
        release_view(input);
        if (input.file.value != INVALID_FILE.value) file_close(input.file);
        EXPECT_TRUE(memory_stats().misuse.empty()) << memory_stats().misuse.front();
    }

    // The bytes held, as a vector.
    [[nodiscard]] std::vector<std::uint8_t> held() const {
        return {input.held.bytes, input.held.bytes + input.held.length};
    }
};

TEST_F(HeldInputFixture, ReadsHoldAFullBlockAndKeepWhatTheyAlreadyHold) {
    const std::vector<std::uint8_t> bytes = numbered_bytes(1000);
    open(bytes, 64);
    ASSERT_TRUE(hold_from(block, input, 0));
    EXPECT_EQ(held(), std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 64));
    EXPECT_EQ(memory_stats().bytes_read, 64u);

    // 24 of the 64 bytes from 40 on are held already: only the 40 after them are read.
    ASSERT_TRUE(hold_from(block, input, 40));
    EXPECT_EQ(input.held.start, 40);
    EXPECT_EQ(held(), std::vector<std::uint8_t>(bytes.begin() + 40, bytes.begin() + 104));
    EXPECT_EQ(memory_stats().bytes_read, 64u + 40u);

    // Near the end, only what the file has is held.
    ASSERT_TRUE(hold_from(block, input, 980));
    EXPECT_EQ(held(), std::vector<std::uint8_t>(bytes.begin() + 980, bytes.end()));
    EXPECT_EQ(held_end(input), 1000);
}

// A block lent as copy space no longer holds input: the bytes it held are read again, not kept.
TEST_F(HeldInputFixture, ABlockLentHoldsNothing) {
    const std::vector<std::uint8_t> bytes = numbered_bytes(1000);
    open(bytes, 64);
    ASSERT_TRUE(hold_from(block, input, 0));
    lend_block(input);
    std::fill(block_bytes.begin(), block_bytes.end(), 0xEE);
    ASSERT_TRUE(hold_from(block, input, 40));
    EXPECT_EQ(held(), std::vector<std::uint8_t>(bytes.begin() + 40, bytes.begin() + 104));
    EXPECT_EQ(memory_stats().bytes_read, 64u + 64u);
}

TEST_F(HeldInputFixture, BytesTheFileNoLongerHasAreZerosNotWhatTheBlockHeldBefore) {
    const std::vector<std::uint8_t> bytes = numbered_bytes(300);
    MemoryFaults shrinking;
    shrinking.changes.push_back({"in.bin", 2, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 150)});
    open(bytes, 100, shrinking);
    ASSERT_TRUE(hold_from(block, input, 0));
    ASSERT_TRUE(hold_from(block, input, 120));
    ASSERT_EQ(input.held.length, 100u);
    for (std::size_t k = 0; k < 100; ++k) {
        const std::uint8_t expected = 120 + k < 150 ? bytes[120 + k] : 0;
        ASSERT_EQ(input.held.bytes[k], expected) << "at offset " << 120 + k;
    }
}

TEST_F(HeldInputFixture, AReadThatFailsIsAFailureNotZeros) {
    const std::vector<std::uint8_t> bytes = numbered_bytes(300);
    MemoryFaults failing;
    failing.reads_fail_from["in.bin"] = 150;
    open(bytes, 100, failing);
    ASSERT_TRUE(hold_from(block, input, 0));
    EXPECT_FALSE(hold_from(block, input, 120));
    EXPECT_EQ(input.held.length, 0u);
    EXPECT_STREQ(last_error_text(), MEMORY_READ_ERROR);
}

// The tests run the extractor with its assertions on: a caller that breaks a stated precondition
// is stopped there rather than reading beyond the input.
TEST_F(HeldInputFixture, HoldingFromTheInputsEndIsRefusedByAnAssertion) {
    open(numbered_bytes(300), 100);
    EXPECT_DEATH(static_cast<void>(hold_from(block, input, 300)), "from < input.size");
}

TEST_F(HeldInputFixture, AViewWhoseDeviceFailsIsNotIntact) {
    const std::vector<std::uint8_t> bytes = numbered_bytes(300);
    MemoryFaults faults;
    faults.views = true;
    faults.view_span = 100;
    faults.reads_fail_from["in.bin"] = 150;
    open(bytes, 64, faults);
    ASSERT_TRUE(hold_from(block, input, 0));
    EXPECT_TRUE(held_intact(input));
    ASSERT_TRUE(hold_from(block, input, 100));  // a new view, [100, 200)
    EXPECT_FALSE(held_intact(input));
    EXPECT_STREQ(last_error_text(), MEMORY_READ_ERROR);
}

TEST_F(HeldInputFixture, AViewIsMadeOnceAndHeldAfreshWithinIt) {
    const std::vector<std::uint8_t> bytes = numbered_bytes(1000);
    MemoryFaults faults;
    faults.views = true;
    faults.view_span = 500;
    open(bytes, 64, faults);
    ASSERT_TRUE(hold_from(block, input, 10));
    ASSERT_TRUE(input.viewed);
    EXPECT_EQ(input.view.start, 10);
    EXPECT_EQ(input.view.length, 500u);
    const std::uint8_t* view = input.view.bytes;

    // Within the view, nothing is mapped or read again: the bytes are held where they lie.
    ASSERT_TRUE(hold_from(block, input, 400));
    EXPECT_EQ(input.view.bytes, view);
    EXPECT_EQ(input.held.bytes, view + 390);
    EXPECT_EQ(held(), std::vector<std::uint8_t>(bytes.begin() + 400, bytes.begin() + 464));
    lend_block(input);  // bytes in a view are not in the block: they stay held
    EXPECT_EQ(held(), std::vector<std::uint8_t>(bytes.begin() + 400, bytes.begin() + 464));
    EXPECT_EQ(memory_stats().open_views, 1u);

    // Fewer than a block's bytes are left in the view from 480 on: a new view starts there.
    ASSERT_TRUE(hold_from(block, input, 480));
    EXPECT_EQ(input.view.start, 480);
    EXPECT_EQ(input.view.length, 500u);
    EXPECT_EQ(held(), std::vector<std::uint8_t>(bytes.begin() + 480, bytes.begin() + 544));

    release_view(input);
    EXPECT_FALSE(input.viewed);
    EXPECT_EQ(input.held.length, 0u);
    EXPECT_EQ(memory_stats().open_views, 0u);
}

TEST_F(HeldInputFixture, WhenToHoldAfresh) {
    MemoryFaults faults;
    faults.views = true;
    faults.view_span = 1000;
    open(numbered_bytes(2000), 64, faults);
    ASSERT_TRUE(hold_from(block, input, 100));  // holds [100, 164) of the view [100, 1100)
    struct Case {
        std::int64_t p;
        bool must;
    };
    // A signature needs 16 held bytes; in a view, fewer than half a block (32) held beyond p is
    // too few as well.
    for (const Case& c : {Case{99, true}, Case{100, false}, Case{132, false}, Case{133, true}, Case{148, true},
                          Case{149, true}, Case{164, true}}) {
        EXPECT_EQ(must_hold_from(block.capacity, input, c.p), c.must) << "at " << c.p;
    }
    release_view(input);

    // Read into the block, the 16 bytes are all that is needed.
    open(numbered_bytes(2000), 64);
    ASSERT_TRUE(hold_from(block, input, 100));
    for (const Case& c : {Case{99, true}, Case{133, false}, Case{148, false}, Case{149, true}}) {
        EXPECT_EQ(must_hold_from(block.capacity, input, c.p), c.must) << "at " << c.p;
    }
}

TEST_F(HeldInputFixture, HolesAreFoundOnceAndSteppedOver) {
    std::vector<std::uint8_t> bytes = numbered_bytes(3000);
    std::fill(bytes.begin() + 1000, bytes.begin() + 2000, 0);
    MemoryFaults faults;
    faults.hole_min = 100;
    open(bytes, 64, faults);
    // numbered_bytes holds a single zero now and then, but a run of 100 only where it was put.
    EXPECT_EQ(data_from(input, 0), 0);
    const std::uint64_t lookups = memory_stats().data_lookups;
    EXPECT_EQ(data_from(input, 500), 500);
    EXPECT_EQ(memory_stats().data_lookups, lookups) << "asked again within a known stretch";
    EXPECT_EQ(data_from(input, 1200), 2000);
    EXPECT_EQ(data_from(input, 2500), 2500);
    EXPECT_EQ(data_from(input, 3000), 3000);
}

}  // namespace
