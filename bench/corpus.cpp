// kvane_corpus: writes seeded, deterministic input files for kvane, each with a manifest of the
// streams that kvane must extract from it.
//
//   kvane_corpus sample OUT                 a small archive of PCM WAVs of many formats among
//                                           other bytes, with decoys that must not be found
//   kvane_corpus random OUT SIZE [SEED]     random bytes, no stream
//   kvane_corpus wavs OUT SIZE [SEED]       about 8400 PCM WAVs of 2 KB to 200 KB per GiB
//   kvane_corpus adversarial OUT SIZE [SEED]  near-miss headers every few bytes, a few WAVs
//   kvane_corpus sparse OUT [SIZE] [SEED]   a sparse file (9G by default) with WAVs placed past
//                                           the 2 GiB and 4 GiB marks
//   kvane_corpus smallfiles DIR [COUNT] [SEED]  COUNT (20000) files of 4 to 64 KiB in DIR, one in
//                                           ten with a WAV of about 1 KB; DIR.manifest adds to
//                                           each line the file that holds the stream
//
// SIZE is a byte count with an optional K, M or G suffix (powers of 1024). OUT.manifest gets a
// comment line starting with '#', then one line per stream in the order kvane writes them:
//   <output name> <offset> <length> <SHA-256 of the stream's bytes, lowercase hex>
// so that "awk '!/^#/ {print $4 \"  \" $1}' OUT.manifest | sha256sum -c" checks an extraction.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string_view>
#include <system_error>

#include "base/memory.h"
#include "bench/corpus_gen.h"

