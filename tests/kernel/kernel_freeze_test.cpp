/*
 * Tests how the kernel shuts down, saves and freezes its tasks, driven through KernelHarness on a
 * manual clock. The `shutdown` and `freeze` helpers send a message with a oneshot reply and return
 * the receiver. Because `send` pumps the loop, each test can call `try_recv` right away to see
 * whether the kernel has answered yet. Fake tasks answer a freeze by echoing its generation
 * through `frozen`, and `freeze_gen` finds that generation. A `SaverLog` shared by the test and
 * the saver records every `FrozenTasks` handed to the saver, and can make the save fail.
 */
#include <gtest/gtest.h>

#include "kernel_harness.hpp"

namespace zurno::kernel::testing {
namespace {

using V = std::vector<std::string>;
using FreezeReply = std::expected<FrozenTasks, std::string>;

struct Shutdown {
  rt::ReplyReceiver<StopReply> reply;
};

// With `save` set, this is the saving shutdown; the reply carries `stop_within` and, when saving
// was given up, `save_error`.
Shutdown shutdown(KernelHarness& h, bool save) {
  auto [tx, rx] = rt::oneshot<StopReply>();
  h.send(KernelMsg::Shutdown{save, std::move(tx)});
  return {std::move(rx)};
}

// Answered with the frozen tasks, or an error string when the freeze is refused or a task can't be
// carried.
rt::ReplyReceiver<FreezeReply> freeze(KernelHarness& h) {
  auto [tx, rx] = rt::oneshot<FreezeReply>();
  h.send(KernelMsg::Freeze{std::move(tx)});
  return std::move(rx);
}

// The generation of the last Freeze a fake task got.
uint64_t freeze_gen(FakeTask& t) {
  // Moves pending inbox messages into `kept` first, so a Freeze sent since the last take is found;
  // scanning from the back gives the newest one, and 0 means none arrived.
  t.take();
  for (auto it = t.kept.rbegin(); it != t.kept.rend(); ++it)
    if (auto f = it->get<TaskMsg::Freeze>()) return f->generation;
  return 0;
}

// db (5 s stop timeout) and api (10 s) depending on it, both ready.
void ready_chain(KernelHarness& h) {
  // The expected stop bounds fit each task's stop timeout plus 10 s per task: 5 + 10 + 2×10 gives
  // the 35 s seen below.
  h.add("db", {.stop_timeout = 5s});
  h.add("api", {.deps = {"db"}, .stop_timeout = 10s, .pinned = true});
}
void bring_up(KernelHarness& h) { h.bring_up({"db", "api"}); }

struct SaverLog {
  std::vector<FrozenTasks> calls;
  std::optional<std::string> fail;
};

// The closure holds the shared log, so the test can still read the calls after the kernel owns the
// saver. It records before failing, so a failing save still appears in `calls`.
TaskSaver saver(std::shared_ptr<SaverLog> log) {
  return [log](FrozenTasks t) -> Result<void> {
    log->calls.push_back(std::move(t));
    if (log->fail) return fail(*log->fail);
    return {};
  };
}

// The ready chain on a kernel whose saver records into `log`, running.
void saving_chain(KernelHarness& h, std::shared_ptr<SaverLog> log) {
  // Must come before `run`, which moves the kernel into the loop and empties the harness's handle.
  h.kernel().set_saver(saver(std::move(log)));
  ready_chain(h);
  h.run();
  bring_up(h);
}

TEST(KernelShutdown, QuitStopsDependentsFirstWithinTheStopBound) {
  KernelHarness h;
  ready_chain(h);
  h.run();
  bring_up(h);
  // Only api is stopped first because it depends on db; db's Stop waits until api has exited.
  auto q = shutdown(h, false);
  EXPECT_EQ(q.reply.try_recv()->stop_within, 35s);
  EXPECT_EQ(h.took("api"), V{"Stop"});
  EXPECT_EQ(h.took("db"), V{});
  h["api"].exited(0);
  h.pump();
  EXPECT_EQ(h.took("db"), V{"Stop"});
  EXPECT_FALSE(h.loop_done);
  h["db"].exited(0);
  h.pump();
  EXPECT_TRUE(h.loop_done);
}

TEST(KernelShutdown, QuitWithNothingActiveAndSecondQuitEndAtOnce) {
  {
    KernelHarness h;
    h.add("web");
    h.run();
    // web was registered but never started, so nothing has to stop and the loop ends inside this
    // call.
    EXPECT_EQ(shutdown(h, false).reply.try_recv()->stop_within, 0s);
    EXPECT_TRUE(h.loop_done);
  }
  KernelHarness h;
  ready_chain(h);
  h.run();
  bring_up(h);
  shutdown(h, false);
  EXPECT_FALSE(h.loop_done);
  // The second quit gives up waiting on the first and ends the loop at once.
  EXPECT_EQ(shutdown(h, false).reply.try_recv()->stop_within, 0s);
  EXPECT_TRUE(h.loop_done);
  EXPECT_EQ(h.took("db"), V{}) << "the loop ended; db's mailbox closed";
  EXPECT_TRUE(h["db"].inbox.is_closed());
}

TEST(KernelShutdown, DownSavesInListingOrderThenStops) {
  auto log = std::make_shared<SaverLog>();
  KernelHarness h;
  h.kernel().set_saver(saver(log));
  ready_chain(h);
  h.add("job", {.job = true, .restart = Restart::Always});
  h.run();
  bring_up(h);
  auto d = shutdown(h, true);
  EXPECT_FALSE(d.reply.try_recv()) << "answered once the save is done";
  // Messages held back during the save.
  h.send(KernelMsg::Start{CountReply(), *parse_target("job")->into_local()});
  auto gen = freeze_gen(h["db"]);
  ASSERT_GT(gen, 0u);
  h["api"].frozen(freeze_gen(h["api"]));
  h["db"].frozen(gen);
  h.pump();
  // The saver runs only once every task has answered, job included.
  EXPECT_TRUE(log->calls.empty()) << "job has not answered";
  h["job"].frozen(freeze_gen(h["job"]));
  h.pump();
  ASSERT_EQ(log->calls.size(), 1u);
  const auto& saved = log->calls[0];
  ASSERT_EQ(saved.tasks.size(), 3u);
  EXPECT_EQ(saved.tasks[0].path, "db");
  EXPECT_EQ(saved.tasks[1].path, "api");
  EXPECT_EQ(saved.tasks[2].path, "job");
  EXPECT_EQ(saved.tasks[0].stop_timeout_ms, 5000u);
  EXPECT_EQ(saved.tasks[1].stop_timeout_ms, std::nullopt) << "the default 10 s is not written";
  EXPECT_TRUE(saved.tasks[1].pinned);
  EXPECT_EQ(saved.tasks[1].deps, std::vector<TaskId>{h["db"].id});
  // api started on this clock at time zero; job was never started, so it has no time.
  EXPECT_EQ(saved.tasks[1].last_start_secs_ago, 0u);
  EXPECT_EQ(saved.tasks[2].last_start_secs_ago, std::nullopt);
  // Three ids, 1 to 3, were handed out to the fake tasks.
  EXPECT_EQ(saved.next_task_id, 4u);
  auto r = d.reply.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stop_within, 35s);
  EXPECT_EQ(r->save_error, std::nullopt);
  EXPECT_EQ(h.took("api"), (V{"Thaw", "Stop"}));
  EXPECT_EQ(h.took("job"), V{"Thaw"}) << "the held-back start runs while shutting down: nothing is wanted";
}

TEST(KernelShutdown, DuringSaveSecondDownIsDroppedAndSaveShutdownAnsweredAtOnce) {
  auto log = std::make_shared<SaverLog>();
  KernelHarness h;
  saving_chain(h, log);
  shutdown(h, true);
  // A plain Down during the save is dropped, as the expected messages show.
  h.send(KernelMsg::Down{});
  auto second = shutdown(h, true);
  auto r = second.reply.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stop_within, 45s) << "20 + 15 for the chain, plus 10 for the save";
  EXPECT_EQ(h.took("api"), V{"Freeze"}) << "nothing else was done";
}

