#pragma once
// Messages to the user's terminal. Every message is formatted completely and then written in
// one piece, unbuffered, straight to the terminal device the process is attached to: never to
// standard output or standard error, so it cannot be redirected. No newline translation takes
// place. Without a terminal every message is dropped and the run goes on.

#if defined(__GNUC__)
#define KVANE_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define KVANE_PRINTF_FORMAT(fmt_index, first_arg)
#endif

// Formats like printf (the tool uses "%s", "%lu", "%x" and "%%") and writes the result to the
// terminal. A message that cannot be formatted or written is dropped silently.
void print_message(const char* format, ...) KVANE_PRINTF_FORMAT(1, 2);
