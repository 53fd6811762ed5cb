/*
 * Prints the fixed usage text and error messages through print_message; print_error formats its
 * line on the heap and frees it before returning.
 */
#include "front/texts.h"

#include <cstdio>
#include <cstring>

#include "base/memory.h"
#include "common/message.h"

void print_usage() {
    print_message("Kelvane was designed for searching and extracting WAV-files\r\n");
    print_message("from \"big\" files, such as DIABDAT.MPQ in DIABLO by Blizzard\r\n");
    print_message("Kelvane was tested on:\r\n");
    print_message("  \xFE Dungeon Keeper (Bullfrog) - sound.dat, speed.dat\r\n");
    print_message("  \xFE Transport Tycoon (Micro PROSE) - sample.cat\r\n");
    print_message("  \xFE Mortal Kombat 4 (MidWay) - setup.exe\r\n");
    print_message("  \xFE Diablo (Blizzard) - diabdat.mpq\r\n\n");
    print_message("USAGE: KVANE file [file [...]]\r\n");
    // This last line has no line break, so whatever is printed next continues on it.
    print_message("File name may content '*' and '?' characters (wildcards).");
}

void print_error(const char* message) {
    // Nine bytes hold the "ERROR!!! " prefix and one holds the terminating null: a 5-byte message
    // needs 15 bytes, exactly what snprintf writes.
    const std::size_t size = std::strlen(message) + 10;
    char* text = static_cast<char*>(mem_alloc(size));
    if (text == nullptr) {
        // The error is most likely this very shortage: say it without the heap.
        print_message("ERROR!!! %s", message);
        return;
    }
    std::snprintf(text, size, "ERROR!!! %s", message);
    print_message("%s", text);
    mem_free(text);
}
