/*
 * Tests load_wimsel_config, which reads the project configuration (wimsel.yaml or wimsel.json, or
 * a path given as an option) on top of a global settings file under XDG_CONFIG_HOME or
 * $HOME/.config. It returns a LoadedConfig holding process configs and settings. The cases cover
 * error messages with their step prefix and YAML path, file selection order, the shapes of a
 * process entry, stop forms, merge keys and $select, <CONFIG_DIR> expansion, keymap edits, how
 * global and local settings layer, and duplicate names. The fixture's TempEnv sets HOME and
 * XDG_CONFIG_HOME inside a temporary tree, so the global file each test writes stays there.
 */
#include "legacy/wimsel_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "legacy/legacy_fixture.hpp"

namespace zurno::legacy {
namespace {

namespace fs = std::filesystem;
using config::Action;
using AK = Action::Kind;

// Helpers for loading the configuration, reducing a load to one string, writing and loading
// processes, and locating the global file.
class WimselConfigTest : public LegacyDir {
 protected:
  Result<LoadedConfig> load(std::optional<std::string> option = std::nullopt) { return load_wimsel_config(option); }
  // A successful load gives "loaded", so one string comparison covers both outcomes.
  std::string error(std::optional<std::string> option = std::nullopt) {
    auto r = load(option);
    return r ? "loaded" : r.error().full();
  }
  // Writes the project file and loads it. On failure it reports the error and returns an empty
  // list, so the caller's size assertion fails instead of reading a missing result.
  std::vector<ProcConfig> procs(std::string_view yaml) {
    write("wimsel.yaml", yaml);
    auto r = load();
    EXPECT_TRUE(r) << r.error().full();
    return r ? r->config.procs : std::vector<ProcConfig>{};
  }
  // The global settings file sits under XDG_CONFIG_HOME, which the fixture's TempEnv sets.
  fs::path global_file() { return fs::path(std::getenv("XDG_CONFIG_HOME")) / "wimsel" / "wimsel.yaml"; }
};

// Each case is a broken setup that must fail. The error is checked by its start, so the YAML
// parser's own wording after a prefix is not pinned down.
TEST_F(WimselConfigTest, ErrorsCarryTheirStepsPrefix) {
  struct Case {
    std::string name;
    std::string project;  // wimsel.yaml ("" none)
    std::string global;   // the global settings file ("" none)
    std::optional<std::string> option;
    std::string error;
  };
  // The prefix names the step that failed: [config] for finding or parsing the project file,
  // [global settings] for the global file, and [local config] for project-file settings. Process
  // reader errors carry no prefix and end in a path such as <config>.procs.web.cmd.
  const std::vector<Case> cases = {
      {"missing --config", "", "", "nope.yaml", "[config] Config file 'nope.yaml' not found."},
      {"bad extension", "", "", "conf.toml", "[config] Supported config extensions: yaml, yml, json."},
      {"yaml syntax", "procs: [a\n", "", std::nullopt, "[config] "},
      {"global setting", "", "scrollback: -1\n", std::nullopt, "[global settings] Expected int at <config>.scrollback"},
      {"global yaml", "", "a: [\n", std::nullopt, "[global settings] "},
      {"local setting", "hide_keymap_window: 1\n", "", std::nullopt,
       "[local config] Expected bool at <config>.hide_keymap_window"},
      {"local width", "proc_list_width: -3\n", "", std::nullopt, "[local config] Expected int at <config>.proc_list_width"},
      {"local event", "on_all_finished: {c: nope}\n", "", std::nullopt, "[local config] unknown variant `nope`"},
      {"reader", "procs:\n  web: {cmd: 'echo hi'}\n", "", std::nullopt, "Expected array at <config>.procs.web.cmd"},
      {"reader element", "procs:\n  web: {cmd: [echo, 1]}\n", "", std::nullopt, "Expected string at <config>.procs.web.cmd.1"},
      {"both", "procs:\n  web: {cmd: [a], shell: b}\n", "", std::nullopt,
       "Process cannot define both `cmd` and `shell` at <config>.procs.web"},
      {"neither", "procs:\n  web: {cwd: x}\n", "", std::nullopt, "Process must define either `cmd` or `shell` at <config>.procs.web"},
      {"number", "procs:\n  web: 5\n", "", std::nullopt,
       "Expected a process definition (string, array, or mapping) at <config>.procs.web"},
      {"tagged", "procs:\n  web: !x a\n", "", std::nullopt, "Yaml tags are not supported"},
      {"env", "procs:\n  web: {shell: a, env: {A: 1}}\n", "", std::nullopt, "Expected string or null at <config>.procs.web.env.A"},
      {"add_path", "procs:\n  web: {shell: a, add_path: 1}\n", "", std::nullopt,
       "Expected string or array at <config>.procs.web.add_path"},
      {"stop signal", "procs:\n  web: {shell: a, stop: SIGHUP}\n", "", std::nullopt,
       "Unknown stop signal \"SIGHUP\" at <config>.procs.web.stop"},
      {"stop cmd", "procs:\n  web: {shell: a, stop: {cmd: [a]}}\n", "", std::nullopt,
       "Expected `cmd` to be a string at <config>.procs.web.stop"},
      {"stop neither", "procs:\n  web: {shell: a, stop: {}}\n", "", std::nullopt,
       "Expected `send-keys` or `cmd` at <config>.procs.web.stop"},
      {"stop kind", "procs:\n  web: {shell: a, stop: 9}\n", "", std::nullopt,
       "Expected a string or mapping at <config>.procs.web.stop"},
      {"log both", "procs:\n  web: {shell: a, log: {mode: append, append: true}}\n", "", std::nullopt,
       "Use either `mode` or `append`, not both at <config>.procs.web.log.append"},
      {"log mode", "procs:\n  web: {shell: a, log: {mode: rotate}}\n", "", std::nullopt,
       "Expected `append` or `truncate` at <config>.procs.web.log.mode"},
      {"log dir", "procs:\n  web: {shell: a, log: {dir: 5}}\n", "", std::nullopt,
       "Expected string or null at <config>.procs.web.log.dir"},
      {"log kind", "proc_log: 5\n", "", std::nullopt, "[local config] Expected bool, string, object, or null at <config>.proc_log"},
      {"select other", "procs: {$select: arch, linux: {}}\n", "", std::nullopt,
       "[local config] Expected \"os\" at <config>.procs.$select"},
      {"select none", "procs: {$select: os, macos: {}}\n", "", std::nullopt,
       "[local config] No matching condition found at <config>.procs. Use \"$else\" for default value."},
      {"object key", "procs:\n  [a]: b\n", "", std::nullopt, "`primitive_to_string` is not implemented for arrays."},
      {"merge of a scalar", "procs:\n  <<: 5\n", "", std::nullopt, "[config] "},
      {"server", "server: 4050\n", "", std::nullopt, "Expected string at <config>.server"},
  };
  // Each case starts with neither file present, so files from earlier cases do not leak in.
  // conf.toml is written for the extension case so that the error is about the extension rather
  // than a missing file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove("wimsel.yaml");
    fs::remove(global_file());
    if (!c.project.empty()) write("wimsel.yaml", c.project);
    if (!c.global.empty()) write(global_file(), c.global);
    if (c.option == "conf.toml") write("conf.toml", "procs: {}\n");
    std::string got = error(c.option);
    // Matched by prefix: a case ending in "[config] " accepts any parser message after it.
    EXPECT_TRUE(got.starts_with(c.error)) << got;
  }
}

TEST_F(WimselConfigTest, FileSelection) {
  // No file at all is no error: no processes, the settings' title.
  auto none = load();
  ASSERT_TRUE(none) << none.error().full();
  EXPECT_FALSE(none->project_file);
  EXPECT_TRUE(none->config.procs.empty());
  EXPECT_EQ(none->config.proc_list_title, "Processes");

  // A .yml file is never picked by default; wimsel.json is, after wimsel.yaml.
  write("wimsel.yml", "procs: {a: x}\n");
  EXPECT_TRUE(load()->config.procs.empty());
  write("wimsel.json", R"({"procs": {"j": "echo json"}})");
  ASSERT_EQ(load()->config.procs.size(), 1u);
  EXPECT_EQ(load()->config.procs[0].name, "j");
  write("wimsel.yaml", "procs: {y: echo yaml}\n");
  EXPECT_EQ(load()->config.procs[0].name, "y");
  // --config picks any of the three extensions.
  EXPECT_EQ(load("wimsel.yml")->config.procs[0].name, "a");
}

// Five entries show the three shapes a process can take: a string is a shell command, an array is
// an argv, and a mapping names its keys. A null entry adds no process, and a numeric key becomes a
// name.
TEST_F(WimselConfigTest, ProcsInThreeShapesWithDefaults) {
  auto ps = procs(
      "scrollback: 77\n"
      "procs:\n"
      "  line: echo hi && echo there\n"
      "  argv: [printf, '%s\\n', x]\n"
      "  none: null\n"
      "  keyed:\n"
      "    shell: make\n"
      "    cwd: sub\n"
      "    env: {A: one, B: null}\n"
      "    add_path: [bin, 5, tools]\n"
      "    autostart: false\n"
      "    autorestart: true\n"
      "    deps: [line]\n"
      "    log: {file: x.log, append: false}\n"
      "  1: numbered\n");
  // Five entries minus the null one leave four.
  ASSERT_EQ(ps.size(), 4u);
  EXPECT_EQ(ps[0].name, "line");
  EXPECT_EQ(ps[0].cmd, (ProcCmd{ProcCmd::Shell{"echo hi && echo there"}}));
  EXPECT_TRUE(ps[0].autostart);
  EXPECT_FALSE(ps[0].autorestart);
  EXPECT_EQ(ps[0].stop, default_stop());
  // The top-level scrollback reaches each process, and mouse_scroll_speed defaults to 5.
  EXPECT_EQ(ps[0].scrollback, 77u);
  EXPECT_EQ(ps[0].mouse_scroll_speed, 5u);
  EXPECT_EQ(ps[1].cmd, (ProcCmd{ProcCmd::Cmd{{"printf", "%s\\n", "x"}}}));
  const ProcConfig& k = ps[2];
  EXPECT_EQ(k.name, "keyed");
  EXPECT_EQ(k.cmd, (ProcCmd{ProcCmd::Shell{"make"}}));
  EXPECT_EQ(k.cwd, "sub");
  config::EnvList env{{"A", "one"}, {"B", std::nullopt}};
  EXPECT_EQ(k.env, env);
  // The non-string element 5 is dropped from add_path, not reported as an error.
  EXPECT_EQ(k.add_path, (std::vector<std::string>{"bin", "tools"}));
  EXPECT_FALSE(k.autostart);
  EXPECT_TRUE(k.autorestart);
  EXPECT_EQ(k.deps, std::vector<std::string>{"line"});
  config::TaskLogConfig log;
  log.enabled = true;
  log.file = "x.log";
  // A file key turns logging on, and append: false means Truncate.
  log.mode = config::LogMode::Truncate;
  EXPECT_EQ(k.log, log);
  EXPECT_EQ(ps[3].name, "1");
}

TEST_F(WimselConfigTest, StopForms) {
  auto ps = procs(
      "procs:\n"
      "  int: {shell: a, stop: SIGINT}\n"
      "  term: {shell: a, stop: SIGTERM}\n"
      "  kill: {shell: a, stop: SIGKILL}\n"
      "  hard: {shell: a, stop: hard-kill}\n"
      "  keys: {shell: a, stop: {send-keys: ['<C-c>', '<q>'], cmd: ignored}}\n"
      "  nokeys: {shell: a, stop: {send-keys: null}}\n"
      "  cmd: {shell: a, stop: {cmd: 'kill -USR1 1'}}\n");
  ASSERT_EQ(ps.size(), 7u);
  using config::StopMethod;
  auto sig = [](cfg::Signal s) { return StopMethod{config::StopSignal{s, false}}; };
  EXPECT_EQ(ps[0].stop, sig(cfg::Signal::Int));
  EXPECT_EQ(ps[1].stop, sig(cfg::Signal::Term));
  EXPECT_EQ(ps[2].stop, sig(cfg::Signal::Kill));
  // hard-kill gives the same signal as SIGKILL.
  EXPECT_EQ(ps[3].stop, sig(cfg::Signal::Kill));
  // When send-keys is present, cmd is ignored. send-keys: null gives an empty key list, and a cmd
  // string runs through /bin/sh -c.
  EXPECT_EQ(ps[4].stop, (StopMethod{config::StopKeys{{*term::parse_key("<C-c>"), *term::parse_key("<q>")}}}));
  EXPECT_EQ(ps[5].stop, (StopMethod{config::StopKeys{}}));
  EXPECT_EQ(ps[6].stop, (StopMethod{config::StopCmd{{"/bin/sh", "-c", "kill -USR1 1"}}}));
}

TEST_F(WimselConfigTest, MergeKeysAndSelect) {
  auto ps = procs(
      "base: &base {shell: base, autostart: false, cwd: /tmp}\n"
      "extra: &extra {autorestart: true, cwd: /var}\n"
      "procs:\n"
      "  one:\n"
      "    <<: *base\n"
      "    shell: own\n"
      "  two:\n"
      "    <<: [*extra, *base]\n"
      "  picked:\n"
      "    $select: os\n"
      "    linux: {shell: on-linux}\n"
      "    macos: {shell: on-mac}\n"
      "    $else: {shell: elsewhere}\n"
      "  fallback:\n"
      "    shell: {$select: os, macos: on-mac, $else: {$select: os, $else: nested}}\n");
  ASSERT_EQ(ps.size(), 4u);
  // Own keys win over merged ones; earlier merged mappings over later ones.
  EXPECT_EQ(ps[0].cmd, (ProcCmd{ProcCmd::Shell{"own"}}));
  EXPECT_FALSE(ps[0].autostart);
  EXPECT_EQ(ps[0].cwd, "/tmp");
  EXPECT_EQ(ps[1].cmd, (ProcCmd{ProcCmd::Shell{"base"}}));
  EXPECT_TRUE(ps[1].autorestart);
  EXPECT_EQ(ps[1].cwd, "/var");
  // The test expects $select: os to take the linux branch. The nested select falls through $else
  // twice and gives "nested".
  EXPECT_EQ(ps[2].cmd, (ProcCmd{ProcCmd::Shell{"on-linux"}}));
  EXPECT_EQ(ps[3].cmd, (ProcCmd{ProcCmd::Shell{"nested"}}));

  // An error under a select branch names the branch in its path.
  write("wimsel.yaml", "procs:\n  web: {$select: os, linux: {shell: a, autostart: 1}}\n");
  // The key of the chosen branch, linux, appears in the error path.
  EXPECT_EQ(error(), "Expected bool at <config>.procs.web.linux.autostart");
}

TEST_F(WimselConfigTest, ConfigDirExpansion) {
  fs::create_directories(dir_ / "conf");
  // <CONFIG_DIR> stands for the directory holding the configuration file, and it may begin a path
  // or stand for a whole value.
  write("conf/real.yaml",
        "proc_log: <CONFIG_DIR>/logs\n"
        "procs:\n"
        "  web: {shell: a, cwd: <CONFIG_DIR>/web, log: {dir: '<CONFIG_DIR>\\\\\\\\x', file: <CONFIG_DIR>}}\n"
        "  plain: {shell: a, cwd: <CONFIG_DIR>}\n");
  // Through a link: the directory is the linked file's own.
  fs::create_symlink(dir_ / "conf" / "real.yaml", dir_ / "link.yaml");
  // Loading through the symlink still resolves <CONFIG_DIR> to conf, where the real file lives.
  auto r = load("link.yaml");
  ASSERT_TRUE(r) << r.error().full();
  fs::path conf = dir_ / "conf";
  EXPECT_EQ(r->config.proc_log->dir, conf / "logs");
  const auto& web = r->config.procs[0];
  EXPECT_EQ(web.cwd, conf.string() + "/web");
  EXPECT_EQ(web.log->dir, conf / "x");
  EXPECT_EQ(web.log->file, conf);
  EXPECT_EQ(r->config.procs[1].cwd, conf.string());

  // The global file's proc_log is not expanded.
  write(global_file(), "proc_log: <CONFIG_DIR>/g\n");
  fs::remove("link.yaml");
  auto g = load();
  ASSERT_TRUE(g) << g.error().full();
  EXPECT_EQ(g->config.proc_log->dir, fs::path("<CONFIG_DIR>/g"));
}

TEST_F(WimselConfigTest, KeymapResetAndRemoval) {
  // reset: true clears the default process bindings before adding <C-x>. In keymap_term, null
  // removes a default binding and <F5> adds one, while the other keymaps keep their defaults.
  write("wimsel.yaml",
        "keymap_procs:\n"
        "  reset: true\n"
        "  <C-x>: {c: quit}\n"
        "keymap_term:\n"
        "  <C-a>: null\n"
        "  <F5>: {c: zoom}\n");
  auto r = load();
  ASSERT_TRUE(r) << r.error().full();
  const auto& tasks = r->settings.keymap.tasks.bindings();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].first, *term::parse_key("<C-x>"));
  // The only process binding left is <C-x>, and {c: quit} reads as Down.
  EXPECT_EQ(tasks[0].second, Action::of(AK::Down));

  auto defaults = config::default_keymaps();
  auto ctrl_a = *term::parse_key("<C-a>");
  // The removal check below proves something only if the default terminal keymap binds <C-a>.
  ASSERT_TRUE(defaults.term.find(ctrl_a)) << "the default terminal keymap binds <C-a>";
  const auto& term = r->settings.keymap.term;
  EXPECT_EQ(term.find(ctrl_a), nullptr);
  // The count is unchanged: <C-a> is removed and <F5> is added.
  EXPECT_EQ(term.bindings().size(), defaults.term.bindings().size());
  EXPECT_EQ(*term.find(*term::parse_key("<F5>")), Action::of(AK::Zoom));
  EXPECT_EQ(r->settings.keymap.term_copy, defaults.term_copy);

  // An invalid key name fails with parse_key's own message under the [local config] prefix.
  write("wimsel.yaml", "keymap_copy: {<Nope>: {c: zoom}}\n");
  EXPECT_EQ(error(), "[local config] " + term::parse_key("<Nope>").error().full());
}

