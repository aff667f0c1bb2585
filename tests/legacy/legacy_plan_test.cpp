#include "legacy/legacy_plan.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "legacy/legacy_fixture.hpp"
#include "legacy/script_sources.hpp"

namespace zurno::legacy {
namespace {

namespace fs = std::filesystem;
using config::Action;
using AK = Action::Kind;

std::variant<LegacyOptions, cli::ParseExit> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/wimsel");
  return parse_legacy_args(words);
}

TEST(LegacyOptionsTest, EveryOptionAloneAndCombined) {
  struct Case {
    std::vector<std::string> words;
    LegacyOptions want;
  };
  auto with = [](auto set) {
    LegacyOptions o;
    set(o);
    return o;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"-c", "x.yaml"}, with([](auto& o) { o.config = "x.yaml"; })},
      {{"--config=x.yaml"}, with([](auto& o) { o.config = "x.yaml"; })},
      // Given alone, an option counts as not given...
      {{"--config"}, {}},
      {{"-s", "--npm"}, with([](auto& o) { o.npm = true; })},
      // ...except --procfile, which then means `Procfile`.
      {{"--procfile"}, with([](auto& o) { o.procfile = "Procfile"; })},
      {{"--procfile", "Procfile.dev"}, with([](auto& o) { o.procfile = "Procfile.dev"; })},
      {{"--procfile", "--just"}, with([](auto& o) { o.procfile = "Procfile"; o.just = true; })},
      {{"--server", "127.0.0.1:4050", "--ctl", "{c: quit}"},
       with([](auto& o) { o.server = "127.0.0.1:4050"; o.ctl = "{c: quit}"; })},
      {{"--proc-list-title", "Mine", "--names", "web,db", "a", "b"},
       with([](auto& o) { o.proc_list_title = "Mine"; o.names = "web,db"; o.commands = {"a", "b"}; })},
      {{"--on-init={c: zoom}", "--on-all-finished", "{c: quit}"},
       with([](auto& o) { o.on_init = "{c: zoom}"; o.on_all_finished = "{c: quit}"; })},
      {{"--log-dir", "logs", "--log-file", "x.log", "--log-mode", "truncate", "--log-level", "debug"},
       with([](auto& o) { o.log_dir = "logs"; o.log_file = "x.log"; o.log_mode = "truncate"; o.log_level = "debug"; })},
      {{"echo hi", "--npm", "ls"}, with([](auto& o) { o.npm = true; o.commands = {"echo hi", "ls"}; })},
      {{"--", "-x"}, with([](auto& o) { o.commands = {"-x"}; })},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& w : c.words) joined += w + " ";
    SCOPED_TRACE(joined);
    auto r = parse(c.words);
    ASSERT_TRUE(std::holds_alternative<LegacyOptions>(r)) << std::get<cli::ParseExit>(r).text;
    EXPECT_EQ(std::get<LegacyOptions>(r), c.want);
  }
}

TEST(LegacyOptionsTest, UsageErrorsHelpAndVersion) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string contains;
  };
  const std::vector<Case> cases = {
      {{"--log-mode", "rotate"}, 2, "invalid value 'rotate' for '--log-mode [<MODE>]'\n  [possible values: append, truncate]"},
      {{"--bogus"}, 2, "unexpected argument '--bogus' found"},
      {{"--npm=yes"}, 2, "unexpected value 'yes' for '--npm'"},
      {{"--npm", "--npm"}, 2, "cannot be used multiple times"},
      {{"--version"}, 0, "zurno 0.10.1\n"},
      {{"--help"}, 0, "Process manager for dev and prod"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.words);
    ASSERT_TRUE(std::holds_alternative<cli::ParseExit>(r)) << c.words[0];
    const auto& exit = std::get<cli::ParseExit>(r);
    EXPECT_EQ(exit.status, c.status) << exit.text;
    EXPECT_NE(exit.text.find(c.contains), std::string::npos) << exit.text;
  }
  auto help = std::get<cli::ParseExit>(parse({"--help"})).text;
  for (std::string_view option : {"--config [<PATH>]", "--procfile [<PATH>]", "--just", "[COMMANDS]..."})
    EXPECT_NE(help.find(option), std::string::npos) << option;
}

