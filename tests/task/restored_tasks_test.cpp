/*
 * Tests how saved snapshot tasks become specs again. task_spec_from_saved turns one saved process
 * record and its dependencies into a spec, and two builders merge the project's configured tasks
 * with saved ones. Helpers make saved records whose screen shows a chosen text, so a test can tell
 * from a rebuilt screen which record a task came from. The Restore fixture holds an io_context, a
 * process-task environment on it, and a kernel sender that the builders take.
 * build_config_task_specs matches configured tasks to saved ones by path, and build_restored_tasks
 * adds the saved tasks as well, orders them, renumbers them and reports what it drops as warnings.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "kernel/kernel.hpp"
#include "task/shared_screen.hpp"
#include "task/config_tasks.hpp"

namespace zurno::task {
namespace {

using namespace std::chrono_literals;
using kernel::LocalTarget;
using kernel::TaskId;
using S = snapshot::StopSignal;

term::Screen screen_showing(std::string_view text) {
  term::Screen screen(24, 80, 100);
  std::vector<term::ScreenReply> replies;
  // Replies the screen produces are not needed and are discarded.
  screen.feed(text, replies);
  return screen;
}

std::string shown(const kernel::ScreenHandle& screen) {
  auto r = screen->read();
  // "<poisoned>" stands for a screen read that failed, so a comparison fails instead of crashing.
  return r ? r->to_ansi() : "<poisoned>";
}

std::shared_ptr<snapshot::ProcessTask> process_record(std::string_view text = "saved screen") {
  auto p = std::make_shared<snapshot::ProcessTask>();
  // B appears twice: the rebuilt env is expected in name order, with the later B (unset) winning.
  p->spec = snapshot::ProcessSpec{"old-prog", {"--flag"}, "/srv", {{"B", "0"}, {"A", "1"}, {"B", std::nullopt}}};
  p->stop = S{S::Shutdown{}};
  p->scrollback_len = 77;
  p->mouse_scroll_speed = 3;
  p->screen = screen_showing(text);
  return p;
}

snapshot::Task saved_task(uint64_t id, std::optional<std::string> path, std::string space = {}) {
  snapshot::Task t;
  t.id = TaskId{id};
  t.path = std::move(path);
  t.space = std::move(space);
  // The screen text carries the id, so a rebuilt task's screen shows which record it came from.
  t.kind = snapshot::TaskKind::of_process(process_record(fmt::format("screen of {}", id)));
  return t;
}

std::string spec_error(const snapshot::Task& t, const snapshot::ProcessTask& p) {
  auto r = task_spec_from_saved(t, p, {});
  // "ok" or the full error text, so one string comparison covers both results.
  return r ? "ok" : r.error().full();
}

// Shutdown becomes Term and Kill becomes Kill, both with the flag set. A named signal is parsed
// and keeps its flag, and an unknown name is an error. Keys are kept, a Cmd string runs through
// /bin/sh -c, and a Program stays as its argv.
TEST(TaskSpecFromSaved, StopMethodsAsSaved) {
  struct Case {
    S stop;
    std::optional<StopMethod> method;
    std::string error = "ok";
  };
  const Case cases[] = {
      {S{S::Shutdown{}}, StopMethod{StopSignal{cfg::Signal::Term, true}}},
      {S{S::Kill{}}, StopMethod{StopSignal{cfg::Signal::Kill, true}}},
      {S{S::Signal{"SIGINT", false}}, StopMethod{StopSignal{cfg::Signal::Int, false}}},
      {S{S::Signal{"SIGLOST", true}}, std::nullopt, "unknown stop signal SIGLOST"},
      {S{S::SendKeys{{*term::parse_key("<C-c>")}}}, StopMethod{StopKeys{{*term::parse_key("<C-c>")}}}},
      {S{S::Cmd{"pkill -f 'a b'"}}, StopMethod{StopCmd{{"/bin/sh", "-c", "pkill -f 'a b'"}}}},
      {S{S::Program{{"kill", "-TERM", "7"}}}, StopMethod{StopCmd{{"kill", "-TERM", "7"}}}},
  };
  auto t = saved_task(1, "web");
  for (const auto& c : cases) {
    auto p = *process_record();
    p.stop = c.stop;
    auto r = task_spec_from_saved(t, p, {});
    EXPECT_EQ(r ? "ok" : r.error().full(), c.error);
    if (r && c.method) {
      EXPECT_EQ(r->stop, *c.method);
    }
  }
}

TEST(TaskSpecFromSaved, RecordFieldsAndReadiness) {
  auto t = saved_task(1, "web");
  t.label = "Web";
  t.tags = {"a", "autostart"};
  t.job = true;
  t.pinned = true;
  t.restart = kernel::Restart::OnFailure;
  auto p = *process_record();
  auto deps = std::vector{LocalTarget::of_id(TaskId{9})};
  auto spec = task_spec_from_saved(t, p, deps);
  ASSERT_TRUE(spec) << spec.error().full();
  auto want = process::ProcessSpec::from_argv({"old-prog", "--flag"});
  want.cwd = "/srv";
  want.env = {{"A", "1"}, {"B", std::nullopt}};
  EXPECT_EQ(spec->process, want) << "env in name order, a later pair winning";
  EXPECT_EQ(spec->label, "Web");
  EXPECT_EQ(spec->tags, t.tags);
  EXPECT_TRUE(spec->job);
  EXPECT_TRUE(spec->pinned);
  EXPECT_EQ(spec->restart, kernel::Restart::OnFailure);
  EXPECT_EQ(spec->scrollback_len, 77u);
  EXPECT_EQ(spec->mouse_scroll_speed, 3u);
  EXPECT_EQ(spec->deps, deps);
  // Without a saved time-out the stop time-out is 10 s and no ready check is set.
  EXPECT_EQ(spec->stop_timeout, 10s) << "no saved time-out";
  EXPECT_FALSE(spec->ready);

  t.stop_timeout_ms = 1500;
  t.ready_timeout_ms = 2500;
  p.ready_log = "listening";
  spec = task_spec_from_saved(t, p, {});
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->stop_timeout, 1500ms);
  // The saved ready time-out in milliseconds becomes the spec's second member.
  EXPECT_EQ(spec->ready, (ReadySpec{config::ReadyLog{"listening"}, cfg::Duration(2500)}));

  p.ready_probe = snapshot::ReadyProbe{snapshot::ReadyTcp{std::nullopt, 5432}, 250};
  // A record with both a log and a probe is rejected.
  EXPECT_EQ(spec_error(t, p), "a task has two ready checks");
  p.ready_log.reset();
  t.ready_timeout_ms.reset();
  spec = task_spec_from_saved(t, p, {});
  ASSERT_TRUE(spec);
  // The probe interval of 250 becomes 250 ms, and with no saved time-out the second member is
  // empty.
  EXPECT_EQ(spec->ready, (ReadySpec{ReadyProbe{ReadyCheck{config::ReadyTcp{std::nullopt, 5432}}, 250ms}, std::nullopt}));
  p.ready_probe = snapshot::ReadyProbe{snapshot::ReadyHttp{"https://example.com/"}, 250};
  // The saved URL is parsed again on restore, and this one is rejected.
  EXPECT_NE(spec_error(t, p), "ok") << "the url is parsed again";
  p.ready_probe.reset();

  // The largest saved numbers cannot overflow a deadline.
  t.stop_timeout_ms = ~uint64_t{0};
  spec = task_spec_from_saved(t, p, {});
  ASSERT_TRUE(spec);
  EXPECT_GT(spec->stop_timeout, 24h * 365);
  EXPECT_LT(spec->stop_timeout, rt::Duration::max() / 2);
}

class Restore : public ::testing::Test {
 protected:
  // Each configured task runs new-prog with its own path as the argument and depends on the listed
  // paths.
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

  asio::io_context io;
  ProcessTaskEnv env{io.get_executor()};
  kernel::Kernel kernel;
  kernel::KernelSender sender = kernel.sender();
};

TEST_F(Restore, AConfiguredTaskKeepsItsSavedScreenAndPin) {
  auto c = project({{"web", {}}, {"db", {}}});
  c.tasks[0].label = "Web now";
  c.tasks[0].stop = config::StopConfig{std::nullopt, cfg::Duration(3s)};
  c.tasks[1].autostart = true;
  auto saved = saved_task(40, "web");
  saved.pinned = true;
  saved.label = "Web then";
  saved.stop_timeout_ms = 7000;
  saved.tags = {"old"};
  SavedByPath by_path{{"web", &saved}};
  auto specs = build_config_task_specs(env, c, sender, by_path, true);
  ASSERT_TRUE(specs) << specs.error().full();
  const auto& web = specs->items[0];
  // id_map maps the saved id 40 to the new id of the configured web.
  EXPECT_EQ(specs->id_map, (std::map<TaskId, TaskId>{{TaskId{40}, web.id}}));
  EXPECT_FALSE(web.reg.pinned);
  // The saved pin is kept as saved_pin, not as pinned.
  EXPECT_TRUE(web.reg.saved_pin);
  EXPECT_NE(shown(web.reg.screen).find("screen of 40"), std::string::npos);
  // Settings come from the project file as it is now, not from the record.
  EXPECT_EQ(web.reg.label, "Web now");
  EXPECT_EQ(web.reg.stop_timeout, 3s);
  EXPECT_TRUE(web.reg.tags.empty());
  // The last argument true makes the autostart task db pinned.
  EXPECT_TRUE(specs->items[1].reg.pinned) << "autostart under pin_autostart";

  saved.pinned = false;
  saved.saved_pin = true;
  // With the record unpinned, saved_pin follows the record's own saved_pin.
  EXPECT_TRUE(build_config_task_specs(env, c, sender, by_path, false)->items[0].reg.saved_pin);
  saved.saved_pin = false;
  EXPECT_FALSE(build_config_task_specs(env, c, sender, by_path, false)->items[0].reg.saved_pin);

  // A path that matches a saved task of another kind is an error for the whole build.
  saved.kind = snapshot::TaskKind::console();
  EXPECT_EQ(build_config_task_specs(env, c, sender, by_path, false).error().full(),
            "saved task web is not a process task");
}

TEST_F(Restore, ConfiguredAndSavedTasksInOneList) {
  // Configured: web (shadowed by the saved web/dev below it), db, api needing web and db.
  auto c = project({{"web", {}}, {"db", {}}, {"api", {"web", "db"}}});
  std::vector<snapshot::Task> saved = {
      saved_task(10, "db"),                      // stood for by the configured db
      saved_task(11, "web/dev"),                 // shadows the configured web
      saved_task(12, "tools/x"),                 // depends on 11 and on a task that is gone
      saved_task(13, std::nullopt),              // no path: last
      saved_task(14, "broken"),                  // cannot be rebuilt
      saved_task(15, "fmt", "tools"),            // another space
  };
  // 99 belongs to no saved task, so that dependency is dropped with a warning.
  saved[2].deps = {TaskId{11}, TaskId{99}};
  saved[2].pinned = true;
  auto unknown_stop = process_record();
  unknown_stop->stop = S{S::Signal{"SIGNOPE", true}};
  saved[4].kind = snapshot::TaskKind::of_process(unknown_stop);
  snapshot::Task console;
  console.id = TaskId{1};
  console.space = "zurno";
  console.path = "console";
  // The console task in space "zurno" appears neither among the items nor in the warnings.
  saved.push_back(console);

  auto r = build_restored_tasks(env, c, sender, saved);
  ASSERT_TRUE(r) << r.error().full();
  std::vector<std::string> order;
  for (const auto& item : r->items)
    order.push_back(item.reg.path ? kernel::to_string(kernel::TaskKey{item.reg.space, *item.reg.path})
                                  : "<no path>");
  // Each saved task goes after the one before it: web/dev under web, then tools/x, broken (left out)
  // and @tools/fmt one after the other, ahead of the rest of the configured tasks.
  EXPECT_EQ(order, (std::vector<std::string>{"web/dev", "tools/x", "@tools/fmt", "db", "api", "<no path>"}));
  EXPECT_EQ(r->warnings, (std::vector<std::string>{
                             "config task web not added: it would be above or under saved task web/dev",
                             "saved task tools/x: dropped a dependency that was not restored",
                             "saved task broken not restored: unknown stop signal SIGNOPE",
                             "task api: dropped its dependency on web, which was left out",
                         }));

  auto find = [&](std::string_view path) -> const kernel::TaskAdd& {
    for (const auto& item : r->items)
      if (item.reg.path && item.reg.path->str() == path) return item;
    throw std::runtime_error("missing");
  };
  const auto& dev = find("web/dev");
  const auto& db = find("db");
  // The saved dependency on 11 now points to the new id given to web/dev.
  EXPECT_EQ(find("tools/x").reg.deps, std::vector{LocalTarget::of_id(dev.id)});
  EXPECT_TRUE(find("tools/x").reg.saved_pin);
  EXPECT_FALSE(find("tools/x").reg.pinned);
  // api keeps only db, because web was left out.
  EXPECT_EQ(find("api").reg.deps, std::vector{LocalTarget::of_id(db.id)});
  EXPECT_NE(shown(dev.reg.screen).find("screen of 11"), std::string::npos);
  EXPECT_NE(shown(db.reg.screen).find("screen of 10"), std::string::npos);
  // Every item gets a distinct id, whether it was configured or saved.
  std::set<uint64_t> ids;
  for (const auto& item : r->items) ids.insert(item.id.value);
  EXPECT_EQ(ids.size(), r->items.size());
}

}  // namespace
}  // namespace zurno::task
