#pragma once
// What a runner carried across a live upgrade becomes in the process that takes over: the kernel
// registrations of its tasks (saved ids kept, running children adopted, the reloaded project
// file's tasks merged in) and the connections to rebuild. Pure computation on the snapshot and
// the configuration: nothing here touches a descriptor or starts anything; the registrations'
// spawners do, once the kernel registers them.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "error/error.hpp"
#include "kernel/frozen_tasks.hpp"
#include "kernel/kernel_message.hpp"
#include "task/process_task.hpp"
#include "upgrade/snapshot_document.hpp"

namespace zurno::upgrade {

inline constexpr std::string_view kResumeLog = "lib::upgrade::resume";

// The child a saved task's instance names, to be adopted by the task object that takes over; none
// without an instance (the task comes back idle). `ready_sent` is copied only for a task that was
// `running`; in every other state the run counts as ready already.
std::optional<task::AdoptInfo> adopt_info_from_instance(const snapshot::Task& task);

// Builds the console's registration under the saved console record's id.
using ConsoleBuilder = std::function<Result<kernel::TaskAdd>(const snapshot::Task&)>;

struct ResumedRunner {
  std::vector<kernel::TaskAdd> items;  // in the merged order, ids kept
  uint64_t next_task_id = 1;           // past every id handed out, the new configured tasks' included
  std::vector<std::string> warnings;   // for the runner record
  std::vector<Connection> connections; // in snapshot order, checked
};

// The snapshot's tasks merged with the configured ones. A configured task whose path matches a
// saved task of the default space takes its id, screen, state and child, with the settings of the
// project file; one that would sit above or under a saved task is left out with a warning, and a
// dependency on it is dropped with a warning; the others get new ids. Errors: those of the
// configured tasks' check, "task {} is not a process task", "task {}: {}" (a saved task that
// cannot be rebuilt), "snapshot has no console", "attach connection {} has no hello".
Result<ResumedRunner> resume_from_snapshot(const Snapshot& snapshot, const config::Config& config,
                                           const task::ProcessTaskEnv& env, const ConsoleBuilder& console);

}  // namespace zurno::upgrade
