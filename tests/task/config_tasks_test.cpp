/*
 * Tests how a project's configured tasks become kernel registrations. check_config_tasks pairs
 * tasks with ids by position and returns each task's dependency ids or the first refusal.
 * merge_task_order interleaves configured and snapshot tasks into one tree order and reports the
 * configured tasks a saved one shadows. drop_left_out_dep filters dependencies on left-out tasks
 * and warns. build_config_task_specs draws ids from a kernel sender before checking, and
 * register_config_tasks and add_config_tasks send a whole project to a kernel. Local helpers build
 * minimal configs so expectations read as plain text.
 */
#include "task/config_tasks.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include "kernel/kernel_harness.hpp"

#include <string>
#include <vector>

namespace zurno::task {
namespace {

using kernel::LocalTarget;
using kernel::TaskId;

// A task reduced to what the checks read. deps defaults to empty, so {"web"} is a task with no
// dependencies.
struct Def {
  std::string path;
  std::vector<std::string> deps = {};
};

// One TaskConfig per Def in the given order, every other field left default. This order is the one
// ids are paired with.
config::Config config_of(const std::vector<Def>& defs) {
  config::Config c;
  for (const auto& d : defs) {
    config::TaskConfig t;
    t.path = d.path;
    t.deps = d.deps;
    c.tasks.push_back(std::move(t));
  }
  return c;
}

// n consecutive ids from first; ids_from(10, 4) gives 10, 11, 12, 13.
std::vector<TaskId> ids_from(uint64_t first, size_t n) {
  std::vector<TaskId> out;
  for (size_t i = 0; i < n; ++i) out.push_back(TaskId{first + i});
  return out;
}

// Runs the check with one id per task, starting at 1, and flattens the result to "ok" or the full
// error text, so cases compare plain strings.
std::string check_error(const std::vector<Def>& defs) {
  auto c = config_of(defs);
  auto r = check_config_tasks(c, ids_from(1, defs.size()));
  return r ? "ok" : r.error().full();
}

TEST(CheckConfigTasks, RefusalsCarryTheirExactMessages) {
  struct Case {
    const char* name;
    std::vector<Def> defs;
    std::string error;
  };
  // The cases fix both which refusal wins and its wording. A duplicate is reported even though an
  // earlier task has an unknown dep. Dep names match only by exact text, so "db/" is not "db". A
  // cycle reached from "app" is printed from the first repeated task "a", not from "app".
  const Case cases[] = {
      {"duplicate found before an unknown dep of an earlier task",
       {{"api", {"nowhere"}}, {"web"}, {"web"}},
       "Duplicate task name 'web'."},
      {"unknown dep", {{"web", {"db"}}}, "Process 'web' depends on unknown process 'db'."},
      {"unknown dep is matched by exact text", {{"db"}, {"web", {"db/"}}},
       "Process 'web' depends on unknown process 'db/'."},
      {"self dependency names the task twice", {{"web", {"web"}}}, "Process dependency cycle detected: web -> web."},
      {"cycle reached from an earlier task starts at the repeated task",
       {{"app", {"a"}}, {"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}},
       "Process dependency cycle detected: a -> b -> c -> a."},
      {"three-task cycle", {{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}}, "Process dependency cycle detected: a -> b -> c -> a."},
  };
  for (const auto& c : cases) EXPECT_EQ(check_error(c.defs), c.error) << c.name;
}

TEST(CheckConfigTasks, CountMismatchIsAnInternalError) {
  auto c = config_of({{"a"}, {"b"}});
  // Two tasks with one id are refused outright rather than paired partially.
  auto r = check_config_tasks(c, ids_from(1, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "Internal error: task and task id counts differ.");
}

TEST(CheckConfigTasks, DependenciesComeBackAsIdsInDepsOrder) {
  // A diamond is no cycle: d is reached twice but finished after the first visit.
  auto c = config_of({{"top", {"right", "left"}}, {"left", {"d"}}, {"right", {"d"}}, {"d"}});
  // With ids 10..13 for top, left, right, d, top's deps "right", "left" become 12, 11, and both
  // left and right get d's 13.
  auto r = check_config_tasks(c, ids_from(10, 4));
  ASSERT_TRUE(r) << r.error().full();
  std::vector<std::vector<TaskId>> want = {{TaskId{12}, TaskId{11}}, {TaskId{13}}, {TaskId{13}}, {}};
  EXPECT_EQ(*r, want);
  // An empty config with no ids is accepted.
  EXPECT_TRUE(check_config_tasks(config_of({}), {}));
}

TEST(CheckConfigTasks, ALongChainDoesNotExhaustTheStack) {
  std::vector<Def> defs;
  // A chain t0 -> t1 -> ... -> t199999 is as deep as it is long. The walk must reach that depth
  // without exhausting the stack.
  const size_t n = 200000;
  for (size_t i = 0; i < n; ++i) {
    Def d{fmt::format("t{}", i)};
    if (i + 1 < n) d.deps.push_back(fmt::format("t{}", i + 1));
    defs.push_back(std::move(d));
  }
  EXPECT_EQ(check_error(defs), "ok");
  // Making the last task depend on t0 closes a ring. The message starts at t0, the first task
  // walked, and ends with the last task back at t0.
  defs.back().deps.push_back("t0");
  auto err = check_error(defs);
  // Only the ends are checked because the message names all 200000 tasks. On failure only its
  // first 80 characters are shown.
  EXPECT_TRUE(err.starts_with("Process dependency cycle detected: t0 -> t1 -> ")) << err.substr(0, 80);
  EXPECT_TRUE(err.ends_with(fmt::format("t{} -> t0.", n - 1)));
}

// Order and shadowed pairs as path texts, for readable expectations.
struct Merged {
  // Configured entries appear by path. Saved ones appear as "saved:", then "@space/" when the
  // space is not empty, then the path or "-", then "#" and the snapshot index.
  std::vector<std::string> order;
  // Each pair appears as "<configured path> by <snapshot index>".
  std::vector<std::string> shadowed;
};

struct Saved {
  std::optional<std::string> path;
  // Empty means the default space, which is printed without a prefix.
  std::string space = {};
};

// Builds configs and snapshot tasks from the texts, runs merge_task_order, and maps each entry
// back to text through its source and index.
Merged merge(const std::vector<std::string>& configured, const std::vector<Saved>& saved) {
  std::vector<config::TaskConfig> conf;
  for (const auto& p : configured) {
    config::TaskConfig t;
    t.path = p;
    conf.push_back(std::move(t));
  }
  std::vector<snapshot::Task> snap;
  for (const auto& s : saved) {
    snapshot::Task t;
    t.path = s.path;
    t.space = s.space;
    snap.push_back(std::move(t));
  }
  auto name = [&](const OrderEntry& e) {
    if (e.source == OrderEntry::Source::Configured) return configured[e.index];
    const auto& s = saved[e.index];
    // For example, {"fmt", "tools"} at index 0 prints "saved:@tools/fmt#0", and a path-less task
    // at index 3 prints "saved:-#3".
    return fmt::format("saved:{}{}#{}", s.space.empty() ? "" : "@" + s.space + "/", s.path.value_or("-"), e.index);
  };
  auto m = merge_task_order(conf, snap);
  Merged out;
  for (const auto& e : m.order) out.order.push_back(name(e));
  for (const auto& [k, j] : m.shadowed) out.shadowed.push_back(fmt::format("{} by {}", configured[k], j));
  return out;
}

TEST(MergeTaskOrder, TreeOrderOfConfiguredAndSavedTasks) {
  struct Case {
    const char* name;
    std::vector<std::string> configured;
    std::vector<Saved> saved;
    std::vector<std::string> order;
    std::vector<std::string> shadowed = {};
  };
  // A group sits where its first member comes. A saved task follows the configured task that the
  // saved task before it matched (b, then x gives a, b, x, c), or goes first when none did. A
  // configured task above or below a saved one on the same branch leaves the order and is listed
  // as shadowed. Saved tasks without a path, or with a path already used, go last in snapshot
  // order.
  const Case cases[] = {
      {"no saved tasks keep file order", {"b", "a", "c"}, {}, {"b", "a", "c"}},
      {"groups sit where their first member comes", {"a/x", "b", "a/y"}, {}, {"a/x", "a/y", "b"}},
      {"saved after the member the previous saved passed", {"a", "b", "c"}, {{"b"}, {"x"}},
       {"a", "b", "saved:x#1", "c"}},
      {"a saved task with no earlier saved goes first", {"a", "b"}, {{"x"}}, {"saved:x#0", "a", "b"}},
      {"nested groups", {"web/api", "web/ui", "db"}, {{"web/ui"}, {"web/worker"}},
       {"web/api", "web/ui", "saved:web/worker#1", "db"}},
      {"configured task above a saved one is shadowed", {"web", "db"}, {{"web/dev"}},
       {"saved:web/dev#0", "db"}, {"web by 0"}},
      {"configured task under a saved one is shadowed", {"web/dev", "web/prod", "db"}, {{"web"}},
       {"saved:web#0", "db"}, {"web/dev by 0", "web/prod by 0"}},
      {"no path and a repeated saved path go last in snapshot order", {"a"},
       {{std::nullopt}, {"x"}, {"x"}, {std::nullopt}},
       {"saved:x#1", "a", "saved:-#0", "saved:x#2", "saved:-#3"}},
      {"a saved task in another space never stands for a configured one", {"fmt", "web"},
       {{"fmt", "tools"}, {"web"}},
       {"saved:@tools/fmt#0", "fmt", "web"}},
  };
  for (const auto& c : cases) {
    auto m = merge(c.configured, c.saved);
    EXPECT_EQ(m.order, c.order) << c.name;
    EXPECT_EQ(m.shadowed, c.shadowed) << c.name;
  }
}

// Returns false to drop a dep. Only an id target whose id is a key of left_out is dropped, and
// each drop appends one warning with the owning path (empty if none) and the left-out name. Glob
// and tag targets stay even when their text equals a left-out name.
TEST(DropLeftOutDep, OnlyIdsOfLeftOutTasksAreDropped) {
  std::map<TaskId, std::string> left_out = {{TaskId{4}, "web"}};
  std::vector<std::string> warnings;
  LeftOutDeps with_path{left_out, "api", warnings};
  EXPECT_FALSE(drop_left_out_dep(with_path, LocalTarget::of_id(TaskId{4})));
  EXPECT_TRUE(drop_left_out_dep(with_path, LocalTarget::of_id(TaskId{5})));
  EXPECT_TRUE(drop_left_out_dep(with_path, LocalTarget::glob({}, "web")));
  EXPECT_TRUE(drop_left_out_dep(with_path, LocalTarget::tag({}, "web")));
  LeftOutDeps no_path{left_out, std::nullopt, warnings};
  EXPECT_FALSE(drop_left_out_dep(no_path, LocalTarget::of_id(TaskId{4})));
  EXPECT_EQ(warnings, (std::vector<std::string>{"task api: dropped its dependency on web, which was left out",
                                                "task : dropped its dependency on web, which was left out"}));

  std::map<TaskId, std::string> none;
  LeftOutDeps empty{none, "api", warnings};
  // With nothing left out, the dep is kept and no warning is added, so the count stays at 2.
  EXPECT_TRUE(drop_left_out_dep(empty, LocalTarget::of_id(TaskId{4})));
  EXPECT_EQ(warnings.size(), 2u);
}

// Unlike config_of, each task gets a runnable sleep command and the given autostart, where nullopt
// leaves it unset.
config::Config project(const std::vector<std::pair<Def, std::optional<bool>>>& defs) {
  config::Config c;
  for (const auto& [d, autostart] : defs) {
    config::TaskConfig t;
    t.path = d.path;
    t.deps = d.deps;
    t.autostart = autostart;
    t.cmd = cfg::CmdOrScript{cfg::CmdOrScript::Cmd{{"sleep", "100"}}};
    c.tasks.push_back(std::move(t));
  }
  return c;
}

TEST(BuildConfigTaskSpecs, IdsDepsAndPinsInFileOrder) {
  auto c = project({{{"web", {"db"}}, true}, {{"db"}, false}, {{"worker", {"db", "web"}}, std::nullopt}});
  kernel::Kernel k;
  auto sender = k.sender();
  asio::io_context io;
  ProcessTaskEnv env{io.get_executor()};
  // Taking an id first shows the specs draw fresh ids from the sender rather than counting from 1.
  sender.next_id();  // someone else took an id meanwhile
  for (bool pin_autostart : {false, true}) {
    // next_id consumes an id, so the specs start one past it.
    auto first = sender.next_id().value + 1;
    auto specs = build_config_task_specs(env, c, sender, {}, pin_autostart);
    ASSERT_TRUE(specs) << specs.error().full();
    ASSERT_EQ(specs->items.size(), 3u);
    EXPECT_TRUE(specs->id_map.empty());
    std::vector<uint64_t> ids;
    std::vector<bool> pins;
    for (const auto& item : specs->items) {
      ids.push_back(item.id.value);
      pins.push_back(item.reg.pinned);
    }
    EXPECT_EQ(ids, (std::vector<uint64_t>{first, first + 1, first + 2}));
    // Only "web" has autostart true, and it is pinned only when pin_autostart is set.
    EXPECT_EQ(pins, (std::vector<bool>{pin_autostart, false, false}));
    // worker's deps "db", "web" become id targets in written order: first + 1, then first.
    EXPECT_EQ(specs->items[2].reg.deps, (std::vector{LocalTarget::of_id(TaskId{first + 1}), LocalTarget::of_id(TaskId{first})}));
    EXPECT_EQ(specs->items[0].reg.path->str(), "web");
    EXPECT_TRUE(specs->items[0].reg.space.is_default());
  }
  // A failed check has still used its ids.
  auto bad = project({{{"a", {"b"}}, true}});
  auto before = sender.next_id().value;
  EXPECT_EQ(build_config_task_specs(env, bad, sender, {}, false).error().full(), "Process 'a' depends on unknown process 'b'.");
  // Reading before takes one id and the failed build takes one for "a", so the next read is before
  // + 2.
  EXPECT_EQ(sender.next_id().value, before + 2);
}

Result<void> run(kernel::testing::KernelHarness& h, asio::awaitable<Result<void>> a) {
  // A coroutine that gives no answer becomes a failure, so the test reports text instead of
  // dereferencing nothing.
  return h.await(std::move(a)).value_or(fail("<no answer>"));
}

TEST(RegisterConfigTasks, OneMessageForTheWholeProject) {
  kernel::testing::KernelHarness h;
  ProcessTaskEnv env{h.io.get_executor(), h.clock};
  h.add("taken");
  h.run();
  auto empty = project({});
  EXPECT_TRUE(run(h, add_config_tasks(env, empty, h.runner)));

  auto c = project({{{"web", {"db"}}, true}, {{"db"}, true}});
  ASSERT_TRUE(run(h, register_config_tasks(env, c, h.runner, false)));
  // The existing task lists first, then the project's tasks in file order.
  EXPECT_EQ(h.ls("**"), (std::vector<std::string>{"taken", "web", "db"}));
  EXPECT_EQ(h.state("web"), "Idle");

  auto clash = project({{{"api"}, std::nullopt}, {{"taken"}, std::nullopt}, {{"web"}, std::nullopt}});
  // The whole project is refused with one message naming the task that clashes.
  EXPECT_EQ(run(h, add_config_tasks(env, clash, h.runner)).error().full(),
            "Failed to register task 'taken': a task already exists at 'taken'");
  // The cycle check refuses before anything is sent for registration.
  EXPECT_EQ(run(h, add_config_tasks(env, project({{{"x", {"x"}}, true}}), h.runner)).error().full(),
            "Process dependency cycle detected: x -> x.");
}

TEST(RegisterConfigTasks, AGoneKernelHasStopped) {
  asio::io_context io;
  // The Kernel is destroyed at the end of this statement, so only its sender remains.
  auto sender = kernel::Kernel().sender();
  auto c = project({{{"web"}, true}});
  std::optional<Result<void>> out;
  const ProcessTaskEnv env{io.get_executor()};  // named: the coroutine starts after this statement
  // co_spawn does not run the coroutine until io.run, so out stays empty until then.
  asio::co_spawn(io, register_config_tasks(env, c, sender, true), [&](std::exception_ptr, Result<void> r) { out = r; });
  io.run();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->error().full(), "the kernel has stopped");
}

}  // namespace
}  // namespace zurno::task
