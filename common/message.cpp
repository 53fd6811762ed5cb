#include "common/message.h"

#include <cstdarg>
#include <cstdio>

#include "base/memory.h"
#include "platform/platform.h"

void print_message(const char* format, ...) {
    // Most messages fit on the stack; a progress line with a very long file name takes the
    // heap, and is dropped like any other undeliverable message when the heap is exhausted.
    char local[512];
    std::va_list args;
    va_start(args, format);
    const int needed = std::vsnprintf(local, sizeof local, format, args);
    va_end(args);
    if (needed < 0) return;
    if (static_cast<std::size_t>(needed) < sizeof local) {
        terminal_write(local, static_cast<std::size_t>(needed));
        return;
    }
    char* text = static_cast<char*>(mem_alloc(static_cast<std::size_t>(needed) + 1));
    if (text == nullptr) return;
    va_start(args, format);
    std::vsnprintf(text, static_cast<std::size_t>(needed) + 1, format, args);
    va_end(args);
    terminal_write(text, static_cast<std::size_t>(needed));
    mem_free(text);
}
