// Stopping a runner: the stop loop's decisions against a scripted runner on a manual clock, the
// reap's passes, and the kill fallback against real process trees.
#include "client/stop_runner.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "protocol/rpc.hpp"
#include "runner/proc_info.hpp"
#include "runner/runner_fixture.hpp"
#include "support/helper_child.hpp"
#include "support/run_zurno.hpp"
#include "support/send_signal.hpp"

namespace zurno::cli {
namespace {

using namespace std::chrono_literals;
using runner::OwnerInfo;
using runner::RunnerStatus;
using Verb = command::Command::Verb;

// The fields are pid, start time and session id, in the order owner_of builds them. The error
// messages below show pid 42.
const OwnerInfo kOwner{42, 1'000'000, 42};

runner::RunnerRecord record_of(OwnerInfo owner) {
  runner::RunnerRecord r;
  r.owner = owner;
  return r;
}
// These helpers build each RunnerStatus alternative over a record that holds the given owner.
RunnerStatus running(OwnerInfo owner = kOwner) { return {RunnerStatus::Running{record_of(owner)}}; }
RunnerStatus stale() { return {RunnerStatus::Stale{record_of(kOwner)}}; }
RunnerStatus absent() { return {RunnerStatus::Absent{}}; }
RunnerStatus starting() { return {RunnerStatus::Starting{}}; }

// A runner that behaves as its test says, on a manual clock; it records what the stop did to it.
class ScriptedRunner final : public StopIo {
 public:
  // Bound answers with stop_within_ms. Refuse is an error response. Hang sleeps a day on the
  // manual clock. Unreachable is a connect failure. Unreadable is a success that has no
  // stop_within_ms.
  enum class Answer { Bound, Refuse, Hang, Unreachable, Unreadable };

  rt::ManualClock clock;
  const rt::Instant t0 = clock.now();
  // The runner's files as the stop reads them now.
  std::function<RunnerStatus(const ScriptedRunner&)> files = [](const ScriptedRunner&) { return absent(); };
  Answer answer = Answer::Bound;
  // This is the stop_within_ms that a Bound answer sends.
  uint64_t bound_ms = 0;
  std::optional<OwnerInfo> lock_owner;
  // The saved-tasks file, and whether the runner writes a new one when asked (before it answers).
  std::optional<upgrade::FileIdentity> saved;
  bool saves = false;

  struct Kill {
    OwnerInfo owner;
    uint64_t seconds = 0;
    rt::Duration at{};
  };
  // asked records each verb sent. kills records the owner, the seconds and the time since t0 of
  // each kill.
  std::vector<Verb> asked;
  std::vector<Kill> kills;
  int cleanups = 0;

  rt::Duration since() const { return clock.now() - t0; }
  bool killed() const { return !kills.empty(); }

  Result<RunnerStatus> status() override { return files(*this); }
  Result<void> cleanup() override {
    ++cleanups;
    return {};
  }
  asio::awaitable<Result<protocol::Response>> ask(command::Command command) override {
    asked.push_back(command.verb);
    // When saves is set, every ask bumps the inode before it answers, so the stop sees a file
    // identity that is new since it began.
    if (saves) saved = upgrade::FileIdentity{.inode = saved ? saved->inode + 1 : 1};
    switch (answer) {
      case Answer::Bound:
        co_return protocol::Response::ok(1, protocol::Json{{"stop_within_ms", bound_ms}});
      case Answer::Refuse:
        co_return protocol::Response::fail(1, protocol::RpcError::internal("cannot write /saved: denied"));
      case Answer::Hang:
        // A Hang waits on the manual clock, so the stop's own deadline ends the wait long before
        // this sleep does.
        co_await clock.sleep_until(t0 + 24h);
        co_return fail("answered a day late");
      case Answer::Unreachable:
        co_return fail("Failed to connect to runner: Connection refused");
      case Answer::Unreadable:
        co_return protocol::Response::ok(1, protocol::Json{{"matched", 1}});
    }
    co_return fail("unknown answer");
  }
  std::optional<OwnerInfo> starting_owner() override { return lock_owner; }
  Result<void> kill(const OwnerInfo& owner, uint64_t seconds) override {
    kills.push_back({owner, seconds, since()});
    return {};
  }
  std::optional<upgrade::FileIdentity> saved_tasks() override { return saved; }

