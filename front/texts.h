#pragma once
// The fixed texts of the front end and the two printers built on them.

constexpr const char* BANNER_LINE_1 = "Kelvane v2.05vorn. Microsoft waveform extractor.\r\n";
constexpr const char* BANNER_LINE_2 = "Copyright (C) 2026 the kvane project developers. All rights reserved.\r\n\n";
constexpr const char* SCANNING_FOLDERS = "Scaning folders ...\r\n";
constexpr const char* NOT_ENOUGH_MEMORY = "Fatal: Not enouth memory. (Hm...)";

// Prints the usage text.
void print_usage();

// Prints "ERROR!!! " followed by message, without a line break. When no memory can be had for
// the formatted text, the two parts are printed one after the other: the same bytes.
void print_error(const char* message);
