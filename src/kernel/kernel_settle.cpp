// The decision rule: what must run, the task states and their timers.
#include <algorithm>

#include "kernel/kernel.hpp"
#include "kernel/kernel_internal.hpp"
#include "logging/logging.hpp"

namespace zurno::kernel {

using K = TaskState::Kind;

// Worked values: 0 attempts gives 100 ms, 3 give 800 ms, and 9 would give 51.2 s, which is capped
// at 30 s. Clamping the shift at 16 keeps 100 ms × 65536 within range.
rt::Duration backoff_delay(uint32_t attempts) {
  // Past 2^16 doublings the cap has long been reached; the shift stops there.
  const uint32_t k = std::min<uint32_t>(attempts, 16);
  return std::min<rt::Duration>(kBackoffFirst * (int64_t{1} << k), kBackoffCap);
}

// Id 0, the pin root, is never queued. dirty_set_ keeps each task in the dirty_ queue at most
// once.
void Kernel::mark_dirty(TaskId id) {
  if (id.value == 0 || !tasks_.contains(id)) return;
  if (dirty_set_.insert(id).second) dirty_.push_back(id);
}

// A pin is an edge from TaskId 0. Every call clears saved_pin. Unpinning undoes the edge by hand:
// both maps are updated, emptied entries are erased, and wanted_by drops by one. The drop happens
// only when the edge existed, which erase's count reports.
void Kernel::set_pinned(TaskId id, bool pin) {
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  it->second.saved_pin = false;
  if (pin) {
    add_edge(TaskId{0}, id);
  } else if (auto d = deps_.find(TaskId{0}); d != deps_.end() && d->second.erase(id)) {
    if (d->second.empty()) deps_.erase(d);
    if (auto r = dependents_.find(id); r != dependents_.end()) {
      r->second.erase(TaskId{0});
      if (r->second.empty()) dependents_.erase(r);
    }
    --it->second.wanted_by;
  }
  mark_dirty(id);
}

void Kernel::start(TaskId id) {
  set_pinned(id, true);
  prepare_start(id, true);
}

// Collects the task and all its transitive deps breadth-first. Each one gets start_failed and its
// veto cleared. Backoff and Exited tasks return to Idle, so settle can start them. A Done task is
// reset only if it is the requested task itself and `rerun` is set, so finished job deps are not
// run again.
void Kernel::prepare_start(TaskId id, bool rerun) {
  std::vector<TaskId> order{id};
  std::unordered_set<TaskId> seen{id};
  for (size_t i = 0; i < order.size(); ++i)
    if (auto d = deps_.find(order[i]); d != deps_.end())
      for (auto dep : d->second)
        if (seen.insert(dep).second) order.push_back(dep);
  for (auto t : order) {
    auto it = tasks_.find(t);
    if (it == tasks_.end()) continue;
    it->second.start_failed = false;
    set_vetoed(t, false);
    auto kind = it->second.state.kind;
    if (kind == K::Backoff || kind == K::Exited || (kind == K::Done && t == id && rerun))
      set_state(t, TaskState::idle());
  }
}

// Asks an active task to stop gracefully. Unlike kill, it leaves the pin in place.
void Kernel::stop(TaskId id) {
  auto e = entry(id);
  if (!e) return;
  auto kind = e->state.kind;
  if (kind == K::Starting || kind == K::Running || kind == K::Ready) begin_stop(id, false);
}

// Unpins the task, then kills it. A task that is already stopping is escalated straight to a kill.
void Kernel::kill(TaskId id) {
  set_pinned(id, false);
  auto e = entry(id);
  if (!e) return;
  switch (e->state.kind) {
    case K::Stopping: send_kill(id); break;
    case K::Starting:
    case K::Running:
    case K::Ready:
      set_state(id, TaskState::of(K::Stopping));
      send_kill(id);
      break;
    default: break;
  }
}

void Kernel::set_vetoed(TaskId id, bool vetoed) {
  auto it = tasks_.find(id);
  if (it == tasks_.end() || it->second.vetoed == vetoed) return;
  it->second.vetoed = vetoed;
  mark_dirty(id);
}

void Kernel::set_state(TaskId id, TaskState state) {
  auto it = tasks_.find(id);
  if (it == tasks_.end() || it->second.state == state) return;
  auto& e = it->second;
  const bool was_satisfied = e.satisfied();
  const bool was_active = e.state.active();
  e.state = state;
  ++e.generation;
  e.killed = false;
  e.start_failed = false;
  // The removal is recorded so that sync_timers drops the scheduled timer.
  if (e.timer) {
    e.timer.reset();
    timer_changes_.push_back(id);
  }
  changed_ = true;
  mark_dirty(id);
  if (was_satisfied != e.satisfied())
    if (auto r = dependents_.find(id); r != dependents_.end())
      for (auto f : r->second) mark_dirty(f);
  const bool active = e.state.active();
  // busy_ includes Backoff as well as the active states; any_active searches only this set.
  if (active || e.state.kind == K::Backoff) busy_.insert(id);
  else busy_.erase(id);
  if (was_active != active) {
    active ? ++active_count_ : --active_count_;
    if (auto d = deps_.find(id); d != deps_.end())
      for (auto dep : d->second) {
        if (auto de = tasks_.find(dep); de != tasks_.end()) active ? ++de->second.active_dependents : --de->second.active_dependents;
        mark_dirty(dep);
      }
  }
  TreeEvent ev;
  ev.kind = TreeEvent::Kind::State;
  ev.state = state;
  notify_tree(id, e.space, e.path, ev);
}

// Stores an absolute deadline only. Scheduling waits for sync_timers at the end of settle.
void Kernel::arm_timer(TaskId id, rt::Duration d) {
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  it->second.timer = now_ + d;
  timer_changes_.push_back(id);
}

// set_state runs first because it clears start_failed and any timer. The flag, the grace timer and
// the Stop message must come after it.
void Kernel::begin_stop(TaskId id, bool start_failed) {
  set_state(id, TaskState::of(K::Stopping));
  auto& e = tasks_.at(id);
  e.start_failed = start_failed;
  arm_timer(id, e.stop_timeout);
  send_to_task(id, TaskMsg::Stop{});
}

// Bumping the generation makes the pending grace timer stale. killed stays set until the next
// state change, so the kill timer's expiry gives up instead of killing again.
void Kernel::send_kill(TaskId id) {
  auto& e = tasks_.at(id);
  e.killed = true;
  ++e.generation;
  send_to_task(id, TaskMsg::Kill{});
  arm_timer(id, kKillLimit);
}

// A stop caused by a ready timeout counts as a failed exit, so the restart policy applies. Any
// other stop returns the task to Idle.
void Kernel::finish_stop(TaskId id, ExitInfo exit) {
  if (tasks_.at(id).start_failed) {
    exit.ready_timeout = true;
    apply_exit_outcome(id, exit);
  } else {
    set_state(id, TaskState::idle());
  }
}

// A job that exits cleanly becomes Done. Otherwise the restart policy decides between Backoff and
// Exited. The delay uses the attempt count before the increment, so the first failure waits 100 ms
// and the second 200 ms.
void Kernel::apply_exit_outcome(TaskId id, ExitInfo exit) {
  auto& e = tasks_.at(id);
  if (e.job && exit.clean()) return set_state(id, TaskState::with_exit(K::Done, exit));
  bool backoff = e.restart == Restart::Always || (e.restart == Restart::OnFailure && !exit.clean());
  if (!backoff) return set_state(id, TaskState::with_exit(K::Exited, exit));
  uint32_t n = e.attempts;
  e.attempts = n + 1;
  set_state(id, TaskState::with_exit(K::Backoff, exit));
  arm_timer(id, backoff_delay(n));
}

// With no readiness check the task is Ready at once. Otherwise it is Running, with a timer only if
// the check has a limit.
void Kernel::on_started(TaskId id) {
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  auto& e = it->second;
  if (e.state.kind != K::Starting) {
    ZLOG_DEBUG(kKernelLog, "Ignoring started report in {}", debug_form(e.state));
    return;
  }
  if (!e.ready_timeout.has_check()) return set_state(id, TaskState::of(K::Ready));
  set_state(id, TaskState::of(K::Running));
  if (e.ready_timeout.has_limit()) arm_timer(id, e.ready_timeout.limit);
}

void Kernel::on_ready(TaskId id) {
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  if (it->second.state.kind != K::Running) {
    ZLOG_DEBUG(kKernelLog, "Ignoring ready report in {}", debug_form(it->second.state));
    return;
  }
  set_state(id, TaskState::of(K::Ready));
}

// Exit reports in resting states are ignored, and one during Stopping completes the stop. Any
// other exit is one nobody asked for. Example: a task Ready since a start 12 s ago has its
// attempts reset to 0, so it backs off 100 ms.
void Kernel::on_exited(TaskId id, ExitInfo exit) {
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  auto& e = it->second;
  switch (e.state.kind) {
    case K::Idle:
    case K::Backoff:
    case K::Done:
    case K::Exited: ZLOG_DEBUG(kKernelLog, "Ignoring stop report in {}", debug_form(e.state)); return;
    case K::Stopping: return finish_stop(id, exit);
    default:
      if (e.state.kind == K::Ready && e.last_start && now_ - *e.last_start > kStableRun) e.attempts = 0;
      return apply_exit_outcome(id, exit);
  }
}

// A generation mismatch means the timer was armed for an earlier state and is ignored. While
// Stopping, the first expiry sends a kill and the second gives up, with an exit that has neither
// code nor signal. An expired back-off returns the task to Idle.
void Kernel::on_timer(TaskId id, uint64_t generation) {
  auto it = tasks_.find(id);
  if (it == tasks_.end() || it->second.generation != generation) return;
  auto& e = it->second;
  e.timer.reset();
  timer_changes_.push_back(id);
  switch (e.state.kind) {
    case K::Running:
      if (e.ready_timeout.has_limit()) {
        ZLOG_INFO(kKernelLog, "Task {} was not ready in time; stopping it", debug_form(id));
        begin_stop(id, true);
      }
      break;
    case K::Stopping:
      if (e.killed) {
        ZLOG_WARN(kKernelLog, "Task {} did not stop after kill; giving up", debug_form(id));
        finish_stop(id, ExitInfo{});
      } else {
        send_kill(id);
      }
      break;
    case K::Backoff: set_state(id, TaskState::idle()); break;
    default: break;
  }
}

void Kernel::apply_report(TaskId id, const TaskReport& report) {
  switch (report.kind) {
    case TaskReport::Kind::Started: on_started(id); break;
    case TaskReport::Kind::Ready: on_ready(id); break;
    case TaskReport::Kind::Exited: on_exited(id, report.exit); break;
  }
}

// Looks through the busy tasks rather than the target's matches: subscriptions are checked
// after every change, and most tasks of a large runner are not busy.
bool Kernel::any_active(const LocalTarget& target) const {
  // An id target is a direct lookup in busy_.
  if (target.kind == LocalTarget::Kind::Id) return busy_.contains(target.id);
  const bool any_space = target.space.kind == SpaceFilter::Kind::Any;
  for (auto id : busy_) {
    const auto& e = tasks_.at(id);
    if (!any_space && e.space != target.space.space) continue;
    if (target.kind == LocalTarget::Kind::Tag ? std::ranges::find(e.tags, target.text) != e.tags.end()
                                              : e.path && path_matches(target.text, e.path->str()))
      return true;
  }
  return false;
}

// Does nothing while frozen. Queued reports are applied one at a time before any derive-and-act
// round. Each report or round counts one step, and the cap is 16 per task plus 64: ten tasks allow
// 224 steps. Subscribers are notified once, only if some state changed, and timers are synced at
// the end.
void Kernel::settle() {
  if (freeze_) return;
  const size_t limit = tasks_.size() * 16 + 64;
  size_t steps = 0;
  std::vector<TaskId> visited;
  std::unordered_set<TaskId> visited_set;
  for (;;) {
    if (!reports_.empty()) {
      auto [id, report] = reports_.front();
      reports_.pop_front();
      apply_report(id, report);
    } else if (dirty_.empty()) {
      break;
    } else {
      // Derive: recompute `wanted` and `supported` of every dirty task, marking the neighbours a
      // change affects, until nothing is dirty. Only flags and counts change here.
      visited.clear();
      visited_set.clear();
      while (!dirty_.empty()) {
        TaskId id = dirty_.front();
        dirty_.pop_front();
        dirty_set_.erase(id);
        auto it = tasks_.find(id);
        if (it == tasks_.end()) continue;
        if (visited_set.insert(id).second) visited.push_back(id);
        auto& e = it->second;
        // Shutdown or a veto clears `wanted` whatever wanted_by says. wanted_by counts wanting
        // dependents plus any pin.
        const bool wanted = !shutting_down_ && !e.vetoed && e.wanted_by > 0;
        auto deps = deps_.find(id);
        if (wanted != e.wanted) {
          e.wanted = wanted;
          if (deps != deps_.end())
            for (auto dep : deps->second) {
              if (auto de = tasks_.find(dep); de != tasks_.end()) wanted ? ++de->second.wanted_by : --de->second.wanted_by;
              mark_dirty(dep);
            }
        }
        // A task is supported only if it is wanted and every dep exists and is both supported and
        // satisfied.
        bool supported = wanted;
        if (supported && deps != deps_.end())
          for (auto dep : deps->second) {
            auto de = entry(dep);
            if (!de || !de->supported || !de->satisfied()) {
              supported = false;
              break;
            }
          }
        if (supported != e.supported) {
          e.supported = supported;
          if (auto r = dependents_.find(id); r != dependents_.end())
            for (auto f : r->second) mark_dirty(f);
        }
      }
      // Act: from the settled flags, start each supported idle task, stop each unsupported active
      // one that no active dependent holds, and end an unsupported back-off. A state change marks
      // tasks dirty again, so the outer loop derives once more.
      for (auto id : visited) {
        auto it = tasks_.find(id);
        if (it == tasks_.end()) continue;
        auto& e = it->second;
        auto kind = e.state.kind;
        if (e.supported) {
          if (kind == K::Idle) {
            // last_start feeds the kStableRun check in on_exited and the saved seconds-ago value.
            e.last_start = now_;
            set_state(id, TaskState::of(K::Starting));
            send_to_task(id, TaskMsg::Start{});
          }
        } else if (kind == K::Starting || kind == K::Running || kind == K::Ready) {
          // An active dependent keeps this task running until the dependent itself stops.
          if (e.active_dependents == 0) begin_stop(id, false);
        } else if (kind == K::Backoff) {
          set_state(id, TaskState::idle());
        }
      }
    }
    if (++steps > limit) {
      ZLOG_WARN(kKernelLog, "Settle did not finish after {} steps", steps);
      break;
    }
  }
  if (changed_) {
    changed_ = false;
    notify_subscribers();
  }
  sync_timers();
}

// timer_changes_ is moved out and cleared before the loop. A held timer is kept only if the task
// still has a deadline and the same generation. Any other timer is removed and re-inserted with
// the current deadline and generation when one exists.
void Kernel::sync_timers() {
  auto changes = std::move(timer_changes_);
  timer_changes_.clear();
  for (auto id : changes) {
    auto e = entry(id);
    auto held = timers_.find(id);
    if (e && e->timer && held && held->generation == e->generation) continue;
    timers_.remove(id);
    if (e && e->timer) timers_.insert(id, *e->timer, e->generation);
  }
}

}  // namespace zurno::kernel
