// kvane: finds the RIFF/WAVE streams stored inside the files it is given and writes each into a
// numbered file of its own in the current directory.
#include <cstdint>
#include <cstring>

#include "base/memory.h"
#include "common/message.h"
#include "front/expand.h"
#include "front/texts.h"

namespace {

constexpr int EXIT_USAGE = -1;
constexpr int EXIT_NO_MEMORY = -2;

void free_arguments(char** arguments, std::int32_t count) {
    for (std::int32_t k = 0; k < count; ++k) mem_free(arguments[k]);
    mem_free(arguments);
}

}  // namespace

// Prints the banner, then the usage text when there are no arguments (returns -1), or runs the
// expansion and extraction over copies of the arguments. Returns the run's status: 0, -2 when
// memory runs out before the scan, -3 when an output could not be written.
int main(int argc, char** argv) {
    print_message("%s", BANNER_LINE_1);
    print_message("%s", BANNER_LINE_2);
    if (argc < 2) {
        print_usage();
        return EXIT_USAGE;
    }
    const std::int32_t count = argc - 1;
    char** arguments = static_cast<char**>(mem_alloc_zeroed(static_cast<std::size_t>(count), sizeof(char*)));
    if (arguments == nullptr) {
        print_error(NOT_ENOUGH_MEMORY);
        return EXIT_NO_MEMORY;
    }
    for (std::int32_t k = 0; k < count; ++k) {
        const std::size_t length = std::strlen(argv[k + 1]);
        arguments[k] = static_cast<char*>(mem_alloc(length + 1));
        // Scanning with an argument left out would pass for a complete run: stop instead.
        if (arguments[k] == nullptr) {
            free_arguments(arguments, count);
            print_error(NOT_ENOUGH_MEMORY);
            return EXIT_NO_MEMORY;
        }
        std::memcpy(arguments[k], argv[k + 1], length + 1);
    }
    const int status = expand_file_list(arguments, count);
    free_arguments(arguments, count);
    return status;
}