namespace {

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = KIB * KIB;
constexpr std::uint64_t GIB = MIB * KIB;
// Large blocks keep generation close to the speed of the disk.
constexpr std::size_t BLOCK_SIZE = 8 * MIB;

enum class Filler { random, text, adversarial };

// The file being written, front to back, and its manifest.
struct Output {
    std::ofstream data;
    std::ofstream manifest;
    std::uint8_t* buffer = nullptr;  // BLOCK_SIZE bytes, from mem_alloc
    std::size_t used = 0;  // bytes of buffer not yet written
    std::uint64_t flushed = 0;  // file offset of buffer[0]
    std::uint32_t streams = 0;  // streams listed so far; the next output name's number
    bool opened = false;
    bool failed = false;
};

// Writes a text line into the manifest.
void manifest_line(Output& out, std::string_view line) {
    out.manifest.write(line.data(), static_cast<std::streamsize>(line.size()));
}

// Opens path and path.manifest for writing, replacing them, and writes the manifest's comment
// line. Returns false (with a message on stderr) when either cannot be created or no memory can
// be had; output_close releases out either way.
bool output_open(Output& out, const char* path, std::string_view mode, std::uint64_t seed, std::uint64_t size) {
    constexpr std::string_view suffix = ".manifest";
    const std::size_t path_size = std::strlen(path);
    char* manifest_path = static_cast<char*>(mem_alloc(path_size + suffix.size() + 1));
    out.buffer = static_cast<std::uint8_t*>(mem_alloc(BLOCK_SIZE));
    if (manifest_path == nullptr || out.buffer == nullptr) {
        mem_free(manifest_path);
        std::fprintf(stderr, "kvane_corpus: out of memory\n");
        return false;
    }
    std::memcpy(manifest_path, path, path_size);
    std::memcpy(manifest_path + path_size, suffix.data(), suffix.size() + 1);
    out.data.open(path, std::ios::binary | std::ios::out | std::ios::trunc);
    out.manifest.open(manifest_path, std::ios::binary | std::ios::out | std::ios::trunc);
    mem_free(manifest_path);
    if (!out.data.is_open() || !out.manifest.is_open()) {
        std::fprintf(stderr, "kvane_corpus: cannot create %s or its manifest\n", path);
        return false;
    }
    out.opened = true;
    char line[256];
    char size_text[32] = "";
    if (size != 0) std::snprintf(size_text, sizeof size_text, " size %" PRIu64, size);
    std::snprintf(line, sizeof line,
                  "# kvane_corpus %.*s seed %" PRIu64
                  "%s: <output name> <offset> <length> <sha256 of the stream>, in extraction order\n",
                  static_cast<int>(mode.size()), mode.data(), seed, size_text);
    manifest_line(out, line);
    return true;
}

// Writes what the buffer holds to the file.
void output_flush(Output& out) {
    out.data.write(reinterpret_cast<const char*>(out.buffer), static_cast<std::streamsize>(out.used));
    out.flushed += out.used;
    out.used = 0;
    if (!out.data) out.failed = true;
}

// The file offset of the next byte written.
std::uint64_t output_position(const Output& out) { return out.flushed + out.used; }

// Returns room for size (at most BLOCK_SIZE) contiguous bytes at the current position; the
// caller fills them and then calls output_commit.
std::uint8_t* output_reserve(Output& out, std::size_t size) {
    if (BLOCK_SIZE - out.used < size) output_flush(out);
    return out.buffer + out.used;
}

void output_commit(Output& out, std::size_t size) { out.used += size; }

// Moves the position to offset, leaving a hole (zeros) behind; offset must not be behind the
// current position.
void output_skip_to(Output& out, std::uint64_t offset) {
    output_flush(out);
    out.data.seekp(static_cast<std::streamoff>(offset));
    out.flushed = offset;
    if (!out.data) out.failed = true;
}

// Appends size bytes of filler of the given kind.
void output_filler(Output& out, Rng& rng, Filler kind, std::uint64_t size) {
    while (size > 0) {
        const std::size_t step = static_cast<std::size_t>(size < BLOCK_SIZE ? size : BLOCK_SIZE);
        std::uint8_t* at = output_reserve(out, step);
        const std::span<std::uint8_t> bytes(at, step);
        switch (kind) {
            case Filler::random: fill_random(rng, bytes); break;
            case Filler::text: fill_text(rng, bytes); break;
            case Filler::adversarial: fill_adversarial(rng, bytes); break;
        }
        output_commit(out, step);
        size -= step;
    }
}

// Pads with filler of the given kind up to offset (nothing when the position is already there).
void output_filler_to(Output& out, Rng& rng, Filler kind, std::uint64_t offset) {
    const std::uint64_t position = output_position(out);
    if (offset > position) output_filler(out, rng, kind, offset - position);
}

// Lists the size bytes at at, which start at the file offset offset, as the next stream.
void list_stream(Output& out, const std::uint8_t* at, std::uint64_t offset, std::size_t size) {
    Sha256 sha;
    sha256_begin(sha);
    sha256_add(sha, std::span<const std::uint8_t>(at, size));
    std::array<char, 65> hex{};
    sha256_finish_hex(sha, hex);
    char line[160];
    std::snprintf(line, sizeof line, "%" PRIx32 ".wav %" PRIu64 " %zu %s\n", out.streams, offset, size, hex.data());
    manifest_line(out, line);
    ++out.streams;
}

// Appends a canonical WAV of frames frames of chord, and lists it as a stream.
void output_wave(Output& out, const WaveFormat& format, std::uint32_t frames, const Chord& chord) {
    const std::size_t size = wave_file_size(format, frames);
    const std::uint64_t offset = output_position(out);
    std::uint8_t* at = output_reserve(out, size);
    write_wave(std::span<std::uint8_t>(at, size), format, frames, chord);
    list_stream(out, at, offset, size);
    output_commit(out, size);
}

// Closes both files and releases the buffer. Returns false when the files were never opened, or
// (with a message) when any write failed.
bool output_close(Output& out, const char* path) {
    if (out.opened) output_flush(out);
    out.data.close();
    out.manifest.close();
    mem_free(out.buffer);
    out.buffer = nullptr;
    if (!out.opened) return false;
    if (out.failed || out.data.fail() || out.manifest.fail()) {
        std::fprintf(stderr, "kvane_corpus: writing %s failed\n", path);
        return false;
    }
    std::printf("%s: %" PRIu32 " streams\n", path, out.streams);
    return true;
}

// ---- Tones ----------------------------------------------------------------------------------

// Equal-tempered notes from A2 to A6, in millihertz.
constexpr std::array<std::uint32_t, 25> NOTES = {
    110000, 130813, 146832, 164814, 174614, 195998, 220000,  261626,  293665,  329628,  349228,  391995, 440000,
    523251, 587330, 659255, 698456, 783991, 880000, 1046502, 1174659, 1318510, 1396913, 1567982, 1760000};

constexpr std::array<WaveFormat, 20> ALL_FORMATS = {{
    {8000, 1, 8},   {8000, 2, 8},   {8000, 1, 16}, {8000, 2, 16},  {11025, 1, 8},  {11025, 2, 8},  {11025, 1, 16},
    {11025, 2, 16}, {22050, 1, 8},  {22050, 2, 8}, {22050, 1, 16}, {22050, 2, 16}, {44100, 1, 8},  {44100, 2, 8},
    {44100, 1, 16}, {44100, 2, 16}, {48000, 1, 8}, {48000, 2, 8},  {48000, 1, 16}, {48000, 2, 16},
}};

// One to three random notes.
Chord random_chord(Rng& rng) {
    Chord chord;
    const std::size_t tones = static_cast<std::size_t>(rng_between(rng, 1, 3));
    for (std::size_t k = 0; k < tones; ++k) chord.millihertz[k] = NOTES[rng_below(rng, NOTES.size())];
    return chord;
}

// The even frame count of milliseconds of sound at format's rate.
std::uint32_t frames_of(const WaveFormat& format, std::uint32_t milliseconds) {
    return (format.rate * milliseconds / 1000u) & ~1u;
}

// ---- Modes ----------------------------------------------------------------------------------

// Writes a RIFF header of another form type ("AVI ") with the start of its header list, size
// bytes in all (at least 64), the rest random.
void output_avi_decoy(Output& out, Rng& rng, std::size_t size) {
    std::uint8_t* at = output_reserve(out, size);
    fill_random(rng, std::span<std::uint8_t>(at, size));
    std::memcpy(at, "RIFF", 4);
    const auto declared = static_cast<std::uint32_t>(size - 8);
    for (std::size_t k = 0; k < 4; ++k) at[4 + k] = static_cast<std::uint8_t>(declared >> (8 * k));
    std::memcpy(at + 8, "AVI LIST", 8);
    std::memset(at + 16, 0, 4);
    at[16] = 52;
    std::memcpy(at + 20, "hdrlavih", 8);
    std::memset(at + 28, 0, 36);
    at[28] = 56;
    output_commit(out, size);
}

// The README's sample archive: nine PCM WAVs of different formats among text and random bytes.
// The first WAV's signature straddles offset 100000 (it starts at 99990, with nothing found
// before it, so the scan's second window finds it); two WAVs are back to back. Before it lie a
// RIFF/AVI header and a WAV whose first chunk is a LIST chunk: neither is a stream.
bool write_sample(const char* path, std::uint64_t seed) {
    struct Piece {
        Filler filler;
        std::uint64_t filler_until;  // pad with filler up to this offset first (0: none)
        WaveFormat format;
        std::uint32_t milliseconds;
        Chord chord;
    };
    const Chord c_major{{261626, 329628, 391995}};
    const Chord a_minor{{220000, 261626, 329628}};
    const Chord g_major{{195998, 246942, 293665}};
    const Chord a440{{440000, 0, 0}};
    const Chord fifth{{293665, 440000, 0}};
    const std::array<Piece, 9> pieces = {{
        {Filler::random, 99990, {44100, 2, 16}, 250, c_major},
        {Filler::text, 0, {8000, 1, 8}, 400, a440},
        {Filler::text, 0, {11025, 2, 8}, 300, a_minor},
        {Filler::random, 0, {22050, 1, 16}, 500, g_major},
        {Filler::text, 0, {48000, 2, 16}, 300, fifth},
        {Filler::random, 0, {44100, 1, 8}, 200, c_major},
        {Filler::random, 0, {8000, 1, 16}, 600, a_minor},
        {Filler::text, 0, {22050, 2, 8}, 300, g_major},
        {Filler::random, 0, {11025, 2, 16}, 400, a440},
    }};
    // Filler before each WAV after the first; the third WAV follows the second directly.
    const std::array<std::uint64_t, 9> gaps = {0, 3000, 0, 70000, 2000, 5000, 30000, 1000, 12345};

    Output out;
    Rng rng{seed};
    if (!output_open(out, path, "sample", seed, 0)) return output_close(out, path);
    output_filler(out, rng, Filler::text, 6000);
    output_filler_to(out, rng, Filler::random, 20000);
    output_avi_decoy(out, rng, 2048);
    output_filler_to(out, rng, Filler::random, 40000);
    const WaveFormat decoy_format{8000, 1, 8};
    const std::uint32_t decoy_frames = frames_of(decoy_format, 300);
    const std::size_t decoy_size = listed_wave_file_size(decoy_format, decoy_frames, 64);
    write_listed_wave(std::span<std::uint8_t>(output_reserve(out, decoy_size), decoy_size), decoy_format, decoy_frames,
                      c_major, 64);
    output_commit(out, decoy_size);
    output_filler_to(out, rng, Filler::text, 60000);
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const Piece& piece = pieces[k];
        if (piece.filler_until != 0) {
            output_filler_to(out, rng, piece.filler, piece.filler_until);
        } else {
            output_filler(out, rng, piece.filler, gaps[k]);
        }
        output_wave(out, piece.format, frames_of(piece.format, piece.milliseconds), piece.chord);
    }
    output_filler(out, rng, Filler::text, 4000);
    return output_close(out, path);
}

