#pragma once
// Steps a forked child takes before exec. Async-signal-safe only: they allocate nothing and take
// no lock, so a child of a multi-threaded process may call them.
namespace zurno::process {

// Every signal back to its default disposition, none blocked.
void child_reset_signals();
// Closes the descriptors lo..hi; one by one below `limit` where close_range is missing.
void child_close_range(unsigned lo, unsigned hi, unsigned limit);

}  // namespace zurno::process