  // Runs the stop to its end, moving the clock 10 ms whenever everything waits.
  Result<bool> stop(Verb verb, rt::Duration unanswered = kUnansweredStopDeadline) {
    // Each round runs the ready handlers. If the stop is still waiting, the clock moves 10 ms, so
    // every time observed is a multiple of 10 ms. A stop still running after 10 minutes is
    // reported as never ended.
    asio::io_context io;
    std::optional<Result<bool>> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await run_stop(*this, clock, verb, unanswered); },
                   asio::detached);
    while (!out && since() < 10min) {
      io.restart();
      io.poll();
      if (!out) clock.advance(10ms);
    }
    return out.value_or(fail("the stop never ended"));
  }
};

// The formatter renders a success as "<no error>" and a failure as its full chain.
std::string chain(const Result<bool>& r) { return r ? "<no error>" : r.error().full(); }

TEST(StopLoop, NoRunnerIsNotAsked) {
  ScriptedRunner none;
  EXPECT_EQ(none.stop(Verb::Down), false);
  EXPECT_TRUE(none.asked.empty());
  EXPECT_EQ(none.cleanups, 0);

  ScriptedRunner dead;
  dead.files = [](const ScriptedRunner&) { return stale(); };
  // A stale record means the runner is dead. Its files are cleaned up at once, and nothing is
  // asked or waited for.
  EXPECT_EQ(dead.stop(Verb::Quit), false);
  EXPECT_TRUE(dead.asked.empty());
  EXPECT_EQ(dead.cleanups, 1) << "a dead runner's files are removed";
  EXPECT_EQ(dead.since(), 0ms);
}

TEST(StopLoop, ARunnerThatQuitsWithinItsBoundIsNeverKilled) {
  ScriptedRunner r;
  r.bound_ms = 12'000;
  // The runner counts as running until 3 s, then as stale.
  r.files = [](const ScriptedRunner& s) { return s.since() < 3s ? running() : stale(); };
  EXPECT_EQ(r.stop(Verb::Down), true);
  EXPECT_EQ(r.asked, std::vector{Verb::Down}) << "asked once";
  EXPECT_FALSE(r.killed());
  EXPECT_EQ(r.since(), 3s) << "seen gone at the first poll after it went";
  EXPECT_EQ(r.cleanups, 1);
}

TEST(StopLoop, ARunnerPastItsOwnBoundIsKilledFiveSecondsLater) {
  // The kill comes 5 s after the bound. The seconds are whole seconds to the deadline, truncated.
  // For example, 1500 ms gives a deadline of 6500 ms and reports 6, while a bound of 0 kills at 5
  // s and reports 5.
  for (auto [bound_ms, kill_at, seconds] : {std::tuple{1000, 6000ms, 6}, {1500, 6500ms, 6}, {0, 5000ms, 5}}) {
    ScriptedRunner r;
    r.bound_ms = uint64_t(bound_ms);
    r.files = [](const ScriptedRunner& s) { return s.killed() ? absent() : running(); };
    EXPECT_EQ(r.stop(Verb::Quit), true) << chain(r.stop(Verb::Quit));
    ASSERT_EQ(r.kills.size(), 1u) << bound_ms;
    EXPECT_EQ(r.kills[0].at, kill_at) << bound_ms;
    EXPECT_EQ(r.kills[0].seconds, uint64_t(seconds)) << "whole seconds from the start to the deadline";
    EXPECT_EQ(r.kills[0].owner, kOwner);
    EXPECT_EQ(r.asked.size(), 1u) << "never asked again";
  }
}

