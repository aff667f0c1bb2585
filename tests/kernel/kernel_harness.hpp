#pragma once
// Drives a kernel loop on a manual clock with fake tasks that record the messages they get and
// report started, ready and exit when the test says. Nothing sleeps: each step runs the event
// loop until it has nothing left to do.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/kernel.hpp"
#include "logging/logging.hpp"

namespace zurno::kernel::testing {

using namespace std::chrono_literals;

struct FakeTask {
  std::string name;
  TaskId id;
  std::optional<KernelSender> sender;
  rt::Receiver<TaskMsg> inbox;
  std::vector<TaskMsg> kept;  // messages taken from the inbox, oldest first
  bool spawned = false;

  // Names of the messages received since the last call.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    while (auto m = inbox ? inbox.try_recv() : std::nullopt) {
      out.emplace_back(variant_name(*m));
      kept.push_back(std::move(*m));
    }
    return out;
  }
  void started() { sender->send(KernelMsg::Started{}); }
  void ready() { sender->send(KernelMsg::Ready{}); }
  void exited(std::optional<int> code, std::optional<int> signal = std::nullopt) {
    sender->send(KernelMsg::Exited{ExitInfo{code, signal, false}});
  }
  void frozen(uint64_t gen) { sender->send(KernelMsg::TaskFrozen{snapshot::TaskKind::console(), gen}); }
  // The task's body ends: its mailbox closes.
  void end() { inbox = rt::Receiver<TaskMsg>(); }
};

struct TaskOpts {
  std::vector<std::string> deps = {};  // target texts
  std::vector<std::string> tags = {};
  std::string space = {};
  ReadyTimeout ready = ReadyTimeout::none();
  rt::Duration stop_timeout = 10s;
  bool job = false;
  bool pinned = false;
  bool saved_pin = false;
  bool no_path = false;
  Restart restart = Restart::Never;
  std::optional<TaskId> after = {};
  std::optional<std::string> label = {};
};

class KernelHarness {
 public:
  KernelHarness() : clock(std::make_shared<rt::ManualClock>()), kernel_(clock), runner(kernel_->sender()) {}
  // Ends a loop still running and lets parked timers run out, so that no coroutine is left
  // suspended when the io_context goes.
  ~KernelHarness() {
    if (!kernel_ && !loop_done) {
      send(KernelMsg::Thaw{});
      send(KernelMsg::Quit{});
      send(KernelMsg::Quit{});
    }
    advance(24h);
  }

  TaskRegistration registration(const std::string& name, const TaskOpts& o) {
    TaskRegistration reg;
    if (!o.space.empty()) reg.space = o.space == "zurno" ? TaskSpaceId::reserved() : *TaskSpaceId::parse(o.space);
    if (!o.no_path) reg.path = *TaskPath::parse(name);
    for (const auto& d : o.deps) reg.deps.push_back(*parse_target(d)->into_local());
    reg.tags = o.tags;
    reg.ready_timeout = o.ready;
    reg.stop_timeout = o.stop_timeout;
    reg.job = o.job;
    reg.pinned = o.pinned;
    reg.saved_pin = o.saved_pin;
    reg.restart = o.restart;
    reg.after = o.after;
    reg.label = o.label;
    return reg;
  }

  TaskSpawner spawner(std::shared_ptr<FakeTask> t) {
    return [t](KernelSender s) {
      auto [tx, rx] = rt::unbounded<TaskMsg>();
      t->sender.emplace(std::move(s));
      t->inbox = std::move(rx);
      t->spawned = true;
      return TaskMailbox(std::move(tx));
    };
  }

  std::shared_ptr<FakeTask> fake(const std::string& name) {
    auto t = std::make_shared<FakeTask>();
    t->name = name;
    t->id = runner.next_id();
    tasks[name] = t;
    return t;
  }

  TaskAdd item(const std::string& name, const TaskOpts& o = {}) {
    auto t = fake(name);
    return TaskAdd{t->id, registration(name, o), spawner(t), std::nullopt};
  }

  // Registers before the loop runs (directly) or through an AddTask message once it runs.
  RegisterResult add(const std::string& name, const TaskOpts& o = {}, TaskId from = TaskId{0}) {
    if (kernel_) return kernel_->add_task(item(name, o));
    auto [tx, rx] = rt::oneshot<RegisterResult>();
    send(KernelMsg::AddTask{item(name, o), std::move(tx)}, from);
    auto r = rx.try_recv();
    EXPECT_TRUE(r.has_value()) << "no reply to AddTask";
    return r ? std::move(*r) : std::unexpected(RegisterError::id_taken());
  }

  Kernel& kernel() { return *kernel_; }

  // Registers one task, runs the loop, starts the task and lets it report started.
  void run_started(const std::string& name, const TaskOpts& o = {}) {
    add(name, o);
    run();
    start(name);
    (*this)[name].started();
    pump();
  }

  // Inspection of the running kernel (the loop owns it; these ask through the loop's state).
  bool kernel_entry_saved_pin(const std::string& name) {
    auto why = query(KernelQuery::Kind::Why, "@*/" + name).why;
    return !why.empty() && why[0].saved_pin;
  }
  size_t kernel_subscribers() { return loop_kernel_ ? loop_kernel_->subscriber_count() : 0; }
  bool kernel_trie_has_space(const std::string& space) {
    return loop_kernel_ && loop_kernel_->trie().find(space.empty() ? TaskSpaceId() : *TaskSpaceId::parse(space));
  }

