/*
 * Tests plan_legacy, which turns parsed LegacyOptions into a LegacyPlan. It checks how command
 * words become processes, how command-line options override a wimsel.yaml, how --ctl returns
 * before the rest is read, and how procs_to_tasks and legacy_config turn processes into tasks. The
 * LegacyDir fixture moves the current directory into a fresh project directory, so a wimsel.yaml
 * written by write() is the one plan_legacy finds.
 */
#include "legacy/legacy_plan.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "legacy/legacy_fixture.hpp"

namespace zurno::legacy {
namespace {

namespace fs = std::filesystem;
using config::Action;
using AK = Action::Kind;

// The argument vector needs a program path in front; the words are copied, so the insert does not
// reach the caller.
std::variant<LegacyOptions, cli::ParseExit> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/wimsel");
  return parse_legacy_args(words);
}

// Adds two helpers to the project-directory fixture: planning straight from words, and listing
// process names.
class LegacyPlanTest : public LegacyDir {
 protected:
  // Parses and then plans; the expectation checks that the words really gave options and not a
  // help or usage exit.
  Result<LegacyPlan> plan(std::vector<std::string> words) {
    auto r = parse(std::move(words));
    EXPECT_TRUE(std::holds_alternative<LegacyOptions>(r));
    return plan_legacy(std::get<LegacyOptions>(r));
  }
  // Collects process names in configuration order, so a test can compare the whole list with one
  // vector.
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
  // A single command word becomes a shell command that starts automatically, is not restarted, and
  // uses the default stop method.
  EXPECT_EQ(p.cmd, (ProcCmd{ProcCmd::Shell{"echo hi"}}));
  EXPECT_TRUE(p.autostart);
  EXPECT_FALSE(p.autorestart);
  EXPECT_EQ(p.stop, default_stop());
  auto tasks = procs_to_tasks(one->config.procs);
  // The task path replaces the space with an underscore, the label keeps the original text, and
  // the shell command runs as /bin/sh -c.
  EXPECT_EQ(tasks[0].path, "echo_hi");
  EXPECT_EQ(tasks[0].label, "echo hi");
  EXPECT_EQ(*tasks[0].cmd->argv(), (cfg::Argv{"/bin/sh", "-c", "echo hi"}));

  EXPECT_EQ(names(*plan({"echo", "hi"})), (std::vector<std::string>{"echo", "hi"}));
  // --names hands out names in order. Commands beyond the list keep their own text ("web", then
  // "b"), an empty field gives an empty name (",x" gives "" and "x"), and a repeated name gets "
  // (2)".
  EXPECT_EQ(names(*plan({"--names", "web,db", "a", "b"})), (std::vector<std::string>{"web", "db"}));
  EXPECT_EQ(names(*plan({"--names", "web", "a", "b"})), (std::vector<std::string>{"web", "b"}));
  EXPECT_EQ(names(*plan({"--names", ",x", "a", "b"})), (std::vector<std::string>{"", "x"}));
  EXPECT_EQ(names(*plan({"a", "a"})), (std::vector<std::string>{"a", "a (2)"}));

  // Paths: sanitised, then made unique; an empty name is "task".
  std::vector<std::string> paths;
  // ",,,," splits into empty fields, so all four processes are named "". Making the names unique
  // gives "", " (2)", " (3)" and " (4)"; the paths then turn each space and parenthesis into an
  // underscore and the empty name into "task".
  for (const auto& t : procs_to_tasks(plan({"a", "a", "a b", "a_b", "--names", ",,,,"})->config.procs)) paths.push_back(t.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"task", "__2_", "__3_", "__4_"}));
  paths.clear();
  for (const auto& t : procs_to_tasks(plan({"a", "a", "a b", "a_b"})->config.procs)) paths.push_back(t.path);
  // The names are a, "a (2)", "a b" and a_b. Sanitised, "a b" takes the path a_b first, so the
  // later a_b collides with it and gets "-2".
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a__2_", "a_b", "a_b-2"}));

  // COMMANDS win over every script source, which are then not read at all.
  EXPECT_EQ(names(*plan({"--npm", "--procfile", "--just", "x"})), std::vector<std::string>{"x"});
}

