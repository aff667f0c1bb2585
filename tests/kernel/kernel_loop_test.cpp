/*
 * Tests the kernel's message loop from outside. It covers target matching across spaces, autostart
 * through up, renames, tree watches, task removal, change subscriptions, forwarding to tasks, and
 * fairness between a due timer and queued messages. The helper events turns what a watcher task
 * received into short lines so watch tests can compare plain lists. Watches and subscriptions are
 * set up after run and checked after pump or the sending call; add makes new changes mid-test
 * where needed.
 */
#include <gtest/gtest.h>

#include "kernel_harness.hpp"

namespace zurno::kernel::testing {
namespace {

using V = std::vector<std::string>;

// The tree events a watcher received since the last call, as "Added web" etc.
V events(KernelHarness& h, const std::string& watcher) {
  auto& t = h[watcher];
  // take moves pending messages into kept; kept is cleared at the end so the next call sees only
  // new events.
  t.take();
  V out;
  for (auto& m : t.kept) {
    auto* to = m.get<TaskMsg::ToTask>();
    // Messages other than ToTask, and payloads other than TreeNotice, are skipped.
    if (!to) continue;
    auto* ev = to->value.get<TreeNotice>();
    if (!ev) continue;
    // A subject id that matches no harness task shows as ?.
    std::string subject = "?";
    for (auto& [name, task] : h.tasks)
      if (task->id == ev->subject) subject = name;
    // Indexed by the numeric value of the kind, so this order has to follow TreeEvent::Kind.
    static constexpr const char* kinds[] = {"Added", "State", "Removed", "Label"};
    std::string line = std::string(kinds[static_cast<int>(ev->event.kind)]) + " " + subject;
    if (ev->event.kind == TreeEvent::Kind::State) line += " " + debug_form(ev->event.state);
    // A label event with no label adds an empty string.
    if (ev->event.kind == TreeEvent::Kind::Label) line += " " + ev->event.label.value_or("");
    out.push_back(line);
  }
  t.kept.clear();
  return out;
}

TEST(KernelLoop, ReservedSpaceIsInvisibleToOutsiders) {
  KernelHarness h;
  h.add("console", {.space = "zurno"});
  h.add("web");
  h.add("db");
  h.run();
  for (auto n : {"console", "web", "db"}) {
    h.start(std::string("@*/") + n);
  }
  EXPECT_EQ(h.took("console"), V{}) << "a runner-level start must not reach the console";
  EXPECT_EQ(h.count(KernelHarness::stop_msg, "@*/**"), 2u);
  EXPECT_EQ(h.count(KernelHarness::start_msg, "@*/**", h["console"].id), 3u);
  EXPECT_EQ(h.took("console"), V{"Start"});
  // A target with no match counts 0.
  EXPECT_EQ(h.count(KernelHarness::stop_msg, "nothing/here"), 0u);
  // Listing puts default-space tasks first, then other spaces with their prefix.
  EXPECT_EQ(h.ls("@*/**"), (V{"web", "db", "@zurno/console"}));
}

// up with +autostart starts the tagged task and the task with a saved pin, then clears the saved
// pin. A second up counts only web, and worker gets nothing.
TEST(KernelLoop, UpStartsAutostartAndSavedPinsOnce) {
  KernelHarness h;
  h.add("web", {.tags = {"autostart"}});
  h.add("worker", {.saved_pin = true});
  h.add("idle");
  h.run();
  EXPECT_EQ(h.count(KernelHarness::up_msg, "+autostart"), 2u);
  EXPECT_EQ(h.took("web"), V{"Start"});
  EXPECT_EQ(h.took("worker"), V{"Start"});
  EXPECT_EQ(h.took("idle"), V{});
  EXPECT_FALSE(h.kernel_entry_saved_pin("worker"));
  h.stop("worker");
  h["worker"].exited(0);
  h.pump();
  EXPECT_EQ(h.count(KernelHarness::up_msg, "+autostart"), 1u);
  // Clears worker's Stop.
  h.took("worker");
  EXPECT_EQ(h.took("worker"), V{});
}

// Renaming to the current label still counts one match, but only a real change sends a Label event
// to watchers.
TEST(KernelLoop, RenameToSameLabelCountsButSendsNoEvent) {
  KernelHarness h;
  h.add("console", {.space = "zurno"});
  h.add("web", {.label = std::string("Web")});
  h.run();
  h.send(KernelMsg::WatchTree{TaskKey{}, true}, h["console"].id);
  EXPECT_EQ(events(h, "console"), V{"Added web"});
  auto rename = [&](std::string label) {
    auto [tx, rx] = rt::oneshot<uint64_t>();
    h.send(KernelMsg::Rename{std::move(tx), *parse_target("web")->into_local(), std::move(label)});
    // 99 marks a missing reply, apart from any count the test expects.
    return rx.try_recv().value_or(99);
  };
  EXPECT_EQ(rename("Web"), 1u);
  EXPECT_EQ(events(h, "console"), V{});
  EXPECT_EQ(rename("Site"), 1u);
  EXPECT_EQ(events(h, "console"), V{"Label web Site"});
  EXPECT_EQ(h.query(KernelQuery::Kind::Ls, "web").ls.at(0).label, "Site");
}

// The recursive root watch already covers a, so an exact watch of a adds no Added lines and
// Starting comes only once. After the root watch is removed, only the exact watch is left, so b/x
// starting goes unseen.
TEST(KernelLoop, TreeWatchesDeliverEachEventOnce) {
  KernelHarness h;
  h.add("console", {.space = "zurno"});
  h.add("b/x");
  h.add("a");
  h.add("b/y");
  h.run();
  h.send(KernelMsg::WatchTree{TaskKey{}, true}, h["console"].id);
  // Tree order keeps b's children together ahead of a, whatever the order they were added in.
  EXPECT_EQ(events(h, "console"), (V{"Added b/x", "Added b/y", "Added a"}));
  h.send(KernelMsg::WatchTree{TaskKey{{}, *TaskPath::parse("a")}, false}, h["console"].id);
  EXPECT_EQ(events(h, "console"), V{});
  h.start("a");
  EXPECT_EQ(events(h, "console"), V{"State a Starting"});
  h.send(KernelMsg::UnwatchTree{TaskKey{}, true}, h["console"].id);
  h.start("b/x");
  h["a"].started();
  h.pump();
  EXPECT_EQ(events(h, "console"), V{"State a Ready"}) << "only the exact watch of a is left";
}

// Watching a space with no tasks creates that space, so a task added there later shows up as
// Added.
TEST(KernelLoop, WatchingEmptySpaceCreatesItAndSeesFirstTask) {
  KernelHarness h;
  h.add("console", {.space = "zurno"});
  h.run();
  auto ops = *TaskSpaceId::parse("ops");
  h.send(KernelMsg::WatchTree{TaskKey{ops, {}}, true}, h["console"].id);
  EXPECT_NE(h.kernel_trie_has_space("ops"), false);
  h.add("deploy", {.space = "ops"});
  EXPECT_EQ(events(h, "console"), V{"Added deploy"});
}

// remove sends Kill to the running task, tells watchers Removed and drops the task's own watches.
// web watched db, yet stopping db sends web nothing, and a second remove matches 0.
TEST(KernelLoop, RemoveKillsRunningTaskAndNotifiesWatchers) {
  KernelHarness h;
  h.add("console", {.space = "zurno"});
  h.add("db");
  h.add("web", {.deps = {"db"}});
  h.run();
  h.start("web");
  h["db"].started();
  h.pump();
  h["web"].started();
  h.pump();
  h.took("web");
  h.took("db");
  // web watches something itself; those watches go with it.
  h.send(KernelMsg::WatchTree{TaskKey{{}, *TaskPath::parse("db")}, false}, h["web"].id);
  // Clears any messages web got from setting up its watch.
  h["web"].take();
  h.send(KernelMsg::WatchTree{TaskKey{{}, *TaskPath::parse("web")}, false}, h["console"].id);
  // Clears the console's earlier events.
  events(h, "console");
  EXPECT_EQ(h.count(KernelHarness::remove_msg, "web"), 1u);
  EXPECT_EQ(h.took("web"), V{"Kill"});
  EXPECT_EQ(events(h, "console"), V{"Removed web"});
  EXPECT_EQ(h.ls("**"), V{"db"});
  h.stop("db");
  EXPECT_EQ(h.took("db"), V{"Stop"});
  EXPECT_EQ(h.took("web"), V{}) << "the removed task's watch is gone";
  EXPECT_EQ(h.count(KernelHarness::remove_msg, "web"), 0u);
}

// A subscription gets a bool only when "any matched task busy" changes, never twice in a row. A
// dropped receiver is pruned on the next change even when the value stays false.
TEST(KernelLoop, SubscriptionSeesEachChangeOnceAndGoneReceiversArePruned) {
  KernelHarness h;
  h.add("a");
  h.add("b");
  h.run();
  auto flags = h.runner.subscribe(LocalTarget::everything());
  auto dropped = h.runner.subscribe(LocalTarget::everything());
  h.pump();
  EXPECT_EQ(h.kernel_subscribers(), 2u);
  dropped = rt::Receiver<bool>();
  h.add("c");  // a change that leaves the value false
  EXPECT_EQ(h.kernel_subscribers(), 1u) << "a gone receiver is pruned even without a new value";
  h.start("a");
  h.start("b");
  // Starting a and then b gives one true, not two.
  EXPECT_EQ(flags.try_recv(), true);
  EXPECT_EQ(flags.try_recv(), std::nullopt);
  h["a"].started();
  h.stop("a");
  h["a"].exited(0);
  h.pump();
  EXPECT_EQ(flags.try_recv(), std::nullopt) << "b is still active";
  h.stop("b");
  h["b"].exited(0);
  h.pump();
  EXPECT_EQ(flags.try_recv(), false);
  EXPECT_EQ(flags.try_recv(), std::nullopt);
}

// A subscription's value concerns only the tasks its target matches, whatever else is busy;
// back-off counts as busy.
TEST(KernelLoop, SubscriptionsFollowOnlyTheirOwnTasks) {
  KernelHarness h;
  h.add("svc/api", {.tags = {"ci"}, .restart = Restart::Always});
  h.add("svc/db");
  h.add("web", {.tags = {"ci"}});
  h.add("api", {.tags = {"ci"}, .space = "ops"});
  h.run();
  struct Sub {
    const char* target;
    rt::Receiver<bool> flags;
  };
  std::vector<Sub> subs;
  // The targets are a subtree, a tag in the default space, a tag in the ops space, a name in any
  // space, a one-level pattern and an exact path; id_sub follows svc/db by id.
  for (auto t : {"svc/**", "+ci", "@ops/+ci", "@*/api", "*/db", "web"})
    subs.push_back({t, h.runner.subscribe(*parse_target(t)->into_local())});
  auto id_sub = h.runner.subscribe(LocalTarget::of_id(h["svc/db"].id));
  h.pump();
  // Takes at most one pending value from each subscription and lists only those that had one.
  auto values = [&] {
    std::vector<std::string> out;
    for (auto& s : subs)
      if (auto v = s.flags.try_recv()) out.push_back(fmt::format("{}={}", s.target, *v));
    if (auto v = id_sub.try_recv()) out.push_back(fmt::format("id={}", *v));
    return out;
  };
  h.start("@ops/api");
  // Only the ops-space targets change: +ci without a space prefix does not match the api in ops.
  EXPECT_EQ(values(), (V{"@ops/+ci=true", "@*/api=true"}));
  h.start("svc/api");
  h["svc/api"].started();
  h.pump();
  EXPECT_EQ(values(), (V{"svc/**=true", "+ci=true"}));
  h["svc/api"].exited(1);
  h.pump();
  EXPECT_EQ(values(), V{}) << "back-off still counts";
  h.count(KernelHarness::kill_msg, "svc/api");
  h.stop("@ops/api");
  // The harness names the ops-space task api.
  h["api"].exited(0);
  h.pump();
  EXPECT_EQ(values(), (V{"svc/**=false", "+ci=false", "@ops/+ci=false", "@*/api=false"}));
  h.start("svc/db");
  EXPECT_EQ(values(), (V{"svc/**=true", "*/db=true", "id=true"}));
  h.start("web");
  EXPECT_EQ(values(), (V{"+ci=true", "web=true"}));
}

// A value sent through task_sender reaches the task as ToTask with its value unchanged. Duplicate
// replies one match and reaches the task with its label.
TEST(KernelLoop, ToTaskAndDuplicateReachTheTask) {
  KernelHarness h;
  h.add("web");
  h.run();
  h.runner.task_sender(h["web"].id).send(std::string("hello"));
  auto [tx, rx] = rt::oneshot<uint64_t>();
  h.send(KernelMsg::Duplicate{std::move(tx), *parse_target("web")->into_local(), "copy"});
  EXPECT_EQ(rx.try_recv(), 1u);
  EXPECT_EQ(h.took("web"), (V{"ToTask", "Duplicate"}));
  auto& kept = h["web"].kept;
  EXPECT_EQ(*kept[0].get<TaskMsg::ToTask>()->value.get<std::string>(), "hello");
  EXPECT_EQ(kept[1].get<TaskMsg::Duplicate>()->label, "copy");
}

// Messages that keep coming must not hold a due timer back: each answer tells what state the
// task in back-off was in when the kernel took that message.
TEST(KernelLoop, ASteadyStreamOfMessagesDoesNotHoldADueTimerBack) {
  KernelHarness h;
  h.add("web", {.restart = Restart::Always});
  h.run();
  h.start("web");
  h["web"].started();
  h["web"].exited(1);
  h.pump();
  ASSERT_EQ(h.state("web"), "Backoff(ExitInfo { code: Some(1), signal: None, ready_timeout: false })");
  h.took("web");

  // 1000 queries are queued straight on the channel so that none is handled before the clock
  // moves.
  constexpr int kFlood = 1000;
  std::vector<rt::ReplyReceiver<QueryAnswer>> answers;
  for (int i = 0; i < kFlood; ++i) {
    auto [tx, rx] = rt::oneshot<QueryAnswer>();
    h.runner.channel().send(
        KernelEnvelope{KernelMsg::Query{KernelQuery{KernelQuery::Kind::Ls, *parse_target("web")->into_local()},
                                        std::move(tx)},
                       TaskId{0}});
    answers.push_back(std::move(rx));
  }
  h.clock->advance(backoff_delay(0));  // the timer is due with every message still queued
  h.pump();

  // before counts answers given while web was still in Backoff, that is, messages taken ahead of
  // the timer.
  int before = 0;
  for (auto& rx : answers) {
    auto a = rx.try_recv();
    ASSERT_TRUE(a && a->ls.size() == 1) << "every message is answered";
    if (a->ls[0].state.kind != TaskState::Kind::Backoff) break;
    ++before;
  }
  // Either source is taken first with equal chance: 64 messages in a row is 2^-64 likely.
  EXPECT_LT(before, 64) << "the timer waited behind " << before << " messages";
  EXPECT_EQ(h.took("web"), V{"Start"});
}

}  // namespace
}  // namespace zurno::kernel::testing
