/*
 * Rebuilds the runner's task list from a snapshot and the current config. A configured task is
 * matched by path to a saved task of the default space; a matched task keeps the saved id and is
 * restored with its saved instance to adopt, and an unmatched one gets a fresh id. The merged task
 * order decides placement, and a configured task shadowed by a saved one is left out with a
 * warning. Saved tasks absent from the config are restored from their records, consoles through
 * `console`, and the snapshot must hold a console. Connections are copied over.
 */
#include "upgrade/resume.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "snapshot/task_record.hpp"
#include "task/config_tasks.hpp"
#include "task/task_from_config.hpp"

namespace zurno::upgrade {

namespace {

using kernel::TaskId;
using kernel::TaskState;

const snapshot::Instance* instance_of(const snapshot::Task& t) {
  // Null unless the task is a process task with process data and a saved instance.
  if (t.kind.kind != snapshot::TaskKind::Kind::Process || !t.kind.process || !t.kind.process->instance) return nullptr;
  return &*t.kind.process->instance;
}

// The record the kernel restores the task's bookkeeping from. A task in an active state without a
// child to adopt would wait for a run that no task object reports: it comes back idle.
snapshot::Task kernel_record(const snapshot::Task& t) {
  snapshot::Task record = t;
  // Only the state changes; every other field is copied from the saved task.
  if (!instance_of(t) && record.state.active()) record.state = TaskState::idle();
  return record;
}

}  // namespace

std::optional<task::AdoptInfo> adopt_info_from_instance(const snapshot::Task& t) {
  const auto* in = instance_of(t);
  if (!in) return std::nullopt;
  task::AdoptInfo info;
  info.pid = in->pid;
  info.master_fd = in->master_fd;
  info.exit = in->exit;
  info.stdout_eof = in->stdout_eof;
  // The instance's ready_sent counts only for a Running task; in any other state it is taken as
  // already sent.
  info.ready_sent = t.state.kind == TaskState::Kind::Running ? in->ready_sent : true;
  info.stop_sent = in->stop_sent;
  info.ready_line = in->ready_line;
  info.log_path = in->log_path;
  return info;
}

Result<ResumedRunner> resume_from_snapshot(const Snapshot& snapshot, const config::Config& config,
                                           const task::ProcessTaskEnv& env, const ConsoleBuilder& console) {
  const auto& saved = snapshot.tasks;
  const auto& configured = config.tasks;
  std::map<std::string, size_t> by_path;  // saved tasks of the default space
  // A saved task needs a path to be matched; with duplicate paths, emplace keeps the first saved
  // index.
  for (size_t j = 0; j < saved.size(); ++j)
    if (saved[j].space.empty() && saved[j].path) by_path.emplace(*saved[j].path, j);

  // A configured task keeps its saved twin's id; the others count on from the snapshot's next id.
  uint64_t next = snapshot.next_task_id;
  std::vector<TaskId> ids;
  // twin[k] is the saved index of configured task k, when it has one.
  std::vector<std::optional<size_t>> twin(configured.size());
  for (size_t k = 0; k < configured.size(); ++k) {
    if (auto it = by_path.find(configured[k].path); it != by_path.end()) {
      twin[k] = it->second;
      ids.push_back(saved[it->second].id);
    } else {
      // For example, a snapshot next id of 10 gives two unmatched configured tasks ids 10 and 11.
      ids.push_back(TaskId{next++});
    }
  }
  // deps is indexed by configured position, like ids.
  auto deps = TRY(task::check_config_tasks(config, ids));
  auto merged = task::merge_task_order(configured, saved);

  ResumedRunner out;
  std::map<TaskId, std::string> left_out;
  for (const auto& [k, j] : merged.shadowed) {
    // Recorded so that dependencies on the left-out task can be handled below.
    left_out.emplace(ids[k], configured[k].path);
    out.warnings.push_back(fmt::format("config task {} not added: it would be above or under saved task {}",
                                       configured[k].path, task::saved_name(saved[j])));
  }

  bool has_console = false;
  for (const auto& entry : merged.order) {
    if (entry.source == task::OrderEntry::Source::Configured) {
      size_t k = entry.index;
      const auto& conf = configured[k];
      std::vector<kernel::LocalTarget> dep_targets;
      task::LeftOutDeps context{left_out, conf.path, out.warnings};
      for (auto id : deps[k]) {
        auto target = kernel::LocalTarget::of_id(id);
        // A dependency is kept only when drop_left_out_dep returns true.
        if (task::drop_left_out_dep(context, target)) dep_targets.push_back(std::move(target));
      }
      if (!twin[k]) {
        out.items.push_back(task::process_task_from_config(env, ids[k], config, {}, conf, std::move(dep_targets), false));
        continue;
      }
      const auto& t = saved[*twin[k]];
      // A saved twin of another kind fails the whole resume.
      if (t.kind.kind != snapshot::TaskKind::Kind::Process || !t.kind.process)
        return failf("task {} is not a process task", conf.path);
      auto item = TRY(task::restore_config_task(env, config, conf, ids[k], std::move(dep_targets), t.pinned,
                                                *t.kind.process, adopt_info_from_instance(t)));
      item.reg.saved_pin = t.saved_pin;
      item.saved = kernel_record(t);
      out.items.push_back(std::move(item));
      continue;
    }
    const auto& t = saved[entry.index];
    if (t.kind.kind == snapshot::TaskKind::Kind::Console) {
      out.items.push_back(TRY(console(t)));
      has_console = true;
      continue;
    }
    std::vector<kernel::LocalTarget> dep_targets;
    for (auto id : t.deps) dep_targets.push_back(kernel::LocalTarget::of_id(id));
    auto item = task::restore_saved_task(env, t, t.id, std::move(dep_targets), adopt_info_from_instance(t));
    // The error names the saved task and carries the full error text.
    if (!item) return failf("task {}: {}", task::saved_name(t), item.error().full());
    item->reg.saved_pin = t.saved_pin;
    item->saved = kernel_record(t);
    out.items.push_back(std::move(*item));
  }
  if (!has_console) return fail("snapshot has no console");
  // next starts at the snapshot's value and only grows, so the ids handed out above are never
  // reused.
  out.next_task_id = std::max(next, snapshot.next_task_id);

  for (const auto& c : snapshot.connections) {
    // An attach connection without its hello fails the resume; other kinds are copied as they are.
    if (std::holds_alternative<AttachConnection>(c.kind) && !c.hello)
      return failf("attach connection {} has no hello", c.fd);
    out.connections.push_back(c);
  }
  return out;
}

}  // namespace zurno::upgrade