  void run() {
    asio::co_spawn(io, run_loop(std::move(*kernel_), &loop_done, &loop_kernel_), asio::detached);
    kernel_.reset();
    pump();
  }

  // Runs every handler that is ready, including those that become ready meanwhile.
  void pump() {
    for (int i = 0; i < 1000; ++i) {
      io.restart();
      if (io.poll() == 0) break;
    }
  }

  void send(KernelMsg msg, TaskId from = TaskId{0}) {
    runner.channel().send(KernelEnvelope{std::move(msg), from});
    pump();
  }

  uint64_t count(KernelMsg (*make)(CountReply, LocalTarget), const std::string& target, TaskId from = TaskId{0}) {
    auto [tx, rx] = rt::oneshot<uint64_t>();
    send(make(std::move(tx), *parse_target(target)->into_local()), from);
    auto r = rx.try_recv();
    EXPECT_TRUE(r.has_value()) << "no count reply";
    return r.value_or(~0ull);
  }

  // Runs a coroutine on the loop's context until nothing is left to do; its result, or none when
  // it is still suspended.
  template <class T>
  std::optional<T> await(asio::awaitable<T> a) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(a), [&out](std::exception_ptr e, T v) {
      if (!e) out = std::move(v);
    });
    pump();
    return out;
  }

  void advance(rt::Duration d) {
    clock->advance(d);
    pump();
  }

  QueryAnswer query(KernelQuery::Kind kind, const std::string& target) {
    auto [tx, rx] = rt::oneshot<QueryAnswer>();
    send(KernelMsg::Query{KernelQuery{kind, *parse_target(target)->into_local()}, std::move(tx)});
    auto r = rx.try_recv();
    EXPECT_TRUE(r.has_value()) << "no query reply";
    return r ? std::move(*r) : QueryAnswer{};
  }

  // The error a new freeze request is answered with, "ok", or "<none>" when unanswered.
  std::string freeze_answer() {
    auto [tx, rx] = rt::oneshot<std::expected<FrozenTasks, std::string>>();
    send(KernelMsg::Freeze{std::move(tx)});
    auto r = rx.try_recv();
    if (!r) return "<none>";
    return *r ? "ok" : r->error();
  }

  std::string state(const std::string& name) {
    auto a = query(KernelQuery::Kind::Ls, fmt::format("@*/{}", name));
    if (a.ls.size() != 1) return "<missing>";
    return debug_form(a.ls[0].state);
  }

  std::vector<std::string> ls(const std::string& target) {
    std::vector<std::string> out;
    for (auto& i : query(KernelQuery::Kind::Ls, target).ls) out.push_back(i.display_name());
    return out;
  }

  // Names of the messages each task got since the last call, for the named task.
  std::vector<std::string> took(const std::string& name) { return tasks.at(name)->take(); }
  // Reports each task started, in order (each one's start may release the next), then forgets
  // the messages they took on the way.
  void bring_up(std::initializer_list<std::string> names) {
    for (const auto& n : names) {
      tasks.at(n)->started();
      pump();
    }
    for (const auto& n : names) took(n);
  }
  FakeTask& operator[](const std::string& name) { return *tasks.at(name); }

  static KernelMsg start_msg(CountReply r, LocalTarget t) { return KernelMsg::Start{std::move(r), std::move(t)}; }
  static KernelMsg stop_msg(CountReply r, LocalTarget t) { return KernelMsg::Stop{std::move(r), std::move(t)}; }
  static KernelMsg kill_msg(CountReply r, LocalTarget t) { return KernelMsg::Kill{std::move(r), std::move(t)}; }
  static KernelMsg veto_msg(CountReply r, LocalTarget t) { return KernelMsg::Veto{std::move(r), std::move(t)}; }
  static KernelMsg restart_msg(CountReply r, LocalTarget t) { return KernelMsg::Restart{std::move(r), std::move(t)}; }
  static KernelMsg remove_msg(CountReply r, LocalTarget t) { return KernelMsg::Remove{std::move(r), std::move(t)}; }
  static KernelMsg up_msg(CountReply r, LocalTarget t) { return KernelMsg::Up{std::move(r), std::move(t)}; }

  uint64_t start(const std::string& target) { return count(start_msg, target); }
  uint64_t stop(const std::string& target) { return count(stop_msg, target); }

  std::shared_ptr<rt::ManualClock> clock;
  asio::io_context io;
  std::map<std::string, std::shared_ptr<FakeTask>> tasks;
  bool loop_done = false;

 private:
  // Runs the loop with the kernel in this frame so that tests may look at it.
  static asio::awaitable<void> run_loop(Kernel k, bool* done, Kernel** seen) {
    *seen = &k;
    co_await Kernel::run_in_place(k);
    *seen = nullptr;
    *done = true;
  }
  Kernel* loop_kernel_ = nullptr;
  std::optional<Kernel> kernel_;

 public:
  KernelSender runner;
};

}  // namespace zurno::kernel::testing