// Random bytes only.
bool write_random(const char* path, std::uint64_t size, std::uint64_t seed) {
    Output out;
    Rng rng{seed};
    if (output_open(out, path, "random", seed, size)) output_filler(out, rng, Filler::random, size);
    return output_close(out, path);
}

// WAVs of 2 KB to 200 KB (about 8400 per GiB, most of the file) with random bytes between.
bool write_wavs(const char* path, std::uint64_t size, std::uint64_t seed) {
    constexpr std::uint64_t smallest = 2 * KIB;
    constexpr std::uint64_t largest = 200 * KIB;
    constexpr std::uint64_t per_gib = 8400;
    constexpr std::uint64_t mean_gap = GIB / per_gib - (smallest + largest) / 2;
    Output out;
    Rng rng{seed};
    if (output_open(out, path, "wavs", seed, size)) {
        for (;;) {
            const std::uint64_t gap = rng_below(rng, 2 * mean_gap + 1);
            const WaveFormat format = ALL_FORMATS[rng_below(rng, ALL_FORMATS.size())];
            const std::uint32_t frames =
                wave_frames_fitting(format, static_cast<std::size_t>(rng_between(rng, smallest, largest)));
            const Chord chord = random_chord(rng);
            if (output_position(out) + gap + wave_file_size(format, frames) > size) break;
            output_filler(out, rng, Filler::random, gap);
            output_wave(out, format, frames, chord);
        }
        output_filler_to(out, rng, Filler::random, size);
    }
    return output_close(out, path);
}

