#pragma once
// The messages between the kernel and everything else. Other parts reach the kernel through a
// `KernelSender` (any thread; sending never blocks or waits) and get answers on one-shot reply
// cells; the kernel reaches each task through its `TaskMailbox` with `TaskMsg`s. A task is
// started by its `TaskSpawner`, called once by the kernel task when the task is registered.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "kernel/frozen_tasks.hpp"
#include "kernel/target.hpp"
#include "kernel/task_path.hpp"
#include "kernel/task_state.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"

namespace zurno::kernel {

class SharedScreen;  // a task's live screen behind its lock (kernel/shared_screen.hpp)
using ScreenHandle = std::shared_ptr<SharedScreen>;

// A move-only box for a value of any type (values may hold reply cells).
class AnyBox {
 public:
  AnyBox() = default;
  template <class T>
  static AnyBox make(T value) {
    AnyBox b;
    b.held_ = std::make_unique<Held<T>>(std::move(value));
    return b;
  }
  // The value when it is a T, else null.
  template <class T>
  T* get() {
    if (!held_ || held_->type() != typeid(T)) return nullptr;
    return &static_cast<Held<T>*>(held_.get())->value;
  }
  template <class T>
  bool holds() const {
    return held_ && held_->type() == typeid(T);
  }
  explicit operator bool() const { return held_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual const std::type_info& type() const = 0;
  };
  template <class T>
  struct Held : Base {
    explicit Held(T v) : value(std::move(v)) {}
    const std::type_info& type() const override { return typeid(T); }
    T value;
  };
  std::unique_ptr<Base> held_;
};

// A registration refused.
struct RegisterError {
  enum class Kind { IdTaken, ReservedSpace, PathTaken, PathNested, MissingDep };
  Kind kind = Kind::IdTaken;
  TaskSpaceId space;  // ReservedSpace
  TaskKey key;        // PathTaken; PathNested: the deeper key
  TaskKey other;      // PathNested: the shallower key
  LocalTarget dep;    // MissingDep

  static RegisterError id_taken() { return {}; }
  static RegisterError reserved_space(TaskSpaceId s) { return {Kind::ReservedSpace, std::move(s), {}, {}, {}}; }
  static RegisterError path_taken(TaskKey k) { return {Kind::PathTaken, {}, std::move(k), {}, {}}; }
  static RegisterError path_nested(TaskKey deeper, TaskKey other) {
    return {Kind::PathNested, {}, std::move(deeper), std::move(other), {}};
  }
  static RegisterError missing_dep(LocalTarget d) { return {Kind::MissingDep, {}, {}, {}, std::move(d)}; }

  std::string message() const;
  bool operator==(const RegisterError&) const = default;
};
using RegisterResult = std::expected<void, RegisterError>;

// A task's grace after it is asked to stop, before the kernel kills it, unless its registration
// says otherwise; a saved task records its own only when it differs.
inline constexpr rt::Duration kDefaultStopTimeout = std::chrono::seconds(10);

// What a task is registered with.
struct TaskRegistration {
  std::optional<TaskId> after;
  std::vector<LocalTarget> deps;
  TaskSpaceId space;
  std::vector<std::string> tags;
  std::optional<TaskPath> path;
  std::optional<std::string> label;
  rt::Duration stop_timeout = kDefaultStopTimeout;
  ReadyTimeout ready_timeout;
  ScreenHandle screen;
  bool job = false;
  bool pinned = false;
  bool saved_pin = false;
  Restart restart = Restart::Never;
};

// A tree-watch event; delivered to the watcher inside a `TreeNotice`.
struct TreeEvent {
  enum class Kind { Added, State, Removed, Label };
  Kind kind = Kind::Added;
  std::optional<TaskId> before;  // Added
  std::optional<TaskPath> path;  // Added
  std::optional<std::string> label;  // Added, Label
  TaskState state;               // Added, State
  ScreenHandle screen;           // Added
  bool job = false;              // Added
};

// A kernel-side report of a task, applied by the settle loop.
struct TaskReport {
  enum class Kind { Started, Ready, Exited };
  Kind kind = Kind::Exited;
  ExitInfo exit;
  static TaskReport exited(ExitInfo e = {}) { return {Kind::Exited, e}; }
};

// An event about task `subject`, for a task that watches its path (`KernelMsg::WatchTree`).
struct TreeNotice {
  TaskId subject;
  TreeEvent event;
};

// The message from the kernel to one task.
struct TaskMsg {
  struct Start {};
  struct Stop {};
  struct Kill {};
  struct Duplicate {
    std::string label;
  };
  // A value for the task, boxed. Each kind of task acts on the types it knows and drops the rest:
  // - `TreeNotice`: from the kernel, to each watcher of the subject's path;
  // - `ScreenInput` (the task screen's): viewer input and screen commands from attach sessions
  //   and the console, to a task with a screen;
  // - `config::Action`: from hooks and the legacy remote control, to the console, applied as if
  //   its key had been pressed.
  struct ToTask {
    AnyBox value;
  };
  struct Freeze {
    uint64_t generation;
  };
  struct Thaw {};
  using Variant = std::variant<Start, Stop, Kill, Duplicate, ToTask, Freeze, Thaw>;
  Variant v;

