/*
 * Keeps the console's tree of tasks: each task path gets a task entry, and each proper prefix of
 * it, root "" included, a group entry with an ordered child list and counts of its tasks, up tasks
 * and failed tasks. add, set_state and remove walk a path's ancestors to keep those counts and
 * lists right, creating groups on the way in and erasing emptied ones on the way out, while ids_
 * maps each id back to its path. Changes to membership or collapsing set dirty_; rebuild_rows then
 * flattens the tree depth first into shared row handles, skipping the insides of collapsed groups
 * and keeping the selection on the same path.
 */
#include "console/task_tree.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "kernel/task_path.hpp"
#include "logging/logging.hpp"

namespace zurno::console {

namespace {

// The proper prefixes of a path, the root "" first: web/api/auth gives "", web, web/api.
std::vector<std::string> ancestors(std::string_view path) {
  std::vector<std::string> out{""};
  for (std::size_t i = path.find('/'); i != std::string_view::npos; i = path.find('/', i + 1))
    out.emplace_back(path.substr(0, i));
  return out;
}

// The node of `path` directly under `group`, when the path lies under it.
std::optional<std::string> node_under(std::string_view group, std::string_view path) {
  std::size_t start = 0;
  if (!group.empty()) {
    // The path must go on past the group with a '/': for group "web", neither "webx/a" nor "web"
    // itself is under it.
    if (path.size() <= group.size() || path.substr(0, group.size()) != group || path[group.size()] != '/')
      return std::nullopt;
    start = group.size() + 1;
  }
  std::size_t end = path.find('/', start);
  // Everything up to the next '/' after the group: group "web" with "web/api/auth" gives
  // "web/api", and group "" gives the first component.
  return std::string(path.substr(0, end == std::string_view::npos ? path.size() : end));
}

}  // namespace

bool is_up(const TaskState& s) { return s.active(); }

bool has_failed(const TaskState& s) {
  return s.holds_exit() && (s.exit.ready_timeout || (s.exit.code && *s.exit.code != 0));
}

std::string task_display_name(std::string_view path, const TaskEntry& task) {
  if (task.label) return *task.label;
  return std::string(kernel::TaskPath::basename(path));
}

void ChildList::insert(std::string path, std::optional<std::string_view> after) {
  // A duplicate is dropped, keeping its first position.
  if (index_.contains(path)) return;
  auto pos = order_.begin();
  if (after)
    if (auto prev = index_.find(*after); prev != index_.end()) pos = std::next(prev->second);
  auto at = order_.insert(pos, std::move(path));
  // The key is a view into the list node's own string, which stays put as long as the node lives.
  index_.emplace(*at, at);
}

void ChildList::erase(std::string_view path) {
  auto it = index_.find(path);
  if (it == index_.end()) return;
  auto at = it->second;
  // The index entry goes first, since its key views the string that erasing the list node frees.
  index_.erase(it);
  order_.erase(at);
}

bool TaskTree::add(NewTask t) {
  if (map_.contains(t.path)) {
    ZLOG_ERROR(kTaskTreeLog, "The task list already has '{}'", t.path);
    return false;
  }
  std::optional<std::string> after_path;
  if (t.after) after_path = path_of(*t.after);
  auto levels = ancestors(t.path);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const std::string& group = levels[i];
    Entry& e = map_[group];
    if (!e.group) {
      e.group.emplace();
      e.row = std::make_shared<TaskRow>(TaskRow{group});
    }
    GroupEntry& g = *e.group;
    // Counters rise at every level, including levels whose child list already has the node.
    g.total += 1;
    g.up += is_up(t.state) ? 1 : 0;
    g.failed += has_failed(t.state) ? 1 : 0;
    // The child at this level is the next prefix, or the task itself at the deepest level.
    const std::string& node = i + 1 < levels.size() ? levels[i + 1] : t.path;
    if (g.children.contains(node)) continue;
    std::optional<std::string> prev;
    // The predecessor's node at this level: adding web/api/b after web/api/a places it right after
    // web/api/a inside web/api, while the existing nodes at the root and in web stay where they
    // are.
    if (after_path) prev = node_under(group, *after_path);
    g.children.insert(node, prev);
  }
  Entry& e = map_[t.path];
  e.row = std::make_shared<TaskRow>(TaskRow{t.path});
  e.task = TaskEntry{t.id, t.state, std::move(t.label), std::move(t.screen), nullptr, t.job};
  ids_[t.id] = t.path;
  dirty_ = true;
  return true;
}