// Adversarial filler, with a small WAV about every 16 MiB (at least four in all) so that the
// answer can be checked.
bool write_adversarial(const char* path, std::uint64_t size, std::uint64_t seed) {
    Output out;
    Rng rng{seed};
    if (output_open(out, path, "adversarial", seed, size)) {
        const std::uint64_t streams = size / (16 * MIB) < 4 ? 4 : size / (16 * MIB);
        for (std::uint64_t k = 1; k <= streams; ++k) {
            const WaveFormat format = ALL_FORMATS[rng_below(rng, ALL_FORMATS.size())];
            const std::uint32_t frames =
                wave_frames_fitting(format, static_cast<std::size_t>(rng_between(rng, 2 * KIB, 20 * KIB)));
            const Chord chord = random_chord(rng);
            const std::uint64_t target = size / (streams + 1) * k + rng_below(rng, 4096);
            if (target < output_position(out) || target + wave_file_size(format, frames) > size) continue;
            output_filler_to(out, rng, Filler::adversarial, target);
            output_wave(out, format, frames, chord);
        }
        output_filler_to(out, rng, Filler::adversarial, size);
    }
    return output_close(out, path);
}

// A sparse file of size bytes: holes, with WAVs near the start, past 2 GiB, across and past the
// 4 GiB mark, past 8 GiB and near the end, where they fit, each after half a MiB of random bytes.
bool write_sparse(const char* path, std::uint64_t size, std::uint64_t seed) {
    constexpr std::uint64_t DATA_BEFORE_WAVE = 512 * KIB;
    const std::array<std::uint64_t, 6> offsets = {
        4096, 2 * GIB + 5, 4 * GIB - 20, 4 * GIB + 300000, 8 * GIB + 1, size > 300000 ? size - 300000 : 0};
    Output out;
    Rng rng{seed};
    if (output_open(out, path, "sparse", seed, size)) {
        for (const std::uint64_t offset : offsets) {
            const WaveFormat format = ALL_FORMATS[rng_below(rng, ALL_FORMATS.size())];
            const std::uint32_t frames = wave_frames_fitting(format, 100 * KIB);
            const Chord chord = random_chord(rng);
            if (offset < output_position(out) || offset + wave_file_size(format, frames) > size) continue;
            // Half a MiB of random bytes before each WAV, so that the data around the holes is
            // a few MiB in all and is scanned, not only stepped over.
            const std::uint64_t data_start = offset > DATA_BEFORE_WAVE ? offset - DATA_BEFORE_WAVE : 0;
            if (data_start > output_position(out)) output_skip_to(out, data_start);
            output_filler_to(out, rng, Filler::random, offset);
            output_wave(out, format, frames, chord);
        }
    }
    if (!output_close(out, path)) return false;
    // The rest of the file is one hole.
    std::error_code error;
    std::filesystem::resize_file(path, size, error);
    if (error) {
        std::fprintf(stderr, "kvane_corpus: cannot extend %s: %s\n", path, error.message().c_str());
        return false;
    }
    return true;
}

