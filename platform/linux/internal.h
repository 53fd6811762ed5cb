#pragma once
// What the rooms of the Linux platform layer share: the error of the last failed call, which
// last_error_text() describes. Main thread only, like every call that sets it.

extern int saved_errno;
