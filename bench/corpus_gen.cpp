/*
 * Supplies the deterministic building blocks of the corpus generator: a seeded pseudo-random
 * stream, three fillers (random bytes, word text and near-miss RIFF headers), canonical and
 * LIST-first PCM WAV writers driven by a fixed sine table, and a streaming SHA-256. Functions that
 * take an Rng draw from its one shared state, so the bytes produced depend on the seed and on the
 * exact order and sizes of the calls. A digest takes sha256_begin, any number of sha256_add calls,
 * then one sha256_finish_hex.
 */
#include "bench/corpus_gen.h"

#include <cstring>
#include <string_view>

namespace {

// ---- Helpers --------------------------------------------------------------------------------

void put_u16(std::uint8_t* out, std::uint32_t value) {
    // Little-endian, as RIFF fields are: 0x1234 becomes the bytes 0x34, 0x12; bits above 16 are
    // dropped.
    out[0] = static_cast<std::uint8_t>(value & 0xFFu);
    out[1] = static_cast<std::uint8_t>((value >> 8) & 0xFFu);
}

void put_u32(std::uint8_t* out, std::uint32_t value) {
    // Two little-endian halves, low half first: 0x11223344 becomes 44 33 22 11.
    put_u16(out, value & 0xFFFFu);
    put_u16(out + 2, value >> 16);
}

// Copies exactly text.size() bytes and no terminator, so "fmt " fills four bytes; out must have
// that room.
void put_text(std::uint8_t* out, std::string_view text) { std::memcpy(out, text.data(), text.size()); }

// ---- Sine table -----------------------------------------------------------------------------

constexpr std::size_t SINE_BITS = 12;
// 4096 entries, indexed by the top 12 bits of a 32-bit phase.
constexpr std::size_t SINE_STEPS = std::size_t{1} << SINE_BITS;
// The largest int16 value, so no table entry overflows a 16-bit sample.
constexpr std::int32_t FULL_SCALE = 32767;

// One full period of a sine, full scale. Built from a Taylor polynomial with nothing but IEEE
// additions and multiplications, so that every platform gets the same table (and so the same
// WAVs and manifests) whatever its maths library does.
constexpr std::array<std::int16_t, SINE_STEPS> make_sine_table() {
    // Only the first quarter period is computed; the other three quarters are mirrored from it.
    std::array<std::int16_t, SINE_STEPS> table{};
    constexpr std::size_t quarter = SINE_STEPS / 4;
    constexpr double half_pi = 1.57079632679489661923;
    for (std::size_t k = 0; k <= quarter; ++k) {
        // x runs from 0 to pi/2 in quarter equal steps, k = quarter giving pi/2.
        const double x = half_pi * static_cast<double>(k) / static_cast<double>(quarter);
        const double x2 = x * x;
        // Nested form of x - x^3/3! + x^5/5! - ... - x^11/11! (6 = 2*3, 20 = 4*5, ..., 110 =
        // 10*11); on the first quarter the next term is below 1e-7, far under one step of 32767.
        const double s =
            x * (1.0 - x2 / 6.0 * (1.0 - x2 / 20.0 * (1.0 - x2 / 42.0 * (1.0 - x2 / 72.0 * (1.0 - x2 / 110.0)))));
        // Rounds to nearest, since s is never negative here; the clamp keeps a value of 32768 at
        // the peak from wrapping in int16.
        auto value = static_cast<std::int32_t>(s * FULL_SCALE + 0.5);
        if (value > FULL_SCALE) value = FULL_SCALE;
        const auto positive = static_cast<std::int16_t>(value);
        const auto negative = static_cast<std::int16_t>(-value);
        // Mirrors by sin(pi - x) = sin x, sin(pi + x) = -sin x and sin(2pi - x) = -sin x; the k >
        // 0 guard keeps index 4096 out of the table, and k = 0 and k = quarter write shared
        // entries twice with equal values.
        table[k] = positive;
        table[2 * quarter - k] = positive;
        table[2 * quarter + k] = negative;
        if (k > 0) table[SINE_STEPS - k] = negative;
    }
    return table;
}

// Built at compile time, so the table costs nothing at run time.
constexpr std::array<std::int16_t, SINE_STEPS> SINE = make_sine_table();

// ---- Vocabularies ---------------------------------------------------------------------------

constexpr std::array<std::string_view, 40> WORDS = {
    "the",    "sound",  "of",      "a",      "Riff",      "Wave",     "RIFF", "WAVE",   "format", "file",
    "and",    "Record", "with",    "sample", "rate",      "Waveform", "is",   "to",     "frames", "level",
    "Right",  "West",   "river",   "wind",   "from",      "Fade",     "fade", "loop",   "in",     "Reverb",
    "stereo", "mono",   "channel", "Width",  "Resonance", "filter",   "for",  "Rhythm", "when",   "frequency"};

// Space appears three times out of six, so half of all separators are single spaces.
constexpr std::array<std::string_view, 6> SEPARATORS = {" ", " ", " ", ", ", ".\n", "; "};

// Other RIFF forms, each with a chunk identifier it could begin with.
constexpr std::array<std::string_view, 10> OTHER_FORMS = {"AVI LIST", "RMIDdata", "ACONanih", "CDXAfmt ", "WEBPVP8 ",
                                                          "PAL data", "sfbkLIST", "DLS colh", "WEBPVP8L", "AMV LIST"};

// WAVE forms whose first chunk is not the format chunk, or whose header is subtly wrong.
constexpr std::array<std::string_view, 12> NEAR_WAVE = {"WAVELIST", "WAVEfact", "WAVEJUNK", "WAVEbext",
                                                        "WAVEdata", "WAVEPAD ", "WAVEcue ", "WAVEsmpl",
                                                        "WAVEFMT ", "WAVEfmt",  "WAVEfmt!", "WAVEfmt_"};

// ---- SHA-256 --------------------------------------------------------------------------------

constexpr std::array<std::uint32_t, 64> SHA_K = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Called only with shifts from 2 to 25.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes one 64-byte block into the state.
void sha256_block(std::array<std::uint32_t, 8>& state, const std::uint8_t* block) {
    // The 64-word message schedule: 16 words read from the block, 48 derived from them.
    std::array<std::uint32_t, 64> w{};
    for (std::size_t t = 0; t < 16; ++t) {
        // Words are read big-endian, as SHA-256 defines them.
        w[t] = static_cast<std::uint32_t>(block[4 * t]) << 24 | static_cast<std::uint32_t>(block[4 * t + 1]) << 16 |
               static_cast<std::uint32_t>(block[4 * t + 2]) << 8 | static_cast<std::uint32_t>(block[4 * t + 3]);
    }
    for (std::size_t t = 16; t < 64; ++t) {
        // The two small sigma functions of SHA-256, mixing earlier schedule words into each new
        // one.
        const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    // Working copies; the state is only updated after all 64 rounds.
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (std::size_t t = 0; t < 64; ++t) {
        const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        // Bitwise select: where e has a 1 the bit comes from f, elsewhere from g.
        const std::uint32_t choose = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + s1 + choose + SHA_K[t] + w[t];
        const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        // Each bit is the majority of the matching bits of a, b and c.
        const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = s0 + majority;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Feeding the starting state back in makes each block's effect depend on all blocks before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

// ---- Waves ----------------------------------------------------------------------------------

// The phase step per frame of a tone, in 2^-32 periods.
std::uint32_t phase_step(std::uint32_t millihertz, std::uint32_t rate) {
    // Fixed-point fraction of a period per frame: 440000 mHz at 44100 Hz gives 2^32 * 440 / 44100,
    // about 42852281. The quotient fits 32 bits only while the tone stays below the sample rate.
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(millihertz) << 32) /
                                      (static_cast<std::uint64_t>(rate) * 1000u));
}

// Writes frames frames of chord (a fifth higher on the right channel) as PCM samples into out.
void write_samples(std::uint8_t* out, const WaveFormat& format, std::uint32_t frames, const Chord& chord) {
    // Two slots per tone, even for the left channel and odd for the right, which allows three
    // tones.
    std::array<std::uint32_t, 6> step{};
    std::array<std::uint32_t, 6> phase{};
    std::size_t tones = 0;
    // A zero entry ends the chord, so later entries are ignored.
    while (tones < chord.millihertz.size() && chord.millihertz[tones] != 0) {
        step[2 * tones] = phase_step(chord.millihertz[tones], format.rate);
        // Halving before tripling drops an odd millihertz: 261626 gives 392439 on the right.
        step[2 * tones + 1] = phase_step(chord.millihertz[tones] / 2 * 3, format.rate);
        // Each tone starts at its own phase, so that the chord is not a sharp spike at frame 0.
        phase[2 * tones] = static_cast<std::uint32_t>(tones) * 0x2AAAAAAAu;
        phase[2 * tones + 1] = phase[2 * tones];
        ++tones;
    }
    // About 0.8 of full scale in all; an empty chord is silence.
    const std::int32_t divisor = tones == 0 ? 1 : static_cast<std::int32_t>(tones) * 5;
    std::uint8_t* next = out;
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
        // A mono format uses only the even (left) slots; stereo reads each tone's left and right
        // slot in turn.
        for (std::size_t channel = 0; channel < format.channels; ++channel) {
            std::int32_t sum = 0;
            for (std::size_t t = 0; t < tones; ++t) {
                const std::size_t slot = 2 * t + channel;
                // The top 12 bits of the phase pick the table entry; unsigned wrap-around of the
                // phase is exactly one period.
                sum += SINE[phase[slot] >> (32 - SINE_BITS)];
                phase[slot] += step[slot];
            }
            const std::int32_t value = sum * 4 / divisor;
            // 8-bit PCM is unsigned around 128: a value of 26213 becomes 230 and -26213 becomes
            // 25.
            if (format.bits == 8) {
                *next++ = static_cast<std::uint8_t>(128 + (value >> 8));
            } else {
                // 16-bit PCM is signed; the mask keeps the two's-complement bits, so -1 is stored
                // as FF FF.
                put_u16(next, static_cast<std::uint32_t>(value) & 0xFFFFu);
                next += 2;
            }
        }
    }
}

// Writes the 24-byte "fmt " chunk of format.
void write_format_chunk(std::uint8_t* out, const WaveFormat& format) {
    // Bytes per frame, e.g. 4 for 16-bit stereo.
    const auto block_align = static_cast<std::uint32_t>(wave_frame_size(format));
    put_text(out, "fmt ");
    // 16 is the body size of a plain PCM format chunk, 24 bytes with its identifier and size.
    put_u32(out + 4, 16);
    put_u16(out + 8, 1);  // PCM
    put_u16(out + 10, format.channels);
    put_u32(out + 12, format.rate);
    // Bytes per second: 44100 Hz at 4 bytes a frame gives 176400.
    put_u32(out + 16, format.rate * block_align);
    put_u16(out + 20, block_align);
    put_u16(out + 22, format.bits);
}

}  // namespace