class LegacyPlanTest : public LegacyDir {
 protected:
  Result<LegacyPlan> plan(std::vector<std::string> words) {
    auto r = parse(std::move(words));
    EXPECT_TRUE(std::holds_alternative<LegacyOptions>(r));
    return plan_legacy(std::get<LegacyOptions>(r));
  }
  std::vector<std::string> names(const LegacyPlan& p) {
    std::vector<std::string> out;
    for (const auto& proc : p.config.procs) out.push_back(proc.name);
    return out;
  }
};

TEST_F(LegacyPlanTest, CommandsBecomeProcesses) {
  auto one = plan({"echo hi"});
  ASSERT_TRUE(one) << one.error().full();
  ASSERT_EQ(one->config.procs.size(), 1u);
  const auto& p = one->config.procs[0];
  EXPECT_EQ(p.name, "echo hi");
  EXPECT_EQ(p.cmd, (ProcCmd{ProcCmd::Shell{"echo hi"}}));
  EXPECT_TRUE(p.autostart);
  EXPECT_FALSE(p.autorestart);
  EXPECT_EQ(p.stop, default_stop());
  auto tasks = procs_to_tasks(one->config.procs);
  EXPECT_EQ(tasks[0].path, "echo_hi");
  EXPECT_EQ(tasks[0].label, "echo hi");
  EXPECT_EQ(*tasks[0].cmd->argv(), (cfg::Argv{"/bin/sh", "-c", "echo hi"}));

  EXPECT_EQ(names(*plan({"echo", "hi"})), (std::vector<std::string>{"echo", "hi"}));
  EXPECT_EQ(names(*plan({"--names", "web,db", "a", "b"})), (std::vector<std::string>{"web", "db"}));
  EXPECT_EQ(names(*plan({"--names", "web", "a", "b"})), (std::vector<std::string>{"web", "b"}));
  EXPECT_EQ(names(*plan({"--names", ",x", "a", "b"})), (std::vector<std::string>{"", "x"}));
  EXPECT_EQ(names(*plan({"a", "a"})), (std::vector<std::string>{"a", "a (2)"}));

  // Paths: sanitised, then made unique; an empty name is "task".
  std::vector<std::string> paths;
  for (const auto& t : procs_to_tasks(plan({"a", "a", "a b", "a_b", "--names", ",,,,"})->config.procs)) paths.push_back(t.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"task", "__2_", "__3_", "__4_"}));
  paths.clear();
  for (const auto& t : procs_to_tasks(plan({"a", "a", "a b", "a_b"})->config.procs)) paths.push_back(t.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a__2_", "a_b", "a_b-2"}));

  // COMMANDS win over every script source, which are then not read at all.
  EXPECT_EQ(names(*plan({"--npm", "--procfile", "--just", "x"})), std::vector<std::string>{"x"});
}

