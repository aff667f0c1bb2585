/*
 * Tests build_task_spec, which turns one task of a loaded project config into a process task spec
 * and a key. Each case writes zurno.yaml into a temporary root, loads it and sets a host runner at
 * that root. It then checks how defaults and task settings merge into stop, env, PATH, tags,
 * sizes, cwd, log, ready and script handling. Log paths are checked twice, once directly and once
 * after the spec goes through a saved-task record written as JSON and read back. A config built by
 * hand, with no project, covers a rejected path and a key in a task space.
 */
#include "task/task_from_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "json/json_writer.hpp"
#include "json/strict_json.hpp"
#include "snapshot/task_record.hpp"
#include "support/temp_env.hpp"
#include "task/config_tasks.hpp"
#include "task/logger.hpp"
#include "task/process_task_record.hpp"

namespace zurno::task {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

class BuildTaskSpec : public ::testing::Test {
 protected:
  // Every test gets its own temporary root with a project directory p and an empty tools/seed.js,
  // which the script cases point at.
  BuildTaskSpec() : root_(env_.root() / "p") {
    fs::create_directories(root_ / "tools");
    std::ofstream(root_ / "tools/seed.js") << "";
  }

  // Creates parent directories first. The loop uses it to place the svc/web.yaml fragment that a
  // project file's load list names.
  void write(const fs::path& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }

  // The project file's `web` task built as a process task spec, with the runner set.
  BuiltTaskSpec build(const std::string& yaml, bool pinned = false) {
    // zurno.yaml is overwritten on each call, so one root serves a whole loop of cases. The first
    // task is built with a default task space, a single dependency on task 3, and the given pinned
    // flag. A failed load fails the test and returns an empty BuiltTaskSpec.
    std::ofstream(root_ / "zurno.yaml") << yaml;
    auto c = config::load_config(root_);
    EXPECT_TRUE(c) << (c ? "" : c.error().full());
    if (!c) return {};
    c->runner = config::RunnerIdentity{root_, config::RunnerKind::Host};
    return build_task_spec(*c, {}, c->tasks.at(0), {kernel::LocalTarget::of_id(kernel::TaskId{3})}, pinned);
  }

  // The test process's own PATH stands in for the runner's PATH, and an unset PATH reads as empty,
  // so the expected strings below match either way.
  static std::string runner_path() {
    const char* p = std::getenv("PATH");
    return p ? p : "";
  }

