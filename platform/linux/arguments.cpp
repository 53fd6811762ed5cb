// Linux, the arguments room: the command line as main received it, whose bytes are the names the
// system takes. The folder's rooms are listed in README.md.
#include <cstring>

#include "base/memory.h"
#include "platform/platform.h"

bool arguments_copy(int argc, char** argv, char*** copies, std::int32_t* count) {
    *copies = nullptr;
    *count = 0;
    if (argc < 2) return true;
    const std::int32_t total = argc - 1;
    char** arguments = static_cast<char**>(mem_alloc_zeroed(static_cast<std::size_t>(total), sizeof(char*)));
    if (arguments == nullptr) return false;
    for (std::int32_t k = 0; k < total; ++k) {
        const std::size_t length = std::strlen(argv[k + 1]);
        arguments[k] = static_cast<char*>(mem_alloc(length + 1));
        if (arguments[k] == nullptr) {
            for (std::int32_t made = 0; made < k; ++made) mem_free(arguments[made]);
            mem_free(arguments);
            return false;
        }
        std::memcpy(arguments[k], argv[k + 1], length + 1);
    }
    *copies = arguments;
    *count = total;
    return true;
}
