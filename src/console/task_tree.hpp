#pragma once
// The console's model of the watched tasks: a map from path text to a group entry (every proper
// prefix of a task's path, the root "" included) or a task entry, fed by the kernel's tree-watch
// events, and flattened into the rows of the task list. Group counters (tasks, up, failed) are
// kept by the tree itself on every change. Owned by the console task alone; not locked.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "console/list_view.hpp"
#include "kernel/kernel_message.hpp"
#include "kernel/task_state.hpp"

namespace zurno::console {

inline constexpr std::string_view kTaskTreeLog = "lib::console::task_tree";

using kernel::ScreenHandle;
using kernel::TaskId;
using kernel::TaskState;

// Starting, running, ready or stopping.
bool is_up(const TaskState& s);
// Ended (backoff, done, exited) by a ready time-out or a non-zero exit code; a signal alone is not.
bool has_failed(const TaskState& s);

// What the list holds, one per entry; everything else a row shows is read from its entry.
struct TaskRow {
  std::string path;
};
using RowHandle = std::shared_ptr<TaskRow>;

// A group's children (full paths) in list order. Finding, inserting and removing one is constant
// time whatever the group's size, so a group of many tasks fills and empties in linear time. Not
// copyable: the index points into the list's nodes.
class ChildList {
 public:
  using const_iterator = std::list<std::string>::const_iterator;
  ChildList() = default;
  ChildList(ChildList&&) noexcept = default;
  ChildList& operator=(ChildList&&) noexcept = default;
  ChildList(const ChildList&) = delete;
  ChildList& operator=(const ChildList&) = delete;

  bool contains(std::string_view path) const { return index_.contains(path); }
  // Right after `after` when that is a child, else first; nothing when `path` is a child already.
  void insert(std::string path, std::optional<std::string_view> after);
  void erase(std::string_view path);
  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  const_iterator begin() const { return order_.begin(); }
  const_iterator end() const { return order_.end(); }

 private:
  std::list<std::string> order_;
  std::unordered_map<std::string_view, std::list<std::string>::iterator> index_;
};

struct GroupEntry {
  ChildList children;
  std::size_t total = 0;
  std::size_t up = 0;
  std::size_t failed = 0;
  bool collapsed = false;
};

struct TaskEntry {
  TaskId id;
  TaskState state;
  std::optional<std::string> label;
  ScreenHandle screen;
  ScreenHandle copy_view;  // set while the task's screen is in copy mode for the console
  bool job = false;
};

struct Entry {
  RowHandle row;
  std::optional<GroupEntry> group;
  std::optional<TaskEntry> task;
  bool is_group() const { return group.has_value(); }
};

struct NewTask {
  TaskId id;
  std::string path;
  std::optional<std::string> label;
  TaskState state;
  ScreenHandle screen;
  bool job = false;
  std::optional<TaskId> after;  // the task that precedes it in list order
};

class TaskTree {
 public:
  // False (and logged) when the path is already in the tree.
  bool add(NewTask task);
  // The tree changed when true.
  bool set_state(TaskId id, const TaskState& state);
  bool remove(TaskId id);
  bool relabel(TaskId id, std::optional<std::string> label);
  bool set_collapsed(const std::string& group_path, bool collapsed);

  const Entry* find(std::string_view path) const;
  Entry* find_mut(std::string_view path);
  TaskEntry* task_by_id(TaskId id);
  const TaskEntry* task_by_id(TaskId id) const;
  std::optional<std::string> path_of(TaskId id) const;

  // Rebuilds the rows when dirty, keeping the selected row selected when it is still there.
  void rebuild_rows(ListView& view);
  const std::vector<RowHandle>& rows() const { return rows_; }
  bool dirty() const { return dirty_; }
  void mark_dirty() { dirty_ = true; }

  // The path of the task at position `index` among tasks only (collapsed groups entered), or of
  // the last task when there are fewer; none without tasks.
  std::optional<std::string> task_number(std::uint64_t index) const;
  // A task other than `ignore` shows exactly this name.
  bool name_in_use(std::string_view name, std::optional<TaskId> ignore) const;
  // `name`, else the first free "{name}-{n}" for n = 2, 3, ...
  std::string unique_task_name(const std::string& name, std::optional<TaskId> ignore) const;
  // Some task's first path component equals `component`.
  bool path_root_taken(std::string_view component) const;
  // Every task id, in the path map's order.
  std::vector<TaskId> task_ids() const;
  std::size_t task_count() const { return ids_.size(); }

 private:
  void walk(const std::string& group, std::vector<RowHandle>& out) const;

  std::unordered_map<std::string, Entry> map_;
  std::unordered_map<TaskId, std::string> ids_;
  std::vector<RowHandle> rows_;
  bool dirty_ = false;
};

// Label, else the last path component.
std::string task_display_name(std::string_view path, const TaskEntry& task);

}  // namespace zurno::console