// count files of 4 to 64 KiB of random bytes in the directory path (made if missing), as a game's
// unpacked data: one in ten holds a WAV of about 1 KB. They are named NNNNN.dat; path.manifest
// lists their streams in the order a scan of "path/*.dat" meets them (the directory's own order),
// each line with the name of the file it is in as a fifth field.
bool write_small_files(const char* path, std::uint64_t count, std::uint64_t seed) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    Rng rng{seed};
    std::uint8_t* buffer = static_cast<std::uint8_t*>(mem_alloc(64 * KIB));
    if (buffer == nullptr || error) {
        mem_free(buffer);
        std::fprintf(stderr, "kvane_corpus: cannot make %s\n", path);
        return false;
    }
    // Where each file's stream lies: offset and length, 0 for none.
    struct Placed {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
    };
    Placed* placed = static_cast<Placed*>(mem_alloc(count * sizeof(Placed)));
    bool ok = placed != nullptr;
    for (std::uint64_t k = 0; ok && k < count; ++k) {
        const std::size_t size = static_cast<std::size_t>(rng_between(rng, 4 * KIB, 64 * KIB));
        fill_random(rng, std::span<std::uint8_t>(buffer, size));
        placed[k] = {};
        if (rng_below(rng, 10) == 0) {
            const WaveFormat format = ALL_FORMATS[rng_below(rng, ALL_FORMATS.size())];
            const std::uint32_t frames = wave_frames_fitting(format, 1000);
            const std::size_t length = wave_file_size(format, frames);
            const std::size_t offset = static_cast<std::size_t>(rng_below(rng, size - length + 1));
            write_wave(std::span<std::uint8_t>(buffer + offset, length), format, frames, random_chord(rng));
            placed[k] = {static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length)};
        }
        char name[64];
        std::snprintf(name, sizeof name, "/%05" PRIu64 ".dat", k);
        std::ofstream file(std::string(path) + name, std::ios::binary | std::ios::out | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(buffer), static_cast<std::streamsize>(size));
        ok = static_cast<bool>(file);
    }
    // The manifest, in the directory's order; each stream's digest from the file as written.
    std::ofstream manifest(std::string(path) + ".manifest", std::ios::binary | std::ios::out | std::ios::trunc);
    manifest << "# kvane_corpus smallfiles seed " << seed << " count " << count
             << ": <output name> <offset> <length> <sha256 of the stream> <file>, in extraction order\n";
    std::uint32_t streams = 0;
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        const std::string file_name = entry.path().filename().string();
        std::uint64_t k = 0;
        if (!ok || file_name.size() != 9 || std::sscanf(file_name.c_str(), "%5" SCNu64 ".dat", &k) != 1 || k >= count)
            continue;
        if (placed[k].length == 0) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        file.seekg(placed[k].offset);
        file.read(reinterpret_cast<char*>(buffer), placed[k].length);
        Sha256 sha;
        sha256_begin(sha);
        sha256_add(sha, std::span<const std::uint8_t>(buffer, placed[k].length));
        std::array<char, 65> hex{};
        sha256_finish_hex(sha, hex);
        char line[200];
        std::snprintf(line, sizeof line, "%" PRIx32 ".wav %" PRIu32 " %" PRIu32 " %s %s\n", streams, placed[k].offset,
                      placed[k].length, hex.data(), file_name.c_str());
        manifest << line;
        ++streams;
        ok = ok && static_cast<bool>(file);
    }
    ok = ok && !error && static_cast<bool>(manifest);
    mem_free(placed);
    mem_free(buffer);
    if (!ok) {
        std::fprintf(stderr, "kvane_corpus: writing %s failed\n", path);
        return false;
    }
    std::printf("%s: %" PRIu64 " files, %" PRIu32 " streams\n", path, count, streams);
    return true;
}

