// Process tasks under a running kernel: a dependency that becomes ready from its output releases
// its dependent, and a shutdown stops both and leaves no process behind; a task never started
// holds little memory.
#include <malloc.h>

#include <map>
#include <string>
#include <vector>

// g++ 12 misreads asio's coroutine frame allocator (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "kernel/kernel.hpp"
#include "logging/logging.hpp"
#include "task/process_task.hpp"
#include "task/task_fixture.hpp"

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
  std::map<std::string, TaskState::Kind> states(const kernel::KernelSender& k) {
    auto rx = k.query(kernel::KernelQuery{kernel::KernelQuery::Kind::Ls, kernel::LocalTarget::everything()});
    std::map<std::string, TaskState::Kind> out;
    if (auto answer = rx.recv_blocking(kBound))
      for (const auto& t : answer->ls) out[t.path ? t.path->str() : ""] = t.state.kind;
    return out;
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
  for (std::size_t i = 0; i < kTasks; ++i)
    ASSERT_TRUE(k.add_task(task(k, "g/t" + std::to_string(i), sh("echo ran"))).has_value());
  auto ended = run_kernel(std::move(k));
  ASSERT_TRUE(eventually([&] { return states(sender).size() == kTasks; }));
  std::size_t per_task = (mallinfo2().uordblks - before) / kTasks;
  EXPECT_LE(per_task, 8192u) << "each idle task holds " << per_task << " bytes";

  // The run made at the first message is the task's as before.
  sender.send(KernelMsg::Start{{}, kernel::LocalTarget::glob({}, "g/t7")});
  ASSERT_TRUE(eventually([&] { return states(sender)["g/t7"] == TaskState::Kind::Exited; }));
  EXPECT_EQ(states(sender)["g/t8"], TaskState::Kind::Idle);
  sender.send(KernelMsg::Quit{});
  ASSERT_TRUE(eventually([&] { return ended->load(); }));
}

}  // namespace
}  // namespace zurno::task::testing
