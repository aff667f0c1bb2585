/*
 * Builds the legacy run from parsed options: configuration files first, then command-line values
 * over them, then the process list from one source, and finally the conversion into the runner's
 * `config::Config`. `plan_legacy` does the first three and returns early for `--ctl`.
 * `procs_to_tasks` and `legacy_config` map legacy processes and settings onto tasks, hooks and TUI
 * fields.
 */
#include "legacy/legacy_plan.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "cfg/cmd_words.hpp"
#include "console/app.hpp"
#include "legacy/app_event.hpp"
#include "legacy/script_sources.hpp"

namespace zurno::legacy {

using config::TaskLogConfig;

namespace {

// A legacy event option becomes the console action it stands for at once; a parse error aborts the
// plan.
Result<config::Action> event_option(const std::string& text) {
  auto event = parse_app_event(text);
  if (!event) return fail(event.error());
  return app_event_to_action(*event);
}

}  // namespace

std::vector<ProcConfig> procs_from_commands(const std::vector<std::string>& commands,
                                            const std::optional<std::string>& names, const WimselSettings& settings,
                                            const std::optional<TaskLogConfig>& proc_log) {
  std::vector<std::string> name_list;
  if (names) {
    std::string_view rest = *names;
    // Empty pieces are kept, so "a,,b" names three processes "a", "", "b", and an empty `--names`
    // gives one empty name.
    for (;;) {
      auto comma = rest.find(',');
      name_list.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::vector<ProcConfig> out;
  for (size_t i = 0; i < commands.size(); ++i) {
    ProcConfig p;
    // Names pair with commands by position; commands beyond the list are named after their own
    // text, and surplus names are ignored.
    p.name = i < name_list.size() ? name_list[i] : commands[i];
    p.cmd = ProcCmd{ProcCmd::Shell{commands[i]}};
    p.log = proc_log;
    p.mouse_scroll_speed = settings.mouse_scroll_speed;
    p.scrollback = settings.scrollback;
    out.push_back(std::move(p));
  }
  // Duplicate names are made distinct here, before anything else reads them.
  unique_proc_name(out);
  return out;
}

void merge_proc_log(std::vector<ProcConfig>& procs, const std::optional<TaskLogConfig>& proc_log) {
  if (!proc_log) return;
  // Processes without a log of their own get the global one as is; those with one get it merged
  // over the global config.
  for (auto& p : procs) p.log = p.log ? TaskLogConfig::merge(*proc_log, *p.log) : *proc_log;
}

Result<LegacyPlan> plan_legacy(const LegacyOptions& o) {
  LegacyPlan plan;
  auto loaded = TRY(load_wimsel_config(o.config));
  plan.settings = std::move(loaded.settings);
  plan.config = std::move(loaded.config);
  WimselConfig& c = plan.config;
  if (o.server) c.server = o.server;
  // `--ctl` returns here, after the server override but before any other option, so event options
  // such as `--on-init` are not even parsed in client mode.
  if (o.ctl) {
    plan.ctl = o.ctl;
    return plan;
  }
  if (o.proc_list_title) c.proc_list_title = *o.proc_list_title;
  if (o.on_all_finished) c.on_all_finished = TRY(event_option(*o.on_all_finished));
  if (o.on_init) c.on_init = TRY(event_option(*o.on_init));
  // Any log option creates the process-log config if absent and enables it, so `--log-dir` alone
  // turns logging on.
  auto log_option = [&](auto set) {
    if (!c.proc_log) c.proc_log = TaskLogConfig{};
    c.proc_log->enabled = true;
    set(*c.proc_log);
  };
  if (o.log_dir) log_option([&](TaskLogConfig& l) { l.dir = *o.log_dir; });
  if (o.log_file) log_option([&](TaskLogConfig& l) { l.file = *o.log_file; });
  if (o.log_mode)
    log_option([&](TaskLogConfig& l) { l.mode = *o.log_mode == "append" ? config::LogMode::Append : config::LogMode::Truncate; });

  // Only one source is used, in this order: COMMANDS, `--npm`, `--procfile`, `--just`. With none
  // given, the configuration's own `procs` stay.
  if (!o.commands.empty())
    c.procs = procs_from_commands(o.commands, o.names, plan.settings, c.proc_log);
  else if (o.npm)
    c.procs = TRY(read_npm_scripts(plan.settings));
  else if (o.procfile)
    c.procs = TRY(read_procfile(*o.procfile, plan.settings));
  else if (o.just)
    c.procs = TRY(read_just_recipes(plan.settings));
  // This runs for every source; COMMANDS processes already carry `proc_log`, so they are merged
  // with themselves.
  merge_proc_log(c.procs, c.proc_log);
  return plan;
}

std::vector<config::TaskConfig> procs_to_tasks(const std::vector<ProcConfig>& procs) {
  std::set<std::string> taken;
  std::map<std::string, std::string> path_of;
  std::vector<config::TaskConfig> out;
  for (const auto& p : procs) {
    std::string base = console::sanitize_task_name(p.name);
    std::string path = base;
    // Clashes after sanitising get the next free suffix: "web", "web" and "web-2" become "web",
    // "web-2" and "web-3".
    for (uint64_t n = 2; taken.contains(path); ++n) path = fmt::format("{}-{}", base, n);
    taken.insert(path);
    // Keyed by the name as read, so the dependency pass below can map names to final paths; for a
    // repeated name the later path is the one stored.
    path_of[p.name] = path;

    config::TaskConfig t;
    t.path = path;
    t.label = p.name;
    // A shell line is split into argv by `shell_argv`; an explicit command keeps its argv.
    if (const auto* shell = std::get_if<ProcCmd::Shell>(&p.cmd.value))
      t.cmd = cfg::CmdOrScript{cfg::CmdOrScript::Cmd{cfg::shell_argv(shell->line)}};
    else
      t.cmd = cfg::CmdOrScript{cfg::CmdOrScript::Cmd{std::get<ProcCmd::Cmd>(p.cmd.value).argv}};
    t.deps = p.deps;
    if (p.cwd) t.cwd = *p.cwd;
    t.env = p.env;
    if (!p.add_path.empty()) t.add_path = std::vector<std::filesystem::path>(p.add_path.begin(), p.add_path.end());
    t.stop = config::StopConfig{p.stop, std::nullopt};
    t.log = p.log;
    t.autostart = p.autostart;
    t.autorestart = p.autorestart ? kernel::Restart::OnFailure : kernel::Restart::Never;
    t.scrollback_len = p.scrollback;
    t.mouse_scroll_speed = p.mouse_scroll_speed;
    out.push_back(std::move(t));
  }
  // Dependencies are rewritten only after all paths exist, so a dependency on a later process
  // resolves too; names matching no process are left unchanged.
  for (auto& t : out)
    for (auto& dep : t.deps)
      if (auto it = path_of.find(dep); it != path_of.end()) dep = it->second;
  return out;
}

config::Config legacy_config(const WimselConfig& wc) {
  config::Config c = config::Config::make_default();
  c.tasks = procs_to_tasks(wc.procs);
  if (wc.on_init) c.on_init = config::Hook::action(*wc.on_init);
  // The legacy all-finished event runs as the idle hook.
  if (wc.on_all_finished) c.on_idle = config::Hook::action(*wc.on_all_finished);
  c.tui.sidebar_title = wc.proc_list_title;
  c.tui.sidebar_width = wc.proc_list_width;
  c.tui.tips_show = !wc.hide_keymap_window;
  c.tui.zoom_tip = true;
  c.add_prompt_shell = true;
  c.in_process = true;
  return c;
}

}  // namespace zurno::legacy