TEST(StopLoop, WithoutAnAnswerTheKillComesAt35sAndTheLockStillHeldIsAnError) {
  ScriptedRunner r;
  r.answer = ScriptedRunner::Answer::Hang;
  // The runner never leaves, even after the kill. The result is an error whose cause is the ask's
  // timeout. The stop ends at 40 s.
  r.files = [](const ScriptedRunner&) { return running(); };
  auto result = r.stop(Verb::Quit);
  ASSERT_EQ(r.kills.size(), 1u);
  EXPECT_EQ(r.kills[0].at, 35s);
  EXPECT_EQ(r.kills[0].seconds, 35u);
  EXPECT_EQ(chain(result), "killed the runner (pid 42), but its lock is still held: Quit request timed out after 2s");
  EXPECT_EQ(r.since(), 40s);
}

TEST(StopLoop, TheTestSettingShortensTheUnansweredDeadlineOnly) {
  ScriptedRunner r;
  r.answer = ScriptedRunner::Answer::Hang;
  r.files = [](const ScriptedRunner& s) { return s.killed() ? stale() : running(); };
  // A shorter unanswered deadline moves only the kill. The constant itself stays 35 s.
  EXPECT_EQ(r.stop(Verb::Quit, 3s), true);
  ASSERT_EQ(r.kills.size(), 1u);
  EXPECT_EQ(r.kills[0].at, 3s);
  EXPECT_EQ(r.kills[0].seconds, 3u);
  EXPECT_EQ(kUnansweredStopDeadline, 35s);
}

TEST(StopLoop, FailedAnswersKeepTheDeadlineAndAreDroppedWhenTheRunnerGoes) {
  // Neither answer gives a bound, so the 35 s deadline stands. The runner leaves at 20 s on its
  // own, without a kill.
  for (auto answer : {ScriptedRunner::Answer::Unreachable, ScriptedRunner::Answer::Unreadable}) {
    ScriptedRunner r;
    r.answer = answer;
    r.files = [](const ScriptedRunner& s) { return s.since() < 20s ? running() : absent(); };
    EXPECT_EQ(r.stop(Verb::Quit), true);
    EXPECT_FALSE(r.killed()) << "the 35 s deadline stands";
    EXPECT_EQ(r.since(), 20s);
  }
  ScriptedRunner r;
  r.answer = ScriptedRunner::Answer::Unreadable;
  r.files = [](const ScriptedRunner&) { return running(); };
  auto result = r.stop(Verb::Quit);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "killed the runner (pid 42), but its lock is still held");
  // The chain has two entries: the lock error, with the failed answer as its cause.
  EXPECT_EQ(result.error().chain().size(), 2u) << "the unreadable answer is the cause: " << chain(result);
}

TEST(StopLoop, ARefusedDownThatStopsAnywayIsAnError) {
  ScriptedRunner down;
  down.answer = ScriptedRunner::Answer::Refuse;
  // The runner refuses the down, then leaves at 1 s anyway.
  down.files = [](const ScriptedRunner& s) { return s.since() < 1s ? running() : stale(); };
  EXPECT_EQ(chain(down.stop(Verb::Down)), "the runner stopped without saving its tasks: cannot write /saved: denied");

  ScriptedRunner quit;
  quit.answer = ScriptedRunner::Answer::Refuse;
  quit.files = down.files;
  EXPECT_EQ(quit.stop(Verb::Quit), true) << "a quit saves nothing, so nothing was lost";
}