  template <class T>
  TaskMsg(T x) : v(std::move(x)) {}
  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <class T>
  T* get() { return std::get_if<T>(&v); }
};
std::string_view variant_name(const TaskMsg& msg);  // "Start", "Stop", ...

// The kernel's handle on one task.
class TaskMailbox {
 public:
  TaskMailbox() = default;
  explicit TaskMailbox(rt::Sender<TaskMsg> tx) : tx_(std::move(tx)) {}
  // Hands the message to the task; when the task's receiving end is gone the message is dropped
  // and an exit report with neither code nor signal is appended to `reports`.
  void send(TaskMsg msg, std::vector<TaskReport>& reports) const;
  bool is_closed() const { return tx_.is_closed(); }

 private:
  rt::Sender<TaskMsg> tx_;
};

struct KernelMsg;
struct TaskAdd;
class TaskSpawner;
class TaskSender;
struct KernelQuery;
struct QueryAnswer;
using KernelEnvelope = std::pair<KernelMsg, TaskId>;  // the message and its sender

// A handle for sending to the kernel; copies share the id counter and the channel and keep `from`.
class KernelSender {
 public:
  KernelSender(std::shared_ptr<std::atomic<uint64_t>> next_id, rt::Sender<KernelEnvelope> tx, TaskId from)
      : next_id_(std::move(next_id)), tx_(std::move(tx)), from_(from) {}

  // A new task id from the shared counter.
  TaskId next_id() const { return TaskId{next_id_->fetch_add(1)}; }
  TaskId from() const { return from_; }
  // Sends the message; when the kernel has gone it is logged at debug level and dropped with
  // any reply cell in it.
  void send(KernelMsg msg) const;

  rt::ReplyReceiver<RegisterResult> add_task(TaskId id, TaskRegistration reg, TaskSpawner spawner) const;
  rt::ReplyReceiver<std::vector<RegisterResult>> add_tasks(std::vector<TaskAdd> items) const;
  rt::ReplyReceiver<QueryAnswer> query(KernelQuery q) const;
  // A flag arrives each time the target's "some task active" value changes.
  rt::Receiver<bool> subscribe(LocalTarget target) const;
  template <class T>
  void send_to_task(TaskId task, T value) const {
    send_box(task, AnyBox::make(std::move(value)));
  }
  void send_box(TaskId task, AnyBox value) const;
  const rt::Sender<KernelEnvelope>& channel() const { return tx_; }
  // A handle that delivers values to `task` under this sender's id.
  TaskSender task_sender(TaskId task) const;

