/*
 * Checks how the kernel registers tasks, driven through a KernelHarness that adds tasks by path
 * with options, looks them up by name (`h["x"]` gives the id and whether the spawner ran), runs
 * the kernel, moves its clock and reports what each task did. The cases cover refusals and their
 * exact messages, dep and pin edges, batch order, placement after a sibling, the reserved space,
 * restoring saved state and timers from a snapshot, bad edges, and the id counter on senders. Most
 * cases must call `h.run()` before listing or reading actions, so that queued work has been
 * handled.
 */
#include <gtest/gtest.h>

#include "kernel_harness.hpp"

namespace zurno::kernel::testing {
namespace {

using V = std::vector<std::string>;

// Folds success and failure into one string, "ok" or the error message. One EXPECT_EQ can then
// check either outcome, and an unexpected success shows up as "ok" in the failure output.
std::string error_of(const RegisterResult& r) { return r ? std::string("ok") : r.error().message(); }

TEST(KernelRegistration, RefusalsWithTheirMessages) {
  KernelHarness h;
  ASSERT_TRUE(h.add("a"));
  const TaskId a = h["a"].id;
  ASSERT_TRUE(h.add("x/y"));
  ASSERT_TRUE(h.add("web", {.space = "ops"}));
  // Nesting is refused in both directions: 'a/b' below the existing task 'a' here, and 'x' above
  // the existing 'x/y' on the next line. Either way, the message names the deeper path first.
  EXPECT_EQ(error_of(h.add("a/b")), "a task can't have tasks under it: 'a/b' is under 'a'");
  EXPECT_EQ(error_of(h.add("x")), "a task can't have tasks under it: 'x/y' is under 'x'");
  EXPECT_EQ(error_of(h.add("a")), "a task already exists at 'a'");
  // The key prints as '@ops/web' because it lives in the 'ops' space; 'web' in the default space
  // would be a different key.
  EXPECT_EQ(error_of(h.add("web", {.space = "ops"})), "a task already exists at '@ops/web'");
  // '+db' is a tag target, and no task has that tag yet, so the dep matches nothing and 'api' is
  // refused.
  EXPECT_EQ(error_of(h.add("api", {.deps = {"+db"}})), "dep '+db' matches no task");
  EXPECT_FALSE(h["api"].spawned) << "a refused spawner is never called";
  // Builds the TaskAdd by hand with a's id and the unused path 'other', so only the duplicate id
  // can cause the refusal.
  auto again = h.kernel().add_task(TaskAdd{a, h.registration("other", {}), h.spawner(h.fake("other")), {}});
  EXPECT_EQ(error_of(again), "task id is already registered");
}

TEST(KernelRegistration, DepMatchingTwoTasksGivesTwoEdgesAndPinCountsOnce) {
  KernelHarness h;
  h.add("db1", {.tags = {"db"}});
  h.add("db2", {.tags = {"db"}});
  // The tag dep '+db' matches both db1 and db2, so api gets one edge to each.
  ASSERT_TRUE(h.add("api", {.deps = {"+db"}, .pinned = true}));
  auto& k = h.kernel();
  // Settles pending work so that the wanted_by counts below are final. Each db task is wanted once
  // through api's edge, and api is wanted once through its pin.
  k.settle();
  EXPECT_EQ(k.entry(h["db1"].id)->wanted_by, 1u);
  EXPECT_EQ(k.entry(h["db2"].id)->wanted_by, 1u);
  EXPECT_EQ(k.entry(h["api"].id)->wanted_by, 1u);
  h.run();
  h.start("api");  // a second pin edge is the same edge
  // The Why answer has one entry for api: pinned, two deps (db1 and db2), and nothing that
  // requires it.
  auto why = h.query(KernelQuery::Kind::Why, "api").why;
  ASSERT_EQ(why.size(), 1u);
  EXPECT_TRUE(why[0].pinned);
  EXPECT_EQ(why[0].deps.size(), 2u);
  EXPECT_EQ(why[0].required_by, V{});
}

TEST(KernelRegistration, BatchRegistersDepsByIdFirstButKeepsListOrderInTree) {
  KernelHarness h;
  std::vector<std::string> spawned;
  auto api = h.item("api");
  auto db = h.item("db");
  // api names db by id even though db comes after api in the batch list.
  api.reg.deps.push_back(LocalTarget::of_id(db.id));
  // Wraps a spawner so that each call records its task name before passing on to the inner
  // spawner. The wrapper is mutable so the moved-in inner spawner can be invoked.
  auto record = [&](std::string name, TaskSpawner inner) {
    return TaskSpawner([&spawned, name, inner = std::move(inner)](KernelSender s) mutable {
      spawned.push_back(name);
      return inner(std::move(s));
    });
  };
  api.spawner = record("api", std::move(api.spawner));
  db.spawner = record("db", std::move(db.spawner));
  std::vector<TaskAdd> items;
  items.push_back(std::move(api));
  items.push_back(std::move(db));
  auto results = h.kernel().add_tasks(std::move(items));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0] && results[1]);
  EXPECT_EQ(spawned, (V{"db", "api"}));
  h.run();
  EXPECT_EQ(h.ls("**"), (V{"api", "db"}));
}

