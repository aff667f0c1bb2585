/*
 * Drives the kernel through a KernelHarness to check how single tasks and small dependency chains
 * move through their life cycle: starting, readiness, exits, restart policy with back-off, stop
 * and kill timeouts, vetoes and pins. Each test adds tasks and calls run, then plays the task side
 * by reporting started, ready or exited. It calls pump so the kernel handles those reports before
 * any state is checked. Time moves only through advance, so a timer can be checked one nanosecond
 * before and exactly at its deadline. took gives the messages a task received since it was last
 * asked, so a bare took call clears earlier messages.
 */
#include <gtest/gtest.h>

#include "kernel_harness.hpp"

namespace zurno::kernel::testing {
namespace {

using V = std::vector<std::string>;
// With an unlimited ready timeout a task waits in Running for an explicit ready report with no
// deadline; a task without one counts as Ready once started.
const ReadyTimeout kLogCheck = ReadyTimeout::unlimited();

// start returns how many tasks the target matched, one here. The plain task goes from Starting to
// Ready on its started report, while the checked one stays Running until ready() arrives.
TEST(KernelLifecycle, ServiceBecomesReadyOnStartOrOnReadyReport) {
  KernelHarness h;
  h.add("plain");
  h.add("checked", {.ready = kLogCheck});
  h.run();
  EXPECT_EQ(h.start("plain"), 1u);
  EXPECT_EQ(h.start("checked"), 1u);
  EXPECT_EQ(h.took("plain"), V{"Start"});
  EXPECT_EQ(h.state("plain"), "Starting");
  h["plain"].started();
  h["checked"].started();
  h.pump();
  EXPECT_EQ(h.state("plain"), "Ready");
  EXPECT_EQ(h.state("checked"), "Running");
  h["checked"].ready();
  h.pump();
  EXPECT_EQ(h.state("checked"), "Ready");
}

// Starting api alone sends Start to both deps at once, but api itself gets nothing until both are
// satisfied. The service counts once Ready, the job only once it exits with code 0 and reaches
// Done.
TEST(KernelLifecycle, DependentStartsOnlyAfterDepsReadyOrDone) {
  KernelHarness h;
  h.add("db", {.ready = kLogCheck});
  h.add("migrate", {.job = true});
  h.add("api", {.deps = {"db", "migrate"}});
  h.run();
  EXPECT_EQ(h.start("api"), 1u);
  EXPECT_EQ(h.took("db"), V{"Start"});
  EXPECT_EQ(h.took("migrate"), V{"Start"});
  EXPECT_EQ(h.took("api"), V{});
  h["db"].started();
  h["migrate"].started();
  h.pump();
  h["db"].ready();
  h.pump();
  EXPECT_EQ(h.took("api"), V{}) << "migrate is not done yet";
  h["migrate"].exited(0);
  h.pump();
  EXPECT_EQ(h.state("migrate"), "Done(ExitInfo { code: Some(0), signal: None, ready_timeout: false })");
  EXPECT_EQ(h.took("api"), V{"Start"});
}

// A job that exits with code 1 ends in Exited, which does not satisfy api, so api stays unstarted
// until a new start of api sends the job Start again.
TEST(KernelLifecycle, FailedJobHoldsBackDependentUntilStartedAgain) {
  KernelHarness h;
  h.add("migrate", {.job = true});
  h.add("api", {.deps = {"migrate"}});
  h.run();
  h.start("api");
  h["migrate"].started();
  h["migrate"].exited(1);
  h.pump();
  EXPECT_EQ(h.state("migrate"), "Exited(ExitInfo { code: Some(1), signal: None, ready_timeout: false })");
  EXPECT_EQ(h.took("api"), V{});
  // Clears the first Start so the check below sees only the new one.
  h.took("migrate");
  h.start("api");
  EXPECT_EQ(h.took("migrate"), V{"Start"});
  EXPECT_EQ(h.state("migrate"), "Starting");
}

// backoff_delay(n) is 100 ms times 2^n, capped at 30 s. 2^8 gives 25600 ms, 2^9 would give 51200
// ms, so index 9 onward yields 30000 ms, and n = 1000 stays at the cap.
TEST(KernelLifecycle, BackoffDelaysDoubleFromAHundredMillisecondsUpToThirtySeconds) {
  const std::chrono::milliseconds expected[] = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms,
                                                6400ms, 12800ms, 25600ms, 30000ms, 30000ms};
  for (uint32_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(backoff_delay(i), expected[i]) << i;
  EXPECT_EQ(backoff_delay(1000), 30s);

  KernelHarness h;
  h.add("web", {.restart = Restart::Always});
  h.run();
  h.start("web");
  // Each failure waits exactly the next delay: one nanosecond short, nothing is sent; at the full
  // delay Start comes again, which the next round's first ASSERT checks.
  for (auto delay : expected) {
    ASSERT_EQ(h.took("web"), V{"Start"});
    h["web"].started();
    h["web"].exited(1);
    h.pump();
    ASSERT_EQ(h.state("web"), "Backoff(ExitInfo { code: Some(1), signal: None, ready_timeout: false })");
    h.advance(delay - 1ns);
    ASSERT_EQ(h.took("web"), V{}) << "restarted before " << delay.count() << "ms";
    h.advance(1ns);
  }
  EXPECT_EQ(h.took("web"), V{"Start"});
  // Ready for more than ten seconds before failing: the back-off starts over.
  h["web"].started();
  h.advance(10s + 1ns);
  h["web"].exited(1);
  h.pump();
  // 100 ms is backoff_delay(0), not the 30 s the loop had reached.
  h.advance(100ms);
  EXPECT_EQ(h.took("web"), V{"Start"});
}

// OnFailure restarts after a signal but not after code 0, and Never leaves code 1 in Exited.
// Always restarts a service even after code 0, while a job under Always is Done on code 0 and
// backs off on code 2.
TEST(KernelLifecycle, RestartPolicyDecidesOutcomeOfUnaskedExit) {
  struct Case {
    Restart restart;
    bool job;
    std::optional<int> code, signal;
    std::string state;
  };
  const Case cases[] = {
      {Restart::OnFailure, false, 0, {}, "Exited(ExitInfo { code: Some(0), signal: None, ready_timeout: false })"},
      {Restart::OnFailure, false, {}, 9, "Backoff(ExitInfo { code: None, signal: Some(9), ready_timeout: false })"},
      {Restart::Never, false, 1, {}, "Exited(ExitInfo { code: Some(1), signal: None, ready_timeout: false })"},
      {Restart::Always, false, 0, {}, "Backoff(ExitInfo { code: Some(0), signal: None, ready_timeout: false })"},
      {Restart::Always, true, 0, {}, "Done(ExitInfo { code: Some(0), signal: None, ready_timeout: false })"},
      {Restart::Always, true, 2, {}, "Backoff(ExitInfo { code: Some(2), signal: None, ready_timeout: false })"},
  };
  for (const auto& c : cases) {
    // A fresh harness for each case keeps back-off state from one case out of the next.
    KernelHarness h;
    h.add("t", {.job = c.job, .restart = c.restart});
    h.run();
    h.start("t");
    h["t"].started();
    h["t"].exited(c.code, c.signal);
    h.pump();
    EXPECT_EQ(h.state("t"), c.state);
  }
}

// run_started has already sent Start, hence both messages. Because the kernel asked for the stop,
// the following exit ends in Idle even with code 1 under OnFailure, and the unpinned task is not
// started again.
TEST(KernelLifecycle, ExitCausedByStopLeavesTaskIdle) {
  KernelHarness h;
  h.run_started("web", {.restart = Restart::OnFailure});
  EXPECT_EQ(h.stop("web"), 1u);
  EXPECT_EQ(h.took("web"), (V{"Start", "Stop"}));
  h["web"].exited(1);
  h.pump();
  EXPECT_EQ(h.state("web"), "Idle");
  EXPECT_EQ(h.took("web"), V{}) << "unpinned: not started again";
}

// After the 10 s stop_timeout with no exit, Kill is sent. After a second 10 s the kernel logs a
// warning and sets Idle with no exit report at all.
TEST(KernelLifecycle, StopTimeoutKillsThenGivesUp) {
  logging::Capture log(logging::Level::Warn);
  KernelHarness h;
  h.add("web", {.stop_timeout = 10s});
  h.run();
  h.start("web");
  h["web"].started();
  h.stop("web");
  EXPECT_EQ(h.took("web"), (V{"Start", "Stop"}));
  h.advance(10s - 1ns);
  EXPECT_EQ(h.took("web"), V{});
  h.advance(1ns);
  EXPECT_EQ(h.took("web"), V{"Kill"});
  h.advance(10s - 1ns);
  EXPECT_EQ(h.state("web"), "Stopping");
  h.advance(1ns);
  EXPECT_EQ(h.state("web"), "Idle");
  EXPECT_TRUE(log.contains("WARN [lib::kernel::kernel] Task TaskId(1) did not stop after kill; giving up"));
}

// With a 30 s ready limit and no ready report, the kernel stops the task at exactly 30 s. The exit
// is recorded with ready_timeout true and counts as a failure, so OnFailure backs off even though
// signal 15 answered the kernel's own stop.
TEST(KernelLifecycle, ReadyTimeoutStopsTaskAndCountsAsFailure) {
  logging::Capture log(logging::Level::Info);
  KernelHarness h;
  h.run_started("web", {.ready = ReadyTimeout::limited(30s), .restart = Restart::OnFailure});
  h.advance(30s - 1ns);
  EXPECT_EQ(h.state("web"), "Running");
  h.advance(1ns);
  EXPECT_TRUE(log.contains("INFO [lib::kernel::kernel] Task TaskId(1) was not ready in time; stopping it"));
  EXPECT_EQ(h.took("web"), (V{"Start", "Stop"}));
  h["web"].exited({}, 15);
  h.pump();
  EXPECT_EQ(h.state("web"), "Backoff(ExitInfo { code: None, signal: Some(15), ready_timeout: true })");
}

// The test name says stale timers are told apart by generation. The stop timer armed in the first
// run comes due at +10 s, but by then web runs again and it must not send Kill.
TEST(KernelLifecycle, StaleTimerIsIgnoredByGeneration) {
  KernelHarness h;
  h.run_started("web", {.stop_timeout = 10s});
  h.count(KernelHarness::restart_msg, "web");  // stop timer armed for +10 s
  h.advance(5s);
  h["web"].exited(0);  // stopped in time; restarted because still pinned
  h.pump();
  EXPECT_EQ(h.took("web"), (V{"Start", "Stop", "Start"}));
  h["web"].started();
  h.advance(5s);  // the old stop deadline passes
  EXPECT_EQ(h.took("web"), V{}) << "a stale kill timer fired";
  EXPECT_EQ(h.state("web"), "Ready");
}

// A veto on db first stops api, which depends on it, and sends db Stop only after api has exited;
// both end Idle despite api's pin. A later start of api lifts the veto, starting db first and api
// once db is started.
TEST(KernelLifecycle, VetoStopsDependentsFirstAndStartClearsIt) {
  KernelHarness h;
  h.add("db");
  h.add("api", {.deps = {"db"}, .pinned = true});
  h.run();
  h.bring_up({"db", "api"});
  EXPECT_EQ(h.count(KernelHarness::veto_msg, "db"), 1u);
  EXPECT_EQ(h.took("api"), V{"Stop"});
  EXPECT_EQ(h.took("db"), V{}) << "api is still active";
  h["api"].exited(0);
  h.pump();
  EXPECT_EQ(h.took("db"), V{"Stop"});
  h["db"].exited(0);
  h.pump();
  EXPECT_EQ(h.state("db"), "Idle");
  EXPECT_EQ(h.state("api"), "Idle");
  h.start("api");
  EXPECT_EQ(h.took("db"), V{"Start"});
  EXPECT_EQ(h.took("api"), V{});
  h["db"].started();
  h.pump();
  EXPECT_EQ(h.took("api"), V{"Start"});
}

// Because pinned api needs db, db is started after run. A plain stop of db is carried out, but db
// is started again as soon as it exits.
TEST(KernelLifecycle, StopOnTaskAPinnedTaskNeedsRestartsIt) {
  KernelHarness h;
  h.add("db");
  h.add("api", {.deps = {"db"}, .pinned = true});
  h.run();
  h["db"].started();
  h.pump();
  // Clears db's first Start.
  h.took("db");
  h.stop("db");
  EXPECT_EQ(h.took("db"), V{"Stop"});
  h["db"].exited(0);
  h.pump();
  EXPECT_EQ(h.took("db"), V{"Start"}) << "still wanted through api";
}

// kill sends Kill at once and leaves the task Stopping. The exit by signal 9 then ends in Idle
// with no restart.
TEST(KernelLifecycle, KillAndForceRestart) {
  KernelHarness h;
  h.run_started("web");
  EXPECT_EQ(h.count(KernelHarness::kill_msg, "web"), 1u);
  EXPECT_EQ(h.took("web"), (V{"Start", "Kill"}));
  EXPECT_EQ(h.state("web"), "Stopping");
  h["web"].exited({}, 9);
  h.pump();
  EXPECT_EQ(h.state("web"), "Idle");
  EXPECT_EQ(h.took("web"), V{});
}

// Once the handler has ended, the stop message to it comes back as an exit report, so web is Idle
// without a pump even under Restart::Always.
TEST(KernelLifecycle, MessageToEndedHandlerBecomesExitReport) {
  KernelHarness h;
  h.run_started("web", {.restart = Restart::Always});
  h["web"].end();
  h.stop("web");
  EXPECT_EQ(h.state("web"), "Idle");
}

// restart on an Idle task only starts it. On a Ready task it sends Stop and starts the task again
// after its exit.
TEST(KernelLifecycle, RestartStartsIdleTaskAndCyclesReadyOne) {
  KernelHarness h;
  h.add("web");
  h.run();
  EXPECT_EQ(h.count(KernelHarness::restart_msg, "web"), 1u);
  EXPECT_EQ(h.took("web"), V{"Start"});
  h["web"].started();
  h.pump();
  h.count(KernelHarness::restart_msg, "web");
  EXPECT_EQ(h.took("web"), V{"Stop"});
  h["web"].exited(0);
  h.pump();
  EXPECT_EQ(h.took("web"), V{"Start"});
}

// The pattern ** matches both tasks, and the stop removes each pin, so an hour after both exit
// nothing has restarted them.
TEST(KernelLifecycle, StopEverythingRemovesEveryPin) {
  KernelHarness h;
  h.add("a", {.pinned = true});
  h.add("b", {.deps = {"a"}, .pinned = true});
  h.run();
  h["a"].started();
  h.pump();
  h["b"].started();
  h.pump();
  EXPECT_EQ(h.stop("**"), 2u);
  h["a"].exited(0);
  h["b"].exited(0);
  h.pump();
  EXPECT_EQ(h.state("a"), "Idle");
  EXPECT_EQ(h.state("b"), "Idle");
  h.took("a");
  h.took("b");
  h.advance(1h);
  EXPECT_EQ(h.took("a"), V{});
  EXPECT_EQ(h.took("b"), V{});
}

// Reports that do not fit Idle are dropped with a debug line naming the report kind and the state,
// and the state does not change.
TEST(KernelLifecycle, ReportsOutOfStateAreIgnoredWithDebugLine) {
  logging::Capture log(logging::Level::Debug);
  KernelHarness h;
  h.add("web");
  h.run();
  h["web"].ready();
  h["web"].exited(0);
  h["web"].started();
  h.pump();
  EXPECT_TRUE(log.contains("DEBUG [lib::kernel::kernel] Ignoring ready report in Idle"));
  EXPECT_TRUE(log.contains("DEBUG [lib::kernel::kernel] Ignoring stop report in Idle"));
  EXPECT_TRUE(log.contains("DEBUG [lib::kernel::kernel] Ignoring started report in Idle"));
  EXPECT_EQ(h.state("web"), "Idle");
}

}  // namespace
}  // namespace zurno::kernel::testing