// wimsel.yaml sets each value that the command line then overrides, so every result below shows
// which source won.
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
  // The event {c: quit} reads as the Down action.
  EXPECT_EQ(p->config.on_all_finished, Action::of(AK::Down));
  config::TaskLogConfig proc_log;
  proc_log.enabled = true;
  proc_log.dir = "d";
  proc_log.file = "f.log";
  proc_log.mode = config::LogMode::Append;
  // proc_log keeps dir and file from the file and takes only the mode from --log-mode; enabled is
  // set.
  EXPECT_EQ(p->config.proc_log, proc_log);
  // The process's own `log` keys win; the others come from proc_log.
  config::TaskLogConfig web = proc_log;
  web.file = "own.log";
  EXPECT_EQ(p->config.procs[0].log, web);
  EXPECT_EQ(p->config.procs[1].log, proc_log);

  // --log-file alone turns logging on for every process.
  fs::remove("wimsel.yaml");
  // With wimsel.yaml removed, --log-file alone gives each process a log configuration that is
  // enabled and sets only the file.
  auto alone = plan({"--log-file", "x.log", "a"});
  config::TaskLogConfig only_file;
  only_file.enabled = true;
  only_file.file = "x.log";
  EXPECT_EQ(alone->config.procs[0].log, only_file);

  // An event text naming no known variant fails the plan with the event reader's message.
  auto bad = plan({"--on-init", "{c: nope}"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().full().starts_with("unknown variant `nope`")) << bad.error().full();
}

// A valid configuration is present so the --ctl plan can still carry the server address from it.
TEST_F(LegacyPlanTest, CtlStopsBeforeTheRest) {
  write("wimsel.yaml", "server: 127.0.0.1:4050\nprocs: {a: x}\n");
  // A bad --on-init is never read when --ctl is given.
  auto p = plan({"--ctl", "{c: quit}", "--on-init", "{c: nope}"});
  ASSERT_TRUE(p) << p.error().full();
  // The control text is kept verbatim, and the invalid --on-init never causes an error.
  EXPECT_EQ(p->ctl, "{c: quit}");
  EXPECT_EQ(p->config.server, "127.0.0.1:4050");
}

// One configuration covers scalar and list forms, dependencies and UI settings, so a single
// legacy_config call checks the whole mapping.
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
  // "a b" gets the path a_b and keeps its name as the label. autorestart: true becomes OnFailure,
  // an empty add_path becomes no value, and scrollback defaults to 1000.
  EXPECT_EQ(a.path, "a_b");
  EXPECT_EQ(a.label, "a b");
  EXPECT_EQ(a.autorestart, kernel::Restart::OnFailure);
  EXPECT_EQ(a.add_path, std::nullopt);
  EXPECT_EQ(a.cwd, fs::path("/tmp"));
  EXPECT_TRUE(a.tags.empty());
  EXPECT_EQ(a.scrollback_len, 1000u);
  const auto& b = c.tasks[1];
  // The path a_b is taken by the first process, so the second gets a_b-2.
  EXPECT_EQ(b.path, "a_b-2");
  EXPECT_EQ(*b.cmd->argv(), (cfg::Argv{"y", "z"}));
  // A dependency follows its process to the new path; an unknown one is kept as written.
  EXPECT_EQ(b.deps, (std::vector<std::string>{"a_b", "ghost"}));
  // A scalar add_path becomes a one-element list, a missing autorestart means Never, and SIGINT
  // becomes an Int stop signal with its flag false.
  EXPECT_EQ(b.add_path, (std::vector<fs::path>{"bin"}));
  EXPECT_EQ(b.autostart, false);
  EXPECT_EQ(b.autorestart, kernel::Restart::Never);
  EXPECT_EQ(b.stop->how, (config::StopMethod{config::StopSignal{cfg::Signal::Int, false}}));
  // The TUI gets the default title "Processes" and the width from proc_list_width, and
  // hide_keymap_window hides the tips. on_all_finished becomes the idle hook, no on_init is set,
  // and both add_prompt_shell and in_process are on.
  EXPECT_EQ(c.tui.sidebar_title, "Processes");
  EXPECT_EQ(c.tui.sidebar_width, 40u);
  EXPECT_FALSE(c.tui.tips_show);
  EXPECT_EQ(c.on_idle, config::Hook::action(Action::of(AK::Down)));
  EXPECT_FALSE(c.on_init);
  EXPECT_TRUE(c.add_prompt_shell);
  EXPECT_TRUE(c.in_process);
}

}  // namespace
}  // namespace zurno::legacy