TEST(KernelRegistration, BatchRefusalLeavesNoEmptyNodeBehind) {
  KernelHarness h;
  std::vector<TaskAdd> items;
  items.push_back(h.item("a"));
  items.push_back(h.item("a/b"));
  auto results = h.kernel().add_tasks(std::move(items));
  EXPECT_TRUE(results[0]);
  EXPECT_EQ(error_of(results[1]), "a task can't have tasks under it: 'a/b' is under 'a'");
  // The 'a' node must exist and have no children. Refusing 'a/b' inside the batch must not leave
  // an empty 'b' node under 'a'.
  const TrieNode* a = node(h.kernel().trie().find(TaskSpaceId())->root, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->child_count(), 0u);
}

TEST(KernelRegistration, AfterPlacesTaskNextToItsSibling) {
  KernelHarness h;
  h.add("svc/a");
  h.add("svc/b");
  h.add("svc/c");
  h.add("other/x");
  h.add("svc/a2", {.after = h["svc/a"].id});
  // 'top' sits at the root while 'svc/a' sits under 'svc'. Since the parents differ, `after` has
  // no effect and 'top' is appended.
  h.add("top", {.after = h["svc/a"].id});  // parents differ: goes last
  h.run();
  EXPECT_EQ(h.ls("**"), (V{"svc/a", "svc/a2", "svc/b", "svc/c", "other/x", "top"}));
}

// Many copies placed after one task, and removals among many siblings, keep the listing in
// tree order.
TEST(KernelRegistration, ListingKeepsTreeOrderThroughCrowdedCopiesAndRemovals) {
  KernelHarness h;
  h.add("svc/a");
  h.add("svc/b");
  h.run();
  // Each copy lands directly after 'svc/a', ahead of the copies added before it, so the expected
  // list gets each new name at index 1. After the loop the order is svc/a, svc/a39, …, svc/a0,
  // svc/b.
  V expected{"svc/a"};
  for (int i = 0; i < 40; ++i) {
    auto name = fmt::format("svc/a{}", i);
    ASSERT_TRUE(h.add(name, {.after = h["svc/a"].id}));
    expected.insert(expected.begin() + 1, name);
  }
  expected.push_back("svc/b");
  EXPECT_EQ(h.ls("**"), expected);
  // Removes the even-numbered copies by sending Remove messages. Each target is parsed from the
  // path and narrowed to a local target.
  for (int i = 0; i < 40; i += 2) h.send(KernelMsg::Remove{CountReply(), *parse_target(fmt::format("svc/a{}", i))->into_local()});
  std::erase_if(expected, [](const std::string& n) {
    // The size check leaves 'svc/a' itself in place, since it is exactly 5 characters. For
    // 'svc/a12', substr(5) is "12", which is even, so it is erased.
    return n.starts_with("svc/a") && n.size() > 5 && std::stoi(n.substr(5)) % 2 == 0;
  });
  EXPECT_EQ(h.ls("**"), expected);
  // With no `after`, the new task goes to the end, behind 'svc/b'.
  ASSERT_TRUE(h.add("svc/c"));
  expected.push_back("svc/c");
  EXPECT_EQ(h.ls("**"), expected);
}

TEST(KernelRegistration, ReservedSpaceOnlyThroughDirectRegistrationOrFromInside) {
  KernelHarness h;
  ASSERT_TRUE(h.add("console", {.space = "zurno"}));
  h.run();
  auto refused = h.add("helper", {.space = "zurno"});
  EXPECT_EQ(error_of(refused), "space '@zurno' is reserved");
  // The third argument is the registering task's id. A task that already lives in the reserved
  // space may add tasks there.
  EXPECT_TRUE(h.add("helper2", {.space = "zurno"}, h["console"].id)) << "the console may register there";
}