TEST(KernelShutdown, SaveDeadlineGivesUpAndStops) {
  logging::Capture cap(logging::Level::Warn);
  auto log = std::make_shared<SaverLog>();
  KernelHarness h;
  saving_chain(h, log);
  auto d = shutdown(h, true);
  h["db"].frozen(freeze_gen(h["db"]));
  // One nanosecond short of the 10 s save deadline, the reply is still held back.
  h.advance(10s - 1ns);
  EXPECT_FALSE(d.reply.try_recv());
  h.advance(1ns);
  EXPECT_TRUE(cap.contains("WARN [lib::kernel::kernel] Not saving the tasks: a task did not freeze in time"));
  // api never answered its freeze, so the saver is not called at all.
  EXPECT_TRUE(log->calls.empty());
  auto r = d.reply.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->save_error, "a task did not freeze in time");
  EXPECT_EQ(h.took("api"), (V{"Freeze", "Thaw", "Stop"}));
}

TEST(KernelShutdown, SaveThatCannotStartStillLetsDownFinish) {
  logging::Capture cap(logging::Level::Warn);
  auto log = std::make_shared<SaverLog>();
  KernelHarness h;
  h.kernel().set_saver(saver(log));
  h.add("web");
  h.run();
  // Closing web's mailbox makes the freeze fail before it starts; the shutdown must still end the
  // loop.
  h["web"].end();
  auto d = shutdown(h, true);
  EXPECT_TRUE(cap.contains("WARN [lib::kernel::kernel] Not saving the tasks: task TaskId(1) has stopped"));
  auto r = d.reply.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->save_error, "task TaskId(1) has stopped");
  EXPECT_TRUE(log->calls.empty());
  EXPECT_TRUE(h.loop_done) << "the kernel must not stay frozen";
}

