// How a kernel ends and hands its tasks over: shutdown, the stop bound, freezes and saving.
#include <algorithm>

#include "kernel/kernel.hpp"
#include "kernel/kernel_internal.hpp"
#include "logging/logging.hpp"
#include "runtime/runtime.hpp"

namespace zurno::kernel {

namespace {

// Sleeps for kSaveDeadline on the kernel's clock, then posts a FreezeTimeout with TaskId 0 as its
// sender. The message carries the generation of the freeze it was spawned for, not a pointer to
// it, so it stays meaningful after that freeze has ended and a newer one has begun.
asio::awaitable<void> save_deadline(std::shared_ptr<rt::Clock> clock, rt::Sender<KernelEnvelope> tx,
                                    uint64_t generation) {
  co_await clock->sleep_for(kSaveDeadline);
  tx.send(KernelEnvelope{KernelMsg::FreezeTimeout{generation}, TaskId{0}});  // dropped when the kernel is gone
}

// Truncates toward zero: 2.7 ms becomes 2.
uint64_t whole_ms(rt::Duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Bounds how long stopping everything can take. Each task's bound is its own cost plus the largest
// bound among its registered deps. Its own cost is stop_timeout plus kKillLimit while it is
// active, and zero otherwise. The result is the largest bound over all tasks. Example: active A
// (10 s grace) depends on active B (5 s grace). B gives 5+10 = 15 s, and A gives 10+10+15 = 35 s.
rt::Duration Kernel::stop_bound() const {
  std::unordered_map<TaskId, rt::Duration> memo;
  std::unordered_set<TaskId> expanding;  // a dependency cycle adds nothing twice
  // Iterative post-order so that long dependency chains do not deepen the stack.
  auto deadline = [&](TaskId root) {
    // Each entry is visited twice. The first visit (flag false) pushes the deps. The second visit
    // (flag true) computes the value after every pushed dep is done.
    std::vector<std::pair<TaskId, bool>> stack{{root, false}};
    while (!stack.empty()) {
      auto [id, expanded] = stack.back();
      // A task already computed is skipped. So is a fresh visit to a task still being expanded:
      // that is a cycle back-edge, and counting it would add the cycle's members again.
      if (memo.contains(id) || (!expanded && expanding.contains(id))) {
        stack.pop_back();
        continue;
      }
      auto d = deps_.find(id);
      if (!expanded) {
        stack.back().second = true;
        expanding.insert(id);
        if (d != deps_.end())
          for (auto dep : d->second)
            if (!memo.contains(dep) && !expanding.contains(dep) && tasks_.contains(dep)) stack.emplace_back(dep, false);
        continue;
      }
      expanding.erase(id);
      stack.pop_back();
      // A dep skipped as a cycle member has no memo entry yet, so it adds nothing here.
      rt::Duration most{};
      if (d != deps_.end())
        for (auto dep : d->second)
          if (auto m = memo.find(dep); m != memo.end()) most = std::max(most, m->second);
      const auto& e = tasks_.at(id);
      rt::Duration own = e.state.active() ? e.stop_timeout + kKillLimit : rt::Duration{};
      memo[id] = own + most;
    }
    return memo.at(root);
  };
  rt::Duration bound{};
  // The memo is shared across roots, so each task is computed once for the whole call.
  for (const auto& [id, _] : tasks_) bound = std::max(bound, deadline(id));
  return bound;
}

// Returns whether shutdown had already begun. Only the first call sets the flag and marks every
// task dirty. That makes settle recompute `wanted`, which is false while shutting_down_ is set.
bool Kernel::begin_shutdown() {
  bool previous = shutting_down_;
  if (!previous) {
    shutting_down_ = true;
    for (const auto& [id, _] : tasks_) mark_dirty(id);
  }
  return previous;
}

// Two paths. A saving shutdown with a saver, not already under way, starts a save freeze and
// returns false; its reply is answered later by check_freeze_complete or give_up_save. Any other
// request abandons a running save freeze, begins the shutdown and answers at once.
bool Kernel::shutdown(bool save, rt::ReplySender<StopReply>* reply) {
  if (save && saver_ && !shutting_down_) {
    begin_freeze(true, nullptr);
    // The reply is parked before the Finished check, so give_up_save can answer it with the
    // reason.
    if (reply && *reply) freeze_->save_reply = std::move(*reply);
    // Finished right after begin_freeze means some task's mailbox was already closed, so that
    // task's record can never arrive.
    if (freeze_->mode == Freeze::Mode::Finished)
      return give_up_save(fmt::format("task {} has stopped", debug_form(*freeze_->first_stopped)));
    // Without an executor no deadline is armed, and the save waits for every record however long
    // it takes.
    if (executor_)
      rt::spawn_detached(*executor_, save_deadline(clock_, tx_, freeze_->generation), "save deadline");
    return false;
  }
  if (freeze_ && freeze_->mode == Freeze::Mode::Save) {
    if (freeze_->save_reply)
      freeze_->save_reply.send(StopReply{stop_bound(), "the save was abandoned by a shutdown without saving"});
    // Messages held back during the freeze are queued again in their original order.
    requeue(end_freeze());
  }
  bool previous = begin_shutdown();
  // A shutdown that was already under way reports a zero stop bound.
  if (reply && *reply) reply->send(StopReply{previous ? rt::Duration{} : stop_bound(), std::nullopt});
  return previous;
}

// Replaces any earlier freeze record with a new generation, marks every task pending and sends
// each one Freeze. A closed mailbox yields an exit report and makes that task first_stopped, and
// the freeze then ends as Finished at once. An upgrade freeze answers its caller with an error; a
// save freeze leaves the error to shutdown.
void Kernel::begin_freeze(bool save, rt::ReplySender<std::expected<FrozenTasks, std::string>>* reply) {
  ++freeze_generation_;
  freeze_ = std::make_unique<Freeze>();
  freeze_->generation = freeze_generation_;
  freeze_->mode = save ? Freeze::Mode::Save : Freeze::Mode::Upgrade;
  std::vector<TaskId> ids;
  ids.reserve(tasks_.size());
  for (const auto& [id, _] : tasks_) ids.push_back(id);
  // Sorting fixes the send order, so first_stopped is the lowest such id rather than whichever one
  // hash order gives.
  std::sort(ids.begin(), ids.end());
  freeze_->pending.insert(ids.begin(), ids.end());
  for (auto id : ids) {
    std::vector<TaskReport> reps;
    tasks_.at(id).mailbox.send(TaskMsg::Freeze{freeze_->generation}, reps);
    // Reports are only queued here; settle does nothing while freeze_ is set.
    for (auto& r : reps) reports_.emplace_back(id, r);
    if (!reps.empty() && !freeze_->first_stopped) freeze_->first_stopped = id;
  }
  if (freeze_->first_stopped) {
    freeze_->mode = Freeze::Mode::Finished;
    if (!save && reply && *reply)
      reply->send(std::unexpected(
          fmt::format("task {} can't be carried across: its handler has stopped", name_of(*freeze_->first_stopped))));
    return;
  }
  // Parked so check_freeze_complete can answer it with the records.
  if (!save && reply) freeze_->upgrade_reply = std::move(*reply);
}

// Clears freeze_ first, then sends Thaw to every task in id order. Returns the envelopes deferred
// during the freeze for the caller to requeue. With no freeze it does nothing and returns an empty
// list.
std::vector<KernelEnvelope> Kernel::end_freeze() {
  if (!freeze_) return {};
  auto record = std::move(freeze_);
  std::vector<TaskId> ids;
  for (const auto& [id, _] : tasks_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (auto id : ids) send_to_task(id, TaskMsg::Thaw{});
  return std::move(record->deferred);
}

void Kernel::requeue(std::vector<KernelEnvelope> msgs) {
  for (auto& m : msgs) requeued_.push_back(std::move(m));
}

// Answers a waiting save with the stop bound and the reason, thaws the tasks, then begins the
// shutdown. Returns whether shutdown had already begun.
bool Kernel::give_up_save(const std::string& why) {
  ZLOG_WARN(kKernelLog, "Not saving the tasks: {}", why);
  if (freeze_ && freeze_->save_reply) freeze_->save_reply.send(StopReply{stop_bound(), why});
  requeue(end_freeze());
  return begin_shutdown();
}

// A TaskId 0 entry in the dependents map is the edge set_pinned adds, so it is recorded as the
// pinned flag. Times are stored relative to now_. The last start becomes whole seconds ago, and a
// timer becomes the milliseconds remaining, clamped at zero: a deadline 1500 ms ahead gives 1500,
// and one already past gives 0.
snapshot::Task Kernel::frozen_record(TaskId id, const TaskEntry& e, snapshot::TaskKind kind) const {
  snapshot::Task t;
  t.id = id;
  t.space = e.space.str();
  if (e.path) t.path = e.path->str();
  t.label = e.label;
  t.tags = e.tags;
  if (auto r = dependents_.find(id); r != dependents_.end()) t.pinned = r->second.contains(TaskId{0});
  if (auto d = deps_.find(id); d != deps_.end()) t.deps.assign(d->second.begin(), d->second.end());
  t.restart = e.restart;
  t.job = e.job;
  if (e.ready_timeout.has_limit()) t.ready_timeout_ms = whole_ms(e.ready_timeout.limit);
  if (e.stop_timeout != kDefaultStopTimeout) t.stop_timeout_ms = whole_ms(e.stop_timeout);
  t.state = e.state;
  t.vetoed = e.vetoed;
  t.killed = e.killed;
  t.start_failed = e.start_failed;
  t.saved_pin = e.saved_pin;
  t.attempts = e.attempts;
  if (e.last_start)
    t.last_start_secs_ago = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::max(rt::Duration{}, now_ - *e.last_start)).count());
  if (e.timer) t.timer_ms = whole_ms(std::max(rt::Duration{}, *e.timer - now_));
  t.kind = std::move(kind);
  return t;
}

// Acts once per freeze, when nothing is pending; setting Finished first makes any later call a
// no-op. Records go out in listing order, and tasks removed during the freeze are left out. An
// upgrade hands the records to its caller and keeps the freeze, so settle stays paused. A save
// runs the saver, answers the waiting shutdown with any error, thaws and begins shutting down.
bool Kernel::check_freeze_complete() {
  if (!freeze_ || !freeze_->pending.empty() || freeze_->mode == Freeze::Mode::Finished) return false;
  auto previous = freeze_->mode;
  freeze_->mode = Freeze::Mode::Finished;
  std::vector<TaskId> ids;
  for (const auto& [id, _] : freeze_->frozen)
    if (tasks_.contains(id)) ids.push_back(id);
  sort_by_order(ids);
  FrozenTasks out;
  out.tasks.reserve(ids.size());
  for (auto id : ids) out.tasks.push_back(frozen_record(id, tasks_.at(id), std::move(freeze_->frozen.at(id))));
  freeze_->frozen.clear();
  // The shared id counter's current value is saved along with the tasks.
  out.next_task_id = next_id_->load();
  if (previous == Freeze::Mode::Upgrade) {
    if (freeze_->upgrade_reply) freeze_->upgrade_reply.send(std::move(out));
    return false;
  }
  std::optional<std::string> error;
  // With no saver the records are dropped and the shutdown is answered with no error.
  if (saver_) {
    auto saved = (*saver_)(std::move(out));
    if (!saved) {
      ZLOG_WARN(kKernelLog, "Not saving the tasks: {}", saved.error().message());
      error = saved.error().message();
    }
  }
  if (freeze_->save_reply) freeze_->save_reply.send(StopReply{stop_bound(), error});
  requeue(end_freeze());
  return begin_shutdown();
}

}  // namespace zurno::kernel
