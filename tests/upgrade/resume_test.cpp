/*
 * Tests resume_from_snapshot, which builds a batch of kernel TaskAdd items from a saved Snapshot
 * and the current project Config, and its two neighbours, adopt_info_from_instance and
 * Kernel::restore_tasks. Helpers build saved process tasks, a pinned console and a child Instance.
 * The fixture supplies configs, a console builder and a ProcessTaskEnv bound to its io_context.
 * The merge test traces which ids are kept, handed out or spent, then restores the whole batch
 * into a kernel. The other tests cover a task with no child coming back idle, refused snapshots,
 * and how ready_sent is copied.
 */
#include "upgrade/resume.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "kernel/kernel.hpp"
#include "snapshot/task_record.hpp"

namespace zurno::upgrade {
namespace {

using kernel::TaskId;
using kernel::TaskState;

std::shared_ptr<snapshot::ProcessTask> process(std::optional<snapshot::Instance> instance = std::nullopt) {
  auto p = std::make_shared<snapshot::ProcessTask>();
  p->spec.prog = "old-prog";
  p->instance = std::move(instance);
  return p;
}

// Defaults to an idle task with no child; the path is what a configured task is matched on to find
// its saved twin.
snapshot::Task saved(uint64_t id, std::string path, TaskState::Kind state = TaskState::Kind::Idle,
                     std::optional<snapshot::Instance> instance = std::nullopt) {
  snapshot::Task t;
  t.id = TaskId{id};
  t.path = std::move(path);
  t.state = TaskState::of(state);
  t.kind = snapshot::TaskKind::of_process(process(std::move(instance)));
  return t;
}

// A pinned console in space "zurno" with no process kind; resume refuses any snapshot without one.
snapshot::Task console(uint64_t id) {
  snapshot::Task t;
  t.id = TaskId{id};
  t.space = "zurno";
  t.path = "console";
  t.pinned = true;
  return t;
}

// master_fd and ready_line are fixed values, so the adopt test can check that both pass through
// unchanged.
snapshot::Instance child(int32_t pid, bool ready_sent) {
  snapshot::Instance in;
  in.pid = pid;
  in.master_fd = 40;
  in.ready_sent = ready_sent;
  in.ready_line = "cGFydA==";
  return in;
}

class ResumeFromSnapshot : public ::testing::Test {
 protected:
  // Every configured task runs new-prog with its own path as the argument; deps are named by path.
  config::Config project(const std::vector<std::pair<std::string, std::vector<std::string>>>& tasks) {
    config::Config c;
    for (const auto& [path, deps] : tasks) {
      config::TaskConfig t;
      t.path = path;
      t.deps = deps;
      t.cmd = cfg::CmdOrScript{cfg::CmdOrScript::Cmd{{"new-prog", path}}};
      c.tasks.push_back(std::move(t));
    }
    return c;
  }
  // The console's registration as the runner builds it, under the saved id.
  ConsoleBuilder console_builder() {
    // The console is registered in the reserved space under its saved id, with the null spawner
    // and no saved state.
    return [](const snapshot::Task& t) -> Result<kernel::TaskAdd> {
      kernel::TaskRegistration reg;
      reg.space = kernel::TaskSpaceId::reserved();
      reg.path = kernel::TaskPath::parse("console").value();
      return kernel::TaskAdd{t.id, std::move(reg), kernel::null_task_spawner(), std::nullopt};
    };
  }
  Result<ResumedRunner> resume(const Snapshot& s, const config::Config& c) {
    return resume_from_snapshot(s, c, env, console_builder());
  }

