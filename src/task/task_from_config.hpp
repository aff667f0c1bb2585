#pragma once
// From a task as the configuration gives it to the complete specification its process task runs
// with. Every default the configuration leaves open is settled here: SIGTERM to the process group
// with 10 seconds of grace, 1000 lines of scrollback, 5 lines per wheel step, no restart, the
// runner's root directory (the process's working directory when the config names no runner).
// Reads the runner's environment (`PATH`) and working directory; otherwise values only.
#include <cstdint>
#include <optional>
#include <vector>

#include "config/config.hpp"
#include "kernel/kernel_message.hpp"
#include "kernel/task_path.hpp"
#include "task/process_task.hpp"
#include "task/process_task_spec.hpp"

namespace zurno::task {

inline constexpr uint64_t kConfigScrollbackLen = 1000;

struct BuiltTaskSpec {
  std::optional<kernel::TaskKey> key;  // none when the merged path is not a valid task path
  ProcessTaskSpec spec;
};

// The task merged over the config's `defaults`, as the `ProcessTaskSpec` of a process task in `space`. Script
// tasks run the running executable with the script's path and the runner's identity in
// `ZURNO_RUNNER_ROOT` and `ZURNO_RUNNER_KIND`; `config.runner` must be set for them.
BuiltTaskSpec build_task_spec(const config::Config& config, const kernel::TaskSpaceId& space,
                              const config::TaskConfig& task, std::vector<kernel::LocalTarget> deps, bool pinned);

// `build_task_spec`, then a new process task around a fresh 24 x 80 screen with its
// scrollback, ready to be sent to the kernel.
kernel::TaskAdd process_task_from_config(const ProcessTaskEnv& env, kernel::TaskId id, const config::Config& config,
                                         const kernel::TaskSpaceId& space, const config::TaskConfig& task,
                                         std::vector<kernel::LocalTarget> deps, bool pinned);

}  // namespace zurno::task