TEST(KernelRegistration, RestoredStatesFollowTheRestoreRules) {
  using K = TaskState::Kind;
  // One row per case: the saved state, the task's ready timeout, its restart policy, whether it is
  // a job, and the debug form the state must have once restored. For example, a saved Running
  // becomes Ready when there is no ready timeout, but stays Running when the timeout is unlimited.
  struct Case {
    TaskState saved;
    ReadyTimeout ready;
    Restart restart;
    bool job;
    std::string expected;
  };
  // clean: exit code 0. failed: exit code 1. late: no code, signal 15, and the ready timeout flag
  // set.
  const ExitInfo clean{0, {}, false}, failed{1, {}, false}, late{{}, 15, true};
  const Case cases[] = {
      {TaskState::of(K::Running), ReadyTimeout::none(), Restart::Never, false, "Ready"},
      {TaskState::of(K::Running), ReadyTimeout::unlimited(), Restart::Never, false, "Running"},
      {TaskState::of(K::Starting), ReadyTimeout::none(), Restart::Never, false, "Starting"},
      {TaskState::with_exit(K::Exited, clean), {}, Restart::Always, false, "Idle"},
      {TaskState::with_exit(K::Exited, clean), {}, Restart::OnFailure, false,
       "Exited(ExitInfo { code: Some(0), signal: None, ready_timeout: false })"},
      {TaskState::with_exit(K::Done, clean), {}, Restart::Never, true,
       "Done(ExitInfo { code: Some(0), signal: None, ready_timeout: false })"},
      {TaskState::with_exit(K::Done, clean), {}, Restart::Never, false, "Idle"},
      {TaskState::with_exit(K::Backoff, failed), {}, Restart::Always, false,
       "Backoff(ExitInfo { code: Some(1), signal: None, ready_timeout: false })"},
      {TaskState::with_exit(K::Backoff, late), ReadyTimeout::limited(5s), Restart::OnFailure, false,
       "Backoff(ExitInfo { code: None, signal: Some(15), ready_timeout: true })"},
      {TaskState::with_exit(K::Backoff, late), ReadyTimeout::unlimited(), Restart::OnFailure, false, "Idle"},
  };
  for (const auto& c : cases) {
    KernelHarness h;
    auto it = h.item("t", {.ready = c.ready, .job = c.job, .restart = c.restart});
    snapshot::Task saved;
    saved.state = c.saved;
    // Every row gets the same timer. None of the expected debug forms show it.
    saved.timer_ms = 1500;
    it.saved = saved;
    ASSERT_TRUE(h.kernel().add_task(std::move(it)));
    // The saved state's debug form is printed on failure to tell the rows apart.
    EXPECT_EQ(debug_form(h.kernel().entry(h["t"].id)->state), c.expected) << debug_form(c.saved);
  }
}

TEST(KernelRegistration, RestoredBackoffResumesItsTimer) {
  KernelHarness h;
  auto it = h.item("t", {.restart = Restart::Always});
  snapshot::Task saved;
  saved.state = TaskState::with_exit(TaskState::Kind::Backoff, ExitInfo{1, {}, false});
  saved.timer_ms = 1500;
  saved.attempts = 4;
  it.saved = saved;
  ASSERT_TRUE(h.kernel().add_task(std::move(it)));
  // Hands the kernel the harness clock's current time before it runs.
  h.kernel().set_now(h.clock->now());
  h.run();
  h.start("t");  // pinned; the back-off is dropped by the start
  EXPECT_EQ(h.took("t"), V{"Start"});

  // The second harness pins the task at registration instead of starting it. The restored 1500 ms
  // back-off then runs out, and the start comes exactly at 1500 ms, not 1 ns earlier.
  KernelHarness h2;
  auto it2 = h2.item("t", {.pinned = true, .restart = Restart::Always});
  it2.saved = saved;
  ASSERT_TRUE(h2.kernel().add_task(std::move(it2)));
  h2.run();
  h2.advance(1500ms - 1ns);
  EXPECT_EQ(h2.took("t"), V{});
  h2.advance(1ns);
  EXPECT_EQ(h2.took("t"), V{"Start"});
}

