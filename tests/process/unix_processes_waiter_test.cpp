#include "process/unix_processes_waiter.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include "logging/logging.hpp"
#include "process/unix_process.hpp"
#include "process_fixture.hpp"
#include "support/send_signal.hpp"

namespace zurno::process::testing {
namespace {

// A raw child that waits for a signal; it gets no listener until the test registers one.
pid_t fork_pausing_child() {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

pid_t fork_exiting_child(int status) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(status);
  return pid;
}

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

using WaiterTest = ReaperTest;

TEST_F(WaiterTest, ExitCodesAndSignalsComeBackExactly) {
  struct Case {
    std::string script;
    kernel::ExitInfo expected;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"exit 0", {0, std::nullopt, false}, "exited:0"},
      {"exit 3", {3, std::nullopt, false}, "exited:3"},
      {"exit 255", {255, std::nullopt, false}, "exited:255"},
      {"kill -9 $$", {std::nullopt, 9, false}, "signal:9"},
      {"kill -TERM $$", {std::nullopt, 15, false}, "signal:15"},
      {"kill -SEGV $$", {std::nullopt, 11, false}, "signal:11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto [tx, rx] = rt::unbounded<kernel::ExitInfo>();
    auto pid = spawn_plain(sh(c.script), {}, exit_channel_listener(std::move(tx)));
    ASSERT_TRUE(pid.has_value()) << pid.error().full();
    auto exit = await_exit(rx, *pid);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(*exit, c.expected);
    EXPECT_EQ(exit_text(*exit), c.text);
  }
}

TEST(ExitText, FormsWithoutAChild) {
  EXPECT_EQ(exit_text(kernel::ExitInfo{std::nullopt, std::nullopt, true}), "ready-timeout");
  EXPECT_EQ(exit_text(kernel::ExitInfo{1, std::nullopt, true}), "ready-timeout");
  EXPECT_EQ(exit_text(kernel::ExitInfo{}), "error");
}

TEST_F(WaiterTest, ExitBeforeTheListenerIsDeliveredAtRegistration) {
  uint64_t seq = UnixProcessWaiter::exit_seq();
  pid_t pid = fork_exiting_child(7);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return process_state(pid) == 0; }));  // reaped, unclaimed

  auto [tx, rx] = rt::unbounded<kernel::ExitInfo>();
  UnixProcessWaiter::on_exit(pid, seq, exit_channel_listener(std::move(tx)));
  auto exit = rx.try_recv();  // delivered inside on_exit, nothing to wait for
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 7);
  EXPECT_TRUE(rx.is_closed()) << "the listener is called once and dropped";
}

TEST_F(WaiterTest, AnExitOfAnEarlierProcessWithTheSamePidIsDiscarded) {
  pid_t pid = fork_exiting_child(5);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return process_state(pid) == 0; }));

  // A new child with this pid would have read a sequence number above the kept exit's.
  auto [tx1, rx1] = rt::unbounded<kernel::ExitInfo>();
  UnixProcessWaiter::on_exit(pid, UnixProcessWaiter::exit_seq(), exit_channel_listener(std::move(tx1)));
  EXPECT_FALSE(rx1.try_recv().has_value());
  EXPECT_FALSE(rx1.is_closed()) << "the listener waits for its own child's exit";

  // The kept exit is gone, not merely skipped: even a registration from 0 does not get it, and
  // it replaces the first listener, which is dropped unheard.
  auto [tx2, rx2] = rt::unbounded<kernel::ExitInfo>();
  UnixProcessWaiter::on_exit(pid, 0, exit_channel_listener(std::move(tx2)));
  EXPECT_FALSE(rx2.try_recv().has_value());
  EXPECT_TRUE(rx1.is_closed());
  EXPECT_FALSE(rx1.try_recv().has_value());
}