// Once the runner had to be killed, or went (killed by another client or by hand) without
// answering, only a saved-tasks file written since the stop began shows that a `down` saved the
// tasks: a runner that ended before it wrote one did not, whatever it answered, and an older file
// is not this stop's save. A runner that answered and went on its own is trusted.
TEST(StopLoop, ADownTrustsOnlyASaveWrittenWhenItsRunnerWasKilledOrWentUnanswered) {
  using A = ScriptedRunner::Answer;
  // The inode 7 stands for a file that already existed before the stop began.
  const upgrade::FileIdentity older{.inode = 7};
  const std::string kUnsaved = "the runner stopped without saving its tasks: ";
  const std::string kKilled = kUnsaved + "it was killed before writing them";
  const std::string kUnanswered = kUnsaved + "it ended without answering";
  const std::string kTimedOut = ": Quit request timed out after 2s";
  const std::string kRefused = ": Failed to connect to runner: Connection refused";
  struct Case {
    std::string name;
    bool killed;  // else it goes by itself at 1 s, before the deadline
    Verb verb;
    A answer;
    bool saves;
    std::optional<upgrade::FileIdentity> before;
    std::string want;  // the error's chain, or "" for stopped
  } cases[] = {
      {"no answer, no file", true, Verb::Down, A::Hang, false, std::nullopt, kKilled + kTimedOut},
      {"no answer, an older file", true, Verb::Down, A::Hang, false, older, kKilled + kTimedOut},
      {"unreachable", true, Verb::Down, A::Unreachable, false, std::nullopt, kKilled + kRefused},
      {"answered, but wrote nothing", true, Verb::Down, A::Bound, false, older, kKilled},
      {"saved, then wedged", true, Verb::Down, A::Bound, true, std::nullopt, ""},
      {"saved over an older file", true, Verb::Down, A::Bound, true, older, ""},
      {"a quit saves nothing", true, Verb::Quit, A::Hang, false, std::nullopt, ""},
      {"gone unanswered, no file", false, Verb::Down, A::Hang, false, std::nullopt, kUnanswered + kTimedOut},
      {"gone unanswered, an older file", false, Verb::Down, A::Hang, false, older, kUnanswered + kTimedOut},
      {"gone unreachable", false, Verb::Down, A::Unreachable, false, std::nullopt, kUnanswered + kRefused},
      {"gone unanswered, saved", false, Verb::Down, A::Hang, true, older, ""},
      {"gone after answering, wrote nothing", false, Verb::Down, A::Bound, false, older, ""},
      {"gone unanswered, a quit", false, Verb::Quit, A::Hang, false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ScriptedRunner r;
    r.answer = c.answer;
    r.saves = c.saves;
    r.saved = c.before;
    // In killed cases, the runner leaves only once it is killed. Otherwise it has a 60 s bound and
    // leaves at 1 s, before any kill.
    if (c.killed) {
      r.files = [](const ScriptedRunner& s) { return s.killed() ? stale() : running(); };
    } else {
      r.bound_ms = 60'000;
      r.files = [](const ScriptedRunner& s) { return s.since() < 1s ? running() : stale(); };
    }
    // The 3 s unanswered deadline keeps the killed Hang cases short.
    auto result = r.stop(c.verb, 3s);
    EXPECT_EQ(r.kills.size(), c.killed ? 1u : 0u) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(result, true) << c.name << ": " << chain(result);
    } else {
      EXPECT_EQ(chain(result), c.want) << c.name;
    }
  }
}

TEST(StopLoop, AnotherRunnerInTheRecordMeansThisOneStopped) {
  ScriptedRunner r;
  r.bound_ms = 60'000;
  // At 1 s the record names a new owner, which counts as this runner having stopped.
  r.files = [](const ScriptedRunner& s) {
    return s.since() < 1s ? running() : running(OwnerInfo{43, 2'000'000, 43});
  };
  EXPECT_EQ(r.stop(Verb::Quit), true);
  EXPECT_FALSE(r.killed());
  EXPECT_EQ(r.asked.size(), 1u) << "the new runner is not asked";
  EXPECT_EQ(r.since(), 1s);
}

