#pragma once
// The kernel: the single owner of every task's bookkeeping in a runner (the task table, the
// dependency graph with its pins, the path trie, tags, tree watches, subscribers and timers).
// Built with `Kernel(...)`, set up with `set_saver`, `sender` and `register_task`, then moved
// into `Kernel::run`, after which only the kernel task touches it and everything else reaches
// it through its channel. Nothing in it is locked.
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kernel/kernel_message.hpp"
#include "kernel/path_trie.hpp"
#include "runtime/clock.hpp"
#include "runtime/delay_queue.hpp"
#include "runtime/select.hpp"

namespace zurno::kernel {

// One registered task. Invariants: `wanted_by` counts the pin (an edge from 0) and each dependent
// whose `wanted` is set; `active_dependents` counts the dependents from starting to stopping;
// `state` changes only through `Kernel::set_state`, which keeps both counts and `generation` right.
struct TaskEntry {
  TaskSpaceId space;
  std::vector<std::string> tags;
  std::optional<TaskPath> path;  // none: no trie node, reached by id only
  std::optional<std::string> label;
  TaskState state;
  rt::Duration stop_timeout{};                // how long a stop may take before the kill
  std::optional<rt::Instant> last_start;      // when the kernel last sent Start
  std::optional<rt::Instant> timer;           // the one pending deadline (ready, stop, kill, back-off)
  ReadyTimeout ready_timeout;
  TaskMailbox mailbox;
  uint64_t generation = 0;                    // bumped by each state change and kill; older timers are stale
  ScreenHandle screen;
  uint32_t attempts = 0;                      // failed runs since the last stable one; sets the back-off
  uint32_t wanted_by = 0;
  uint32_t active_dependents = 0;             // while above 0, settle does not stop the task
  // Set by a veto (the user stopped it): the task is not wanted until it is started again.
  bool vetoed = false;
  // Set when Kill is sent during the current stop; its timer then ends the stop without an exit.
  bool killed = false;
  // Derived by settle: not shutting down, not vetoed, and wanted by a pin or a wanted dependent.
  bool wanted = false;
  // Derived by settle: wanted, and every dependency supported and satisfied; an idle supported
  // task is started, an active unsupported one with no active dependents is stopped.
  bool supported = false;
  // The current stop was caused by the ready time-out: its end counts as a failed exit.
  bool start_failed = false;
  // Restored from a save in which it was pinned: the next `up` pins it again; any pin change clears it.
  bool saved_pin = false;
  // A job is satisfied by exiting 0 (Done), a service by being ready.
  bool job = false;
  Restart restart = Restart::Never;

  bool satisfied() const {
    return job ? state.kind == TaskState::Kind::Done : state.kind == TaskState::Kind::Ready;
  }
};

// The back-off before restart attempt n (0-based): 100 ms doubling, capped at 30 s.
rt::Duration backoff_delay(uint32_t attempts);

class Kernel {
 public:
  explicit Kernel(std::shared_ptr<rt::Clock> clock = rt::system_clock());
  Kernel(Kernel&&) noexcept;
  Kernel& operator=(Kernel&&) noexcept;
  ~Kernel();

  KernelSender sender() const;
  void set_saver(TaskSaver saver);
  // Registers a task at once, without the reserved-space check of the message path.
  RegisterResult register_task(TaskId id, TaskRegistration reg, TaskSpawner spawner);
  // Sets the shared id counter (a resumed runner restores it from its snapshot).
  void set_next_id(uint64_t next);
  // A runner's tasks carried across a live upgrade, ids kept: sets the id counter to `next_id`,
  // takes the clock's time afresh and registers the batch in dependency order. Fails with "task {}
  // has a dependency that is not in the snapshot" for an id dependency outside the batch (nothing
  // registered), or "restoring task {}: {}" for the first task the kernel refuses.
  Result<void> restore_tasks(uint64_t next_id, std::vector<TaskAdd> items);

  // The kernel loop: runs until the kernel is shutting down with nothing active, or a shutdown
  // request arrives while it already is. Drops the kernel (and so every task's mailbox) at its end.
  static asio::awaitable<void> run(Kernel kernel);
  // The same loop on a kernel its caller keeps (and drops after the loop ends).
  static asio::awaitable<void> run_in_place(Kernel& kernel);

  // Registration (also used directly before the loop starts, e.g. to restore a snapshot).
  RegisterResult add_task(TaskAdd item);
  std::vector<RegisterResult> add_tasks(std::vector<TaskAdd> items);
  // A dependency edge; `from` 0 pins `to`. Bad edges are refused with a warning.
  void add_edge(TaskId from, TaskId to);

  // One message, as the loop handles it (freeze rules included); true ends the loop.
  bool dispatch(KernelMsg msg, TaskId from);
  // The settle loop, run after every message: applies the queued reports one by one and, whenever
  // none is left, derives the flags of the dirty tasks and then acts on them (two phases), until
  // nothing is dirty; then notifies subscribers and re-arms the timers.
  void settle();
  // The instant the current message is measured against; the loop sets it per message.
  void set_now(rt::Instant now) { now_ = now; }
  rt::Instant now() const { return now_; }

