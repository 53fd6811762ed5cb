/*
 * Gives the scan's window rule as plain functions, for tests to compute expected progress text.
 * signatures_in finds every header with its declared total, scan_windows walks an input's size
 * window by window and takes at most one of those signatures per window, and input_lines turns
 * each window into a progress line with a running stream count.
 */
#include "reference_windows.h"

#include <algorithm>

#include "tool_texts.h"

std::int32_t declared_total(std::uint8_t b4, std::uint8_t b5, std::uint8_t b6, std::uint8_t b7) {
    const std::uint32_t length = static_cast<std::uint32_t>(b4) | static_cast<std::uint32_t>(b5) << 8 |
                                 static_cast<std::uint32_t>(b6) << 16 | static_cast<std::uint32_t>(b7) << 24;
    // Unsigned addition wraps before the signed cast: a length of 0xFFFFFFF8 gives total 0, and
    // 0x7FFFFFF8 gives a negative total.
    return static_cast<std::int32_t>(length + 8u);
}

std::vector<PlacedSignature> signatures_in(std::string_view bytes) {
    std::vector<PlacedSignature> found;
    // Compared by hand rather than with find(): the fuzzer intercepts every memcmp, and an input
    // of repeated 'R's would make one for each of its positions.
    const auto holds = [&](std::size_t p, std::string_view text) {
        for (std::size_t k = 0; k < text.size(); ++k) {
            if (bytes[p + k] != text[k]) return false;
        }
        return true;
    };
    constexpr auto signature = static_cast<std::size_t>(SIGNATURE_BYTES);
    // Once one 'R' sits too close to the end for 16 bytes, every later one does too, so the loop
    // stops there. That bound also keeps holds within bytes.
    for (std::size_t p = bytes.find('R'); p != std::string_view::npos && p + signature <= bytes.size();
         p = bytes.find('R', p + 1)) {
        // Bytes 4..7 are the length field, so any value there is accepted.
        if (!holds(p, "RIFF") || !holds(p + 8, "WAVEfmt ")) continue;
        const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[p + k]); };
        found.push_back(
            PlacedSignature{static_cast<std::int64_t>(p), declared_total(byte(4), byte(5), byte(6), byte(7))});
    }
    return found;
}

std::vector<ScanWindow> scan_windows(std::int64_t size, const std::vector<PlacedSignature>& signatures) {
    std::vector<ScanWindow> windows;
    std::size_t next = 0;
    std::int64_t pos = 0;
    while (pos + SIGNATURE_BYTES < size) {
        const std::int64_t window_end = std::min(pos + WINDOW_BYTES, size);
        while (next < signatures.size() && signatures[next].at < pos) ++next;
        ScanWindow window{-1, 0};
        std::int64_t advance_to = window_end - SIGNATURE_BYTES;
        // The whole 16-byte signature must end before window_end. A signature crossing the end is
        // left for the next window, which starts 16 bytes earlier.
        if (next < signatures.size() && signatures[next].at + SIGNATURE_BYTES < window_end) {
            const PlacedSignature& taken = signatures[next];
            window.taken = static_cast<std::int64_t>(next++);
            advance_to = taken.at + (taken.total > 0 ? taken.total : SIGNATURE_BYTES);
        }
        pos = advance_to;
        // With size 250000 and no signature, pos becomes 99984 and the line shows (99984 + 16) *
        // 100 / 250000 = 40.
        window.percent = pos + SIGNATURE_BYTES < size ? (pos + SIGNATURE_BYTES) * 100 / size : 100;
        windows.push_back(window);
    }
    return windows;
}

std::string input_lines(const std::string& name, std::int64_t size, const std::vector<PlacedSignature>& signatures,
                        std::int64_t before) {
    std::string text = "\r\n";
    std::int64_t found = before;
    for (const ScanWindow& window : scan_windows(size, signatures)) {
        if (window.taken >= 0) ++found;
        add_line(text, progress(name, window.percent, found));
    }
    return text;
}

std::string input_lines(const std::string& name, std::string_view bytes, std::int64_t before) {
    return input_lines(name, static_cast<std::int64_t>(bytes.size()), signatures_in(bytes), before);
}
