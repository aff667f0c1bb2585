#pragma once
// Steps a forked child takes before exec. Async-signal-safe only: they allocate nothing and take
// no lock, so a child of a multi-threaded process may call them.

// On code a child runs in its parent's memory before the exec (see clone_child): a sanitizer's
// bookkeeping there would be written into the parent's, so the sanitizers leave it uninstrumented.
#define ZURNO_CHILD_SIDE __attribute__((no_sanitize("address", "undefined", "thread")))

namespace zurno::process {

// Every signal back to its default disposition, none blocked.
ZURNO_CHILD_SIDE void child_reset_signals();
// Closes the descriptors lo..hi; one by one below `limit` where close_range is missing.
ZURNO_CHILD_SIDE void child_close_range(unsigned lo, unsigned hi, unsigned limit);

}  // namespace zurno::process
