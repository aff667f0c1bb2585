// Process tasks under a running kernel: a dependency that becomes ready from its output releases
// its dependent, and a shutdown stops both and leaves no process behind; a task never started
// holds little memory, and freezing it (as `down` does) makes no run state and the same record.
#include <malloc.h>

#include <map>
#include <string>
#include <vector>

// g++ 12 misreads asio's coroutine frame allocator (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "json/json_writer.hpp"
#include "kernel/kernel.hpp"
#include "logging/logging.hpp"
#include "snapshot/task_record.hpp"
#include "task/process_task.hpp"
#include "task/task_fixture.hpp"
#include "task/task_screen.hpp"
#include "term/key.hpp"

namespace zurno::task::testing {
namespace {

using kernel::KernelMsg;
using kernel::TaskState;

class KernelProcessTest : public TaskTest {
 protected:
  static ProcessTaskSpec sh(std::string script) {
    ProcessTaskSpec spec;
    spec.process = process::ProcessSpec::from_argv({"/bin/sh", "-c", std::move(script)});
    return spec;
  }
  kernel::TaskAdd task(kernel::Kernel& k, const std::string& path, ProcessTaskSpec spec) {
    return new_process_task(ProcessTaskEnv{ex()}, k.sender().next_id(),
                            kernel::TaskKey{{}, *kernel::TaskPath::parse(path)}, std::move(spec));
  }
  // Runs the kernel loop on the test's loop; the flag is set when it ends.
  std::shared_ptr<std::atomic<bool>> run_kernel(kernel::Kernel k) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(io_, [](kernel::Kernel k, std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
      co_await kernel::Kernel::run(std::move(k));
      *ended = true;
    }(std::move(k), ended), asio::detached);
    return ended;
  }
  // The tasks' records from an upgrade's freeze, by path; the kernel stays frozen until a Thaw.
  static std::map<std::string, snapshot::Task> freeze(const kernel::KernelSender& k) {
    auto [tx, rx] = rt::oneshot<std::expected<kernel::FrozenTasks, std::string>>();
    k.send(KernelMsg::Freeze{std::move(tx)});
    std::map<std::string, snapshot::Task> out;
    auto reply = rx.recv_blocking(kBound);
    EXPECT_TRUE(reply && *reply) << "no frozen tasks";
    if (reply && *reply)
      for (auto& t : (*reply)->tasks) out.emplace(t.path.value_or(""), std::move(t));
    return out;
  }
  static std::string kind_text(const snapshot::Task& t) {
    std::string out;
    json::Writer w(out);
    if (t.kind.process) snapshot::write_process_task(w, *t.kind.process);
    return out;
  }
  std::map<std::string, TaskState::Kind> states(const kernel::KernelSender& k) {
    auto rx = k.query(kernel::KernelQuery{kernel::KernelQuery::Kind::Ls, kernel::LocalTarget::everything()});
    std::map<std::string, TaskState::Kind> out;
    if (auto answer = rx.recv_blocking(kBound))
      for (const auto& t : answer->ls) out[t.path ? t.path->str() : ""] = t.state.kind;
    return out;
  }
  // The tasks g/t0 .. g/t<n-1>, each running `echo ran` once started.
  void add_idle_tasks(kernel::Kernel& k, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_TRUE(k.add_task(task(k, "g/t" + std::to_string(i), sh("echo ran"))).has_value());
  }
  // Among those idle tasks, g/t7 is started and runs while its neighbour stays idle; then the
  // kernel quits.
  void start_one_then_quit(const kernel::KernelSender& sender, const std::shared_ptr<std::atomic<bool>>& ended) {
    sender.send(KernelMsg::Start{{}, kernel::LocalTarget::glob({}, "g/t7")});
    ASSERT_TRUE(eventually([&] { return states(sender)["g/t7"] == TaskState::Kind::Exited; }));
    EXPECT_EQ(states(sender)["g/t8"], TaskState::Kind::Idle);
    sender.send(KernelMsg::Quit{});
    ASSERT_TRUE(eventually([&] { return ended->load(); }));
  }
};

TEST_F(KernelProcessTest, ADependencyReadyFromItsOutputReleasesItsDependentAndQuitLeavesNothing) {
  kernel::Kernel k;
  auto sender = k.sender();
  auto db_spec = sh("echo starting; sleep 0.2; echo accepting connections; exec sleep 100");
  db_spec.ready = ReadySpec{config::ReadyLog{"accepting"}, std::chrono::seconds(20)};
  auto web_spec = sh("echo web up; exec sleep 100");
  web_spec.deps = {kernel::LocalTarget::glob({}, "db")};
  ASSERT_TRUE(k.add_task(task(k, "db", std::move(db_spec))).has_value());
  ASSERT_TRUE(k.add_task(task(k, "web", std::move(web_spec))).has_value());
  auto ended = run_kernel(std::move(k));

  sender.send(KernelMsg::Start{{}, kernel::LocalTarget::glob({}, "web")});
  ASSERT_TRUE(eventually([&] {
    auto s = states(sender);
    return s["db"] == TaskState::Kind::Ready && s["web"] == TaskState::Kind::Ready;
  }));
  std::vector<pid_t> sessions;
  for (const auto& p : list_processes())
    if (p.pid == p.session && p.ppid == ::getpid()) {  // the tasks lead their own sessions
      sessions.push_back(p.session);
      track(p.session);
    }
  EXPECT_EQ(sessions.size(), 2u);

  sender.send(KernelMsg::Quit{});
  ASSERT_TRUE(eventually([&] { return ended->load(); }));
  for (pid_t s : sessions) EXPECT_TRUE(eventually([&] { return members_of(s).empty(); }));
}

TEST_F(KernelProcessTest, AStopCommandThatCannotRunIsFollowedByAKillAfterTheStopTimeout) {
  logging::Capture log(logging::Level::Warn);
  kernel::Kernel k;
  auto sender = k.sender();
  auto spec = sh("echo pid=$$; exec sleep 100");
  spec.stop = StopMethod{StopCmd{{"zurno-no-such-stop"}}};
  spec.stop_timeout = std::chrono::milliseconds(300);
  ASSERT_TRUE(k.add_task(task(k, "svc", std::move(spec))).has_value());
  auto ended = run_kernel(std::move(k));
  sender.send(KernelMsg::Start{{}, kernel::LocalTarget::glob({}, "svc")});
  pid_t pid = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : list_processes())
      if (p.pid == p.session && p.ppid == ::getpid()) pid = p.pid;
    return pid > 0 && states(sender)["svc"] == TaskState::Kind::Ready;
  }));
  track(pid);
  auto stopping = std::chrono::steady_clock::now();
  sender.send(KernelMsg::Stop{{}, kernel::LocalTarget::glob({}, "svc")});
  // A stopped task comes to rest idle.
  ASSERT_TRUE(eventually([&] { return states(sender)["svc"] == TaskState::Kind::Idle; }));
  EXPECT_GE(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(300));
  EXPECT_TRUE(log.contains(
      R"(WARN [lib::task::process_task] Stop command ["zurno-no-such-stop"] cannot run: cannot execute `zurno-no-such-stop`)"));
  EXPECT_TRUE(eventually([&] { return members_of(pid).empty(); }));
  sender.send(KernelMsg::Quit{});
  ASSERT_TRUE(eventually([&] { return ended->load(); }));
}