bool TaskTree::set_state(TaskId id, const TaskState& state) {
  auto path = path_of(id);
  if (!path) return false;
  TaskEntry& task = *map_.at(*path).task;
  // Each diff is -1, 0 or 1; ancestors are touched only when up or failed actually changes.
  int up_diff = int(is_up(state)) - int(is_up(task.state));
  int failed_diff = int(has_failed(state)) - int(has_failed(task.state));
  task.state = state;
  if (up_diff || failed_diff) {
    for (const auto& a : ancestors(*path)) {
      GroupEntry& g = *map_.at(a).group;
      // The signed diff is added in a signed type and cast back, so a -1 lowers the unsigned count
      // by one.
      g.up = static_cast<std::size_t>(static_cast<std::int64_t>(g.up) + up_diff);
      g.failed = static_cast<std::size_t>(static_cast<std::int64_t>(g.failed) + failed_diff);
    }
  }
  return true;
}

bool TaskTree::remove(TaskId id) {
  auto it = ids_.find(id);
  if (it == ids_.end()) return false;
  std::string path = std::move(it->second);
  ids_.erase(it);
  // The old state is read before the entry is erased, to take it back off each ancestor's counts.
  TaskState state = map_.at(path).task->state;
  map_.erase(path);
  auto levels = ancestors(path);
  for (const auto& a : levels) {
    GroupEntry& g = *map_.at(a).group;
    g.total -= 1;
    g.up -= is_up(state) ? 1 : 0;
    g.failed -= has_failed(state) ? 1 : 0;
    // A group whose last task left is erased, the root included when the tree becomes empty.
    if (g.total == 0) map_.erase(a);
  }
  // The nodes gone from the map leave their parents' lists: the task, and every group it emptied.
  for (std::size_t i = 0; i < levels.size(); ++i) {
    auto g = map_.find(levels[i]);
    if (g == map_.end()) continue;
    const std::string& node = i + 1 < levels.size() ? levels[i + 1] : path;
    // Only groups still present lose a child: removing the only task under web while the root
    // keeps another task erases web, then drops "web" from the root's list.
    if (!map_.contains(node)) g->second.group->children.erase(node);
  }
  dirty_ = true;
  return true;
}

bool TaskTree::relabel(TaskId id, std::optional<std::string> label) {
  TaskEntry* t = task_by_id(id);
  if (!t) return false;
  t->label = std::move(label);
  return true;
}

bool TaskTree::set_collapsed(const std::string& group_path, bool collapsed) {
  auto it = map_.find(group_path);
  // False for a task path, an unknown path or no change, so dirty_ is set only on a real change.
  if (it == map_.end() || !it->second.group || it->second.group->collapsed == collapsed) return false;
  it->second.group->collapsed = collapsed;
  dirty_ = true;
  return true;
}

const Entry* TaskTree::find(std::string_view path) const {
  auto it = map_.find(std::string(path));
  return it == map_.end() ? nullptr : &it->second;
}

Entry* TaskTree::find_mut(std::string_view path) {
  auto it = map_.find(std::string(path));
  return it == map_.end() ? nullptr : &it->second;
}

TaskEntry* TaskTree::task_by_id(TaskId id) {
  auto it = ids_.find(id);
  if (it == ids_.end()) return nullptr;
  return &*map_.at(it->second).task;
}