  // io must be declared before env, since members are built in declaration order and env takes
  // io's executor.
  asio::io_context io;
  task::ProcessTaskEnv env{io.get_executor()};
};

TEST_F(ResumeFromSnapshot, SavedIdsAreKeptAndTheProjectFileIsMergedIn) {
  Snapshot s;
  s.next_task_id = 10;
  // Saved ids 1, 4 and 7 are kept; new ids start at next_task_id 10.
  s.tasks = {console(1), saved(4, "web", TaskState::Kind::Running, child(700, true)), saved(7, "cache")};
  // The project file now has web/api where web was, and cache depends on a new task.
  auto c = project({{"cache", {"db"}}, {"db", {}}, {"web/api", {}}, {"worker", {"web/api"}}});
  auto r = resume(s, c);
  ASSERT_TRUE(r) << r.error().full();

  std::map<std::string, const kernel::TaskAdd*> by_path;
  // An item without a path is keyed "?".
  for (const auto& item : r->items) by_path[item.reg.path ? item.reg.path->str() : "?"] = &item;
  ASSERT_EQ(by_path.size(), 5u) << "console, web, cache, db, worker; web/api left out";
  EXPECT_EQ(by_path.at("console")->id, TaskId{1});
  EXPECT_EQ(by_path.at("web")->id, TaskId{4});
  EXPECT_EQ(by_path.at("cache")->id, TaskId{7}) << "a configured task keeps its saved twin's id";
  // New ids go to the configured tasks without a saved twin, in config order: db 10, web/api 11,
  // worker 12. web/api's id stays spent after it is left out, so the next id is 13.
  EXPECT_EQ(by_path.at("db")->id, TaskId{10}) << "new ids count on from the snapshot's";
  EXPECT_EQ(by_path.at("worker")->id, TaskId{12}) << "web/api took 11 before it was left out";
  EXPECT_EQ(r->next_task_id, 13u);
  ASSERT_TRUE(by_path.at("web")->saved);
  EXPECT_EQ(by_path.at("web")->saved->state.kind, TaskState::Kind::Running) << "its child is adopted, so it runs on";
  // cache's dependency on db by path becomes a target by db's new id 10.
  EXPECT_EQ(by_path.at("cache")->reg.deps, std::vector{kernel::LocalTarget::of_id(TaskId{10})});
  // worker's only dependency was web/api, which was left out, so its deps end up empty and a
  // warning names the dropped one.
  EXPECT_TRUE(by_path.at("worker")->reg.deps.empty());
  EXPECT_EQ(r->warnings, (std::vector<std::string>{
                             "config task web/api not added: it would be above or under saved task web",
                             "task worker: dropped its dependency on web/api, which was left out",
                         }));

  // The whole batch restores into a kernel, ids and all.
  kernel::Kernel k;
  for (auto& item : r->items) item.spawner = kernel::null_task_spawner();
  // restore_tasks takes the next id and the whole batch; afterwards the kernel's sender hands out
  // 13 next.
  ASSERT_TRUE(k.restore_tasks(r->next_task_id, std::move(r->items)));
  EXPECT_EQ(k.task_count(), 5u);
  EXPECT_EQ(k.sender().next_id(), TaskId{13});
  ASSERT_TRUE(k.entry(TaskId{4}));
  EXPECT_EQ(k.entry(TaskId{4})->state.kind, TaskState::Kind::Ready) << "running without a check counts as ready";
}

TEST_F(ResumeFromSnapshot, ATaskWithoutAChildComesBackIdle) {
  Snapshot s;
  s.tasks = {console(1), saved(2, "web", TaskState::Kind::Running)};
  auto r = resume(s, config::Config{});
  ASSERT_TRUE(r) << r.error().full();
  // The console is item 0 and web item 1 here, in the snapshot's order.
  ASSERT_EQ(r->items.size(), 2u);
  ASSERT_TRUE(r->items[1].saved);
  EXPECT_EQ(r->items[1].saved->state.kind, TaskState::Kind::Idle);
}

TEST_F(ResumeFromSnapshot, Refusals) {
  // Only fd and kind are set, so the connection carries no hello, which resume refuses for an
  // attach connection.
  auto attach_without_hello = [] {
    Connection c;
    c.fd = 9;
    c.kind = AttachConnection{2, 80, 24, false};
    return c;
  };
  snapshot::Task bad_space = saved(3, "x");
  bad_space.space = "Not A Space!";
  // A console-kind task at path web with an empty space; when the config has a task web, this task
  // is taken as its twin and refused.
  snapshot::Task console_at_web = console(2);
  console_at_web.space = "";
  console_at_web.path = "web";
  console_at_web.kind = snapshot::TaskKind::console();
  struct Case {
    std::string name;
    std::vector<snapshot::Task> tasks;
    std::vector<Connection> connections;
    config::Config config;
    std::string error;
  };
  // Every case must be refused; only the start of the full error chain is compared.
  const std::vector<Case> cases = {
      {"no console", {saved(2, "web")}, {}, {}, "snapshot has no console"},
      {"attach without hello", {console(1)}, {attach_without_hello()}, {}, "attach connection 9 has no hello"},
      {"a twin that is not a process task", {console_at_web, console(1)}, {}, project({{"web", {}}}),
       "task web is not a process task"},
      {"a saved task that cannot be rebuilt", {console(1), bad_space}, {}, {}, "task @Not A Space!/x: invalid space"},
      {"a configured dependency cycle", {console(1)}, {}, project({{"a", {"b"}}, {"b", {"a"}}}),
       "Process dependency cycle detected: a -> b -> a."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s;
    s.tasks = c.tasks;
    s.connections = c.connections;
    auto r = resume(s, c.config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full().substr(0, c.error.size()), c.error);
  }
}

// A Running task copies ready_sent from its child (false here), a Stopping task reports true
// whatever the child holds, and a task with no child gives no info.
TEST(AdoptInfo, ReadySentIsCopiedOnlyForARunningTask) {
  auto t = saved(2, "web", TaskState::Kind::Running, child(700, false));
  auto info = adopt_info_from_instance(t);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, 700);
  EXPECT_EQ(info->master_fd, 40);
  EXPECT_EQ(info->ready_line, "cGFydA==");
  EXPECT_FALSE(info->ready_sent);
  t.state = TaskState::of(TaskState::Kind::Stopping);
  EXPECT_TRUE(adopt_info_from_instance(t)->ready_sent);
  EXPECT_FALSE(adopt_info_from_instance(saved(3, "idle")));
}

// restore_tasks is all or nothing: a dependency on id 9, which is not in the batch, fails the call
// and leaves the kernel with zero tasks.
TEST(KernelRestoreTasks, ADependencyOutsideTheBatchRegistersNothing) {
  kernel::Kernel k;
  kernel::TaskRegistration reg;
  reg.path = kernel::TaskPath::parse("web").value();
  reg.deps = {kernel::LocalTarget::of_id(TaskId{9})};
  std::vector<kernel::TaskAdd> items;
  items.push_back(kernel::TaskAdd{TaskId{2}, std::move(reg), kernel::null_task_spawner(), std::nullopt});
  auto r = k.restore_tasks(3, std::move(items));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "task 2 has a dependency that is not in the snapshot");
  EXPECT_EQ(k.task_count(), 0u);
}

}  // namespace
}  // namespace zurno::upgrade
