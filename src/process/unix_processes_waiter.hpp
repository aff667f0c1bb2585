#pragma once
// The process-wide child reaper. Every child the runner starts is reaped here and its exit handed
// to the listener registered for its pid. An exit reaped before its listener arrives is kept,
// numbered, until a listener for that pid registers with a number not above it, so a spawner
// reads `exit_seq()` before forking and registers with it right after.
//
// Thread-safety: every operation takes one process-wide lock and may be called from any thread.
// Listeners run under that lock, on the thread that reaps (the event loop, or the caller of
// `resume`) or registers (`on_exit` delivers a kept exit at once): they must not block and must
// not call the reaper (sending into an unbounded channel or logging is fine). The reaper reaps with
// waitpid(-1), so code that waits for a child of its own by pid may do so only while the reaper
// is paused or not initialised.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "error/error.hpp"
#include "kernel/exit_info.hpp"
#include "runtime/channel.hpp"

namespace zurno::process {

// Called at most once with the exit of its pid; dropped without a call when replaced or when the
// reaper is uninitialised.
using ExitListener = std::move_only_function<void(const kernel::ExitInfo&)>;

enum class WaiterState {
  Running,  // exits are reaped as they come
  Paused,   // nothing is reaped; exited children wait as zombies
  None,     // not initialised
};

class UnixProcessWaiter {
 public:
  // Subscribes to SIGCHLD and starts the reaper task on `ex`; `initial` is Running or Paused.
  // Fails with "UnixProcessWaiter is already initialized." unless the reaper is `None`.
  static Result<void> init(asio::any_io_executor ex, WaiterState initial);
  static Result<void> init_running(asio::any_io_executor ex) { return init(std::move(ex), WaiterState::Running); }
  // Stops the reaper task and drops every listener unheard and every kept exit.
  // Fails with "Cannot uninit None UnixProcessWaiter." when not initialised.
  static Result<void> uninit();

  // The number of children reaped since initialisation; 0 when not initialised.
  static uint64_t exit_seq();
  // Registers the listener for `pid`, whose spawner read `seq` before forking. A kept exit of
  // the pid numbered at least `seq` is delivered at once; a lower one belonged to an earlier
  // process with that pid and is discarded. Dropped unused when not initialised.
  static void on_exit(pid_t pid, uint64_t seq, ExitListener listener);
  // SIGKILL to the pid (to its group first when `group`) only while a listener is registered
  // for it, that is while it has not been reaped and cannot have been reused.
  static void kill_registered(pid_t pid, bool group);

  // Running -> Paused; otherwise nothing.
  static void pause();
  // Paused -> Running, then reaps what exited meanwhile; otherwise nothing.
  static void resume();
  // Collects every exited child (only while Running).
  static void reap();
};

// The exit decoded from a waitpid status.
kernel::ExitInfo exit_info_from_status(int status);

// "ready-timeout", "exited:{code}", "signal:{number}" or "error".
std::string exit_text(const kernel::ExitInfo& exit);

// A listener that sends the exit into a task's exit channel (a closed channel is ignored).
ExitListener exit_channel_listener(rt::Sender<kernel::ExitInfo> tx);

// The listener of a stop command: a warning when it exited with 127, else a debug line.
// `command` is the command's argument list in its printed form.
ExitListener stop_command_listener(std::string command);

}  // namespace zurno::process
