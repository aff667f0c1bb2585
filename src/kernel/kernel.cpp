/*
 * Runs the kernel's single loop and keeps its registry: tasks by id, their places in each space's
 * path trie, tag sets, and dependency edges with the counters derived from them. The loop takes
 * requeued messages first, then new messages and expired timers in random order, dispatches each
 * one and settles before the next. Registration goes through add_task_inner, which resolves
 * dependencies and places the path before spawning the task's mailbox, so a refused task never
 * gets one. Batches are ordered by their id dependencies first. While a freeze is in progress,
 * dispatch holds, drops or handles each message by its kind and the freeze mode.
 */
#include "kernel/kernel.hpp"

#include <algorithm>

#include <asio/this_coro.hpp>

#include "kernel/kernel_internal.hpp"
#include "logging/logging.hpp"
#include "runtime/select.hpp"

namespace zurno::kernel {

// The id counter is shared with every KernelSender and starts at 1, because id 0 is the kernel
// itself. The sender it hands out, timer messages and pin edges all use id 0.
Kernel::Kernel(std::shared_ptr<rt::Clock> clock)
    : clock_(std::move(clock)), next_id_(std::make_shared<std::atomic<uint64_t>>(1)) {
  auto [tx, rx] = rt::unbounded<KernelEnvelope>();
  tx_ = std::move(tx);
  rx_ = std::move(rx);
  now_ = clock_->now();
}

Kernel::Kernel(Kernel&&) noexcept = default;
Kernel& Kernel::operator=(Kernel&&) noexcept = default;
Kernel::~Kernel() = default;

KernelSender Kernel::sender() const { return KernelSender(next_id_, tx_, TaskId{0}); }

void Kernel::set_saver(TaskSaver saver) { saver_ = std::move(saver); }

void Kernel::set_next_id(uint64_t next) { next_id_->store(next); }

// Every dependency named by id must be in the batch before anything is added. After adding, the
// first failed item in list order is reported, though the other items stay registered. `order`
// keeps the ids because the items are moved.
Result<void> Kernel::restore_tasks(uint64_t next_id, std::vector<TaskAdd> items) {
  set_next_id(next_id);
  now_ = clock_->now();
  std::unordered_set<TaskId> ids;
  for (const auto& item : items) ids.insert(item.id);
  for (const auto& item : items)
    for (const auto& dep : item.reg.deps)
      if (dep.kind == LocalTarget::Kind::Id && !ids.contains(dep.id))
        return failf("task {} has a dependency that is not in the snapshot", item.id.value);
  std::vector<TaskId> order;
  for (const auto& item : items) order.push_back(item.id);
  auto results = add_tasks(std::move(items));
  for (size_t i = 0; i < results.size(); ++i)
    if (!results[i]) return failf("restoring task {}: {}", order[i].value, results[i].error().message());
  return {};
}

RegisterResult Kernel::register_task(TaskId id, TaskRegistration reg, TaskSpawner spawner) {
  return add_task(TaskAdd{id, std::move(reg), std::move(spawner), std::nullopt});
}

const TaskEntry* Kernel::entry(TaskId id) const {
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : &it->second;
}

// ---- registration ----

RegisterResult Kernel::add_task(TaskAdd item) { return add_task_inner(item); }

// Checks run in an order that leaves no state behind on refusal: the id, then the dependencies,
// then the path. Only after all three pass is the spawner run and the entry built.
RegisterResult Kernel::add_task_inner(TaskAdd& item) {
  const TaskId id = item.id;
  auto& reg = item.reg;
  // Id 0 belongs to the kernel; it is refused, as is any id already in use.
  if (id.value == 0 || tasks_.contains(id)) return std::unexpected(RegisterError::id_taken());

  std::vector<TaskId> dep_ids;
  std::unordered_set<TaskId> seen;
  // A dependency may resolve to several ids (a glob or a tag); duplicates are kept once, in
  // first-seen order. A dependency that resolves to nothing refuses the whole registration.
  for (const auto& dep : reg.deps) {
    auto found = resolve(dep);
    if (found.empty()) {
      return std::unexpected(RegisterError::missing_dep(dep));
    }
    for (auto d : found)
      if (seen.insert(d).second) dep_ids.push_back(d);
  }

  if (reg.path) {
    const std::string& path = reg.path->str();
    // A new node for the task goes right after `after` when that is a sibling.
    std::optional<std::string_view> after_name;
    if (reg.after)
      if (auto a = entry(*reg.after); a && a->space == reg.space && a->path &&
                                      TaskPath::parent(a->path->str()) == TaskPath::parent(path))
        after_name = TaskPath::basename(a->path->str());
    // A refusal names the path in the way: either it is taken, or it nests with this one.
    auto placed = place_task(trie_.space(reg.space).root, path, id, after_name);
    if (!placed) {
      const PathConflict& c = placed.error();
      auto key = [&](const std::string& p) { return TaskKey{reg.space, *TaskPath::parse(p)}; };
      if (c.kind == PathConflict::Kind::Taken) return std::unexpected(RegisterError::path_taken(key(c.inner)));
      return std::unexpected(RegisterError::path_nested(key(c.inner), key(c.outer)));
    }
  }

  // The task's sender carries its own id, so the messages it sends are attributed to it.
  KernelSender own(next_id_, tx_, id);
  TaskMailbox mailbox = item.spawner(std::move(own));

  TaskEntry e;
  e.space = reg.space;
  e.tags = std::move(reg.tags);
  e.path = std::move(reg.path);
  e.label = std::move(reg.label);
  e.stop_timeout = reg.stop_timeout;
  e.ready_timeout = reg.ready_timeout;
  e.mailbox = std::move(mailbox);
  e.screen = std::move(reg.screen);
  e.job = reg.job;
  e.restart = reg.restart;
  e.saved_pin = reg.saved_pin;
  if (item.saved) restore(e, *item.saved, reg);
  // Read here because `e` is moved into the map below.
  bool has_timer = e.timer.has_value();
  // active_count_ counts active tasks, and busy_ holds those that are active or in backoff; remove
  // undoes both.
  if (e.state.active()) ++active_count_;
  if (e.state.active() || e.state.kind == TaskState::Kind::Backoff) busy_.insert(id);
  const auto& added = tasks_.emplace(id, std::move(e)).first->second;
  changed_ = true;
  if (has_timer) timer_changes_.push_back(id);

  for (const auto& tag : added.tags) tags_[tag].insert(id);
  for (auto d : dep_ids) add_edge(id, d);
  // A pinned task is wanted by the kernel through an edge from id 0.
  if (reg.pinned) add_edge(TaskId{0}, id);
  mark_dirty(id);
  notify_tree(id, added.space, added.path, added_event(id));
  return {};
}

// Takes a saved state only where the current registration would have reached it. Running is kept
// only when the ready time-out has a check; otherwise it becomes Ready. For a finished state, the
// outcome is recomputed from the saved exit. Example: a saved Exited with code 1 under OnFailure
// gives Backoff, which differs, so the task starts again as idle. A ready-timeout exit is also
// dropped when the registration has no limit.
void Kernel::restore(TaskEntry& e, const snapshot::Task& saved, const TaskRegistration& reg) {
  using K = TaskState::Kind;
  TaskState state = saved.state;
  switch (saved.state.kind) {
    case K::Idle:
    case K::Starting:
    case K::Ready:
    case K::Stopping: break;
    case K::Running: state = reg.ready_timeout.has_check() ? saved.state : TaskState::of(K::Ready); break;
    case K::Backoff:
    case K::Done:
    case K::Exited: {
      ExitInfo ex = saved.state.exit;
      TaskState outcome;
      if (reg.job && ex.clean()) outcome = TaskState::with_exit(K::Done, ex);
      else if (reg.restart == Restart::Never || (reg.restart == Restart::OnFailure && ex.clean()))
        outcome = TaskState::with_exit(K::Exited, ex);
      else outcome = TaskState::with_exit(K::Backoff, ex);
      bool keep = outcome == saved.state && !(ex.ready_timeout && !reg.ready_timeout.has_limit());
      if (!keep) state = TaskState::idle();
      break;
    }
  }
  e.state = state;
  e.vetoed = saved.vetoed;
  e.killed = saved.killed;
  e.saved_pin = saved.saved_pin;
  e.attempts = saved.attempts;
  // A failed start is kept only for a stopping task whose ready time-out still has a limit.
  e.start_failed = saved.state.kind == K::Stopping && reg.ready_timeout.has_limit() && saved.start_failed;
  // A snapshot's numbers are capped (at about a century) so that instant arithmetic cannot overflow.
  constexpr uint64_t kMaxSavedSecs = uint64_t{100} * 365 * 24 * 3600;
  if (saved.last_start_secs_ago)
    e.last_start = now_ - std::chrono::seconds(std::min(*saved.last_start_secs_ago, kMaxSavedSecs));
  // A saved timer without a value fires at once.
  if (state.kind == K::Stopping || state.kind == K::Backoff) {
    e.timer = now_ + std::chrono::milliseconds(std::min(saved.timer_ms.value_or(0), kMaxSavedSecs * 1000));
  } else if (state.kind == K::Running && reg.ready_timeout.has_limit()) {
    rt::Duration left = reg.ready_timeout.limit;
    if (e.last_start) left = std::max(rt::Duration::zero(), reg.ready_timeout.limit - (now_ - *e.last_start));
    e.timer = now_ + left;
  }
}

// Registers a batch and returns one result per item, at that item's list position.
std::vector<RegisterResult> Kernel::add_tasks(std::vector<TaskAdd> items) {
  // Fix the tree order of the batch to the list order first.
  for (const auto& it : items) {
    if (!it.reg.path) continue;
    // Creates the trie nodes along each path in list order, so that registering in dependency
    // order below still leaves the tree in list order. Descent stops at a node that already holds
    // a task.
    TrieNode* n = &trie_.space(it.reg.space).root;
    for (auto comp : split_components(it.reg.path->str())) {
      if (n->task) break;
      TrieNode* next = n->child(comp);
      n = next ? next : &n->add_child(std::string(comp));
    }
  }
  // Register dependencies named by id first (Kahn's algorithm, list order among equals).
  const size_t count = items.size();
  // Only dependencies by id on another batch item are counted, each once. Dependencies on tasks
  // already registered, and globs and tags, wait for nothing.
  std::unordered_map<TaskId, size_t> index;
  for (size_t i = 0; i < count; ++i) index.emplace(items[i].id, i);
  std::vector<size_t> waiting(count, 0);
  std::vector<std::vector<size_t>> releases(count);
  for (size_t j = 0; j < count; ++j) {
    std::unordered_set<size_t> on;
    for (const auto& dep : items[j].reg.deps)
      if (dep.kind == LocalTarget::Kind::Id)
        if (auto it = index.find(dep.id); it != index.end() && it->second != j && on.insert(it->second).second) {
          ++waiting[j];
          releases[it->second].push_back(j);
        }
  }
  std::vector<size_t> order;
  std::deque<size_t> queue;
  for (size_t i = 0; i < count; ++i)
    if (waiting[i] == 0) queue.push_back(i);
  std::vector<bool> taken(count, false);
  while (!queue.empty()) {
    size_t i = queue.front();
    queue.pop_front();
    taken[i] = true;
    order.push_back(i);
    for (size_t j : releases[i])
      if (--waiting[j] == 0) queue.push_back(j);
  }
  // Items left here are on a cycle or wait on one. They go last, in list order, and each fails,
  // because the item it waits for is not registered in time.
  for (size_t i = 0; i < count; ++i)
    if (!taken[i]) order.push_back(i);

  std::vector<RegisterResult> results(count);
  std::vector<std::pair<TaskSpaceId, std::string>> refused_paths;
  for (size_t i : order) {
    std::optional<std::pair<TaskSpaceId, std::string>> where;
    if (items[i].reg.path) where.emplace(items[i].reg.space, items[i].reg.path->str());
    results[i] = add_task_inner(items[i]);
    if (!results[i] && where) refused_paths.push_back(std::move(*where));
  }
  // Nodes that the first loop made for refused paths are pruned again.
  for (const auto& [space, path] : refused_paths)
    if (auto rec = trie_.find(space)) prune(rec->root, path);
  return results;
}

// An edge from id 0 is a pin. Self edges and edges to id 0 are refused with a warning.
void Kernel::add_edge(TaskId from, TaskId to) {
  if (from == to || to.value == 0) {
    ZLOG_WARN(kKernelLog, "Invalid edge: {} -> {}", debug_form(from), debug_form(to));
    return;
  }
  auto to_it = tasks_.find(to);
  if (to_it == tasks_.end() || (from.value != 0 && !tasks_.contains(from))) {
    ZLOG_WARN(kKernelLog, "Edge endpoint is not registered: {} -> {}", debug_form(from), debug_form(to));
    return;
  }
  // Counters change only when the edge is new, so a repeated edge counts once; both ends are
  // marked dirty either way.
  if (deps_[from].insert(to).second) {
    dependents_[to].insert(from);
    auto& t = to_it->second;
    if (from.value == 0) {
      ++t.wanted_by;
    } else {
      const auto& f = tasks_.at(from);
      if (f.wanted) ++t.wanted_by;
      if (f.state.active()) ++t.active_dependents;
    }
  }
  mark_dirty(to);
  mark_dirty(from);
}

TreeEvent Kernel::added_event(TaskId id) const {
  const auto& e = tasks_.at(id);
  TreeEvent ev;
  ev.kind = TreeEvent::Kind::Added;
  if (e.path) ev.before = task_before(trie_, TaskKey{e.space, *e.path});
  ev.path = e.path;
  ev.label = e.label;
  ev.state = e.state;
  ev.screen = e.screen;
  ev.job = e.job;
  return ev;
}

void Kernel::notify_tree(TaskId subject, const TaskSpaceId& space, const std::optional<TaskPath>& path,
                         const TreeEvent& event) {
  // Tasks without a path make no tree events, and watchers that are gone are skipped.
  if (!path) return;
  auto rec = trie_.find(space);
  if (!rec) return;
  for (auto w : rec->watches.watchers_of(path->str()))
    if (tasks_.contains(w)) send_to_task(w, TaskMsg::ToTask{AnyBox::make(TreeNotice{subject, event})});
}

// ---- the loop ----

asio::awaitable<void> Kernel::run(Kernel kernel) { co_await run_in_place(kernel); }

asio::awaitable<KernelEnvelope> Kernel::receive(rt::SelectOrder& order) {
  // Messages requeued by a thaw come before anything new.
  if (!requeued_.empty()) {
    KernelEnvelope next = std::move(requeued_.front());
    requeued_.pop_front();
    co_return next;
  }
  // The deadline is read once per call, and the timer source is waited on only when there is one.
  auto deadline = timers_.next_deadline();
  auto expired = [this]() -> std::optional<KernelEnvelope> {
    auto e = timers_.pop_expired(clock_->now());
    if (!e) return std::nullopt;
    return KernelEnvelope{KernelMsg::Timer{e->key, e->generation}, TaskId{0}};
  };
  co_return co_await rt::select(
      order, rt::source([this] { return rx_.try_recv(); }, [this] { return rx_.wait(); }),
      rt::source(expired, [this, deadline] { return clock_->sleep_until(*deadline); }, deadline.has_value()));
}

asio::awaitable<void> Kernel::run_in_place(Kernel& k) {
  k.executor_ = co_await asio::this_coro::executor;
  k.now_ = k.clock_->now();
  // Settles once before the first message.
  k.settle();
  // Neither messages nor expired timers come first, so that a steady stream of messages cannot
  // hold a due timer back (nor a burst of timers the messages).
  auto order = rt::SelectOrder::random();
  for (;;) {
    KernelEnvelope next = co_await k.receive(order);
    k.now_ = k.clock_->now();
    if (k.dispatch(std::move(next.first), next.second)) break;
    k.settle();
    // Once shutdown has begun, the loop ends as soon as settling leaves no task active.
    if (k.shutting_down_ && !k.any_task_active()) break;
  }
  ZLOG_DEBUG(kKernelLog, "After kernel loop.");
}

void Kernel::reply_count(CountReply& reply, uint64_t n) {
  // An empty reply means no answer was asked for.
  if (reply) reply.send(n);
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Returns true only when the loop should end; the shutdown handlers and a failed save decide that.
bool Kernel::handle(KernelMsg msg, TaskId from) {
  using M = KernelMsg;
  // Applies `op` to each target visible to the sender, then replies with how many there were.
  auto each = [&](CountReply& reply, const LocalTarget& target, auto&& op) {
    auto ids = select(from, target);
    for (auto id : ids) op(id);
    reply_count(reply, ids.size());
    return false;
  };
  return std::visit(
      Overloaded{
          [&](M::Down&) { return shutdown(true, nullptr); },
          [&](M::Quit&) { return shutdown(false, nullptr); },
          [&](M::Shutdown& m) { return shutdown(m.save, &m.reply); },
          [&](M::AddTask& m) {
            RegisterResult r;
            if (!may_register(from, m.item.reg.space)) {
              r = std::unexpected(RegisterError::reserved_space(m.item.reg.space));
            } else {
              // A registration by message never restores saved state; restoring happens only
              // through restore_tasks.
              m.item.saved.reset();
              r = add_task_inner(m.item);
            }
            if (m.reply) m.reply.send(std::move(r));
            return false;
          },
          [&](M::AddTasks& m) {
            // The batch is registered in place; only refused items leave it.
            std::vector<size_t> refused;
            // Refused indices come out ascending, so each merge below walks them with one cursor.
            // `done` follows the order of `accepted`.
            for (size_t i = 0; i < m.items.size(); ++i) {
              m.items[i].saved.reset();
              if (!may_register(from, m.items[i].reg.space)) refused.push_back(i);
            }
            std::vector<RegisterResult> out;
            if (refused.empty()) {
              out = add_tasks(std::move(m.items));
            } else {
              std::vector<TaskAdd> accepted;
              accepted.reserve(m.items.size() - refused.size());
              for (size_t i = 0, r = 0; i < m.items.size(); ++i) {
                if (r < refused.size() && refused[r] == i) ++r;
                else accepted.push_back(std::move(m.items[i]));
              }
              auto done = add_tasks(std::move(accepted));
              out.reserve(m.items.size());
              for (size_t i = 0, r = 0, k = 0; i < m.items.size(); ++i) {
                if (r < refused.size() && refused[r] == i) {
                  ++r;
                  out.push_back(std::unexpected(RegisterError::reserved_space(m.items[i].reg.space)));
                } else {
                  out.push_back(std::move(done[k++]));
                }
              }
            }
            if (m.reply) m.reply.send(std::move(out));
            return false;
          },
          [&](M::Start& m) { return each(m.reply, m.target, [&](TaskId id) { start(id); }); },
          [&](M::Up& m) {
            up(from, m.reply, m.target);
            return false;
          },
          [&](M::Stop& m) {
            return each(m.reply, m.target, [&](TaskId id) {
              set_pinned(id, false);
              stop(id);
            });
          },
          [&](M::Kill& m) { return each(m.reply, m.target, [&](TaskId id) { kill(id); }); },
          [&](M::Restart& m) {
            return each(m.reply, m.target, [&](TaskId id) {
              start(id);
              stop(id);
            });
          },
          [&](M::ForceRestart& m) {
            return each(m.reply, m.target, [&](TaskId id) {
              kill(id);
              start(id);
            });
          },
          [&](M::Veto& m) {
            return each(m.reply, m.target, [&](TaskId id) {
              set_pinned(id, false);
              set_vetoed(id, true);
            });
          },
          [&](M::Remove& m) { return each(m.reply, m.target, [&](TaskId id) { remove(id); }); },
          [&](M::Rename& m) {
            return each(m.reply, m.target, [&](TaskId id) {
              auto& e = tasks_.at(id);
              // An unchanged label sends no event.
              if (e.label == m.label) return;
              e.label = m.label;
              TreeEvent ev;
              ev.kind = TreeEvent::Kind::Label;
              ev.label = m.label;
              notify_tree(id, e.space, e.path, ev);
            });
          },
          [&](M::Duplicate& m) {
            return each(m.reply, m.target, [&](TaskId id) { send_to_task(id, TaskMsg::Duplicate{m.label}); });
          },
          [&](M::ToTask& m) {
            send_to_task(m.task, TaskMsg::ToTask{std::move(m.value)});
            return false;
          },
          [&](M::Query& m) {
            if (m.reply) m.reply.send(query(m.query));
            return false;
          },
          [&](M::WatchTree& m) {
            watch_tree(from, m.key, m.deep);
            return false;
          },
          [&](M::UnwatchTree& m) {
            unwatch_tree(from, m.key, m.deep);
            return false;
          },
          [&](M::Subscribe& m) {
            bool now_active = any_active(m.target);
            // The subscriber starts with the current value, so only a later change is sent.
            subscribers_.push_back(Subscriber{std::move(m.target), std::move(m.sender), now_active});
            return false;
          },
          [&](M::Started&) {
            on_started(from);
            return false;
          },
          [&](M::Ready&) {
            on_ready(from);
            return false;
          },
          [&](M::Exited& m) {
            on_exited(from, m.exit);
            return false;
          },
          [&](M::Timer& m) {
            on_timer(m.task, m.generation);
            return false;
          },
          [&](M::Freeze& m) {
            // Only one freeze may run at a time, and none may start once shutdown has begun.
            if (freeze_) {
              m.reply.send(std::unexpected(std::string("a freeze is already in progress")));
            } else if (shutting_down_) {
              m.reply.send(std::unexpected(std::string("the runner is shutting down")));
            } else {
              begin_freeze(false, &m.reply);
            }
            return false;
          },
          [&](M::TaskFrozen& m) {
            if (!freeze_) {
              ZLOG_DEBUG(kKernelLog, "Ignoring TaskFrozen from {} outside a freeze", debug_form(from));
            } else if (m.generation == freeze_->generation && freeze_->pending.erase(from)) {
              // Only a task still pending in the current generation is recorded; a late or
              // repeated report is ignored.
              freeze_->frozen.insert_or_assign(from, std::move(m.kind));
            }
            return false;
          },
          [&](M::FreezeTimeout& m) {
            // Only a save freeze of the same generation gives up; a timeout from an earlier freeze
            // is ignored.
            if (freeze_ && freeze_->mode == Freeze::Mode::Save && freeze_->generation == m.generation)
              return give_up_save("a task did not freeze in time");
            return false;
          },
          [&](M::Thaw&) {
            // The messages end_freeze hands back are requeued, so receive delivers them before new
            // ones.
            if (freeze_) requeue(end_freeze());
            return false;
          },
      },
      msg.v);
}

bool Kernel::dispatch(KernelMsg msg, TaskId from) {
  // During a freeze, Down is dropped in a save freeze and held otherwise, and Quit is handled only
  // in a save freeze. Shutdown is held outside a save freeze; inside one, a saving Shutdown is
  // answered with a time bound and a non-saving one is handled. Queries, task reports and freeze
  // messages are handled, and everything else is held.
  if (freeze_) {
    enum class Act { Handle, Hold, Drop, AnswerBound };
    const bool save = freeze_->mode == Freeze::Mode::Save;
    Act act = Act::Hold;
    auto& v = msg.v;
    if (std::holds_alternative<KernelMsg::Down>(v)) {
      act = save ? Act::Drop : Act::Hold;
    } else if (std::holds_alternative<KernelMsg::Quit>(v)) {
      act = save ? Act::Handle : Act::Hold;
    } else if (auto* s = std::get_if<KernelMsg::Shutdown>(&v)) {
      act = !save ? Act::Hold : s->save ? Act::AnswerBound : Act::Handle;
    } else if (std::holds_alternative<KernelMsg::Query>(v) || std::holds_alternative<KernelMsg::Started>(v) ||
               std::holds_alternative<KernelMsg::Ready>(v) || std::holds_alternative<KernelMsg::Exited>(v) ||
               std::holds_alternative<KernelMsg::Freeze>(v) || std::holds_alternative<KernelMsg::TaskFrozen>(v) ||
               std::holds_alternative<KernelMsg::FreezeTimeout>(v) || std::holds_alternative<KernelMsg::Thaw>(v)) {
      act = Act::Handle;
    }
    switch (act) {
      case Act::Hold: freeze_->deferred.emplace_back(std::move(msg), from); return false;
      case Act::Drop: return false;
      case Act::AnswerBound: {
        auto& reply = std::get<KernelMsg::Shutdown>(v).reply;
        if (reply) reply.send(StopReply{stop_bound() + kSaveDeadline, std::nullopt});  // the stops after the save
        return false;
      }
      case Act::Handle: break;
    }
  }
  bool end = handle(std::move(msg), from);
  // Any handled message may complete the freeze; either that or the handler itself may end the
  // loop.
  if (freeze_) end = check_freeze_complete() || end;
  return end;
}

// ---- targets and visibility ----

std::vector<TaskId> Kernel::resolve(const LocalTarget& target) const {
  std::vector<TaskId> out;
  switch (target.kind) {
    // An unknown id resolves to nothing, which registration takes as a missing dependency.
    case LocalTarget::Kind::Id:
      if (tasks_.contains(target.id)) out.push_back(target.id);
      break;
    case LocalTarget::Kind::Glob:
      for (auto& m : trie_.matches(target.space, target.text)) out.push_back(m.id);
      break;
    case LocalTarget::Kind::Tag: {
      auto it = tags_.find(target.text);
      if (it == tags_.end()) break;
      for (auto id : it->second) {
        // A tag matches in every space unless the filter names one.
        if (target.space.kind == SpaceFilter::Kind::One) {
          auto e = entry(id);
          if (!e || e->space != target.space.space) continue;
        }
        out.push_back(id);
      }
      break;
    }
  }
  return out;
}

std::vector<TaskId> Kernel::select(TaskId sender, const LocalTarget& target) const {
  auto ids = resolve(target);
  std::erase_if(ids, [&](TaskId id) { return !visible_to(sender, id); });
  return ids;
}

TaskSpaceId Kernel::space_of(TaskId id) const {
  auto e = entry(id);
  return e ? e->space : TaskSpaceId();
}

// A task in a reserved space is visible only to senders in some reserved space; all other tasks
// are visible to everyone.
bool Kernel::visible_to(TaskId sender, TaskId task) const {
  auto e = entry(task);
  if (!e) return false;
  if (!is_reserved_space(e->space)) return true;
  return is_reserved_space(space_of(sender));
}

// A reserved space takes registrations only from a task already in that space.
bool Kernel::may_register(TaskId sender, const TaskSpaceId& space) const {
  if (!is_reserved_space(space)) return true;
  return space_of(sender) == space;
}

// An unknown id sends nothing. Reports from the send are queued together with the task's id.
void Kernel::send_to_task(TaskId id, TaskMsg msg) {
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  std::vector<TaskReport> reps;
  it->second.mailbox.send(std::move(msg), reps);
  for (auto& r : reps) reports_.emplace_back(id, r);
}

// ---- up, removal ----

void Kernel::up(TaskId from, CountReply& reply, const LocalTarget& target) {
  // Takes the listed tasks, then every visible task with a saved pin that is not listed, sorted by
  // id. All of them are pinned and prepared, and the count covers both groups.
  auto ids = select(from, target);
  std::unordered_set<TaskId> listed(ids.begin(), ids.end());
  std::vector<TaskId> saved;
  for (const auto& [id, e] : tasks_)
    if (e.saved_pin && !listed.contains(id) && visible_to(from, id)) saved.push_back(id);
  std::sort(saved.begin(), saved.end());
  ids.insert(ids.end(), saved.begin(), saved.end());
  for (auto id : ids) {
    set_pinned(id, true);
    prepare_start(id, false);
  }
  reply_count(reply, ids.size());
}

void Kernel::remove(TaskId id) {
  auto node_it = tasks_.find(id);
  if (node_it == tasks_.end()) return;
  // The entry is moved out first, so its fields can serve the clean-up after it leaves the map.
  TaskEntry e = std::move(node_it->second);
  tasks_.erase(node_it);
  changed_ = true;
  if (e.timer) timer_changes_.push_back(id);
  // Its place in the dirty queue stays: settling skips an id with no task, and searching the queue
  // here would make removing many dirty tasks quadratic.
  dirty_set_.erase(id);
  busy_.erase(id);
  // An active task is sent Kill, and the reports that send produces are dropped.
  if (e.state.active()) {
    --active_count_;
    std::vector<TaskReport> discarded;
    e.mailbox.send(TaskMsg::Kill{}, discarded);
  }
  if (e.path)
    if (auto rec = trie_.find(e.space)) {
      clear(rec->root, e.path->str());
      prune(rec->root, e.path->str());
    }
  for (const auto& tag : e.tags) {
    auto it = tags_.find(tag);
    if (it == tags_.end()) continue;
    it->second.erase(id);
    if (it->second.empty()) tags_.erase(it);
  }
  // Each task it depended on loses the counts this task gave it and is marked dirty.
  if (auto d = deps_.find(id); d != deps_.end()) {
    auto mine = std::move(d->second);
    deps_.erase(d);
    for (auto dep : mine) {
      if (auto r = dependents_.find(dep); r != dependents_.end()) {
        r->second.erase(id);
        if (r->second.empty()) dependents_.erase(r);
      }
      if (auto de = tasks_.find(dep); de != tasks_.end()) {
        if (e.wanted) --de->second.wanted_by;
        if (e.state.active()) --de->second.active_dependents;
      }
      mark_dirty(dep);
    }
  }
  // Tasks that depended on it lose the edge and are marked dirty to settle again.
  if (auto r = dependents_.find(id); r != dependents_.end()) {
    auto froms = std::move(r->second);
    dependents_.erase(r);
    for (auto f : froms) {
      if (auto d = deps_.find(f); d != deps_.end()) {
        d->second.erase(id);
        if (d->second.empty()) deps_.erase(d);
      }
      mark_dirty(f);
    }
  }
  // The watches it held are dropped in every space; the Removed event goes to the remaining
  // watchers of its path.
  drop_watches_of(id);
  TreeEvent ev;
  ev.kind = TreeEvent::Kind::Removed;
  notify_tree(id, e.space, e.path, ev);
}

// ---- tree watches ----

void Kernel::drop_watches_of(TaskId watcher) {
  for (auto& [_, rec] : trie_.spaces()) rec.watches.drop(watcher);
}

void Kernel::watch_tree(TaskId watcher, const TaskKey& key, bool deep) {
  const std::string& path = key.path.str();
  std::vector<PathMatch> present;
  if (auto rec = trie_.find(key.space))
    if (const TrieNode* at = node(rec->root, path)) {
      if (deep) {
        collect(*at, path, present);
      } else if (at->task) {
        present.push_back({key.path, *at->task});
      }
      // Tasks that one of this watcher's existing watches already covers are dropped, so none is
      // announced twice. This check runs before the new watch is added.
      std::erase_if(present, [&](const PathMatch& m) { return rec->watches.covers(watcher, m.path.str()); });
    }
  // Creates the space's record when it has none.
  trie_.space(key.space).watches.add(watcher, path, deep);
  for (const auto& m : present)
    send_to_task(watcher, TaskMsg::ToTask{AnyBox::make(TreeNotice{m.id, added_event(m.id)})});
}

void Kernel::unwatch_tree(TaskId watcher, const TaskKey& key, bool deep) {
  if (auto rec = trie_.find(key.space)) rec->watches.remove(watcher, key.path.str(), deep);
}

// ---- subscriptions ----

void Kernel::notify_subscribers() {
  // A subscriber hears only changes in whether any of its targets is active. One whose send fails,
  // or whose receiver has closed, is removed.
  std::erase_if(subscribers_, [&](Subscriber& s) {
    bool value = any_active(s.target);
    if (value != s.last) {
      s.last = value;
      return !s.sender.send(value);
    }
    return s.sender.is_closed();  // a gone receiver is pruned even without a change
  });
}

}  // namespace zurno::kernel