// Numbers read back from a snapshot file may be anything: the largest ones must not wrap
// around into a deadline that has already passed (or one in the future).
TEST(KernelRegistration, RestoredTimesAtTheirLimitsDoNotWrapAround) {
  KernelHarness h;
  auto backoff = h.item("backoff", {.pinned = true, .restart = Restart::Always});
  snapshot::Task saved;
  saved.state = TaskState::with_exit(TaskState::Kind::Backoff, ExitInfo{1, {}, false});
  // The largest saved back-off, in milliseconds, must turn into a far-off deadline.
  saved.timer_ms = UINT64_MAX;
  backoff.saved = saved;
  ASSERT_TRUE(h.kernel().add_task(std::move(backoff)));

  auto late = h.item("late", {.ready = ReadyTimeout::limited(30s), .pinned = true});
  saved = {};
  saved.state = TaskState::of(TaskState::Kind::Running);
  // The largest "seconds since start" puts the start far in the past, so the 30 s ready limit is
  // already over on the first run.
  saved.last_start_secs_ago = UINT64_MAX;
  late.saved = saved;
  ASSERT_TRUE(h.kernel().add_task(std::move(late)));

  h.run();
  EXPECT_EQ(h.took("late"), V{"Stop"}) << "started long ago: its ready limit has passed";
  h.advance(1h);
  EXPECT_EQ(h.took("backoff"), V{}) << "the back-off runs for a century, not for no time";
}

TEST(KernelRegistration, BadEdgesAreRefusedWithWarnings) {
  logging::Capture log(logging::Level::Warn);
  KernelHarness h;
  h.add("web");
  const TaskId web = h["web"].id;
  // A self-edge and an edge to id 0 are both logged as invalid. An edge whose endpoint was never
  // registered (0 as source, or 42) gets the other message. Every one of them is dropped.
  h.kernel().add_edge(web, web);
  h.kernel().add_edge(web, TaskId{0});
  h.kernel().add_edge(TaskId{0}, TaskId{42});
  h.kernel().add_edge(TaskId{42}, web);
  EXPECT_EQ(log.lines(), (V{"WARN [lib::kernel::kernel] Invalid edge: TaskId(1) -> TaskId(1)",
                            "WARN [lib::kernel::kernel] Invalid edge: TaskId(1) -> TaskId(0)",
                            "WARN [lib::kernel::kernel] Edge endpoint is not registered: TaskId(0) -> TaskId(42)",
                            "WARN [lib::kernel::kernel] Edge endpoint is not registered: TaskId(42) -> TaskId(1)"}));
  // None of the four edges counted toward web's wanted_by.
  EXPECT_EQ(h.kernel().entry(web)->wanted_by, 0u);
}

TEST(KernelRegistration, SenderIdsAndClosedKernel) {
  logging::Capture log(logging::Level::Debug);
  rt::ReplyReceiver<uint64_t> reply;
  std::optional<KernelSender> sender;
  {
    Kernel k(std::make_shared<rt::ManualClock>());
    sender.emplace(k.sender());
    // Ids handed out by the sender start at 1 and go up by one per call.
    EXPECT_EQ(sender->next_id(), TaskId{1});
    EXPECT_EQ(sender->next_id(), TaskId{2});
  }
  auto [tx, rx] = rt::oneshot<uint64_t>();
  // Sending after the kernel is gone logs a debug line and drops the message along with its reply
  // sender. The receiver therefore has no value and reads as closed.
  sender->send(KernelMsg::Start{std::move(tx), LocalTarget::everything()});
  EXPECT_TRUE(log.contains("DEBUG [lib::kernel::kernel_message] Failed to send kernel message (task_id: 0). Channel is closed."));
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_TRUE(rx.is_closed()) << "a dropped reply cell reads as closed";
}

TEST(KernelRegistration, ConcurrentIdTakersNeverCollide) {
  Kernel k(std::make_shared<rt::ManualClock>());
  std::vector<std::thread> threads;
  std::vector<std::vector<uint64_t>> got(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t, s = k.sender()] {
      for (int i = 0; i < 1000; ++i) got[t].push_back(s.next_id().value);
    });
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  // 4000 distinct ids with a minimum of 1 and a maximum of 4000 means no id was repeated and none
  // was skipped.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), 4000u);
}

}  // namespace
}  // namespace zurno::kernel::testing
