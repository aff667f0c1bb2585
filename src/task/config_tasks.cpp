/*
 * Builds kernel registrations for the tasks of a project config, on their own or merged with the
 * tasks of a saved snapshot. `check_config_tasks` turns dependency names into freshly drawn ids
 * and rejects duplicate names, unknown dependencies and cycles. `build_config_task_specs` makes
 * one registration per configured task, restoring it from a saved record of the same path when one
 * exists. `merge_task_order` lays configured and saved tasks into one path tree to fix their order
 * and to find configured tasks a saved one shadows. `build_restored_tasks` joins all of this: it
 * gives ids to the remaining saved tasks, maps their dependencies and removes dependencies on
 * left-out tasks with warnings.
 */
#include "task/config_tasks.hpp"

#include <algorithm>
#include <list>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "task/shared_screen.hpp"
#include "task/process_task_record.hpp"
#include "task/task_from_config.hpp"

namespace zurno::task {

using kernel::TaskId;

namespace {

enum class Mark { Unvisited, OnStack, Done };

// Depth-first search from `start` over `deps` (indexes per task). The walk keeps its own stack
// rather than recursing, so a long dependency chain in a project file cannot exhaust the thread's.
Result<void> check_dep_cycles(size_t start, const config::Config& config, const std::vector<std::vector<size_t>>& deps,
                              std::vector<Mark>& marks, std::vector<size_t>& stack) {
  // `marks` is shared across all starts, so a task already finished from an earlier start is never
  // walked again.
  if (marks[start] == Mark::Done) return {};
  std::vector<size_t> next_dep;  // per stack level: the next entry of that task's `deps` to visit
  marks[start] = Mark::OnStack;
  stack.push_back(start);
  next_dep.push_back(0);
  while (!stack.empty()) {
    size_t task = stack.back();
    // The reference into `next_dep` is used, and `pos` advanced, before the `push_back` below can
    // reallocate the vector.
    size_t& pos = next_dep.back();
    if (pos == deps[task].size()) {
      marks[task] = Mark::Done;
      stack.pop_back();
      next_dep.pop_back();
      continue;
    }
    size_t dep = deps[task][pos++];
    if (marks[dep] == Mark::Done) continue;
    // A dependency still on the stack closes a cycle. Traced: with stack [a, b] and b depending on
    // a, the message reads "a -> b -> a".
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
  // Ids are paired with tasks by index, so both lists must have the same length.
  if (ids.size() != tasks.size()) return fail("Internal error: task and task id counts differ.");

  std::unordered_map<std::string_view, size_t> index_of;
  for (size_t i = 0; i < tasks.size(); ++i) {
    // The map's keys view the configured paths, which outlive it; a failed `emplace` means the
    // name is already taken.
    if (!index_of.emplace(tasks[i].path, i).second) return failf("Duplicate task name '{}'.", tasks[i].path);
  }

  std::vector<std::vector<TaskId>> dep_ids(tasks.size());
  std::vector<std::vector<size_t>> dep_indexes(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    for (const auto& dep : tasks[i].deps) {
      auto found = index_of.find(dep);
      if (found == index_of.end()) return failf("Process '{}' depends on unknown process '{}'.", tasks[i].path, dep);
      // Kernel ids are kept for the registrations and indexes for the cycle walk, in the order the
      // dependencies are listed.
      dep_ids[i].push_back(ids[found->second]);
      dep_indexes[i].push_back(found->second);
    }
  }

  std::vector<Mark> marks(tasks.size(), Mark::Unvisited);
  std::vector<size_t> stack;
  for (size_t i = 0; i < tasks.size(); ++i) {
    TRY(check_dep_cycles(i, config, dep_indexes, marks, stack));
  }
  return dep_ids;
}

Result<ConfigTaskSpecs> build_config_task_specs(const ProcessTaskEnv& env, const config::Config& config,
                                                const kernel::KernelSender& sender, const SavedByPath& saved,
                                                bool pin_autostart) {
  std::vector<TaskId> ids;
  // One id is drawn per configured task before any check, and ids are drawn even when the check
  // then fails.
  for (size_t i = 0; i < config.tasks.size(); ++i) ids.push_back(sender.next_id());
  auto deps = TRY(check_config_tasks(config, ids));

  ConfigTaskSpecs out;
  out.items.reserve(config.tasks.size());
  for (size_t i = 0; i < config.tasks.size(); ++i) {
    const auto& task = config.tasks[i];
    std::vector<kernel::LocalTarget> dep_targets;
    for (auto id : deps[i]) dep_targets.push_back(kernel::LocalTarget::of_id(id));
    auto found = saved.find(task.path);
    if (found == saved.end()) {
      bool pinned = pin_autostart && task.autostart == true;
      out.items.push_back(process_task_from_config(env, ids[i], config, {}, task, std::move(dep_targets), pinned));
      continue;
    }
    const snapshot::Task& record = *found->second;
    // A saved record matched by path must be a process task that carries its process record;
    // otherwise the whole build fails.
    if (record.kind.kind != snapshot::TaskKind::Kind::Process || !record.kind.process)
      return failf("saved task {} is not a process task", task.path);
    // The saved id is mapped to the new one so that saved dependencies on this task can be
    // rewritten later.
    out.id_map[record.id] = ids[i];
    auto item = TRY(restore_config_task(env, config, task, ids[i], std::move(dep_targets), false,
                                        *record.kind.process, std::nullopt));
    // Restored tasks never start pinned; a pin from either of the record's two flags is kept only
    // as `saved_pin`.
    item.reg.pinned = false;
    item.reg.saved_pin = record.pinned || record.saved_pin;
    out.items.push_back(std::move(item));
  }
  return out;
}

asio::awaitable<Result<void>> register_tasks(const kernel::KernelSender& sender, std::vector<kernel::TaskAdd> items) {
  std::vector<std::string> names;
  // The names are captured before the items are moved away, with an empty name for a task without
  // a path.
  for (const auto& item : items) names.push_back(item.reg.path ? item.reg.path->str() : std::string());
  auto rx = sender.add_tasks(std::move(items));
  auto results = co_await rx.recv();
  // An empty receive means the reply channel closed and no results will come.
  if (!results) co_return fail("the kernel has stopped");
  for (size_t i = 0; i < results->size() && i < names.size(); ++i) {
    // Results match items by index, and only the first failure is reported.
    if (!(*results)[i]) co_return failf("Failed to register task '{}': {}", names[i], (*results)[i].error().message());
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> register_config_tasks(const ProcessTaskEnv& env, const config::Config& config,
                                                    const kernel::KernelSender& sender, bool pin_autostart) {
  // With no saved tasks, every configured task is built fresh.
  auto specs = CO_TRY(build_config_task_specs(env, config, sender, {}, pin_autostart));
  co_return co_await register_tasks(sender, std::move(specs.items));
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
  // List iterators stay valid when other children are inserted, so the index and `last` may hold
  // them.
  std::unordered_map<std::string, std::list<Child>::iterator> by_segment;
  std::optional<std::list<Child>::iterator> last;  // the child the most recent saved task passed through

  // The child for `segment`; a missing one is made a Group at `where` (an iterator into children).
  std::list<Child>::iterator child(const std::string& segment, std::list<Child>::iterator where) {
    // An existing child is returned where it already sits; `where` only places a new one.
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

// Every configured node anywhere below the given node is paired with the saved task that now sits
// above it.
void configured_below(const TaskOrderNode& node, size_t saved_index, std::vector<std::pair<size_t, size_t>>& out) {
  for (const auto& c : node.children) {
    if (c.node->kind == TaskOrderNode::Kind::Configured) out.emplace_back(c.node->index, saved_index);
    configured_below(*c.node, saved_index, out);
  }
}

void walk_order(const TaskOrderNode& node, const std::vector<bool>& is_shadowed, std::vector<OrderEntry>& out) {
  // The walk is pre-order: a node comes before its children, and Group nodes add only their
  // children.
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
    // Configured tasks are appended in config order, so they keep that order in the tree.
    for (const auto& seg : segments({}, configured[k].path)) node = node->child(seg, node->children.end())->node.get();
    node->kind = Kind::Configured;
    node->index = k;
  }

  for (size_t j = 0; j < saved.size(); ++j) {
    // Saved tasks without a path have no place in the tree and go to the tail in saved order.
    if (!saved[j].path) {
      tail.push_back({OrderEntry::Source::Saved, j});
      continue;
    }
    TaskOrderNode* node = &root;
    for (const auto& seg : segments(saved[j].space, *saved[j].path)) {
      // Passing through a configured node means the saved task would sit under it, so that
      // configured task is shadowed.
      if (node->kind == Kind::Configured) result.shadowed.emplace_back(node->index, j);
      // Traced: with configured a and c, saved a sets `last` to a, then saved b is inserted after
      // a, giving a, b, c.
      auto where = node->last ? std::next(*node->last) : node->children.begin();
      auto it = node->child(seg, where);
      node->last = it;
      node = it->node.get();
    }
    switch (node->kind) {
      // A saved task landing on a configured node gets no entry of its own; the configured entry,
      // matched by path in the config build, stands for it.
      case Kind::Configured: break;
      case Kind::Group:
        node->kind = Kind::Saved;
        node->index = j;
        configured_below(*node, j, result.shadowed);
        break;
      // A second saved task with the same segments finds the place taken and goes to the tail.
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
  // Only id targets can name a left-out task; any other target is kept, since true means keep.
  if (dep.kind != kernel::LocalTarget::Kind::Id) return true;
  auto it = context.left_out.find(dep.id);
  if (it == context.left_out.end()) return true;
  context.warnings.push_back(fmt::format("task {}: dropped its dependency on {}, which was left out",
                                         context.task_path.value_or(""), it->second));
  return false;
}

namespace {

// Saved milliseconds as a duration, capped at about a century so that no deadline built on them
// can overflow.
rt::Duration saved_ms(uint64_t ms) {
  // A century is 3,153,600,000,000 ms.
  constexpr uint64_t kMaxSavedMs = uint64_t{100} * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(std::min(ms, kMaxSavedMs));
}

}  // namespace

Result<kernel::TaskAdd> restore_config_task(const ProcessTaskEnv& env, const config::Config& config,
                                            const config::TaskConfig& task, kernel::TaskId id,
                                            std::vector<kernel::LocalTarget> deps, bool pinned,
                                            const snapshot::ProcessTask& saved, std::optional<AdoptInfo> adopt) {
  // The spec and key come from the config; only the screen is taken from the saved record.
  auto built = build_task_spec(config, {}, task, std::move(deps), pinned);
  return restore_process_task(env, id, std::move(built.key), std::move(built.spec), saved.screen, std::move(adopt));
}

Result<kernel::TaskAdd> restore_process_task(const ProcessTaskEnv& env, kernel::TaskId id,
                                             std::optional<kernel::TaskKey> key, ProcessTaskSpec spec,
                                             const term::Screen& screen, std::optional<AdoptInfo> adopt) {
  // The saved screen seeds a new shared screen that the task owns.
  auto shared = std::make_shared<kernel::SharedScreen>(screen);
  return process_task_registration(env, id, std::move(key), std::move(spec), std::move(shared), std::move(adopt));
}

Result<ProcessTaskSpec> task_spec_from_saved(const snapshot::Task& task, const snapshot::ProcessTask& process,
                                             std::vector<kernel::LocalTarget> deps) {
  ProcessTaskSpec spec;
  spec.process = spec_from_record(process.spec);
  spec.stop = TRY(stop_from_record(process.stop));
  if (process.log) spec.log = log_from_record(*process.log);
  if (process.ready_log && process.ready_probe) return fail("a task has two ready checks");
  std::optional<cfg::Duration> ready_timeout;
  // The saved timeout is capped through `saved_ms` and converted to the config's duration type.
  if (task.ready_timeout_ms)
    ready_timeout = std::chrono::duration_cast<cfg::Duration>(saved_ms(*task.ready_timeout_ms));
  if (process.ready_log) spec.ready = ReadySpec{config::ReadyLog{*process.ready_log}, ready_timeout};
  if (process.ready_probe) spec.ready = ReadySpec{TRY(probe_from_record(*process.ready_probe)), ready_timeout};
  // A record without a stop timeout gets the default.
  spec.stop_timeout = task.stop_timeout_ms ? saved_ms(*task.stop_timeout_ms) : kDefaultStopTimeout;
  spec.label = task.label;
  spec.tags = task.tags;
  spec.job = task.job;
  spec.pinned = task.pinned;
  spec.restart = task.restart;
  spec.scrollback_len = process.scrollback_len;
  spec.mouse_scroll_speed = process.mouse_scroll_speed;
  spec.deps = std::move(deps);
  return spec;
}

namespace {

std::optional<kernel::TaskSpaceId> space_of(const snapshot::Task& t) {
  // An empty space is the default space, and the reserved name is matched before parsing. A name
  // that fails to parse yields nullopt, which the caller reports.
  if (t.space.empty()) return kernel::TaskSpaceId();
  if (t.space == kernel::TaskSpaceId::reserved().str()) return kernel::TaskSpaceId::reserved();
  auto space = kernel::TaskSpaceId::parse(t.space);
  return space ? std::optional(*space) : std::nullopt;
}

}  // namespace

std::string saved_name(const snapshot::Task& t) {
  // A task without a path is named by its saved id.
  if (!t.path) return fmt::format("<task:{}>", t.id.value);
  return t.space.empty() ? *t.path : fmt::format("@{}/{}", t.space, *t.path);
}

Result<kernel::TaskAdd> restore_saved_task(const ProcessTaskEnv& env, const snapshot::Task& t, kernel::TaskId id,
                                           std::vector<kernel::LocalTarget> deps, std::optional<AdoptInfo> adopt) {
  if (!t.kind.process) return fail("not a process task");
  auto space = space_of(t);
  if (!space) return failf("invalid space '{}'", t.space);
  std::optional<kernel::TaskKey> key;
  if (t.path) {
    auto path = kernel::TaskPath::parse(*t.path);
    if (!path) return fail(kernel::InvalidPath{path.error()}.to_string());
    key = kernel::TaskKey{*space, std::move(*path)};
  }
  auto spec = TRY(task_spec_from_saved(t, *t.kind.process, std::move(deps)));
  auto item = TRY(restore_process_task(env, id, std::move(key), std::move(spec), t.kind.process->screen,
                                      std::move(adopt)));
  // A task without a path has no key to carry its space, so the space is set on the registration
  // directly.
  if (!item.reg.path) item.reg.space = *space;
  return item;
}

Result<RestoredTasks> build_restored_tasks(const ProcessTaskEnv& env, const config::Config& config,
                                           const kernel::KernelSender& sender,
                                           const std::vector<snapshot::Task>& saved) {
  SavedByPath by_path;
  // Only default-space tasks with a path can match configured ones, and `emplace` keeps the first
  // record for a repeated path.
  for (const auto& t : saved)
    if (t.space.empty() && t.path) by_path.emplace(*t.path, &t);
  auto specs = TRY(build_config_task_specs(env, config, sender, by_path, false));
  auto merged = merge_task_order(config.tasks, saved);

  RestoredTasks out;
  std::map<TaskId, std::string> left_out;
  std::vector<bool> dropped(config.tasks.size(), false);
  // A configured task shadowed by several saved tasks is warned about once per pair, while its
  // entry in `left_out` keeps the first name.
  for (const auto& [k, j] : merged.shadowed) {
    dropped[k] = true;
    left_out.emplace(specs.items[k].id, config.tasks[k].path);
    out.warnings.push_back(fmt::format("config task {} not added: it would be above or under saved task {}",
                                       config.tasks[k].path, saved_name(saved[j])));
  }

  // Saved tasks a configured one stands for are those the configured build matched by path.
  std::set<TaskId> stood_for;
  for (const auto& [old_id, new_id] : specs.id_map) stood_for.insert(old_id);
  auto& id_map = specs.id_map;
  std::vector<std::optional<TaskId>> new_ids(saved.size());
  for (size_t j = 0; j < saved.size(); ++j) {
    const auto& t = saved[j];
    // A saved task counts as matched only if it is the very record `by_path` chose, so a later
    // record with the same path and id is still restored on its own. Console tasks are never
    // restored.
    bool matched = stood_for.contains(t.id) && t.space.empty() && t.path && by_path.at(*t.path) == &t;
    if (matched || t.kind.kind == snapshot::TaskKind::Kind::Console) continue;
    new_ids[j] = sender.next_id();
    id_map.emplace(t.id, *new_ids[j]);
  }
  std::vector<std::optional<kernel::TaskAdd>> restored(saved.size());
  for (size_t j = 0; j < saved.size(); ++j) {
    if (!new_ids[j]) continue;
    const auto& t = saved[j];
    std::vector<kernel::LocalTarget> deps;
    // `id_map` holds both the configured matches and the fresh ids, so a dependency on a console
    // task or on any other task with no new id is dropped.
    for (auto old : t.deps) {
      if (auto it = id_map.find(old); it != id_map.end()) {
        deps.push_back(kernel::LocalTarget::of_id(it->second));
      } else {
        out.warnings.push_back(fmt::format("saved task {}: dropped a dependency that was not restored", saved_name(t)));
      }
    }
    auto item = restore_saved_task(env, t, *new_ids[j], std::move(deps), std::nullopt);
    if (!item) {
      out.warnings.push_back(fmt::format("saved task {} not restored: {}", saved_name(t), item.error().full()));
      // A failed task's new id becomes left out, so other tasks' dependencies on it are dropped
      // later with a warning.
      left_out.emplace(*new_ids[j], saved_name(t));
      continue;
    }
    item->reg.pinned = false;
    item->reg.saved_pin = t.pinned || t.saved_pin;
    restored[j] = std::move(*item);
  }

  // A saved entry whose task was matched, skipped or failed holds no item here and is passed over.
  for (const auto& entry : merged.order) {
    std::optional<kernel::TaskAdd> item;
    if (entry.source == OrderEntry::Source::Saved) {
      item = std::move(restored[entry.index]);
    } else if (!dropped[entry.index]) {
      item = std::move(specs.items[entry.index]);
    }
    if (!item) continue;
    LeftOutDeps context{left_out, item->reg.path ? std::optional(item->reg.path->str()) : std::nullopt, out.warnings};
    // `drop_left_out_dep` returns false for a dependency to remove, and it adds a warning for each
    // one it drops.
    std::erase_if(item->reg.deps, [&](const kernel::LocalTarget& d) { return !drop_left_out_dep(context, d); });
    out.items.push_back(std::move(*item));
  }
  return out;
}

}  // namespace zurno::task