 private:
  std::shared_ptr<std::atomic<uint64_t>> next_id_;
  rt::Sender<KernelEnvelope> tx_;
  TaskId from_;
};

// Called once, by the kernel task, with the task's own sender; starts the task's body and
// returns its mailbox.
class TaskSpawner : public std::move_only_function<TaskMailbox(KernelSender)> {
 public:
  using std::move_only_function<TaskMailbox(KernelSender)>::move_only_function;
};

// A spawner that starts nothing: its task has a mailbox nobody reads. For a kernel that is built
// to be checked and dropped, never run.
inline TaskSpawner null_task_spawner() {
  return TaskSpawner([](KernelSender) { return TaskMailbox(); });
}

// One registration with what travels with it.
struct TaskAdd {
  TaskId id;
  TaskRegistration reg;
  TaskSpawner spawner;
  std::optional<snapshot::Task> saved;  // a restored task's record; never sent as a message
};

// Queries (ls, why) and their answers.
struct TaskInfo {
  TaskSpaceId space;
  std::optional<TaskPath> path;
  std::optional<std::string> label;
  TaskState state;
  TaskId id;
  ScreenHandle screen;
  std::string display_name() const;
};
struct WhyDep {
  std::string name;
  TaskState state;
  bool wanted = false;
  bool satisfied = false;
};
struct WhyInfo {
  std::string name;
  std::vector<std::string> required_by;
  std::vector<WhyDep> deps;
  TaskState state;
  TaskId id;
  uint32_t attempts = 0;
  bool wanted = false;
  bool supported = false;
  bool vetoed = false;
  bool pinned = false;
  bool saved_pin = false;
};
struct KernelQuery {
  enum class Kind { Ls, Why };
  Kind kind = Kind::Ls;
  LocalTarget target;
};
struct QueryAnswer {
  KernelQuery::Kind kind = KernelQuery::Kind::Ls;
  std::vector<TaskInfo> ls;
  std::vector<WhyInfo> why;
};

// "task {}" display: the key text, or "<task:{}>" for a task without a path.
std::string display_name(TaskId id, const TaskSpaceId& space, const std::optional<TaskPath>& path);

// The answer to a shutdown request: how long the stops may take, and for a saving shutdown
// whether the save failed (then the tasks are stopped without being saved).
struct StopReply {
  rt::Duration stop_within{};
  std::optional<std::string> save_error;
};

using CountReply = rt::ReplySender<uint64_t>;  // empty: nobody waits

// The message to the kernel.
struct KernelMsg {
  struct Down {};
  struct Quit {};
  struct Shutdown {
    bool save = false;
    rt::ReplySender<StopReply> reply;
  };
  struct AddTask {
    TaskAdd item;
    rt::ReplySender<RegisterResult> reply;
  };
  struct AddTasks {
    std::vector<TaskAdd> items;
    rt::ReplySender<std::vector<RegisterResult>> reply;
  };
  struct Start { CountReply reply; LocalTarget target; };
  struct Up { CountReply reply; LocalTarget target; };
  struct Stop { CountReply reply; LocalTarget target; };
  struct Kill { CountReply reply; LocalTarget target; };
  struct Restart { CountReply reply; LocalTarget target; };
  struct ForceRestart { CountReply reply; LocalTarget target; };
  struct Veto { CountReply reply; LocalTarget target; };
  struct Remove { CountReply reply; LocalTarget target; };
  struct Rename { CountReply reply; LocalTarget target; std::string label; };
  struct Duplicate { CountReply reply; LocalTarget target; std::string label; };
  struct ToTask {
    TaskId task;
    AnyBox value;
  };
  struct Query {
    KernelQuery query;
    rt::ReplySender<QueryAnswer> reply;
  };
  struct WatchTree {
    TaskKey key;
    bool deep = false;
  };
  struct UnwatchTree {
    TaskKey key;
    bool deep = false;
  };
  struct Subscribe {
    LocalTarget target;
    rt::Sender<bool> sender;
  };
  struct Started {};
  struct Ready {};
  struct Exited {
    ExitInfo exit;
  };
  struct Timer {
    TaskId task;
    uint64_t generation = 0;
  };
  struct Freeze {
    rt::ReplySender<std::expected<FrozenTasks, std::string>> reply;
  };
  struct TaskFrozen {
    snapshot::TaskKind kind;
    uint64_t generation = 0;
  };
  struct FreezeTimeout {
    uint64_t generation = 0;
  };
  struct Thaw {};

  using Variant = std::variant<Down, Quit, Shutdown, AddTask, AddTasks, Start, Up, Stop, Kill, Restart, ForceRestart,
                               Veto, Remove, Rename, Duplicate, ToTask, Query, WatchTree, UnwatchTree, Subscribe,
                               Started, Ready, Exited, Timer, Freeze, TaskFrozen, FreezeTimeout, Thaw>;
  Variant v;

  template <class T>
  KernelMsg(T x) : v(std::move(x)) {}
  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
};

// Delivers values of one type to one task through the kernel.
class TaskSender {
 public:
  TaskSender(rt::Sender<KernelEnvelope> tx, TaskId task, TaskId from)
      : tx_(std::move(tx)), task_(task), from_(from) {}
  template <class T>
  void send(T value) const {
    send_box(AnyBox::make(std::move(value)));
  }
  TaskId task() const { return task_; }

 private:
  void send_box(AnyBox box) const;
  rt::Sender<KernelEnvelope> tx_;
  TaskId task_;
  TaskId from_;
};

}  // namespace zurno::kernel
