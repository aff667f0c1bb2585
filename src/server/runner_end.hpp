#pragma once
// How a runner ends beyond its kernel: the stop signals a service manager or a closing session
// sends (SIGTERM, SIGHUP, SIGINT) act as `down`, a second one as `quit`; and no process a task
// started outlives the runner. The runner is the child subreaper of its tasks, so a daemon that
// double-forks away from its task is adopted by the runner, not by init, and is found among the
// runner's descendants when the runner ends (a `kill -9` of the runner aside).
//
// Ownership and threads: all of it runs on the runner's event loop. The stop-signal watch is its
// own task, ended by dropping its handle. Listing and signalling descendants are short blocking
// reads of /proc and system calls; the waits between them are timers.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "error/error.hpp"
#include "kernel/kernel_message.hpp"
#include "runner/proc_info.hpp"

namespace zurno::server {

// How long descendants left when the runner ends get after SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds kDescendantTermBound{2000};

// Makes this process the child subreaper of everything it starts (kept across exec).
Result<void> become_subreaper();

// Watches SIGTERM, SIGHUP and SIGINT from now on: the first sends the kernel `Down` (save, stop
// the tasks within their bounds, end), each later one `Quit` (stop without saving). The watch
// ends when the returned handle is dropped.
Result<std::shared_ptr<void>> watch_stop_signals(asio::any_io_executor ex, kernel::KernelSender sender);

// The processes below `root` in the parent tree of `processes` (root itself left out), parents
// before their children.
std::vector<runner::ProcessEntry> descendants_of(pid_t root, std::span<const runner::ProcessEntry> processes);

// Ends every live descendant of this process: SIGTERM, then, for those still there after `bound`,
// SIGKILL (again for any that appear meanwhile, a few passes at most), until none is left, not even
// unreaped. A signal reaches a pid only while it is still the process that was listed (same start
// time). Exited children are reaped through the child reaper, which must still run.
asio::awaitable<void> end_descendants(std::chrono::milliseconds bound = kDescendantTermBound);

}  // namespace zurno::server
