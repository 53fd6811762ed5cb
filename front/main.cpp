// kvane: finds the RIFF/WAVE streams stored inside the files it is given and writes each into a
// numbered file of its own in the current directory.
#include <cstdint>

#include "base/memory.h"
#include "common/message.h"
#include "front/expand.h"
#include "front/texts.h"
#include "platform/platform.h"

namespace {

constexpr int EXIT_USAGE = -1;
constexpr int EXIT_NO_MEMORY = -2;

}  // namespace

// Prints the banner, then the usage text when there are no arguments (returns -1), or runs the
// expansion and extraction over copies of the arguments. Returns the run's status: 0, -2 when
// memory runs out before the scan, -3 when an output could not be written.
int main(int argc, char** argv) {
    print_message("%s", BANNER_LINE_1);
    print_message("%s", BANNER_LINE_2);
    char** arguments = nullptr;
    std::int32_t count = 0;
    // Scanning with an argument left out would pass for a complete run: stop instead.
    if (!arguments_copy(argc, argv, &arguments, &count)) {
        print_error(NOT_ENOUGH_MEMORY);
        return EXIT_NO_MEMORY;
    }
    if (count == 0) {
        print_usage();
        return EXIT_USAGE;
    }
    const int status = expand_file_list(arguments, count);
    for (std::int32_t k = 0; k < count; ++k) mem_free(arguments[k]);
    mem_free(arguments);
    return status;
}