// A registered task that never ran holds its screen, its mailbox, its parked coroutine and the
// kernel's record, and nothing it needs only once it runs (the run's state, its loop's frame,
// grids of rows, blocks of empty queues): a project of thousands of idle tasks stays small. Counted
// by the allocator, as coroutine frames do not pass through operator new.
TEST_F(KernelProcessTest, ATaskThatNeverRanHoldsLittleMemory) {
  constexpr std::size_t kTasks = 1000;
  kernel::Kernel k;
  auto sender = k.sender();
  std::size_t before = mallinfo2().uordblks;
  if (before == 0) GTEST_SKIP() << "the allocator reports nothing (a sanitizer's)";
  ASSERT_NO_FATAL_FAILURE(add_idle_tasks(k, kTasks));
  auto ended = run_kernel(std::move(k));
  ASSERT_TRUE(eventually([&] { return states(sender).size() == kTasks; }));
  std::size_t per_task = (mallinfo2().uordblks - before) / kTasks;
  EXPECT_LE(per_task, 8192u) << "each idle task holds " << per_task << " bytes";

  // The run made at the first message is the task's as before.
  start_one_then_quit(sender, ended);
}

// A `down` freezes every task and thaws it after the save. A task that never ran answers from
// what it was built with: its run state and its loop's frame are still not made.
TEST_F(KernelProcessTest, FreezingTasksThatNeverRanMakesNoRunState) {
  constexpr std::size_t kTasks = 1000;
  kernel::Kernel k;
  auto sender = k.sender();
  ASSERT_NO_FATAL_FAILURE(add_idle_tasks(k, kTasks));
  auto ended = run_kernel(std::move(k));
  ASSERT_TRUE(eventually([&] { return states(sender).size() == kTasks; }));
  std::size_t before = mallinfo2().uordblks;
  if (before == 0) GTEST_SKIP() << "the allocator reports nothing (a sanitizer's)";
  EXPECT_EQ(freeze(sender).size(), kTasks);  // every task answered; the records are dropped
  std::size_t after = mallinfo2().uordblks;
  std::size_t per_task = after > before ? (after - before) / kTasks : 0;
  EXPECT_LE(per_task, 512u) << "a freeze left " << per_task << " bytes per task that never ran";

  // Thawed, such a task starts as any other.
  sender.send(KernelMsg::Thaw{});
  start_one_then_quit(sender, ended);
}