// ---- Pseudo-random numbers ------------------------------------------------------------------

std::uint64_t rng_next(Rng& rng) {
    // Adds a fixed odd increment to the state and scrambles a copy with xor-shifts and
    // multiplications, so a given seed yields the same sequence everywhere.
    rng.state += 0x9E3779B97F4A7C15u;
    std::uint64_t z = rng.state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

std::uint64_t rng_below(Rng& rng, std::uint64_t bound) {
    // A zero bound returns 0 without drawing, so it leaves the sequence where it was.
    if (bound == 0) return 0;
    // The slight bias of a plain modulo is irrelevant for test data.
    return rng_next(rng) % bound;
}

std::uint64_t rng_between(Rng& rng, std::uint64_t low, std::uint64_t high) {
    // Both ends are included: low 1, high 3 gives 1, 2 or 3.
    return low + rng_below(rng, high - low + 1);
}

// ---- Fillers --------------------------------------------------------------------------------

void fill_random(Rng& rng, std::span<std::uint8_t> out) {
    // Eight bytes per draw; a 13-byte span takes one whole draw and five bytes of a second, the
    // rest of which is discarded.
    std::size_t k = 0;
    for (; k + 8 <= out.size(); k += 8) {
        const std::uint64_t bits = rng_next(rng);
        std::memcpy(out.data() + k, &bits, 8);
    }
    if (k < out.size()) {
        const std::uint64_t bits = rng_next(rng);
        std::memcpy(out.data() + k, &bits, out.size() - k);
    }
}

// One draw per word and separator pair: its low bits pick the word, bits from 16 up the separator.
void fill_text(Rng& rng, std::span<std::uint8_t> out) {
    std::size_t k = 0;
    while (k < out.size()) {
        const std::uint64_t bits = rng_next(rng);
        const std::string_view word = WORDS[bits % WORDS.size()];
        const std::string_view separator = SEPARATORS[(bits >> 16) % SEPARATORS.size()];
        // The piece that meets the end is cut, so out is filled exactly, possibly ending mid-word.
        for (const std::string_view piece : {word, separator}) {
            const std::size_t room = out.size() - k;
            const std::size_t size = piece.size() < room ? piece.size() : room;
            std::memcpy(out.data() + k, piece.data(), size);
            k += size;
        }
    }
}

void fill_adversarial(Rng& rng, std::span<std::uint8_t> out) {
    // Sixteen bytes; the four dots are overwritten with a random declared size before each token
    // is changed.
    constexpr std::string_view SIGNATURE_TEXT = "RIFF....WAVEfmt ";
    std::uint8_t* const data = out.data();
    const std::size_t size = out.size();
    std::size_t k = 0;
    // Two draws per token: bits chooses the kind, position and gap, declared supplies the size
    // field and the wrong byte.
    for (;;) {
        const std::uint64_t bits = rng_next(rng);
        const std::uint64_t declared = rng_next(rng);
        // Out of 64: 24 signatures with exactly one of their 12 fixed bytes wrong, 6 cut short
        // ("WAVEfmt" and anything but a space), 8 other RIFF forms, 6 WAVE forms without a leading
        // format chunk, 4 "RIFX" or "RIFf" headers, 8 runs of 'R' and 8 runs of "RIFF".
        const std::uint64_t kind = bits & 63u;
        // 96 bytes holds the longest token, 24 repetitions of "RIFF".
        std::array<std::uint8_t, 96> token{};
        std::size_t token_size = 16;
        put_text(token.data(), SIGNATURE_TEXT);
        put_u32(token.data() + 4, static_cast<std::uint32_t>(declared));
        if (kind < 24) {
            // The wrong byte is any other value, at any of the fixed offsets 0-3 and 8-15.
            const std::size_t fixed = (bits >> 8) % 12u;
            const std::size_t at = fixed < 4 ? fixed : fixed + 4;
            // Adding 1 to 255 modulo 256 always changes the byte, to any of the other 255 values.
            const auto wrong = static_cast<std::uint8_t>(1u + (declared >> 32) % 255u);
            token[at] = static_cast<std::uint8_t>(token[at] + wrong);
        } else if (kind < 30) {
            // ' ' + 1 + (0 to 254) spans 33 to 287, which wraps past 255, so byte 15 takes every
            // value except the space.
            token[15] = static_cast<std::uint8_t>(' ' + 1u + (declared >> 32) % 255u);
        } else if (kind < 38) {
            put_text(token.data() + 8, OTHER_FORMS[(bits >> 8) % OTHER_FORMS.size()]);
        } else if (kind < 44) {
            const std::string_view tail = NEAR_WAVE[(bits >> 8) % NEAR_WAVE.size()];
            put_text(token.data() + 8, tail);
            // The seven-byte "WAVEfmt" would leave the template's space at byte 15 and rebuild the
            // true signature; '_' keeps it a near miss.
            if (tail.size() < 8) token[15] = '_';
        } else if (kind < 48) {
            // Bit 8 of bits picks which of the two replaces the last letter of "RIFF".
            token[3] = (bits & 0x100u) != 0 ? 'X' : 'f';
        } else {
            // A run of 1 to 24 'R', or of 1 to 24 "RIFF" words.
            const std::string_view unit = kind < 56 ? "R" : "RIFF";
            const std::size_t count = 1 + (bits >> 8) % 24u;
            // Up to 24 * 4 = 96 bytes, the whole token buffer.
            token_size = count * unit.size();
            for (std::size_t n = 0; n < count; ++n) put_text(token.data() + n * unit.size(), unit);
        }
        // Random bytes between near misses: 0 to 39 of them, a near miss every few dozen bytes.
        const std::size_t gap = (bits >> 16) % 40u;
        // k never passes size, so the subtraction cannot wrap; a token is placed only when it and
        // its gap both fit.
        if (size - k < token_size + gap) break;
        std::memcpy(data + k, token.data(), token_size);
        k += token_size;
        fill_random(rng, out.subspan(k, gap));
        k += gap;
    }
    // The end is random bytes rather than a cut token, so that nothing that follows can complete
    // a signature begun here.
    fill_random(rng, out.subspan(k));
}

// ---- PCM WAVs -------------------------------------------------------------------------------

std::size_t wave_frame_size(const WaveFormat& format) {
    // bits is assumed to be a multiple of 8; 16-bit stereo gives 2 * 2 = 4.
    return static_cast<std::size_t>(format.channels) * (format.bits / 8u);
}

std::size_t wave_file_size(const WaveFormat& format, std::uint32_t frames) {
    // The header plus the samples: 1000 frames of 16-bit stereo add 4000 bytes.
    return WAVE_HEADER_SIZE + wave_frame_size(format) * frames;
}

std::uint32_t wave_frames_fitting(const WaveFormat& format, std::size_t size) {
    // Too small for even the header gives no frames rather than a wrapped count.
    if (size < WAVE_HEADER_SIZE) return 0;
    const std::size_t frames = (size - WAVE_HEADER_SIZE) / wave_frame_size(format);
    // Rounded down to an even count, so 1001 frames' worth becomes 1000.
    return static_cast<std::uint32_t>(frames & ~std::size_t{1});
}

void write_wave(std::span<std::uint8_t> out, const WaveFormat& format, std::uint32_t frames, const Chord& chord) {
    const auto data_size = static_cast<std::uint32_t>(wave_frame_size(format) * frames);
    std::uint8_t* const at = out.data();
    put_text(at, "RIFF");
    // The RIFF size counts everything after its own 8 bytes: the rest of the header plus the
    // samples.
    put_u32(at + 4, static_cast<std::uint32_t>(WAVE_HEADER_SIZE) - 8 + data_size);
    put_text(at + 8, "WAVE");
    // The format chunk fills bytes 12 to 35 and the data chunk header bytes 36 to 43, so
    // WAVE_HEADER_SIZE must be 44 for the samples to follow it.
    write_format_chunk(at + 12, format);
    put_text(at + 36, "data");
    put_u32(at + 40, data_size);
    write_samples(at + WAVE_HEADER_SIZE, format, frames, chord);
}

std::size_t listed_wave_file_size(const WaveFormat& format, std::uint32_t frames, std::size_t list_size) {
    // RIFF header 12, LIST header 8, the list body, format chunk 24 and data header 8: with
    // list_size 64 and 2400 frames of 8-bit mono that is 2516 bytes.
    return 12 + 8 + list_size + 24 + 8 + wave_frame_size(format) * frames;
}

void write_listed_wave(std::span<std::uint8_t> out, const WaveFormat& format, std::uint32_t frames, const Chord& chord,
                       std::size_t list_size) {
    const auto data_size = static_cast<std::uint32_t>(wave_frame_size(format) * frames);
    std::uint8_t* at = out.data();
    put_text(at, "RIFF");
    // Trusts out.size() for the RIFF size, so out must be exactly listed_wave_file_size bytes.
    put_u32(at + 4, static_cast<std::uint32_t>(out.size() - 8));
    put_text(at + 8, "WAVE");
    put_text(at + 12, "LIST");
    // The LIST body holds "INFO", the "ICMT" identifier and size, then list_size - 12 bytes of
    // text, so list_size must be at least 12.
    put_u32(at + 16, static_cast<std::uint32_t>(list_size));
    at += 20;
    // An INFO list with one comment, its text padded with zeros.
    put_text(at, "INFO");
    put_text(at + 4, "ICMT");
    put_u32(at + 8, static_cast<std::uint32_t>(list_size - 12));
    constexpr std::string_view comment = "a listed wave: its first chunk is not the format chunk";
    // With list_size 64 the text has 52 bytes of room, so the 54-byte comment loses its last two
    // bytes and ends without a zero.
    std::memset(at + 12, 0, list_size - 12);
    std::memcpy(at + 12, comment.data(), comment.size() < list_size - 12 ? comment.size() : list_size - 12);
    // Skips the whole LIST body to the format chunk.
    at += list_size;
    write_format_chunk(at, format);
    put_text(at + 24, "data");
    put_u32(at + 28, data_size);
    write_samples(at + 32, format, frames, chord);
}

// Writes the 16-byte pattern that fill_adversarial's near misses differ from, with declared in
// bytes 4 to 7.
void write_signature(std::uint8_t* out, std::uint32_t declared) {
    put_text(out, "RIFF");
    put_u32(out + 4, declared);
    put_text(out + 8, "WAVEfmt ");
}

// ---- SHA-256 --------------------------------------------------------------------------------

void sha256_begin(Sha256& sha) {
    // The standard SHA-256 initial hash values.
    sha.state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    sha.pending_size = 0;
    sha.total_size = 0;
}

void sha256_add(Sha256& sha, std::span<const std::uint8_t> bytes) {
    // Counts every byte for the length field written at the end.
    sha.total_size += bytes.size();
    const std::uint8_t* next = bytes.data();
    std::size_t left = bytes.size();
    // Tops up a partial block left by an earlier call before any whole block is taken from the
    // input.
    if (sha.pending_size > 0) {
        const std::size_t take = left < 64 - sha.pending_size ? left : 64 - sha.pending_size;
        std::memcpy(sha.pending.data() + sha.pending_size, next, take);
        sha.pending_size += take;
        next += take;
        left -= take;
        // Still short of 64 bytes: nothing is hashed until a later call or the finish completes
        // the block.
        if (sha.pending_size < 64) return;
        sha256_block(sha.state, sha.pending.data());
        sha.pending_size = 0;
    }
    // Whole blocks are hashed in place from the input, without copying.
    for (; left >= 64; left -= 64, next += 64) sha256_block(sha.state, next);
    std::memcpy(sha.pending.data(), next, left);
    sha.pending_size = left;
}

void sha256_finish_hex(Sha256& sha, std::array<char, 65>& hex) {
    // SHA-256 ends with the message length in bits.
    const std::uint64_t bit_size = sha.total_size * 8;
    std::array<std::uint8_t, 72> tail{};
    tail[0] = 0x80;
    // Pads so that the 8-byte length ends a block: 10 pending bytes give pad 46, and 10 + 46 + 8 =
    // 64; 60 pending bytes give pad 60 and a second block. The largest tail, 64 + 8, is why tail
    // has 72 bytes.
    const std::size_t pad = (sha.pending_size < 56 ? 56 : 120) - sha.pending_size;
    // The length goes in big-endian, most significant byte first.
    for (std::size_t k = 0; k < 8; ++k) tail[pad + k] = static_cast<std::uint8_t>(bit_size >> (56 - 8 * k));
    // Goes through sha256_add, which hashes the final blocks and leaves nothing pending; sha is
    // spent and needs sha256_begin before reuse.
    sha256_add(sha, std::span<const std::uint8_t>(tail.data(), pad + 8));
    constexpr std::string_view digits = "0123456789abcdef";
    for (std::size_t k = 0; k < 8; ++k) {
        for (std::size_t nibble = 0; nibble < 8; ++nibble) {
            // Each state word becomes eight lowercase hex digits, high nibble first.
            hex[8 * k + nibble] = digits[(sha.state[k] >> (28 - 4 * nibble)) & 0xFu];
        }
    }
    // hex is a C string of the 64 digits.
    hex[64] = '\0';
}