  // Read access for queries and tests.
  const TaskEntry* entry(TaskId id) const;
  size_t task_count() const { return tasks_.size(); }
  bool frozen() const { return freeze_ != nullptr; }
  bool shutting_down() const { return shutting_down_; }
  bool any_task_active() const { return active_count_ > 0; }
  rt::Duration stop_bound() const;
  std::vector<TaskId> resolve(const LocalTarget& target) const;
  std::string name_of(TaskId id) const;
  const rt::DelayQueue<TaskId>& timers() const { return timers_; }
  const PathTrie& trie() const { return trie_; }
  size_t subscriber_count() const { return subscribers_.size(); }

 private:
  struct Freeze;
  struct OrderKey;

  // The next message of the loop: a requeued one first, else a message from the channel or an
  // expired timer, whichever is there (neither has priority).
  asio::awaitable<KernelEnvelope> receive(rt::SelectOrder& order);
  bool handle(KernelMsg msg, TaskId from);
  void reply_count(CountReply& reply, uint64_t n);

  // registration
  // Consumes the item: its spawner is called (or dropped) and its registration taken.
  RegisterResult add_task_inner(TaskAdd& item);
  void notify_tree(TaskId subject, const TaskSpaceId& space, const std::optional<TaskPath>& path,
                   const TreeEvent& event);
  TreeEvent added_event(TaskId id) const;
  void restore(TaskEntry& e, const snapshot::Task& saved, const TaskRegistration& reg);

  // lifecycle
  void start(TaskId id);
  void set_pinned(TaskId id, bool pin);
  void prepare_start(TaskId id, bool rerun);
  void stop(TaskId id);
  void kill(TaskId id);
  void set_vetoed(TaskId id, bool vetoed);
  void mark_dirty(TaskId id);
  void set_state(TaskId id, TaskState state);
  void begin_stop(TaskId id, bool start_failed);
  void send_kill(TaskId id);
  void finish_stop(TaskId id, ExitInfo exit);
  void apply_exit_outcome(TaskId id, ExitInfo exit);
  void arm_timer(TaskId id, rt::Duration d);
  void on_started(TaskId id);
  void on_ready(TaskId id);
  void on_exited(TaskId id, ExitInfo exit);
  void on_timer(TaskId id, uint64_t generation);
  void apply_report(TaskId id, const TaskReport& report);
  bool any_active(const LocalTarget& target) const;
  void sync_timers();

  // loop
  std::vector<TaskId> select(TaskId sender, const LocalTarget& target) const;
  bool visible_to(TaskId sender, TaskId task) const;
  bool may_register(TaskId sender, const TaskSpaceId& space) const;
  TaskSpaceId space_of(TaskId id) const;
  void send_to_task(TaskId id, TaskMsg msg);
  void notify_subscribers();
  void up(TaskId from, CountReply& reply, const LocalTarget& target);
  void remove(TaskId id);
  void drop_watches_of(TaskId watcher);
  void watch_tree(TaskId watcher, const TaskKey& key, bool deep);
  void unwatch_tree(TaskId watcher, const TaskKey& key, bool deep);

  // freeze, save and shutdown
  bool shutdown(bool save, rt::ReplySender<StopReply>* reply);
  bool begin_shutdown();
  void begin_freeze(bool save, rt::ReplySender<std::expected<FrozenTasks, std::string>>* reply);
  std::vector<KernelEnvelope> end_freeze();
  void requeue(std::vector<KernelEnvelope> msgs);
  bool check_freeze_complete();
  bool give_up_save(const std::string& why);
  snapshot::Task frozen_record(TaskId id, const TaskEntry& e, snapshot::TaskKind kind) const;

  // queries
  QueryAnswer query(const KernelQuery& q) const;
  OrderKey order_key(TaskId id) const;
  void sort_by_order(std::vector<TaskId>& ids) const;

  std::shared_ptr<rt::Clock> clock_;
  std::shared_ptr<std::atomic<uint64_t>> next_id_;
  rt::Sender<KernelEnvelope> tx_;
  rt::Receiver<KernelEnvelope> rx_;
  std::optional<asio::any_io_executor> executor_;

  std::unordered_map<TaskId, TaskEntry> tasks_;
  std::unordered_map<TaskId, std::set<TaskId>> deps_;
  std::unordered_map<TaskId, std::set<TaskId>> dependents_;
  PathTrie trie_;
  std::unordered_map<std::string, std::set<TaskId>> tags_;
  std::deque<TaskId> dirty_;
  std::unordered_set<TaskId> dirty_set_;
  std::vector<TaskId> timer_changes_;
  std::deque<std::pair<TaskId, TaskReport>> reports_;
  rt::Instant now_;
  bool shutting_down_ = false;
  bool changed_ = false;
  size_t active_count_ = 0;
  // Tasks that are active or in back-off: what subscriptions look for.
  std::unordered_set<TaskId> busy_;

  std::deque<KernelEnvelope> requeued_;
  struct Subscriber {
    LocalTarget target;
    rt::Sender<bool> sender;
    bool last = false;
  };
  std::vector<Subscriber> subscribers_;
  rt::DelayQueue<TaskId> timers_;

  std::unique_ptr<Freeze> freeze_;
  uint64_t freeze_generation_ = 0;
  std::optional<TaskSaver> saver_;
};

}  // namespace zurno::kernel