  testing::TempEnv env_;
  fs::path root_;
};

TEST_F(BuildTaskSpec, DefaultsAndTaskSettingsMerge) {
  const std::string bin = (root_ / "bin").string();
  struct Case {
    const char* name;
    std::string yaml;
    std::function<void(const ProcessTaskSpec&)> check;
  };
  // Each case builds the web task from its YAML and checks only the fields it names. The loop
  // additionally requires a key that prints as web.
  const Case cases[] = {
      {"no stop anywhere: SIGTERM to the group after 10 s",
       "tasks:\n  web: {cmd: 'srv -p 80'}\n",
       [](const ProcessTaskSpec& s) {
         // With no stop set anywhere, the true flag marks the signal as sent to the group. cmd is
         // split on whitespace into the program and its arguments.
         EXPECT_EQ(s.stop, (StopMethod{StopSignal{cfg::Signal::Term, true}}));
         EXPECT_EQ(s.stop_timeout, 10s);
         EXPECT_EQ(s.process.prog, "srv");
         EXPECT_EQ(s.process.args, (std::vector<std::string>{"-p", "80"}));
       }},
      {"defaults' time-out with the task's signal",
       "defaults: {stop: {timeout: 30s}}\ntasks:\n  web: {cmd: srv, stop: SIGINT}\n",
       [](const ProcessTaskSpec& s) {
         // Stop settings merge field by field: the timeout comes from defaults and the signal from
         // the task, rather than one whole block replacing the other.
         EXPECT_EQ(s.stop, (StopMethod{StopSignal{cfg::Signal::Int, true}}));
         EXPECT_EQ(s.stop_timeout, 30s);
       }},
      {"the task's env replaces defaults' whole",
       "defaults: {env: {A: '1'}}\ntasks:\n  web: {cmd: srv, env: {B: '2', C: null}}\n",
       [](const ProcessTaskSpec& s) { EXPECT_EQ(s.process.env, (Env{{"B", "2"}, {"C", std::nullopt}})); }},
      {"defaults' env without the task's",
       "defaults: {env: {A: '1'}}\ntasks:\n  web: {cmd: srv}\n",
       [](const ProcessTaskSpec& s) { EXPECT_EQ(s.process.env, (Env{{"A", "1"}})); }},
      {"add_path in front of the runner's PATH",
       "tasks:\n  web: {cmd: srv, add_path: [bin, /opt/x]}\n",
       [&](const ProcessTaskSpec& s) { EXPECT_EQ(s.process.env.at("PATH"), bin + ":/opt/x:" + runner_path()); }},
      {"add_path in front of env's PATH, empty elements kept",
       "tasks:\n  web: {cmd: srv, add_path: [bin], env: {PATH: '/usr/bin::/bin'}}\n",
       [&](const ProcessTaskSpec& s) { EXPECT_EQ(s.process.env.at("PATH"), bin + ":/usr/bin::/bin"); }},
      {"env unsetting PATH falls back to the runner's",
       "tasks:\n  web: {cmd: srv, add_path: [bin], env: {PATH: null}}\n",
       [&](const ProcessTaskSpec& s) { EXPECT_EQ(s.process.env.at("PATH"), bin + ":" + runner_path()); }},
      {"a directory holding ':' leaves PATH alone",
       "tasks:\n  web: {cmd: srv, add_path: ['a:b'], env: {PATH: /usr/bin}}\n",
       [](const ProcessTaskSpec& s) { EXPECT_EQ(s.process.env, (Env{{"PATH", "/usr/bin"}})); }},
      {"':' with no env PATH sets nothing",
       "tasks:\n  web: {cmd: srv, add_path: [bin, 'a:b']}\n",
       [](const ProcessTaskSpec& s) { EXPECT_TRUE(s.process.env.empty()); }},
      {"autostart adds its tag last; label defaults to the path",
       "tasks:\n  web: {cmd: srv, tags: [b, a], autostart: true}\n",
       [](const ProcessTaskSpec& s) {
         // The autostart tag goes after the given tags, and the given tags keep their order.
         EXPECT_EQ(s.tags, (std::vector<std::string>{"b", "a", "autostart"}));
         EXPECT_EQ(s.label, "web");
       }},
      {"autostart false adds nothing",
       "tasks:\n  web: {cmd: srv, tags: [a], autostart: false, label: Web}\n",
       [](const ProcessTaskSpec& s) {
         EXPECT_EQ(s.tags, (std::vector<std::string>{"a"}));
         EXPECT_EQ(s.label, "Web");
       }},
      {"unset sizes, restart and cwd take the defaults; the runner's root is the directory",
       "tasks:\n  web: {cmd: srv}\n",
       [&](const ProcessTaskSpec& s) {
         // These are the values a spec carries when neither defaults nor the task set them.
         EXPECT_EQ(s.scrollback_len, 1000u);
         EXPECT_EQ(s.mouse_scroll_speed, 5u);
         EXPECT_EQ(s.restart, kernel::Restart::Never);
         EXPECT_FALSE(s.job);
         EXPECT_FALSE(s.log);
         EXPECT_FALSE(s.ready);
         EXPECT_EQ(s.process.cwd, root_.string());
       }},
      {"given sizes, restart, type, cwd and log",
       "defaults: {autorestart: always, log: {dir: logs}}\n"
       "tasks:\n  web: {cmd: srv, scrollback_len: 0, mouse_scroll_speed: 2, cwd: sub, "
       "log: {mode: truncate}}\n",
       [&](const ProcessTaskSpec& s) {
         // A scrollback of 0 is kept as given instead of being replaced by the default. cwd and
         // the defaults' log dir both resolve against the project root.
         EXPECT_EQ(s.scrollback_len, 0u);
         EXPECT_EQ(s.mouse_scroll_speed, 2u);
         EXPECT_EQ(s.restart, kernel::Restart::Always);
         EXPECT_EQ(s.process.cwd, (root_ / "sub").string());
         ASSERT_TRUE(s.log);
         // The log dir becomes absolute under the root, and with no file given the third field
         // stays empty.
         EXPECT_EQ(*s.log, (LogSpec{"web", (root_ / "logs").string(), std::nullopt, true, true}));
       }},
      {"a job", "tasks:\n  web: {cmd: srv, type: job}\n", [](const ProcessTaskSpec& s) { EXPECT_TRUE(s.job); }},
      {"the ready check is copied",
       "tasks:\n  web: {cmd: srv, ready: {log: up, timeout: 5s}}\n",
       [](const ProcessTaskSpec& s) {
         EXPECT_EQ(s.ready, (ReadySpec{config::ReadyLog{"up"}, 5s}));
       }},
      {"a script runs this executable with the runner's identity; env may override it",
       "tasks:\n  web: {script: tools/seed.js, env: {ZURNO_RUNNER_KIND: project, X: '1'}}\n",
       [&](const ProcessTaskSpec& s) {
         // A script is run by this test binary itself, found through /proc/self/exe, with the
         // script's absolute path as the only argument.
         EXPECT_EQ(s.process.prog, fs::read_symlink("/proc/self/exe").string());
         EXPECT_EQ(s.process.args, (std::vector<std::string>{(root_ / "tools/seed.js").string()}));
         // The runner kind from the task's env wins over the identity's host kind. The runner root
         // is still added, and the remaining env entries are kept as given.
         EXPECT_EQ(s.process.env,
                   (Env{{"X", "1"}, {"ZURNO_RUNNER_KIND", "project"}, {"ZURNO_RUNNER_ROOT", root_.string()}}));
       }},
  };
  // SCOPED_TRACE names the failing case. ASSERT_TRUE ends the whole test at the first case that
  // yields no key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build(c.yaml);
    ASSERT_TRUE(built.key);
    EXPECT_EQ(kernel::to_string(*built.key), "web");
    c.check(built.spec);
  }
}

