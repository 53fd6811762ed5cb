#pragma once
// What the rooms of the Linux platform layer share: the error of the last failed call, which
// last_error_text() describes (main thread only, like every call that sets it), and the signals
// that end a run early, which the outputs room handles and the terminal's writer thread blocks.
#include <signal.h>

extern int saved_errno;

// The signals that end a run early: an interrupt or quit from the terminal, a termination, and
// the terminal hanging up.
constexpr int INTERRUPTS[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
