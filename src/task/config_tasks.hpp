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

#include "config/config.hpp"
#include "error/error.hpp"
#include "kernel/frozen_tasks.hpp"
#include "kernel/target.hpp"
#include "kernel/task_path.hpp"

namespace zurno::task {

// The dependencies of each configured task as ids, one list per task in the order of its `deps`.
// `ids` holds one id per configured task, in file order. Errors, in checking order: a count
// mismatch, "Duplicate task name '{}'." (every path is checked before any dependency),
// "Process '{}' depends on unknown process '{}'.", "Process dependency cycle detected: {}.".
Result<std::vector<std::vector<kernel::TaskId>>> check_config_tasks(const config::Config& config,
                                                                    const std::vector<kernel::TaskId>& ids);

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
