#pragma once
// The window rule of the reference model (reference_scan.h), on its own and free of the memory
// platform, so that the tests that run the built tool take their expected progress lines from the
// same model as the equivalence tests. The scan goes through an input in windows of 100000 bytes
// that overlap by 16; each window takes the first signature that starts in it at least 17 bytes
// before its end, and the next window starts where that stream ends (16 bytes on for a total that
// is not positive), or 16 bytes before the end of a window that took none. After each window a
// progress line shows how far the scan got and how many streams the run has found.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr std::int64_t WINDOW_BYTES = 100000;
constexpr std::int64_t SIGNATURE_BYTES = 16;

// A signature inside an input: where it starts, and the total its header declares (see
// declared_total).
struct PlacedSignature {
    std::int64_t at;
    std::int64_t total;
};

// The total a header declares: its little-endian length field b4..b7 plus 8, as a signed 32-bit
// number (so a length of 0x7FFFFFF8 and more declares a total that is not positive).
[[nodiscard]] std::int32_t declared_total(std::uint8_t b4, std::uint8_t b5, std::uint8_t b6, std::uint8_t b7);

// Every place in bytes that holds a whole signature ("RIFF", four length bytes, "WAVEfmt "), in
// order.
[[nodiscard]] std::vector<PlacedSignature> signatures_in(std::string_view bytes);

// One window of a scan: the index in the input's signatures of the stream it takes (-1 for none),
// and the percentage its progress line shows.
struct ScanWindow {
    std::int64_t taken;
    std::int64_t percent;
};

// The windows of the scan of an input of size bytes whose signatures are `signatures`, in order of
// place (those past size are never taken). Returns none when size is 16 bytes or less.
[[nodiscard]] std::vector<ScanWindow> scan_windows(std::int64_t size, const std::vector<PlacedSignature>& signatures);

// The terminal bytes an opened input named name of size bytes, with `signatures` in it, puts on the
// terminal when `before` streams were found earlier in the run: its line break, then a progress
// line per window, unless the terminal shows that line already (add_line).
[[nodiscard]] std::string input_lines(const std::string& name, std::int64_t size,
                                      const std::vector<PlacedSignature>& signatures, std::int64_t before);

// The same for an input that holds bytes.
[[nodiscard]] std::string input_lines(const std::string& name, std::string_view bytes, std::int64_t before);