TEST_F(LegacyPlanTest, CommandLineOverTheConfiguration) {
  write("wimsel.yaml",
        "server: 127.0.0.1:1\n"
        "proc_list_title: File\n"
        "on_init: {c: zoom}\n"
        "proc_log: {dir: d, file: f.log}\n"
        "procs:\n  web: {shell: a, log: {file: own.log}}\n  db: b\n");
  auto p = plan({"--server", "127.0.0.1:2", "--proc-list-title", "Cli", "--on-init", "{c: next-proc}",
                 "--on-all-finished", "{c: quit}", "--log-mode", "append"});
  ASSERT_TRUE(p) << p.error().full();
  EXPECT_EQ(p->config.server, "127.0.0.1:2");
  EXPECT_EQ(p->config.proc_list_title, "Cli");
  EXPECT_EQ(p->config.on_init, Action::of(AK::NextTask));
  EXPECT_EQ(p->config.on_all_finished, Action::of(AK::Down));
  config::TaskLogConfig proc_log;
  proc_log.enabled = true;
  proc_log.dir = "d";
  proc_log.file = "f.log";
  proc_log.mode = config::LogMode::Append;
  EXPECT_EQ(p->config.proc_log, proc_log);
  // The process's own `log` keys win; the others come from proc_log.
  config::TaskLogConfig web = proc_log;
  web.file = "own.log";
  EXPECT_EQ(p->config.procs[0].log, web);
  EXPECT_EQ(p->config.procs[1].log, proc_log);

  // --log-file alone turns logging on for every process.
  fs::remove("wimsel.yaml");
  auto alone = plan({"--log-file", "x.log", "a"});
  config::TaskLogConfig only_file;
  only_file.enabled = true;
  only_file.file = "x.log";
  EXPECT_EQ(alone->config.procs[0].log, only_file);

  auto bad = plan({"--on-init", "{c: nope}"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().full().starts_with("unknown variant `nope`")) << bad.error().full();
}

TEST_F(LegacyPlanTest, CtlStopsBeforeTheRest) {
  write("wimsel.yaml", "server: 127.0.0.1:4050\nprocs: {a: x}\n");
  // A bad --on-init is never read when --ctl is given.
  auto p = plan({"--ctl", "{c: quit}", "--on-init", "{c: nope}"});
  ASSERT_TRUE(p) << p.error().full();
  EXPECT_EQ(p->ctl, "{c: quit}");
  EXPECT_EQ(p->config.server, "127.0.0.1:4050");
}

TEST_F(LegacyPlanTest, ConversionToTasks) {
  write("wimsel.yaml",
        "proc_list_width: 40\n"
        "hide_keymap_window: true\n"
        "on_all_finished: {c: quit}\n"
        "procs:\n"
        "  a b: {shell: x, autorestart: true, add_path: [], env: {K: v}, cwd: /tmp}\n"
        "  a_b: {cmd: [y, z], deps: [a b, ghost], add_path: bin, autostart: false, stop: SIGINT}\n");
  auto p = plan({});
  ASSERT_TRUE(p) << p.error().full();
  config::Config c = legacy_config(p->config);
  ASSERT_EQ(c.tasks.size(), 2u);
  const auto& a = c.tasks[0];
  EXPECT_EQ(a.path, "a_b");
  EXPECT_EQ(a.label, "a b");
  EXPECT_EQ(a.autorestart, kernel::Restart::OnFailure);
  EXPECT_EQ(a.add_path, std::nullopt);
  EXPECT_EQ(a.cwd, fs::path("/tmp"));
  EXPECT_TRUE(a.tags.empty());
  EXPECT_EQ(a.scrollback_len, 1000u);
  const auto& b = c.tasks[1];
  EXPECT_EQ(b.path, "a_b-2");
  EXPECT_EQ(*b.cmd->argv(), (cfg::Argv{"y", "z"}));
  // A dependency follows its process to the new path; an unknown one is kept as written.
  EXPECT_EQ(b.deps, (std::vector<std::string>{"a_b", "ghost"}));
  EXPECT_EQ(b.add_path, (std::vector<fs::path>{"bin"}));
  EXPECT_EQ(b.autostart, false);
  EXPECT_EQ(b.autorestart, kernel::Restart::Never);
  EXPECT_EQ(b.stop->how, (config::StopMethod{config::StopSignal{cfg::Signal::Int, false}}));
  EXPECT_EQ(c.tui.sidebar_title, "Processes");
  EXPECT_EQ(c.tui.sidebar_width, 40u);
  EXPECT_FALSE(c.tui.tips_show);
  EXPECT_EQ(c.on_idle, config::Hook::action(Action::of(AK::Down)));
  EXPECT_FALSE(c.on_init);
  EXPECT_TRUE(c.add_prompt_shell);
}

TEST_F(LegacyPlanTest, NpmScripts) {
  write("package.json", R"({"name": "x", "scripts": {"dev": "vite", "build": "tsc -b"}})");
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", "/usr/bin:/bin", 1);
  auto p = plan({"--npm", "--procfile"});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(p) << p.error().full();
  ASSERT_EQ(names(*p), (std::vector<std::string>{"dev", "build"}));
  for (const auto& proc : p->config.procs) {
    EXPECT_FALSE(proc.autostart);
    EXPECT_EQ(proc.env, (config::EnvList{{"PATH", "/usr/bin:/bin:./node_modules/.bin"}}));
  }
  EXPECT_EQ(p->config.procs[1].cmd, (ProcCmd{ProcCmd::Shell{"tsc -b"}}));
  EXPECT_EQ(npm_path(nullptr), "./node_modules/.bin");

  write("package.json", R"({"scripts": {}})");
  EXPECT_TRUE(plan({"--npm"})->config.procs.empty());
  write("package.json", R"({"name": "x"})");
  EXPECT_EQ(plan({"--npm"}).error().full(), "missing field `scripts`");
  write("package.json", R"({"scripts": {"a": 1}})");
  EXPECT_FALSE(plan({"--npm"}));
  fs::remove("package.json");
  EXPECT_FALSE(plan({"--npm"}));
}

TEST_F(LegacyPlanTest, Procfile) {
  write("Procfile",
        "web: run --bind 0.0.0.0:80\r\n"
        "# comment: no\r\n"
        "\r\n"
        "no colon here\r\n"
        "  web :  second  \r\n"
        "worker:work");
  auto p = plan({"--procfile"});
  ASSERT_TRUE(p) << p.error().full();
  EXPECT_EQ(names(*p), (std::vector<std::string>{"web", "web (2)", "worker"}));
  EXPECT_EQ(p->config.procs[0].cmd, (ProcCmd{ProcCmd::Shell{"run --bind 0.0.0.0:80"}}));
  EXPECT_EQ(p->config.procs[1].cmd, (ProcCmd{ProcCmd::Shell{"second"}}));
  EXPECT_FALSE(p->config.procs[0].autostart);

  write("Other", "a: b\n");
  EXPECT_EQ(names(*plan({"--procfile", "Other"})), std::vector<std::string>{"a"});
  write("Bad", "a: \xff\n");
  EXPECT_EQ(plan({"--procfile", "Bad"}).error().full(), "stream did not contain valid UTF-8");
  EXPECT_FALSE(plan({"--procfile", "Missing"}));
}

TEST_F(LegacyPlanTest, JustDump) {
  auto names = parse_just_dump(R"({"aliases": {}, "recipes": {"build": {"x": 1}, "test": null}})");
  ASSERT_TRUE(names) << names.error().full();
  EXPECT_EQ(*names, (std::vector<std::string>{"build", "test"}));
  EXPECT_EQ(parse_just_dump(R"({"aliases": {}})").error().full(), "missing field `recipes`");
  EXPECT_FALSE(parse_just_dump(R"({"recipes": {}} x)"));

  // Without `just` on PATH the run fails with the system's not-found error.
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", dir_.c_str(), 1);
  auto missing = plan({"--just"});
  // A `just` that fails reports its standard error.
  write("just", "#!/bin/sh\necho 'error: no justfile' >&2\nexit 1\n");
  fs::permissions(dir_ / "just", fs::perms::owner_all);
  auto failing = plan({"--just"});
  write("just", "#!/bin/sh\necho '{\"recipes\": {\"build\": {}, \"lint\": {}}}'\n");
  auto fake = plan({"--just"});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "Failed to run just: No such file or directory");
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().full(), "Failed to run just: error: no justfile\n");
  ASSERT_TRUE(fake) << fake.error().full();
  EXPECT_EQ(fake->config.procs[0].cmd, (ProcCmd{ProcCmd::Shell{"just build"}}));
  EXPECT_EQ(fake->config.procs[1].name, "lint");
}

}  // namespace
}  // namespace zurno::legacy
