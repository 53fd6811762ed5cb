#pragma once
// Building blocks shared by the tests that run the built tool: input bytes with streams in
// them, the progress lines those inputs produce, and the checks every run gets. The texts the tool
// shows are in tool_texts.h; the progress lines of any other input come from the reference model
// (reference_windows.h), and scratch files from scratch.h.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "run_tool.h"
#include "tool_texts.h"

inline std::string little_endian(std::uint32_t value) {
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((value >> shift) & 0xFFu));
    return bytes;
}

// The 16-byte signature with the declared RIFF length.
inline std::string signature(std::uint32_t declared) { return "RIFF" + little_endian(declared) + "WAVEfmt "; }

// Bytes that never hold an 'R', so they never form a signature: lowercase letters.
inline std::string filler(std::size_t size, unsigned seed = 0) {
    std::string bytes(size, '\0');
    for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>('a' + (k * 7 + seed) % 26);
    return bytes;
}

// Stream body bytes: all byte values but 'R' (and never a zero run), different for each seed.
inline std::string body(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t k = 0; k < size; ++k) {
        const auto byte = static_cast<char>((k * 31 + seed * 17 + 3) & 0xFFu);
        bytes[k] = byte == 'R' ? 'r' : byte;
    }
    return bytes;
}

// A complete stream whose declared length covers exactly its signature and body.
inline std::string stream(std::size_t body_size, unsigned seed) {
    return signature(static_cast<std::uint32_t>(8 + body_size)) + body(body_size, seed);
}

// A 120-byte input with two streams, A at offset 10 (40 bytes) and B at offset 70 (30 bytes).
inline const std::string STREAM_A = stream(24, 1);
inline const std::string STREAM_B = stream(14, 2);
inline const std::string TWO_STREAMS = filler(10) + STREAM_A + filler(20, 1) + STREAM_B + filler(20, 2);

// The terminal bytes of TWO_STREAMS scanned under name, with `before` streams found earlier in the
// run: its line break, then 55% and one more stream, 96% and two more, then 100%.
inline std::string two_streams_lines(const std::string& name, std::int64_t before) {
    return "\r\n" + progress(name, 55, before + 1) + progress(name, 96, before + 2) + progress(name, 100, before + 2);
}

// What a whole run shows when each of names holds TWO_STREAMS: the banner, the scanning line,
// then each input's lines in turn.
inline std::string two_streams_run(const std::vector<std::string>& names) {
    std::string text = BANNER + SCANNING;
    for (std::size_t k = 0; k < names.size(); ++k) {
        text += two_streams_lines(names[k], 2 * static_cast<std::int64_t>(k));
    }
    return text;
}

// What every run must show: it started, ended by itself without a signal, and wrote nothing to
// standard output or standard error.
inline void expect_quiet_end(const ToolRun& run) {
    ASSERT_TRUE(run.started);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}