TEST(KernelShutdown, FailedSaveIsReportedToTheCaller) {
  logging::Capture cap(logging::Level::Warn);
  auto log = std::make_shared<SaverLog>();
  log->fail = "disk full";
  KernelHarness h;
  h.kernel().set_saver(saver(log));
  h.add("web");
  h.run();
  auto d = shutdown(h, true);
  // The saver is called and fails; its message becomes the caller's `save_error`.
  h["web"].frozen(freeze_gen(h["web"]));
  h.pump();
  EXPECT_TRUE(cap.contains("WARN [lib::kernel::kernel] Not saving the tasks: disk full"));
  auto r = d.reply.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->save_error, "disk full");
  EXPECT_TRUE(h.loop_done);
}

TEST(KernelShutdown, QuitDuringSaveAbandonsIt) {
  auto log = std::make_shared<SaverLog>();
  KernelHarness h;
  h.kernel().set_saver(saver(log));
  h.add("web", {.pinned = true});
  h.run();
  h["web"].started();
  h.pump();
  auto d = shutdown(h, true);
  // The quit answers the pending save at once with an error; its 20 s bound is web's 10 s plus 10
  // s.
  auto q = shutdown(h, false);
  EXPECT_EQ(q.reply.try_recv()->stop_within, 20s);
  EXPECT_TRUE(d.reply.try_recv()->save_error.has_value());
  // A freeze answer arriving after the save was abandoned must not call the saver.
  h["web"].frozen(freeze_gen(h["web"]));
  h.pump();
  EXPECT_TRUE(log->calls.empty());
  // Drains web's messages so the exit below is the only thing left to process.
  h.took("web");
  h["web"].exited(0);
  h.pump();
  EXPECT_TRUE(h.loop_done);
}

TEST(KernelShutdown, DownWithoutSaverIsPlainShutdown) {
  KernelHarness h;
  h.add("web");
  h.run();
  h.send(KernelMsg::Down{});
  // Without a saver, Down behaves like a quit, and web never started, so the loop ends here.
  EXPECT_TRUE(h.loop_done);
}

