#include "task/config_tasks.hpp"

#include <algorithm>
#include <list>
#include <memory>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zurno::task {

using kernel::TaskId;

namespace {

enum class Mark { Unvisited, OnStack, Done };

// Depth-first search from `start` over `deps` (indexes per task). The walk keeps its own stack
// rather than recursing, so a long dependency chain in a project file cannot exhaust the thread's.
Result<void> check_dep_cycles(size_t start, const config::Config& config, const std::vector<std::vector<size_t>>& deps,
                              std::vector<Mark>& marks, std::vector<size_t>& stack) {
  if (marks[start] == Mark::Done) return {};
  std::vector<size_t> next_dep;  // per stack level: the next entry of that task's `deps` to visit
  marks[start] = Mark::OnStack;
  stack.push_back(start);
  next_dep.push_back(0);
  while (!stack.empty()) {
    size_t task = stack.back();
    size_t& pos = next_dep.back();
    if (pos == deps[task].size()) {
      marks[task] = Mark::Done;
      stack.pop_back();
      next_dep.pop_back();
      continue;
    }
    size_t dep = deps[task][pos++];
    if (marks[dep] == Mark::Done) continue;
    if (marks[dep] == Mark::OnStack) {
      std::vector<std::string_view> chain;
      auto first = std::find(stack.begin(), stack.end(), dep);
      for (auto it = first; it != stack.end(); ++it) chain.push_back(config.tasks[*it].path);
      chain.push_back(config.tasks[dep].path);
      return failf("Process dependency cycle detected: {}.", fmt::join(chain, " -> "));
    }
    marks[dep] = Mark::OnStack;
    stack.push_back(dep);
    next_dep.push_back(0);
  }
  return {};
}

}  // namespace

Result<std::vector<std::vector<TaskId>>> check_config_tasks(const config::Config& config,
                                                           const std::vector<TaskId>& ids) {
  const auto& tasks = config.tasks;
  if (ids.size() != tasks.size()) return fail("Internal error: task and task id counts differ.");

  std::unordered_map<std::string_view, size_t> index_of;
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (!index_of.emplace(tasks[i].path, i).second) return failf("Duplicate task name '{}'.", tasks[i].path);
  }

  std::vector<std::vector<TaskId>> dep_ids(tasks.size());
  std::vector<std::vector<size_t>> dep_indexes(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    for (const auto& dep : tasks[i].deps) {
      auto found = index_of.find(dep);
      if (found == index_of.end()) return failf("Process '{}' depends on unknown process '{}'.", tasks[i].path, dep);
      dep_ids[i].push_back(ids[found->second]);
      dep_indexes[i].push_back(found->second);
    }
  }

  std::vector<Mark> marks(tasks.size(), Mark::Unvisited);
  std::vector<size_t> stack;
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (auto r = check_dep_cycles(i, config, dep_indexes, marks, stack); !r) return std::unexpected(r.error());
  }
  return dep_ids;
}

namespace {

// A node of the merge tree. Children keep insertion order and allow insertion anywhere, so that a
// saved task can be placed right after the child the previous saved task passed through.
struct TaskOrderNode {
  enum class Kind { Group, Configured, Saved };
  Kind kind = Kind::Group;
  size_t index = 0;  // into the configured list or the snapshot's tasks
  struct Child {
    std::string segment;
    std::unique_ptr<TaskOrderNode> node;
  };
  std::list<Child> children;
  std::unordered_map<std::string, std::list<Child>::iterator> by_segment;
  std::optional<std::list<Child>::iterator> last;  // the child the most recent saved task passed through

  // The child for `segment`; a missing one is made a Group at `where` (an iterator into children).
  std::list<Child>::iterator child(const std::string& segment, std::list<Child>::iterator where) {
    if (auto it = by_segment.find(segment); it != by_segment.end()) return it->second;
    auto it = children.insert(where, Child{segment, std::make_unique<TaskOrderNode>()});
    by_segment.emplace(segment, it);
    return it;
  }
};

// The segments a task sits under: its space (when not the default one) and its path's components.
std::vector<std::string> segments(std::string_view space, std::string_view path) {
  std::vector<std::string> out;
  // '@' cannot occur in a path component, so a space segment never meets a path segment.
  if (!space.empty()) out.push_back(fmt::format("@{}", space));
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

void configured_below(const TaskOrderNode& node, size_t saved_index, std::vector<std::pair<size_t, size_t>>& out) {
  for (const auto& c : node.children) {
    if (c.node->kind == TaskOrderNode::Kind::Configured) out.emplace_back(c.node->index, saved_index);
    configured_below(*c.node, saved_index, out);
  }
}

void walk_order(const TaskOrderNode& node, const std::vector<bool>& is_shadowed, std::vector<OrderEntry>& out) {
  for (const auto& c : node.children) {
    const auto& n = *c.node;
    if (n.kind == TaskOrderNode::Kind::Saved) out.push_back({OrderEntry::Source::Saved, n.index});
    if (n.kind == TaskOrderNode::Kind::Configured && !is_shadowed[n.index])
      out.push_back({OrderEntry::Source::Configured, n.index});
    walk_order(n, is_shadowed, out);
  }
}

}  // namespace

MergedOrder merge_task_order(const std::vector<config::TaskConfig>& configured,
                             const std::vector<snapshot::Task>& saved) {
  using Kind = TaskOrderNode::Kind;
  TaskOrderNode root;
  MergedOrder result;
  std::vector<OrderEntry> tail;

  for (size_t k = 0; k < configured.size(); ++k) {
    TaskOrderNode* node = &root;
    for (const auto& seg : segments({}, configured[k].path)) node = node->child(seg, node->children.end())->node.get();
    node->kind = Kind::Configured;
    node->index = k;
  }

  for (size_t j = 0; j < saved.size(); ++j) {
    if (!saved[j].path) {
      tail.push_back({OrderEntry::Source::Saved, j});
      continue;
    }
    TaskOrderNode* node = &root;
    for (const auto& seg : segments(saved[j].space, *saved[j].path)) {
      if (node->kind == Kind::Configured) result.shadowed.emplace_back(node->index, j);
      auto where = node->last ? std::next(*node->last) : node->children.begin();
      auto it = node->child(seg, where);
      node->last = it;
      node = it->node.get();
    }
    switch (node->kind) {
      case Kind::Configured: break;
      case Kind::Group:
        node->kind = Kind::Saved;
        node->index = j;
        configured_below(*node, j, result.shadowed);
        break;
      case Kind::Saved: tail.push_back({OrderEntry::Source::Saved, j}); break;
    }
  }

  std::vector<bool> is_shadowed(configured.size(), false);
  for (const auto& [k, j] : result.shadowed) is_shadowed[k] = true;
  walk_order(root, is_shadowed, result.order);
  result.order.insert(result.order.end(), tail.begin(), tail.end());
  return result;
}

bool drop_left_out_dep(LeftOutDeps& context, const kernel::LocalTarget& dep) {
  if (dep.kind != kernel::LocalTarget::Kind::Id) return true;
  auto it = context.left_out.find(dep.id);
  if (it == context.left_out.end()) return true;
  context.warnings.push_back(fmt::format("task {}: dropped its dependency on {}, which was left out",
                                         context.task_path.value_or(""), it->second));
  return false;
}

}  // namespace zurno::task