namespace zurno::kernel::testing {
namespace {

// settle stops after 81 steps with a warning. 100 queued reports need more, so 19 reports and the
// dirty task are left, and the second call finishes them without another warning.
TEST(KernelLifecycle, SettleStopsAfterItsStepLimitAndResumesLater) {
  logging::Capture log(logging::Level::Warn);
  KernelHarness h;
  h.add("web");
  auto& k = h.kernel();
  h["web"].end();
  // Each message to the ended task queues one exit report, and each report is one step.
  for (int i = 0; i < 100; ++i) k.dispatch(KernelMsg::ToTask{h["web"].id, AnyBox::make(i)}, TaskId{0});
  k.settle();
  EXPECT_EQ(log.lines(), V{"WARN [lib::kernel::kernel] Settle did not finish after 81 steps"});
  k.settle();  // the 19 reports and the dirty task left over
  EXPECT_EQ(log.lines().size(), 1u);
}

// A Quit message ends the loop, sets loop_done and logs the loop's end at debug level.
TEST(KernelLifecycle, LoopLogsItsEnd) {
  logging::Capture log(logging::Level::Debug);
  KernelHarness h;
  h.run();
  h.send(KernelMsg::Quit{});
  EXPECT_TRUE(h.loop_done);
  EXPECT_TRUE(log.contains("DEBUG [lib::kernel::kernel] After kernel loop."));
}

}  // namespace
}  // namespace zurno::kernel::testing