const TaskEntry* TaskTree::task_by_id(TaskId id) const { return const_cast<TaskTree*>(this)->task_by_id(id); }

std::optional<std::string> TaskTree::path_of(TaskId id) const {
  auto it = ids_.find(id);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

void TaskTree::walk(const std::string& group, std::vector<RowHandle>& out) const {
  auto it = map_.find(group);
  // The root itself never becomes a row; the walk starts with its children.
  if (it == map_.end() || !it->second.group) return;
  for (const auto& child : it->second.group->children) {
    auto c = map_.find(child);
    if (c == map_.end()) continue;
    out.push_back(c->second.row);
    // A collapsed group is listed, but its children are not.
    if (c->second.group && !c->second.group->collapsed) walk(child, out);
  }
}

void TaskTree::rebuild_rows(ListView& view) {
  if (!dirty_) return;
  dirty_ = false;
  // The selection is remembered only when the view had rows and its index is in range.
  RowHandle remembered = view.len != 0 && view.selected < rows_.size() ? rows_[view.selected] : nullptr;
  rows_.clear();
  walk("", rows_);
  std::optional<std::size_t> found;
  if (remembered) {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      // The same handle, or a new handle with the same path, keeps the selection.
      if (rows_[i] == remembered || rows_[i]->path == remembered->path) {
        found = i;
        break;
      }
    }
  }
  // When the row is gone the old index is kept, clamped to the new length; a view that had no rows
  // starts at 0.
  std::size_t index = found ? *found : view.selected;
  if (!found && view.len == 0) index = 0;
  view.selected = rows_.empty() ? 0 : std::min(index, rows_.size() - 1);
  view.len = rows_.size();
}

std::optional<std::string> TaskTree::task_number(std::uint64_t index) const {
  std::optional<std::string> last;
  std::uint64_t count = 0;
  // Depth first in list order, entering collapsed groups too.
  std::vector<std::pair<const GroupEntry*, ChildList::const_iterator>> stack;
  auto root = map_.find("");
  if (root == map_.end()) return std::nullopt;
  // Each stack frame holds a group and its next child to visit, so the walk needs no recursion.
  stack.emplace_back(&*root->second.group, root->second.group->children.begin());
  while (!stack.empty()) {
    auto& [g, at] = stack.back();
    if (at == g->children.end()) {
      stack.pop_back();
      continue;
    }
    const std::string& child = *at++;
    auto c = map_.find(child);
    if (c == map_.end()) continue;
    if (c->second.group) {
      stack.emplace_back(&*c->second.group, c->second.group->children.begin());
      continue;
    }
    last = child;
    // Only tasks are counted: with a, g/b and c, index 1 gives g/b and index 5 gives c.
    if (count++ == index) return last;
  }
  return last;
}

bool TaskTree::name_in_use(std::string_view name, std::optional<TaskId> ignore) const {
  for (const auto& [id, path] : ids_) {
    if (ignore && id == *ignore) continue;
    // Display names are compared, so a label can collide with another task's last path component.
    if (task_display_name(path, *map_.at(path).task) == name) return true;
  }
  return false;
}

std::string TaskTree::unique_task_name(const std::string& name, std::optional<TaskId> ignore) const {
  if (!name_in_use(name, ignore)) return name;
  // With "api" and "api-2" taken, this yields "api-3".
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = fmt::format("{}-{}", name, n);
    if (!name_in_use(candidate, ignore)) return candidate;
  }
}

bool TaskTree::path_root_taken(std::string_view component) const {
  for (const auto& [id, path] : ids_) {
    std::string_view p = path;
    // A path without '/' is compared whole.
    if (p.substr(0, p.find('/')) == component) return true;
  }
  return false;
}

std::vector<TaskId> TaskTree::task_ids() const {
  std::vector<TaskId> out;
  out.reserve(ids_.size());
  // The order is the unordered map's, not the list order.
  for (const auto& [id, path] : ids_) out.push_back(id);
  return out;
}

}  // namespace zurno::console