TEST_F(WaiterTest, InitAndUninitRefuseTheWrongState) {
  auto again = UnixProcessWaiter::init_running(ex());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().full(), "UnixProcessWaiter is already initialized.");

  ASSERT_TRUE(UnixProcessWaiter::uninit().has_value());
  EXPECT_EQ(UnixProcessWaiter::exit_seq(), 0u);
  auto twice = UnixProcessWaiter::uninit();
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().full(), "Cannot uninit None UnixProcessWaiter.");

  // Not initialised: a listener is dropped, so its owner sees the channel close.
  auto [tx, rx] = rt::unbounded<kernel::ExitInfo>();
  UnixProcessWaiter::on_exit(12345, 0, exit_channel_listener(std::move(tx)));
  EXPECT_TRUE(rx.is_closed());

  ASSERT_TRUE(UnixProcessWaiter::init_running(ex()).has_value());
}

// The runner starts the reaper from a task on the event loop itself.
asio::awaitable<bool> init_from_the_loop() {
  co_return UnixProcessWaiter::init_running(co_await asio::this_coro::executor).has_value();
}

TEST_F(WaiterTest, StartsFromATaskOnTheLoopAndReapsThere) {
  ASSERT_TRUE(UnixProcessWaiter::uninit().has_value());
  auto started = run(init_from_the_loop(), 5s);
  ASSERT_TRUE(started.has_value()) << "init did not return on the loop";
  ASSERT_TRUE(*started);
  auto [tx, rx] = rt::unbounded<kernel::ExitInfo>();
  auto pid = spawn_plain(sh("exit 6"), {}, exit_channel_listener(std::move(tx)));
  ASSERT_TRUE(pid.has_value()) << pid.error().full();
  auto exit = await_exit(rx, *pid);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 6);
}

// Once the loop has run the cancelled wait, SIGCHLD is no longer caught: nothing of the reaper
// outlives it into the loop's teardown.
TEST_F(WaiterTest, UninitOnTheLoopLetsGoOfSigchld) {
  auto handler = [] {
    struct sigaction sa {};
    ::sigaction(SIGCHLD, nullptr, &sa);
    return sa.sa_handler;
  };
  EXPECT_NE(handler(), SIG_DFL);
  auto stopped = run([]() -> asio::awaitable<bool> { co_return UnixProcessWaiter::uninit().has_value(); }());
  ASSERT_TRUE(stopped && *stopped);
  ASSERT_TRUE(run([]() -> asio::awaitable<bool> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return true;
  }()));
  EXPECT_EQ(handler(), SIG_DFL);
  ASSERT_TRUE(UnixProcessWaiter::init_running(ex()).has_value());
}

TEST_F(WaiterTest, UninitDropsListenersUnheard) {
  pid_t pid = fork_pausing_child();
  ASSERT_GT(pid, 0);
  auto [tx, rx] = rt::unbounded<kernel::ExitInfo>();
  UnixProcessWaiter::on_exit(pid, UnixProcessWaiter::exit_seq(), exit_channel_listener(std::move(tx)));
  ASSERT_TRUE(UnixProcessWaiter::uninit().has_value());
  EXPECT_TRUE(rx.is_closed());
  EXPECT_FALSE(rx.try_recv().has_value());

  // With the reaper stopped the child is ours to collect.
  zurno::testing::send_signal(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(UnixProcessWaiter::init_running(ex()).has_value());
}

TEST_F(WaiterTest, KillRegisteredReachesOnlyRegisteredPids) {
  pid_t pid = fork_pausing_child();
  ASSERT_GT(pid, 0);
  uint64_t seq = UnixProcessWaiter::exit_seq();
  UnixProcessWaiter::kill_registered(pid, false);  // no listener yet: must not be killed

  auto [tx, rx] = rt::unbounded<kernel::ExitInfo>();
  UnixProcessWaiter::on_exit(pid, seq, exit_channel_listener(std::move(tx)));
  // Had the first call killed it, SIGKILL (already pending) would be what it died of.
  zurno::testing::send_signal(pid, SIGTERM);
  auto exit = await_exit(rx, pid);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->signal, SIGTERM);

  pid_t second = fork_pausing_child();
  ASSERT_GT(second, 0);
  auto [tx2, rx2] = rt::unbounded<kernel::ExitInfo>();
  UnixProcessWaiter::on_exit(second, seq, exit_channel_listener(std::move(tx2)));
  UnixProcessWaiter::kill_registered(second, true);  // not a group leader: falls back to the pid
  auto killed = await_exit(rx2, second);
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->signal, SIGKILL);
}

