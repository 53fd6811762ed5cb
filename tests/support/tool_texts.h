#pragma once
// What the tool is expected to show and return, spelled out byte for byte here rather than taken
// from the tool's own texts, so that a changed text in the tool is caught: the fixed texts, the
// exit statuses, the progress line and the output names.
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// The two banner lines every run starts with.
inline const std::string BANNER =
    "Kelvane v2.05vorn. Microsoft waveform extractor.\r\n"
    "Copyright (C) 2026 the kvane project developers. All rights reserved.\r\n\n";

// Shown after the banner when there are arguments, before any input is looked at.
inline const std::string SCANNING = "Scaning folders ...\r\n";

// The out-of-memory message, as the tool prints it: without a line break.
inline const std::string OUT_OF_MEMORY = "ERROR!!! Fatal: Not enouth memory. (Hm...)";

// Shown after the banner when there are no arguments.
inline const std::string USAGE =
    "Kelvane was designed for searching and extracting WAV-files\r\n"
    "from \"big\" files, such as DIABDAT.MPQ in DIABLO by Blizzard\r\n"
    "Kelvane was tested on:\r\n"
    "  \xFE Dungeon Keeper (Bullfrog) - sound.dat, speed.dat\r\n"
    "  \xFE Transport Tycoon (Micro PROSE) - sample.cat\r\n"
    "  \xFE Mortal Kombat 4 (MidWay) - setup.exe\r\n"
    "  \xFE Diablo (Blizzard) - diabdat.mpq\r\n\n"
    "USAGE: KVANE file [file [...]]\r\n"
    "File name may content '*' and '?' characters (wildcards).";

// Exit statuses as a process sees them: the tool's -1, -2 and -3 taken modulo 256.
constexpr int EXIT_USAGE = 255;
constexpr int EXIT_NO_MEMORY = 254;
constexpr int EXIT_OUTPUT_FAILED = 253;

// A file name as the terminal is shown it: every control shown as one '?'. Controls are the bytes
// below 0x20 and 0x7F, the code points U+0080 to U+009F, the bidirectional embeddings, overrides
// and isolates (U+202A to U+202E, U+2066 to U+2069), and the bytes 0x80 to 0x9F that are not part
// of a well-formed UTF-8 sequence; everything else, letters of any script among them, shows as it
// is. Decoded here code point by code point, as a check of the tool's own rule.
inline std::string shown_name(const std::string& name) {
    std::string shown;
    for (std::size_t k = 0; k < name.size();) {
        const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(name[at]); };
        const unsigned char lead = byte(k);
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        std::uint32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
        bool well_formed = length > 1 && lead < 0xF8 && k + length <= name.size();
        for (std::size_t m = 1; well_formed && m < length; ++m) {
            well_formed = (byte(k + m) & 0xC0) == 0x80;
            code = code << 6 | (byte(k + m) & 0x3Fu);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        well_formed = well_formed && code >= least[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        if (well_formed) {
            const bool reorders = (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
            shown += code <= 0x9F || reorders ? std::string("?") : name.substr(k, length);
            k += length;
        } else {
            shown += lead < 0x20 || lead == 0x7F || (lead >= 0x80 && lead <= 0x9F) ? '?' : static_cast<char>(lead);
            ++k;
        }
    }
    return shown;
}

// One progress line, as the tool writes it: the name as shown_name has it.
inline std::string progress(const std::string& name, std::int64_t percent, std::int64_t streams) {
    return "\rProceeding file " + shown_name(name) + ", " + std::to_string(percent) + "%, total WAVEs " +
           std::to_string(streams);
}

// Adds the progress `line` to the `terminal` bytes as the tool does: unless the terminal shows it
// already (its bytes end with that very line, no line break since), as writing it again would
// change nothing there.
inline void add_line(std::string& terminal, const std::string& line) {
    if (!terminal.ends_with(line)) terminal += line;
}

// The terminal bytes of an input whose first window takes a stream and whose holes then take its
// lines through every percentage up to 99, as in a file far larger than a hundred windows: its
// line break, a line for each percentage from 0 to 99 with one stream found, and then a line for
// each of `then`, as (percent, streams).
inline std::string every_percent_lines(const std::string& name, const std::vector<std::pair<int, int>>& then) {
    std::string text = "\r\n";
    for (int percent = 0; percent < 100; ++percent) text += progress(name, percent, 1);
    for (const auto& [percent, streams] : then) text += progress(name, percent, streams);
    return text;
}

// The k-th output name of a run, from 0: 0.wav to 9.wav, a.wav to f.wav, 10.wav, ...
inline std::string output_name(std::uint64_t k) {
    char name[32];
    std::snprintf(name, sizeof name, "%llx.wav", static_cast<unsigned long long>(k));
    return name;
}
