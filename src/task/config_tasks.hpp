#pragma once
// The configured tasks of a runner as kernel registrations: fresh ids, the task list checked as a
// whole (duplicate paths, unknown dependencies, cycles), and the order in which configured tasks
// and the tasks a `down` saved appear together. Everything but the registration itself is plain
// computation on the caller's data; nothing here keeps state between calls.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "kernel/frozen_tasks.hpp"
#include "kernel/kernel_message.hpp"
#include "kernel/target.hpp"
#include "kernel/task_path.hpp"
#include "snapshot/task_record.hpp"
#include "task/process_task.hpp"

namespace zurno::task {

// The dependencies of each configured task as ids, one list per task in the order of its `deps`.
// `ids` holds one id per configured task, in file order. Errors, in checking order: a count
// mismatch, "Duplicate task name '{}'." (every path is checked before any dependency),
// "Process '{}' depends on unknown process '{}'.", "Process dependency cycle detected: {}.".
Result<std::vector<std::vector<kernel::TaskId>>> check_config_tasks(const config::Config& config,
                                                                    const std::vector<kernel::TaskId>& ids);

// Saved tasks of the default space that have a path, by path; empty when nothing was saved.
using SavedByPath = std::map<std::string, const snapshot::Task*>;

struct ConfigTaskSpecs {
  std::vector<kernel::TaskAdd> items;               // one per configured task, in file order
  std::map<kernel::TaskId, kernel::TaskId> id_map;  // a saved task's old id to its stand-in's id
};

// The registrations of every configured task. Ids are taken first, one per task, so a failed
// check still uses them up. A task with a saved record keeps its saved screen, comes back
// unpinned with `saved_pin` set when the saved task was pinned (or had it set); every other task
// is pinned only under `pin_autostart` when its `autostart` is true.
Result<ConfigTaskSpecs> build_config_task_specs(const ProcessTaskEnv& env, const config::Config& config,
                                                const kernel::KernelSender& sender, const SavedByPath& saved,
                                                bool pin_autostart);

// Sends the registrations in one message and waits for the kernel's answer. Errors: "the kernel
// has stopped" when the reply is dropped; "Failed to register task '{}': {}" for the first refusal.
asio::awaitable<Result<void>> register_tasks(const kernel::KernelSender& sender, std::vector<kernel::TaskAdd> items);

// Builds the configured tasks' registrations (nothing saved) and registers them in one message.
// The arguments must outlive the await.
asio::awaitable<Result<void>> register_config_tasks(const ProcessTaskEnv& env, const config::Config& config,
                                                    const kernel::KernelSender& sender, bool pin_autostart);
inline asio::awaitable<Result<void>> add_config_tasks(const ProcessTaskEnv& env, const config::Config& config,
                                                      const kernel::KernelSender& sender) {
  return register_config_tasks(env, config, sender, false);
}

// A configured task that a saved task matches by path: the settings from the current project file,
// the screen from the saved record. `adopt` is given only after a live upgrade.
Result<kernel::TaskAdd> restore_config_task(const ProcessTaskEnv& env, const config::Config& config,
                                            const config::TaskConfig& task, kernel::TaskId id,
                                            std::vector<kernel::LocalTarget> deps, bool pinned,
                                            const snapshot::ProcessTask& saved, std::optional<AdoptInfo> adopt);

// A process task over the screen its saved record restored (the record's reader refused a screen
// it could not rebuild); without a child to adopt it starts idle.
Result<kernel::TaskAdd> restore_process_task(const ProcessTaskEnv& env, kernel::TaskId id,
                                             std::optional<kernel::TaskKey> key, ProcessTaskSpec spec,
                                             const term::Screen& screen, std::optional<AdoptInfo> adopt);

// The spec of a saved task that no configured task matches, from its records alone. Errors:
// "unknown stop signal {}", "a task has two ready checks", and an http url that no longer parses.
Result<ProcessTaskSpec> task_spec_from_saved(const snapshot::Task& task, const snapshot::ProcessTask& process,
                                             std::vector<kernel::LocalTarget> deps);

// How messages name a saved task: its key, or its saved id when it has no path.
std::string saved_name(const snapshot::Task& task);

// A saved process task that no configured task stands for, from its record alone, under `id`.
// Errors: "not a process task", "invalid space '{}'", an invalid path, and those of
// `task_spec_from_saved`.
Result<kernel::TaskAdd> restore_saved_task(const ProcessTaskEnv& env, const snapshot::Task& task, kernel::TaskId id,
                                           std::vector<kernel::LocalTarget> deps, std::optional<AdoptInfo> adopt);

// Configured and saved tasks as one registration list in the merged order, as a runner that
// finds saved tasks at its start registers them. Saved tasks get fresh ids (old ids map to new
// ones); a configured task shadowed by a saved one is left out with the warning "config task {}
// not added: it would be above or under saved task {}"; a saved task that cannot be rebuilt is
// left out with "saved task {} not restored: {}"; a saved dependency that was not restored is
// dropped with "saved task {}: dropped a dependency that was not restored"; dependencies on
// left-out tasks are dropped as `drop_left_out_dep` says. Saved console records are skipped: the
// runner registers its own console. Errors are those of `build_config_task_specs`.
struct RestoredTasks {
  std::vector<kernel::TaskAdd> items;
  std::vector<std::string> warnings;
};
Result<RestoredTasks> build_restored_tasks(const ProcessTaskEnv& env, const config::Config& config,
                                           const kernel::KernelSender& sender,
                                           const std::vector<snapshot::Task>& saved);

// One place in the merged order: an index into the configured list or into the snapshot's tasks.
struct OrderEntry {
  enum class Source { Configured, Saved };
  Source source = Source::Configured;
  size_t index = 0;
  bool operator==(const OrderEntry&) const = default;
};

struct MergedOrder {
  std::vector<OrderEntry> order;
  // (configured index, saved index): the configured task would sit above or under the saved one,
  // so it is left out of `order`.
  std::vector<std::pair<size_t, size_t>> shadowed;
};

// Configured and saved tasks in one tree order: tasks sharing leading path segments stay together,
// a group sits where its first configured member comes in the file, and a saved task that matches
// no configured one goes right after the member the previous saved task of its group passed
// through (first in the group when none did). Saved tasks without a path, and a second saved task
// at a path already taken by a saved one, come last in snapshot order. A saved task outside the
// default space is grouped under its space, so it never meets a configured task of the same path.
MergedOrder merge_task_order(const std::vector<config::TaskConfig>& configured,
                             const std::vector<snapshot::Task>& saved);

// What `drop_left_out_dep` filters against: the tasks left out of a registration (id to path),
// the path of the task whose dependencies are filtered, and where warnings go.
struct LeftOutDeps {
  const std::map<kernel::TaskId, std::string>& left_out;
  std::optional<std::string> task_path;
  std::vector<std::string>& warnings;
};

// True keeps the dependency. A dependency by id on a left-out task is dropped with the warning
// "task {}: dropped its dependency on {}, which was left out"; everything else is kept.
bool drop_left_out_dep(LeftOutDeps& context, const kernel::LocalTarget& dep);

}  // namespace zurno::task