TEST(KernelFreeze, UpgradeFreezeHoldsMessagesAndReplaysThemInOrder) {
  KernelHarness h;
  h.add("console", {.space = "zurno"});
  h.add("web", {.pinned = true, .restart = Restart::Always});
  h.run();
  h["console"].take();
  h["web"].started();
  // The first failure puts web into a 100 ms back-off.
  h["web"].exited(1);  // back-off timer of 100 ms
  h.pump();
  // Lets console receive tree notices, which the label check below relies on.
  h.send(KernelMsg::WatchTree{TaskKey{}, true}, h["console"].id);
  h["console"].take();
  // Clears console's record so the later scan sees only notices sent after the freeze.
  h["console"].kept.clear();
  auto f = freeze(h);
  // Held back: two renames (order matters), a start, and the back-off timer.
  for (auto label : {"first", "second"}) {
    auto [tx, rx] = rt::oneshot<uint64_t>();
    h.send(KernelMsg::Rename{std::move(tx), LocalTarget::everything(), label});
  }
  // The back-off deadline passes during the freeze, but its timer event is held back with the
  // messages.
  h.advance(1s);
  // Queries are answered while frozen, and the held renames have not yet applied a label.
  EXPECT_EQ(h.query(KernelQuery::Kind::Ls, "web").ls.at(0).label, std::nullopt) << "queries are answered";
  EXPECT_EQ(h.state("web"), "Backoff(ExitInfo { code: Some(1), signal: None, ready_timeout: false })");
  h["console"].frozen(freeze_gen(h["console"]));
  h["web"].frozen(freeze_gen(h["web"]));
  h.pump();
  auto frozen = f.try_recv();
  ASSERT_TRUE(frozen && frozen->has_value());
  ASSERT_EQ((*frozen)->tasks.size(), 2u);
  EXPECT_EQ((*frozen)->tasks[0].path, "web");
  // The record keeps 0 ms because the deadline had already passed when the tasks froze.
  EXPECT_EQ((*frozen)->tasks[0].timer_ms, 0u) << "the back-off deadline has passed";
  EXPECT_EQ((*frozen)->tasks[1].space, "zurno");
  // Still frozen until Thaw.
  EXPECT_EQ(h.freeze_answer(), "a freeze is already in progress");
  h.send(KernelMsg::Thaw{});
  // After the thaw the held renames run in order, so the later one's label wins.
  EXPECT_EQ(h.query(KernelQuery::Kind::Ls, "web").ls.at(0).label, "second");
  std::vector<std::string> labels;
  h["console"].take();
  for (auto& m : h["console"].kept)
    if (auto to = m.get<TaskMsg::ToTask>())
      if (auto ev = to->value.get<TreeNotice>(); ev && ev->event.kind == TreeEvent::Kind::Label)
        labels.push_back(*ev->event.label);
  EXPECT_EQ(labels, (V{"first", "second"}));
  EXPECT_EQ(h.took("web"), (V{"Thaw", "Start"})) << "the held-back timer ends the back-off after the thaw";
}

TEST(KernelFreeze, RefusalsAndStaleAnswers) {
  KernelHarness h;
  h.add("web");
  h.run();
  auto first = freeze(h);
  // The first freeze's generation, kept to be replayed as a stale answer later.
  auto gen1 = freeze_gen(h["web"]);
  EXPECT_EQ(h.freeze_answer(), "a freeze is already in progress");
  h.send(KernelMsg::Thaw{});
  auto second = freeze(h);
  // The second freeze has a newer generation, so this answer is ignored.
  h["web"].frozen(gen1);  // an answer to the earlier freeze
  h.pump();
  EXPECT_FALSE(second.try_recv()) << "a stale answer must not complete the freeze";
  EXPECT_TRUE(first.is_closed()) << "the thawed freeze's requester sees its cell closed";
  h["web"].frozen(freeze_gen(h["web"]));
  h.pump();
  EXPECT_TRUE(second.try_recv()->has_value());
  h.send(KernelMsg::Thaw{});
  h.send(KernelMsg::Quit{});
  // After the thaw and quit, web has nothing to stop, so the loop ends and nothing answers the
  // freeze.
  EXPECT_EQ(h.freeze_answer(), "<none>") << "the loop has ended";
}

TEST(KernelFreeze, FreezeDuringShutdownIsRefused) {
  KernelHarness h;
  h.add("web", {.pinned = true});
  h.run();
  // web has started, so the quit waits for it to stop and the loop stays alive to refuse the
  // freeze.
  h["web"].started();
  h.send(KernelMsg::Quit{});
  EXPECT_EQ(h.freeze_answer(), "the runner is shutting down");
}

TEST(KernelFreeze, EndedHandlerFailsUpgradeWithItsName) {
  KernelHarness h;
  h.add("web");
  h.run();
  h["web"].end();
  auto f = freeze(h);
  auto r = f.try_recv();
  ASSERT_TRUE(r);
  // The error names the task by its path.
  EXPECT_EQ(r->error(), "task web can't be carried across: its handler has stopped");
}

