#pragma once
// Deterministic building blocks of the benchmark inputs: a seeded generator, three kinds of
// filler, canonical PCM WAVs of sine tones and chords, and SHA-256 for the manifests. Everything
// here depends only on its seed, never on the machine, the clock or the C library's maths.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// ---- Pseudo-random numbers (splitmix64) -----------------------------------------------------

struct Rng {
    std::uint64_t state = 0;
};

// Returns the next 64 random bits and advances the generator.
[[nodiscard]] std::uint64_t rng_next(Rng& rng);

// Returns a number in [0, bound); bound 0 gives 0.
[[nodiscard]] std::uint64_t rng_below(Rng& rng, std::uint64_t bound);

// Returns a number in [low, high]; high must not be below low.
[[nodiscard]] std::uint64_t rng_between(Rng& rng, std::uint64_t low, std::uint64_t high);

// ---- Fillers --------------------------------------------------------------------------------
// None of them ever produces the 16-byte WAVE signature ("RIFF", 4 bytes, "WAVEfmt "), neither
// inside its own bytes nor across the border with whatever comes before or after it, except by
// the chance of random bytes (2^-96 per position).

// Fills out with uniformly random bytes.
void fill_random(Rng& rng, std::span<std::uint8_t> out);

// Fills out with text-like bytes: words of a small vocabulary, capitalised ones among them
// ("Riff", "Wave", "RIFF", "WAVE", "format"), spaces, punctuation and line breaks.
void fill_text(Rng& rng, std::span<std::uint8_t> out);

// Fills out with bytes built to keep a signature search busy, a near miss every few dozen bytes
// with random bytes between: signatures with exactly one of their 12 fixed bytes wrong (each
// offset alike), "WAVEfmt" cut short, "RIFF" headers of other form types and WAVE forms whose
// first chunk is another, "RIFX" and "RIFf" headers followed by "WAVEfmt ", and runs of 'R' and
// of "RIFF".
void fill_adversarial(Rng& rng, std::span<std::uint8_t> out);

// ---- PCM WAVs -------------------------------------------------------------------------------

struct WaveFormat {
    std::uint32_t rate = 0;  // frames per second
    std::uint16_t channels = 0;  // 1 or 2
    std::uint16_t bits = 0;  // 8 (unsigned samples) or 16 (signed little-endian samples)
};

// Up to three simultaneous sine tones; a frequency of 0 ends the list.
struct Chord {
    std::array<std::uint32_t, 3> millihertz{};
};

// The size of the canonical header: "RIFF", length, "WAVE", a 16-byte "fmt " chunk, "data", size.
constexpr std::size_t WAVE_HEADER_SIZE = 44;

// The bytes one frame takes.
[[nodiscard]] std::size_t wave_frame_size(const WaveFormat& format);

// The whole file size of a canonical WAV of frames frames: header plus sample data.
[[nodiscard]] std::size_t wave_file_size(const WaveFormat& format, std::uint32_t frames);

// The largest frame count whose canonical WAV fits in size bytes (0 when not even the header
// does), kept even so that the data never needs a pad byte.
[[nodiscard]] std::uint32_t wave_frames_fitting(const WaveFormat& format, std::size_t size);

// Writes a canonical WAV (44-byte header, then PCM data) of chord into out, which must hold
// exactly wave_file_size(format, frames) bytes. A stereo WAV plays the chord a fifth higher on
// the right channel.
void write_wave(std::span<std::uint8_t> out, const WaveFormat& format, std::uint32_t frames, const Chord& chord);

// Writes a WAV that a signature search must pass over: "RIFF", length, "WAVE", then a "LIST"
// chunk of list_size bytes (even, at least 4) before the "fmt " and "data" chunks. out must hold
// exactly listed_wave_file_size(format, frames, list_size) bytes.
void write_listed_wave(std::span<std::uint8_t> out, const WaveFormat& format, std::uint32_t frames, const Chord& chord,
                       std::size_t list_size);
[[nodiscard]] std::size_t listed_wave_file_size(const WaveFormat& format, std::uint32_t frames, std::size_t list_size);

// Writes the 16 bytes of a signature whose declared length is declared into out.
void write_signature(std::uint8_t* out, std::uint32_t declared);

// ---- SHA-256 --------------------------------------------------------------------------------

struct Sha256 {
    std::array<std::uint32_t, 8> state{};
    std::array<std::uint8_t, 64> pending{};
    std::size_t pending_size = 0;
    std::uint64_t total_size = 0;
};

// Starts a new digest.
void sha256_begin(Sha256& sha);

// Adds bytes to the digest.
void sha256_add(Sha256& sha, std::span<const std::uint8_t> bytes);

// Finishes the digest and writes it as 64 lowercase hex digits and a terminating zero into hex.
void sha256_finish_hex(Sha256& sha, std::array<char, 65>& hex);