TEST(StopLoop, AStartingRunnerIsKilledByItsLockFileOwnerAtTheDeadline) {
  ScriptedRunner r;
  r.lock_owner = OwnerInfo{77, 5, 77};
  // The runner stays Starting until it is killed. The stop never asks it and kills the owner from
  // its lock file.
  r.files = [](const ScriptedRunner& s) { return s.killed() ? stale() : starting(); };
  EXPECT_EQ(chain(r.stop(Verb::Down)), "the runner stopped without saving its tasks: it was killed before writing them");
  EXPECT_TRUE(r.asked.empty()) << "a starting runner is never asked";
  ASSERT_EQ(r.kills.size(), 1u);
  EXPECT_EQ(r.kills[0].owner, *r.lock_owner);
  EXPECT_EQ(r.kills[0].at, 35s);

  ScriptedRunner wedged;
  wedged.files = [](const ScriptedRunner&) { return starting(); };
  // Without a lock owner there is nothing to kill, so the stop fails once 35 s have passed.
  EXPECT_EQ(chain(wedged.stop(Verb::Down)), "runner is wedged starting up but wrote no identity to kill");
  EXPECT_EQ(wedged.since(), 35s);
}

TEST(StopLoop, AHugeBoundDoesNotOverflowTheDeadline) {
  ScriptedRunner r;
  // The largest possible bound. If bound plus grace wrapped around, the deadline would fall early
  // and bring a kill that this test rules out.
  r.bound_ms = ~uint64_t{0};
  r.files = [](const ScriptedRunner& s) { return s.since() < 2s ? running() : absent(); };
  EXPECT_EQ(r.stop(Verb::Quit), true);
  EXPECT_FALSE(r.killed());
}

// --- reap passes -------------------------------------------------------------------------------

struct Reaped {
  std::vector<pid_t> killed;
  std::string notes;
  int lists = 0;
};

// The listing callback is wrapped to count calls, and killed pids are recorded. The {1} argument
// puts pid 1 among those never killed; the first listing contains pid 1.
Reaped reap_with(std::function<Result<std::vector<pid_t>>(int)> list) {
  Reaped out;
  reap_passes(
      [&](int pass) {
        ++out.lists;
        return list(pass);
      },
      [&](pid_t pid) { out.killed.push_back(pid); }, {1}, [&](std::string_view t) { out.notes += t; });
  return out;
}

TEST(ReapPasses, EndAtThePassThatFindsNobodyNew) {
  // Pass 0 kills 10 and 11, skipping 1. Pass 1 kills only 12, the new pid. Pass 2 finds nothing
  // new and ends the reap after three listings.
  auto r = reap_with([](int pass) -> Result<std::vector<pid_t>> {
    if (pass == 0) return std::vector<pid_t>{1, 10, 11};
    if (pass == 1) return std::vector<pid_t>{11, 12};
    return std::vector<pid_t>{12};
  });
  EXPECT_EQ(r.killed, (std::vector<pid_t>{10, 11, 12})) << "the runner and known pids are not killed again";
  EXPECT_EQ(r.lists, 3);
  EXPECT_EQ(r.notes, "");
}

TEST(ReapPasses, ProcessesThatKeepAppearingStopTheReapAfterEightPasses) {
  // Every pass shows three new pids. Eight passes kill 24, and a ninth listing counts the 3
  // survivors.
  auto r = reap_with([](int pass) -> Result<std::vector<pid_t>> {
    return std::vector<pid_t>{pid_t(100 + pass), pid_t(200 + pass), pid_t(300 + pass)};
  });
  EXPECT_EQ(r.killed.size(), 24u);
  EXPECT_EQ(r.lists, 9) << "eight passes and one count";
  EXPECT_EQ(r.notes, "3 task process(es) survived the reap.\n");
}

