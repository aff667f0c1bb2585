#pragma once
// The snapshot records the kernel fills when its tasks are frozen, and the saver the runner
// installs to write them on `down`. Reading and writing them as JSON belongs to the snapshot.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "kernel/task_path.hpp"
#include "kernel/task_state.hpp"

namespace zurno::snapshot {

// The record a process task writes of itself; defined with the process task.
struct ProcessTask;

// What a task sent when it froze, stored by the kernel unread.
struct TaskKind {
  enum class Kind { Process, Console };
  Kind kind = Kind::Console;
  std::shared_ptr<const ProcessTask> process;  // for Process

  static TaskKind console() { return {}; }
  static TaskKind of_process(std::shared_ptr<const ProcessTask> p) { return {Kind::Process, std::move(p)}; }
};

// One task of a snapshot.
struct Task {
  kernel::TaskId id;
  std::string space;  // empty: the default space
  std::optional<std::string> path;
  std::optional<std::string> label;
  std::vector<std::string> tags;
  bool pinned = false;
  std::vector<kernel::TaskId> deps;
  kernel::Restart restart = kernel::Restart::Never;
  bool job = false;
  std::optional<uint64_t> ready_timeout_ms;
  std::optional<uint64_t> stop_timeout_ms;
  kernel::TaskState state;
  bool vetoed = false;
  bool killed = false;
  bool start_failed = false;
  bool saved_pin = false;
  uint32_t attempts = 0;
  std::optional<uint64_t> last_start_secs_ago;
  std::optional<uint64_t> timer_ms;
  TaskKind kind;
};

}  // namespace zurno::snapshot

namespace zurno::kernel {

// What a completed freeze produces: the task records in listing order and the id the shared
// counter would hand out next.
struct FrozenTasks {
  std::vector<snapshot::Task> tasks;
  uint64_t next_task_id = 1;
};

// Installed by the runner; called by the kernel task after a save freeze completes. May be
// called more than once.
using TaskSaver = std::function<Result<void>(FrozenTasks)>;

}  // namespace zurno::kernel