TEST_F(WimselConfigTest, GlobalSettingsUnderXdgThenHome) {
  write(global_file(), "proc_list_title: From XDG\nmouse_scroll_speed: 9\non_all_finished: {c: quit}\n");
  auto xdg = load();
  ASSERT_TRUE(xdg) << xdg.error().full();
  EXPECT_EQ(xdg->config.proc_list_title, "From XDG");
  EXPECT_EQ(xdg->config.mouse_scroll_speed, 9u);
  // The global file may also set events; {c: quit} reads as Down.
  EXPECT_EQ(xdg->config.on_all_finished, Action::of(AK::Down));
  // The project file's settings come after the global ones.
  write("wimsel.yaml", "proc_list_title: Local\nprocs: {a: x}\n");
  auto local = load();
  EXPECT_EQ(local->config.proc_list_title, "Local");
  // The local title overrides the global one, while the global mouse_scroll_speed still reaches
  // each process.
  EXPECT_EQ(local->config.procs[0].mouse_scroll_speed, 9u);
  fs::remove("wimsel.yaml");

  // A relative XDG_CONFIG_HOME counts as unset: $HOME/.config is read.
  std::string xdg_dir = std::getenv("XDG_CONFIG_HOME");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // XDG_CONFIG_HOME is set to a relative path, so the loader reads $HOME/.config instead; the
  // variable is restored before any assertion.
  write(fs::path(std::getenv("HOME")) / ".config/wimsel/wimsel.yaml", "proc_list_title: From HOME\n");
  auto home = load();
  ::setenv("XDG_CONFIG_HOME", xdg_dir.c_str(), 1);
  ASSERT_TRUE(home) << home.error().full();
  EXPECT_EQ(home->config.proc_list_title, "From HOME");
}

TEST_F(WimselConfigTest, DuplicateKeyTextsAndUniqueNames) {
  // The number key 1 and the string key "1" are one entry: the later value in the earlier place.
  auto ps = procs("procs:\n  1: first\n  b: middle\n  '1': second\n");
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].name, "1");
  EXPECT_EQ(ps[0].cmd, (ProcCmd{ProcCmd::Shell{"second"}}));

  std::vector<ProcConfig> list;
  // unique_proc_name keeps the first occurrence of each name and gives later duplicates the next
  // free suffix, skipping the "web (2)" already present, so they become "web (3)" and "web (4)".
  for (std::string name : {"web (2)", "web", "web", "web", "api"}) {
    ProcConfig p;
    p.name = name;
    list.push_back(p);
  }
  unique_proc_name(list);
  std::vector<std::string> names;
  for (const auto& p : list) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"web (2)", "web", "web (3)", "web (4)", "api"}));
}

}  // namespace
}  // namespace zurno::legacy