// The record a never-started task answers a freeze with is the one its run would have made: per
// kind of settings, a task whose run was made first (by a viewer message that changes nothing) is
// the peer, frozen twice (the second time after a thaw).
TEST_F(KernelProcessTest, ATaskThatNeverRanFreezesToTheRecordItsRunWouldMake) {
  auto rich = [] {
    ProcessTaskSpec spec;
    spec.process = process::ProcessSpec::from_argv({"/bin/sh", "-c", "echo ran", "arg two"});
    spec.process.cwd = "/tmp";
    spec.process.env = {{"A", "1"}, {"GONE", std::nullopt}};
    spec.log = LogSpec{"web", "/tmp/{name}", "{id}.log", true, true};
    spec.ready = ReadySpec{config::ReadyLog{"listening"}, std::chrono::seconds(5)};
    spec.stop = StopMethod{StopKeys{{*term::parse_key("<C-c>")}}};
    spec.scrollback_len = 77;
    spec.mouse_scroll_speed = 2;
    return spec;
  };
  auto probed = [] {
    auto spec = sh("exec sleep 100");
    spec.ready = ReadySpec{ReadyProbe{{config::ReadyTcp{"127.0.0.1", 9}}, std::chrono::milliseconds(250)}, {}};
    spec.stop = StopMethod{StopCmd{{"/bin/kill", "-TERM", "0"}}};
    spec.stop_timeout = std::chrono::seconds(3);
    return spec;
  };
  auto quiet_signal = [] {
    auto spec = sh("true");
    spec.stop = StopMethod{StopSignal{cfg::Signal::Int, false}};
    spec.log = LogSpec{"q", {}, {}, false, false};
    return spec;
  };
  const std::vector<std::pair<std::string, ProcessTaskSpec>> kinds = {
      {"plain", sh("echo ran")}, {"rich", rich()}, {"probed", probed()}, {"quiet", quiet_signal()}};

  kernel::Kernel k;
  auto sender = k.sender();
  std::vector<kernel::TaskId> peers;
  for (const auto& [name, spec] : kinds) {
    ASSERT_TRUE(k.add_task(task(k, name + "/lazy", spec)).has_value());
    auto peer = task(k, name + "/run", spec);
    peers.push_back(peer.id);
    ASSERT_TRUE(k.add_task(std::move(peer)).has_value());
  }
  auto ended = run_kernel(std::move(k));
  for (auto id : peers)
    sender.send(KernelMsg::ToTask{id, kernel::AnyBox::make(kernel::ScreenInput{kernel::ScreenInput::RemoveViewer{0}})});
  ASSERT_TRUE(eventually([&] { return states(sender).size() == 2 * kinds.size(); }));

  for (int round = 0; round < 2; ++round) {
    auto frozen = freeze(sender);
    for (const auto& [name, spec] : kinds) {
      SCOPED_TRACE(name + " round " + std::to_string(round));
      ASSERT_TRUE(frozen.contains(name + "/lazy") && frozen.contains(name + "/run"));
      const auto& lazy = frozen.at(name + "/lazy");
      ASSERT_TRUE(lazy.kind.process);
      EXPECT_FALSE(lazy.kind.process->instance);
      EXPECT_EQ(kind_text(lazy), kind_text(frozen.at(name + "/run")));
    }
    sender.send(KernelMsg::Thaw{});
  }
  sender.send(KernelMsg::Quit{});
  ASSERT_TRUE(eventually([&] { return ended->load(); }));
}

}  // namespace
}  // namespace zurno::task::testing
