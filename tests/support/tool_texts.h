#pragma once
// What the tool is expected to show and return, spelled out byte for byte here rather than taken
// from the tool's own texts, so that a changed text in the tool is caught: the fixed texts, the
// exit statuses, the progress line and the output names.
#include <cstdint>
#include <cstdio>
#include <string>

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

// One progress line, as the tool writes it: the name with every control byte shown as '?'.
inline std::string progress(const std::string& name, std::int64_t percent, std::int64_t streams) {
    std::string shown = name;
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return "\rProceeding file " + shown + ", " + std::to_string(percent) + "%, total WAVEs " + std::to_string(streams);
}

// The k-th output name of a run, from 0: 0.wav to 9.wav, a.wav to f.wav, 10.wav, ...
inline std::string output_name(std::uint64_t k) {
    char name[32];
    std::snprintf(name, sizeof name, "%llx.wav", static_cast<unsigned long long>(k));
    return name;
}
