#pragma once
// The process task: the kernel task that runs one program on a pseudo-terminal, run after run.
// It owns the program's task screen for its whole life and, per run, the child, its readiness
// check and its log file; it obeys the kernel's messages (start, stop, kill, duplicate, viewer
// input, freeze, thaw) and reports `Started`, `Ready` and `Exited`. After a live upgrade it
// adopts the child the previous runner started instead of starting one.
//
// Ownership and threads: one coroutine per process task, on the executor it was registered with,
// owns all of its state; nothing is locked but the shared screen, which viewers read. Its waits
// are pure (mailbox, output readable, exit channel, ready loop, the output grace) and it then
// takes without blocking, starting at a rotating source so that none is favoured. `feed` waits
// for room in each output subscriber's channel, so a slow log file slows the reading of output.
//
// A run is reported `Exited` once, when both its exit status and the end of its output are in,
// and its output subscribers have all of it (the log, in its file).
// A child whose exit is known while a process it left behind still holds the terminal gets a
// short grace for the output to end; then the task's process group is killed (it still has
// members, so its id cannot have been reused), the terminal closed and the exit reported. No
// process of a task's group outlives its run.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "kernel/exit_info.hpp"
#include "kernel/kernel_message.hpp"
#include "kernel/task_path.hpp"
#include "runtime/clock.hpp"
#include "task/process_task_spec.hpp"

namespace zurno::task {

inline constexpr std::string_view kProcessTaskLog = "lib::task::process_task";

// How long a run whose child has exited waits for the end of its output.
inline constexpr rt::Duration kOutputGrace = std::chrono::seconds(2);

// A child left running by the runner this one replaced.
struct AdoptInfo {
  pid_t pid = 0;
  int master_fd = -1;
  std::optional<kernel::ExitInfo> exit;
  bool stdout_eof = false;
  bool ready_sent = false;
  bool stop_sent = false;
  std::string ready_line;  // base64
  std::optional<std::string> log_path;
};

// Where a process task runs: its executor, and the clock of its output grace.
struct ProcessTaskEnv {
  asio::any_io_executor ex;
  std::shared_ptr<rt::Clock> clock = rt::system_clock();
};

// A new task with a fresh 24 by 80 screen and no child to adopt.
kernel::TaskAdd new_process_task(ProcessTaskEnv env, kernel::TaskId id, std::optional<kernel::TaskKey> key,
                                 ProcessTaskSpec spec);

// The registration of a process task over a given screen, adopting `adopt` when present.
kernel::TaskAdd process_task_registration(ProcessTaskEnv env, kernel::TaskId id, std::optional<kernel::TaskKey> key,
                                          ProcessTaskSpec spec, kernel::ScreenHandle screen,
                                          std::optional<AdoptInfo> adopt);

// The platform's number of a configured signal.
int signal_number(cfg::Signal sig);

}  // namespace zurno::task