// Reads a byte count with an optional K, M or G suffix (powers of 1024). Returns false when text
// is not one, or is 0, or does not fit in 63 bits.
bool parse_size(std::string_view text, std::uint64_t* size) {
    std::uint64_t value = 0;
    std::size_t k = 0;
    for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
        if (value > (std::uint64_t{1} << 62) / 10) return false;
        value = value * 10 + static_cast<std::uint64_t>(text[k] - '0');
    }
    if (k == 0) return false;
    std::uint64_t unit = 1;
    if (k + 1 == text.size()) {
        switch (text[k]) {
            case 'k':
            case 'K': unit = KIB; break;
            case 'm':
            case 'M': unit = MIB; break;
            case 'g':
            case 'G': unit = GIB; break;
            default: return false;
        }
    } else if (k != text.size()) {
        return false;
    }
    if (value == 0 || value > (std::uint64_t{1} << 62) / unit) return false;
    *size = value * unit;
    return true;
}

// Reads a decimal seed. Returns false when text is not one.
bool parse_seed(std::string_view text, std::uint64_t* seed) {
    if (text.empty() || text.size() > 19) return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    *seed = value;
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: kvane_corpus sample OUT\n"
                 "       kvane_corpus random|wavs|adversarial OUT SIZE [SEED]\n"
                 "       kvane_corpus sparse OUT [SIZE [SEED]]\n"
                 "       kvane_corpus smallfiles DIR [COUNT [SEED]]\n"
                 "SIZE: bytes, or a number with K, M or G. Writes OUT and OUT.manifest.\n");
    return 2;
}

}  // namespace

// Writes the input named by the mode. Returns 0, 1 when a file could not be written, 2 on a
// usage error.
int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string_view mode(argv[1]);
    const char* path = argv[2];
    std::uint64_t size = 0;
    // Every mode has its own default seed, so that two kinds of input never share bytes.
    std::uint64_t seed = 0;
    for (const char c : mode) seed = seed * 131 + static_cast<unsigned char>(c);
    bool written = false;
    if (mode == "sample") {
        if (argc != 3) return usage();
        written = write_sample(path, seed);
    } else if (mode == "sparse") {
        size = 9 * GIB;
        if (argc > 5 || (argc > 3 && !parse_size(argv[3], &size)) || (argc > 4 && !parse_seed(argv[4], &seed))) {
            return usage();
        }
        written = write_sparse(path, size, seed);
    } else if (mode == "smallfiles") {
        std::uint64_t count = 20000;
        if (argc > 5 || (argc > 3 && !parse_seed(argv[3], &count)) || count == 0 || count > 99999 ||
            (argc > 4 && !parse_seed(argv[4], &seed))) {
            return usage();
        }
        written = write_small_files(path, count, seed);
    } else if (mode == "random" || mode == "wavs" || mode == "adversarial") {
        if (argc < 4 || argc > 5 || !parse_size(argv[3], &size) || (argc > 4 && !parse_seed(argv[4], &seed))) {
            return usage();
        }
        if (mode == "random") written = write_random(path, size, seed);
        if (mode == "wavs") written = write_wavs(path, size, seed);
        if (mode == "adversarial") written = write_adversarial(path, size, seed);
    } else {
        return usage();
    }
    return written ? 0 : 1;
}
