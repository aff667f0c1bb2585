// Process tasks under a running kernel: a dependency that becomes ready from its output releases
// its dependent, and a shutdown stops both and leaves no process behind.
#include <map>
#include <string>
#include <vector>

// g++ 12 misreads asio's coroutine frame allocator (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "kernel/kernel.hpp"
#include "task/process_task.hpp"
#include "task/task_fixture.hpp"

namespace zurno::task::testing {
namespace {

using kernel::KernelMsg;
using kernel::TaskState;

class KernelProcessTest : public TaskTest {
 protected:
  kernel::TaskAdd task(kernel::Kernel& k, const std::string& path, std::string script,
                       std::vector<kernel::LocalTarget> deps = {}, std::optional<ReadySpec> ready = {}) {
    ProcessTaskSpec spec;
    spec.process = process::ProcessSpec::from_argv({"/bin/sh", "-c", std::move(script)});
    spec.deps = std::move(deps);
    spec.ready = std::move(ready);
    return new_process_task(ProcessTaskEnv{ex()}, k.sender().next_id(),
                            kernel::TaskKey{{}, *kernel::TaskPath::parse(path)}, std::move(spec));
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
  auto db = task(k, "db", "echo starting; sleep 0.2; echo accepting connections; exec sleep 100", {},
                 ReadySpec{config::ReadyLog{"accepting"}, std::chrono::seconds(20)});
  auto web = task(k, "web", "echo web up; exec sleep 100", {kernel::LocalTarget::glob({}, "db")});
  ASSERT_TRUE(k.add_task(std::move(db)).has_value());
  ASSERT_TRUE(k.add_task(std::move(web)).has_value());
  auto ended = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(io_, [](kernel::Kernel k, std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
    co_await kernel::Kernel::run(std::move(k));
    *ended = true;
  }(std::move(k), ended), asio::detached);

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

}  // namespace
}  // namespace zurno::task::testing