// The file a spec's log goes to on a run of task 3 with pid 42.
std::string log_path_of(const ProcessTaskSpec& spec) {
  // Task id 3 and pid 42 fill the {id} and {pid} placeholders, which is why the expected paths
  // hold 3 and 42. A missing log and an unchosen path give different markers, so a failure shows
  // which of the two happened.
  if (!spec.log) return "<no log>";
  return choose_log_path(*spec.log, kernel::TaskId{3}, 42).value_or("<none>");
}

// The spec as a saved task brings it back: the task's record written and read again.
ProcessTaskSpec through_saved_task(const ProcessTaskSpec& spec) {
  // Only the process spec and the log record are saved, under id 3 and path web. A log path
  // survives only if those records keep everything needed to resolve it. Every step reports its
  // own failure and falls back to a default spec.
  snapshot::Task t;
  t.id = kernel::TaskId{3};
  t.path = "web";
  auto p = std::make_shared<snapshot::ProcessTask>();
  p->spec = spec_record(spec.process);
  if (spec.log) p->log = log_record(*spec.log);
  t.kind = snapshot::TaskKind::of_process(p);
  auto doc = json::parse_strict(json::written(snapshot::write_task, t));
  EXPECT_TRUE(doc);
  // When parsing fails, an empty Json is passed on, so read_task reports an error instead of the
  // dereference failing.
  auto read = snapshot::read_task(doc ? *doc : json::Json{});
  EXPECT_TRUE(read) << (read ? "" : read.error().full());
  if (!read || !read->kind.process) return {};
  auto back = task_spec_from_saved(*read, *read->kind.process, {});
  EXPECT_TRUE(back) << (back ? "" : back.error().full());
  return back ? *back : ProcessTaskSpec{};
}