TEST(KernelFreeze, EmptyKernelCompletesAtOnce) {
  auto log = std::make_shared<SaverLog>();
  KernelHarness h;
  h.kernel().set_saver(saver(log));
  // Uses up id 1 with no task, so the frozen record's next id is 2.
  h.runner.next_id();
  h.run();
  auto f = freeze(h);
  auto r = f.try_recv();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_TRUE((*r)->tasks.empty());
  EXPECT_EQ((*r)->next_task_id, 2u);
  h.send(KernelMsg::Thaw{});
  // With no tasks, the saving shutdown calls the saver right away and the loop ends.
  auto d = shutdown(h, true);
  ASSERT_EQ(log->calls.size(), 1u);
  EXPECT_TRUE(log->calls[0].tasks.empty());
  EXPECT_TRUE(h.loop_done);
}

TEST(KernelFreeze, DownDuringUpgradeIsHeldAndRunsAfterThaw) {
  auto log = std::make_shared<SaverLog>();
  KernelHarness h;
  h.kernel().set_saver(saver(log));
  h.add("web");
  h.run();
  auto f = freeze(h);
  // Held until the thaw; then it starts a new freeze round, so web must answer again with the
  // newer generation.
  h.send(KernelMsg::Down{});
  h["web"].frozen(freeze_gen(h["web"]));
  h.pump();
  ASSERT_TRUE(f.try_recv());
  EXPECT_TRUE(log->calls.empty());
  h.send(KernelMsg::Thaw{});
  h["web"].frozen(freeze_gen(h["web"]));
  h.pump();
  EXPECT_EQ(log->calls.size(), 1u);
  EXPECT_TRUE(h.loop_done);
}

TEST(KernelFreeze, BackoffRecordKeepsWhatIsLeftOfItsTimer) {
  KernelHarness h;
  h.add("web", {.pinned = true, .restart = Restart::Always});
  h.run();
  // Each failure doubles the back-off. After the first two, the clock moves past their deadlines
  // so web restarts; the third leaves a 400 ms back-off running.
  for (int i = 0; i < 3; ++i) {  // back-offs of 0.1, 0.2, then 0.4 s
    h["web"].started();
    h["web"].exited(1);
    h.pump();
    if (i < 2) h.advance(i == 0 ? 100ms : 200ms);
  }
  // 150 ms into the 400 ms back-off, so 250 ms of its timer should be saved.
  h.advance(150ms);
  auto f = freeze(h);
  h["web"].frozen(freeze_gen(h["web"]));
  h.pump();
  auto r = f.try_recv();
  ASSERT_TRUE(r && r->has_value());
  const auto& t = (*r)->tasks.at(0);
  EXPECT_EQ(t.timer_ms, 250u);
  EXPECT_EQ(t.attempts, 3u);
  EXPECT_EQ(t.state.kind, TaskState::Kind::Backoff);
}

}  // namespace
}  // namespace zurno::kernel::testing

namespace zurno::kernel::testing {
namespace {

TEST(KernelShutdown, StopBoundCountsEachTaskOnceEvenInACycle) {
  KernelHarness h;
  for (auto name : {"a", "b"}) {
    auto it = h.item(name);
    // A saved Ready state lets the tasks count as active without running the loop.
    snapshot::Task saved;
    saved.state = TaskState::of(TaskState::Kind::Ready);
    it.saved = saved;
    ASSERT_TRUE(h.kernel().add_task(std::move(it)));
  }
  h.kernel().add_edge(h["a"].id, h["b"].id);
  h.kernel().add_edge(h["b"].id, h["a"].id);
  // Despite the a–b cycle, each 10 s task adds to the bound once: 10 + 10 + 2×10 = 40 s.
  EXPECT_EQ(h.kernel().stop_bound(), 40s);
}

TEST(KernelShutdown, ReportForRemovedTaskIsIgnored) {
  KernelHarness h;
  h.add("web");
  auto& k = h.kernel();
  h["web"].end();
  k.dispatch(KernelMsg::ToTask{h["web"].id, AnyBox::make(1)}, TaskId{0});  // queues an exit report
  k.dispatch(KernelMsg::Remove{CountReply(), LocalTarget::everything()}, TaskId{0});
  // The report queued for web arrives after web is removed, and it must not bring the entry back
  // or mark anything active.
  k.settle();
  EXPECT_EQ(k.task_count(), 0u);
  EXPECT_FALSE(k.any_task_active());
  EXPECT_EQ(k.entry(h["web"].id), nullptr);
}

}  // namespace
}  // namespace zurno::kernel::testing