TEST_F(WaiterTest, PausedChildrenWaitAsZombiesUntilResume) {
  UnixProcessWaiter::pause();
  auto [tx, rx] = rt::unbounded<kernel::ExitInfo>();
  auto pid = spawn_plain(sh("exit 4"), {}, exit_channel_listener(std::move(tx)));
  ASSERT_TRUE(pid.has_value()) << pid.error().full();
  ASSERT_TRUE(eventually([&] { return process_state(*pid) == 'Z'; }));
  EXPECT_FALSE(rx.try_recv().has_value());

  UnixProcessWaiter::resume();  // reaps at once
  auto exit = rx.try_recv();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 4);
  EXPECT_EQ(process_state(*pid), 0);
}

TEST_F(WaiterTest, AThousandChildrenAtOnceAreAllReapedAndReported) {
  constexpr int kChildren = 1000;
  auto [tx, rx] = rt::unbounded<std::pair<int, kernel::ExitInfo>>();
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    auto pid = spawn_plain(sh(fmt::format("exit {}", i % 250)), {},
                           [tx, i](const kernel::ExitInfo& e) { tx.send({i, e}); });
    ASSERT_TRUE(pid.has_value()) << pid.error().full();
    pids.push_back(*pid);
  }
  std::set<int> seen;
  for (int n = 0; n < kChildren; ++n) {
    auto got = rx.recv_blocking(kBound);
    ASSERT_TRUE(got.has_value()) << "only " << n << " exits reported";
    auto [i, exit] = *got;
    EXPECT_EQ(exit.code, i % 250);
    EXPECT_TRUE(seen.insert(i).second) << "child " << i << " reported twice";
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kChildren));
  // None is left as a zombie: every pid has been collected already.
  for (pid_t pid : pids) {
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

// A listener that fails leaves the reaper's tables in doubt: the process logs and stops rather
// than lose exits silently, whether the exit is delivered at registration or by a reap.
TEST_F(WaiterTest, AFailingListenerStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto throwing = [](const kernel::ExitInfo&) { throw std::runtime_error("listener failed"); };
  constexpr const char* kLine = "ERROR \\[lib::process::unix_processes_waiter\\] The child reaper failed; "
                                "exits can no longer be reported";
  // The death test waits for its own child by pid, so the reaper here is paused meanwhile; the
  // dying process runs its own.
  UnixProcessWaiter::pause();
  EXPECT_DEATH(
      {
        UnixProcessWaiter::resume();
        uint64_t seq = UnixProcessWaiter::exit_seq();
        pid_t pid = fork_exiting_child(0);
        if (eventually([&] { return process_state(pid) == 0; })) UnixProcessWaiter::on_exit(pid, seq, throwing);
      },
      kLine);
  EXPECT_DEATH(
      {
        UnixProcessWaiter::resume();
        pid_t pid = fork_pausing_child();
        UnixProcessWaiter::on_exit(pid, UnixProcessWaiter::exit_seq(), throwing);
        zurno::testing::send_signal(pid, SIGKILL);
        eventually([] { return false; });
      },
      kLine);
  UnixProcessWaiter::resume();
}

TEST(StopCommandListener, LogsByExit) {
  struct Case {
    kernel::ExitInfo exit;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{127, std::nullopt, false},
       R"(WARN [lib::task::process_task] Stop command ["dc", "stop"] exited with 127 (not found or not executable))"},
      {{0, std::nullopt, false}, "DEBUG [lib::task::process_task] Stop command exited: exited:0"},
      {{std::nullopt, 9, false}, "DEBUG [lib::task::process_task] Stop command exited: signal:9"},
  };
  for (const auto& c : cases) {
    logging::Capture capture(logging::Level::Debug);
    auto listener = stop_command_listener(R"(["dc", "stop"])");
    listener(c.exit);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace zurno::process::testing