TEST(ReapPasses, AFailedListingIsReportedAndEndsTheReap) {
  auto r = reap_with([](int pass) -> Result<std::vector<pid_t>> {
    // The first pass kills 10. The second listing fails, and its error chain becomes a note that
    // ends the reap.
    if (pass == 0) return std::vector<pid_t>{10};
    return std::unexpected(Error("no /proc").context("cannot list the processes in /proc"));
  });
  EXPECT_EQ(r.killed, std::vector<pid_t>{10});
  EXPECT_EQ(r.notes, "Failed to reap the runner's tasks: cannot list the processes in /proc: no /proc\n");
}

}  // namespace
}  // namespace zurno::cli

// --- the kill fallback on real processes -----------------------------------------------------------

namespace zurno::runner::testing {
namespace {

void say(const char* role) {
  // The output is flushed at once so the parent can read the pid through the pipe while this
  // process stays alive.
  std::printf("%s %d\n", role, ::getpid());
  std::fflush(stdout);
}

[[noreturn]] void linger() {
  ::signal(SIGHUP, SIG_IGN);
  for (;;) ::pause();
}

// A stand-in runner with tasks: with "session" it leads its own session. Child `a` leads a session
// of its own (as a task on a terminal does) with a grandchild `a1`; child `b` stays in the runner's
// session with a grandchild `b1`. Every process prints "<role> <pid>" and ignores SIGHUP; the
// runner answers SIGUSR1 with "alive".
ZURNO_TEST_HELPER(runner_with_tasks) {
  if (!args.empty() && args[0] == "session") ::setsid();
  for (const char* role : {"a", "b"}) {
    if (::fork() == 0) {
      // Only a calls setsid, so b and b1 stay in the runner's session.
      if (role[0] == 'a') ::setsid();
      if (::fork() == 0) {
        say(role[0] == 'a' ? "a1" : "b1");
        linger();
      }
      say(role);
      linger();
    }
  }
  ::signal(SIGUSR1, [](int) { (void)!::write(1, "alive\n", 6); });
  say("runner");
  linger();
}

bool dead(pid_t pid) {
  auto info = process_start_info(pid);
  // A process counts as dead when it is gone or is a zombie not yet reaped.
  return !info || info->status == kZombieStatus;
}

class KillFallbackTest : public RunnerTest {
 protected:
  // Starts the stand-in and reads the pid of each role.
  std::map<std::string, pid_t> start(Child& child) {
    std::map<std::string, pid_t> pids;
    // Reading stops at five roles or at end of output. A short read fails the count check.
    while (pids.size() < 5) {
      auto line = child.read_line();
      if (!line) break;
      auto space = line->find(' ');
      pids[line->substr(0, space)] = pid_t(std::stol(line->substr(space + 1)));
    }
    EXPECT_EQ(pids.size(), 5u);
    return pids;
  }
  OwnerInfo owner_of(pid_t pid) {
    // The owner is built as pid, start time (0 if unreadable) and session id, as the kill fallback
    // matches it.
    return OwnerInfo{uint32_t(pid), process_start_time(pid).value_or(0), uint32_t(::getsid(pid))};
  }
};

TEST_F(KillFallbackTest, KillsARunnerThatLeadsItsSessionWithEveryTaskProcess) {
  Child runner("runner_with_tasks", {"session"});
  auto pids = start(runner);
  std::string notes;
  // The runner leads its session, so the kill reaches all five processes, including a's separate
  // session. One note names the pid and the given seconds.
  auto killed = cli::kill_runner_and_reap(owner_of(pids["runner"]), 7, [&](std::string_view t) { notes += t; });
  ASSERT_TRUE(killed) << killed.error().full();
  EXPECT_EQ(notes, fmt::format("Runner did not stop within 7s; killed pid {}.\n", pids["runner"]));
  for (auto& [role, pid] : pids) EXPECT_TRUE(eventually([&] { return dead(pid); })) << role << " survived";
}

TEST_F(KillFallbackTest, ARunnerOutsideItsOwnSessionTakesOnlyItsTasksSessionsAndChildren) {
  Child runner("runner_with_tasks", {});
  auto pids = start(runner);
  ASSERT_EQ(::getsid(pids["runner"]), ::getsid(0)) << "the stand-in shares this test's session";
  auto killed = cli::kill_runner_and_reap(owner_of(pids["runner"]), 1, [](std::string_view) {});
  ASSERT_TRUE(killed);
  for (const char* role : {"runner", "a", "a1", "b"})
    EXPECT_TRUE(eventually([&] { return dead(pids[role]); })) << role << " survived";
  // b1 is a grandchild in the test's own session, so it is left alive and killed by hand.
  EXPECT_FALSE(dead(pids["b1"])) << "a session the runner does not lead is not reaped";
  zurno::testing::send_signal(pids["b1"], SIGKILL);
  EXPECT_TRUE(eventually([&] { return dead(pids["b1"]); }));
}

TEST_F(KillFallbackTest, APidThatIsNoLongerTheRunnerIsLeftAlone) {
  Child runner("runner_with_tasks", {"session"});
  auto pids = start(runner);
  auto owner = owner_of(pids["runner"]);
  // A changed start time no longer matches the process, so nothing is killed and no note is
  // written.
  owner.start_time += 1;
  std::string notes;
  EXPECT_TRUE(cli::kill_runner_and_reap(owner, 7, [&](std::string_view t) { notes += t; }));
  EXPECT_EQ(notes, "");
  // The runner answers the signal, which shows it was neither killed nor stopped.
  runner.kill(SIGUSR1);
  EXPECT_EQ(runner.read_line(), "alive") << "neither killed nor stopped";
  // The task sessions go with the runner's own reap.
  EXPECT_TRUE(cli::kill_runner_and_reap(owner_of(pids["runner"]), 7, [](std::string_view) {}));
  for (auto& [role, pid] : pids) EXPECT_TRUE(eventually([&] { return dead(pid); })) << role;
}

TEST_F(KillFallbackTest, ARunnerWedgedStartingIsKilledByTheOwnerInItsLockFile) {
  auto root = make_dir("wedged");
  Child holder("hold_lock", {"--dir", root.string(), "--kind", "project"});
  ASSERT_EQ(holder.read_line(), "ready");
  ::setenv(cli::kStopDeadlineTestVar, "1000", 1);
  auto down = zurno::testing::run_zurno({"-C", root.string(), "down"});
  ::unsetenv(cli::kStopDeadlineTestVar);
  // Never asked, it saved nothing: `down` promises no tasks back.
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.out, "");
  EXPECT_EQ(down.err, fmt::format("Runner did not stop within 1s; killed pid {}.\n"
                                  "Error: the runner stopped without saving its tasks: it was killed before writing them\n",
                                  holder.pid()));
  // The lock holder ends by SIGKILL.
  EXPECT_EQ(holder.wait(), 128 + SIGKILL);
}

TEST_F(KillFallbackTest, SessionProcessesListsLiveMembersButTheExcludedOne) {
  Child runner("runner_with_tasks", {"session"});
  auto pids = start(runner);
  pid_t sids[] = {pids["runner"], pids["a"]};
  // Members of both sessions are listed, except b. b1, in the runner's session, is still listed.
  auto listed = session_processes(sids, pids["b"]);
  ASSERT_TRUE(listed) << listed.error().full();
  std::sort(listed->begin(), listed->end());
  std::vector<pid_t> want{pids["runner"], pids["a"], pids["a1"], pids["b1"]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*listed, want);
  EXPECT_TRUE(cli::kill_runner_and_reap(owner_of(pids["runner"]), 7, [](std::string_view) {}));
  for (auto& [role, pid] : pids) EXPECT_TRUE(eventually([&] { return dead(pid); })) << role;
  // Once every process is dead, nothing is listed even with no pid excluded.
  auto after = session_processes(sids, 0);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty()) << "zombies are not listed";
}

}  // namespace
}  // namespace zurno::runner::testing