// A relative `file` goes inside `dir` whichever file declares either; with no `dir` it is taken
// from the directory of the file that declared it.
TEST_F(BuildTaskSpec, ARelativeLogFileGoesInsideTheDirectory) {
  const std::string root = root_.string();
  struct Case {
    const char* name;
    std::string project;
    std::string fragment;  // svc/web.yaml, loaded by the project file when given
    std::string want;
  };
  // File patterns and directories resolve against the directory of the file that declared them.
  // That is why a dir from the fragment's task lands under svc, while a dir from the project's
  // defaults lands under the root.
  const Case cases[] = {
      {"the task's own dir and file", "tasks:\n  web: {cmd: srv, log: {dir: logs, file: '{name}.log'}}\n", "",
       root + "/logs/web.log"},
      {"both in defaults, as the manual shows them",
       "defaults: {log: {dir: .zurno/logs, file: '{name}-{pid}.log', mode: truncate}}\ntasks:\n  web: {cmd: srv}\n", "",
       root + "/.zurno/logs/web-42.log"},
      {"dir from defaults, file from a fragment's task",
       "load: [svc/web.yaml]\ndefaults: {log: {dir: logs}}\n", "tasks:\n  web: {cmd: srv, log: {file: '{id}.log'}}\n",
       root + "/logs/3.log"},
      {"file from defaults, dir from a fragment's task",
       "load: [svc/web.yaml]\ndefaults: {log: {file: '{name}.log'}}\n", "tasks:\n  web: {cmd: srv, log: {dir: out}}\n",
       root + "/svc/out/web.log"},
      {"a fragment's file alone stays beside the fragment",
       "load: [svc/web.yaml]\n", "tasks:\n  web: {cmd: srv, log: {file: 'sub/{name}.log'}}\n",
       root + "/svc/sub/web.log"},
      {"the defaults' file alone stays beside the project file",
       "load: [svc/web.yaml]\ndefaults: {log: {file: x.log}}\n", "tasks:\n  web: {cmd: srv, log: true}\n",
       root + "/x.log"},
      {"an absolute file wins over dir",
       "tasks:\n  web: {cmd: srv, log: {dir: logs, file: '" + root + "/abs/{name}.log'}}\n", "",
       root + "/abs/web.log"},
      {"<CONFIG_DIR> makes the file absolute at its declaring file",
       "load: [svc/web.yaml]\ndefaults: {log: {dir: logs}}\n",
       "tasks:\n  web: {cmd: srv, log: {file: '<CONFIG_DIR>/{name}.log'}}\n", root + "/svc/web.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // svc is removed before each case, so a fragment written for an earlier case can never be
    // loaded by a later one.
    fs::remove_all(root_ / "svc");
    if (!c.fragment.empty()) write("svc/web.yaml", c.fragment);
    auto built = build(c.project);
    EXPECT_EQ(log_path_of(built.spec), c.want);
    // The round trip must yield the same path, so the saved record has to keep the directory and
    // file already resolved against their declaring files.
    EXPECT_EQ(log_path_of(through_saved_task(built.spec)), c.want);
  }
}

TEST_F(BuildTaskSpec, ScriptKindAndCallerFields) {
  // pinned is passed as true. The host kind comes from the runner identity that build sets, and
  // deps is the single target that build passes.
  auto built = build("tasks:\n  web: {script: tools/seed.js}\n", true);
  EXPECT_EQ(built.spec.process.env.at("ZURNO_RUNNER_KIND"), "host");
  EXPECT_TRUE(built.spec.pinned);
  EXPECT_EQ(built.spec.deps, (std::vector{kernel::LocalTarget::of_id(kernel::TaskId{3})}));
}

TEST_F(BuildTaskSpec, AnInvalidPathGivesNoKey) {
  // A hand-built Config with no runner. A path the key parser rejects gives no key, yet the label
  // still takes the raw path. A valid path in task space tools prints as @tools/fmt.
  config::Config c;
  config::TaskConfig t;
  t.path = "bad path";
  t.cmd = cfg::CmdOrScript{cfg::CmdOrScript::Cmd{{"x"}}};
  auto built = build_task_spec(c, *kernel::TaskSpaceId::parse("tools"), t, {}, false);
  EXPECT_FALSE(built.key);
  EXPECT_EQ(built.spec.label, "bad path");
  t.path = "fmt";
  built = build_task_spec(c, *kernel::TaskSpaceId::parse("tools"), t, {}, false);
  ASSERT_TRUE(built.key);
  EXPECT_EQ(kernel::to_string(*built.key), "@tools/fmt");
}

}  // namespace
}  // namespace zurno::task
