/*
 * Reads the legacy configuration into plain values. `load_wimsel_config` fixes the order of the
 * steps: first the project file is chosen, read, checked and merge-expanded, then the per-user
 * settings file is read, then the project's settings keys are laid over those settings, and last
 * `read_wimsel_config` copies the settings and adds the processes, server and actions. Values are
 * read through `YamlVal`, which resolves `$select` and keeps paths, so messages name the offending
 * value. A leading `<CONFIG_DIR>` in path values is replaced by the canonical directory of the
 * project file.
 */
#include "legacy/wimsel_config.hpp"

#include <cerrno>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "config/config.hpp"
#include "legacy/app_event.hpp"

namespace zurno::legacy {

namespace fs = std::filesystem;
using cfg::YamlKind;
using cfg::YamlValue;
using config::Action;
using config::LogMode;
using config::TaskLogConfig;

namespace {

constexpr std::string_view kConfigDir = "<CONFIG_DIR>";

// The whole message of `e` follows the step's prefix, e.g. "[config] " then the reader's text.
Error prefixed(std::string_view prefix, const Error& e) { return Error(fmt::format("{}{}", prefix, e.full())); }

// An event value read and converted at once; the reader's message carries no path.
Result<Action> read_action(const YamlVal& v) {
  auto event = AppEvent::from_yaml_value(v.value());
  if (!event) return fail(event.error());
  return app_event_to_action(*event);
}

// This is a linear search. `as_object` already folds duplicate keys into one entry, so at most one
// match exists.
const YamlVal* find(const YamlObject& obj, std::string_view key) {
  for (const auto& [k, v] : obj)
    if (k == key) return &v;
  return nullptr;
}

// The text written as a quoted string, as the legacy messages quote it.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

Result<std::filesystem::path> config_dir_of(const fs::path& config_path) {
  // Taking the parent of the canonical path gives a directory even for a bare relative name such
  // as `wimsel.yaml`.
  auto canonical = TRY(config::canonical_path(config_path));
  return canonical.parent_path();
}

// Null gives none. A string is returned as written, or with `<CONFIG_DIR>` expanded when `expand`
// is set. Any other kind is an error at the value's path.
Result<std::optional<std::string>> opt_path_text(const YamlVal& v, bool expand, const fs::path& config_path) {
  if (v.value().is_null()) return std::optional<std::string>();
  const auto* s = v.value().as_string();
  if (!s) return std::unexpected(v.error("Expected string or null"));
  if (!expand) return std::optional<std::string>(*s);
  return std::optional<std::string>(TRY(expand_config_dir(*s, config_path)));
}

Result<config::StopMethod> read_stop(const YamlVal& v) {
  const YamlValue& raw = v.value();
  if (const auto* s = raw.as_string()) {
    // Only these three names and "hard-kill" (a second name for SIGKILL) are accepted. The `false`
    // flag matches `default_stop`.
    if (*s == "SIGINT") return config::StopMethod{config::StopSignal{cfg::Signal::Int, false}};
    if (*s == "SIGTERM") return config::StopMethod{config::StopSignal{cfg::Signal::Term, false}};
    if (*s == "SIGKILL" || *s == "hard-kill") return config::StopMethod{config::StopSignal{cfg::Signal::Kill, false}};
    return std::unexpected(v.error(fmt::format("Unknown stop signal {}", quoted(*s))));
  }
  if (raw.is_mapping()) {
    // `send-keys` is checked before `cmd`, so a mapping with both keys stops by keys. A null
    // `send-keys` gives an empty key list.
    if (const YamlValue* keys = raw.find("send-keys")) {
      config::StopKeys out;
      if (keys->is_null()) return config::StopMethod{out};
      const auto* seq = keys->as_sequence();
      if (!seq) return fail(cfg::invalid_type(*keys, "a sequence"));
      for (const auto& item : *seq) {
        const auto* text = item.as_string();
        if (!text) return fail(cfg::invalid_type(item, "a string"));
        auto key = term::parse_key(*text);
        if (!key) return fail(key.error());
        out.keys.push_back(*key);
      }
      return config::StopMethod{std::move(out)};
    }
    if (const YamlValue* cmd = raw.find("cmd")) {
      const auto* s = cmd->as_string();
      if (!s) return std::unexpected(v.error("Expected `cmd` to be a string"));
      // The command string is split into an argument vector by `cfg::shell_argv` rather than being
      // run through a shell line.
      return config::StopMethod{config::StopCmd{cfg::shell_argv(*s)}};
    }
    return std::unexpected(v.error("Expected `send-keys` or `cmd`"));
  }
  return std::unexpected(v.error("Expected a string or mapping"));
}

}  // namespace

// Only the display fields are copied; `procs`, `server` and `on_init` stay empty.
WimselConfig WimselConfig::from_settings(const WimselSettings& s) {
  WimselConfig c;
  c.proc_list_title = s.proc_list_title;
  c.on_all_finished = s.on_all_finished;
  c.proc_log = s.proc_log;
  c.hide_keymap_window = s.hide_keymap_window;
  c.mouse_scroll_speed = s.mouse_scroll_speed;
  c.scrollback = s.scrollback;
  c.proc_list_width = s.proc_list_width;
  return c;
}

Result<YamlValue> find_wimsel_config(const fs::path& path) {
  auto text = config::read_regular_file(path);
  if (!text) {
    // A missing file gets its own message and other read errors pass through. Because the
    // extension is checked only after reading, a missing file is reported as not found whatever
    // its name.
    if (text.error() == Error::os(ENOENT)) return failf("Config file '{}' not found.", path.string());
    return std::unexpected(text.error());
  }
  std::string ext = path.extension().string();
  if (ext != ".yaml" && ext != ".yml" && ext != ".json") return fail("Supported config extensions: yaml, yml, json.");
  // Merge keys are applied to the whole document once, before any value is read from it.
  auto doc = TRY(cfg::parse_yaml(*text));
  TRY(apply_merge_keys(doc));
  return doc;
}

Result<std::optional<ConfigFile>> select_project_file(const std::optional<std::string>& config_option) {
  std::optional<fs::path> chosen;
  if (config_option) {
    chosen = fs::path(*config_option);
  } else {
    // `wimsel.yaml` wins over `wimsel.json`. A name that is not a regular file, or whose check
    // fails, is skipped without an error.
    for (const char* name : {"wimsel.yaml", "wimsel.json"}) {
      std::error_code ec;
      if (fs::is_regular_file(name, ec)) {
        chosen = fs::path(name);
        break;
      }
    }
  }
  // Having no project file is not an error. A `--config` path is taken even when it does not
  // exist, and `find_wimsel_config` then reports it.
  if (!chosen) return std::optional<ConfigFile>();
  auto root = find_wimsel_config(*chosen);
  if (!root) return std::unexpected(prefixed("[config] ", root.error()));
  return std::optional<ConfigFile>(ConfigFile{*chosen, std::move(*root)});
}

fs::path global_settings_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // `XDG_CONFIG_HOME` counts only when it starts with '/'. Example: `XDG_CONFIG_HOME=/x` gives
  // /x/wimsel/wimsel.yaml; `XDG_CONFIG_HOME=rel` with `HOME=/h` gives
  // /h/.config/wimsel/wimsel.yaml.
  if (xdg && *xdg == '/') return fs::path(xdg) / "wimsel" / "wimsel.yaml";
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/") / ".config" / "wimsel" / "wimsel.yaml";
}

Result<void> read_global_settings(WimselSettings& settings) {
  fs::path path = global_settings_path();
  auto text = config::read_regular_file(path);
  if (!text) {
    // Without a settings file the defaults already in `settings` stay as they are.
    if (text.error() == Error::os(ENOENT)) return {};
    return std::unexpected(prefixed("[global settings] ", text.error()));
  }
  auto doc = cfg::parse_yaml(*text);
  if (!doc) return std::unexpected(prefixed("[global settings] ", doc.error()));
  // `$select` is resolved at the root, so the whole settings file can be a per-OS choice.
  auto root = resolve_select(YamlVal::root(*doc));
  if (!root) return std::unexpected(prefixed("[global settings] ", root.error()));
  auto read = parse_wimsel_settings(settings, *root);
  if (!read) return std::unexpected(prefixed("[global settings] ", read.error()));
  return {};
}

Result<void> parse_wimsel_keymap(config::KeymapGroup& group, const YamlVal& value) {
  auto obj = TRY(value.as_object());
  // `reset` is taken first wherever it stands, so `reset: true` clears the group before the other
  // entries bind. It is erased so the loop below does not read it as a key.
  auto reset = std::find_if(obj.begin(), obj.end(), [](const auto& kv) { return kv.first == "reset"; });
  if (reset != obj.end()) {
    bool clear = TRY(reset->second.as_bool());
    obj.erase(reset);
    if (clear) group.clear();
  }
  for (const auto& [text, v] : obj) {
    auto key = TRY(term::parse_key(text));
    // A null value removes that key's binding instead of binding an action.
    if (v.value().is_null()) {
      group.unbind(key);
      continue;
    }
    group.bind(key, TRY(read_action(v)));
  }
  return {};
}

Result<void> parse_wimsel_settings(WimselSettings& s, const YamlVal& root) {
  auto obj = TRY(root.as_object());
  // Only these keys are read; any other key is ignored. They are read in this fixed order whatever
  // the file's order, and the first failing key ends the read.
  if (const auto* v = find(obj, "keymap_procs")) TRY(parse_wimsel_keymap(s.keymap.tasks, *v));
  if (const auto* v = find(obj, "keymap_term")) TRY(parse_wimsel_keymap(s.keymap.term, *v));
  if (const auto* v = find(obj, "keymap_copy")) TRY(parse_wimsel_keymap(s.keymap.term_copy, *v));
  if (const auto* v = find(obj, "hide_keymap_window")) s.hide_keymap_window = TRY(v->as_bool());
  if (const auto* v = find(obj, "mouse_scroll_speed")) s.mouse_scroll_speed = TRY(v->as_usize());
  if (const auto* v = find(obj, "scrollback")) s.scrollback = TRY(v->as_usize());
  if (const auto* v = find(obj, "proc_list_title")) s.proc_list_title = TRY(v->as_str());
  if (const auto* v = find(obj, "proc_list_width")) s.proc_list_width = TRY(v->as_usize());
  if (const auto* v = find(obj, "on_all_finished")) s.on_all_finished = TRY(read_action(*v));
  // No `<CONFIG_DIR>` expansion happens here, so settings log paths are kept as written.
  if (const auto* v = find(obj, "proc_log")) s.proc_log = TRY(read_log_value(*v, false, {}));
  return {};
}

Result<WimselConfig> read_wimsel_config(const ConfigFile& file, const WimselSettings& settings) {
  // `settings` already holds the project's own settings keys laid over the global ones, so these
  // project keys override both.
  WimselConfig c = WimselConfig::from_settings(settings);
  auto root = TRY(resolve_select(YamlVal::root(file.root)));
  auto obj = TRY(root.as_object());
  if (const auto* procs = find(obj, "procs")) {
    ProcContext ctx{settings, file.path};
    // Entries are read in file order and null definitions are dropped. Names are not made unique
    // here; `unique_proc_name` does that.
    for (auto& [name, value] : TRY(procs->as_object()))
      if (auto proc = TRY(parse_proc(name, value, ctx))) c.procs.push_back(std::move(*proc));
  }
  if (const auto* v = find(obj, "server")) c.server = TRY(v->as_str());
  if (const auto* v = find(obj, "proc_list_title")) c.proc_list_title = TRY(v->as_str());
  if (const auto* v = find(obj, "on_init")) c.on_init = TRY(read_action(*v));
  if (const auto* v = find(obj, "on_all_finished")) c.on_all_finished = TRY(read_action(*v));
  if (const auto* v = find(obj, "proc_log")) c.proc_log = TRY(read_log_value(*v, true, file.path));
  return c;
}

Result<std::string> expand_config_dir(const std::string& text, const fs::path& config_path) {
  // Text without the prefix comes back unchanged and touches no file. Separators after the prefix
  // are stripped so the rest joins as a relative path. Example: config /p/wimsel.yaml,
  // `<CONFIG_DIR>/logs` gives /p/logs, and `<CONFIG_DIR>` alone gives /p.
  if (!text.starts_with(kConfigDir)) return text;
  std::string_view rest = std::string_view(text).substr(kConfigDir.size());
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  fs::path dir = TRY(config_dir_of(config_path));
  return (rest.empty() ? dir : dir / fs::path(rest)).string();
}

// Null gives none. A bool turns logging on or off with no directory. A string turns logging on
// with that directory. A mapping is read below.
Result<std::optional<TaskLogConfig>> read_log_value(const YamlVal& v, bool expand, const fs::path& config_path) {
  const YamlValue& raw = v.value();
  switch (raw.kind()) {
    case YamlKind::Null: return std::optional<TaskLogConfig>();
    case YamlKind::Bool: {
      TaskLogConfig log;
      log.enabled = *raw.as_bool();
      return std::optional<TaskLogConfig>(log);
    }
    case YamlKind::String: {
      TaskLogConfig log;
      log.enabled = true;
      log.dir = expand ? TRY(expand_config_dir(*raw.as_string(), config_path)) : *raw.as_string();
      return std::optional<TaskLogConfig>(log);
    }
    case YamlKind::Mapping: break;
    case YamlKind::Tagged: return fail("Yaml tags are not supported");
    default: return std::unexpected(v.error("Expected bool, string, object, or null"));
  }
  auto obj = TRY(v.as_object());
  TaskLogConfig log;
  const auto* enabled = find(obj, "enabled");
  // A missing `enabled` counts as true, so a mapping with only `dir` turns logging on.
  log.enabled = enabled ? TRY(enabled->as_bool()) : true;
  if (const auto* d = find(obj, "dir"))
    if (auto text = TRY(opt_path_text(*d, expand, config_path))) log.dir = *text;
  if (const auto* f = find(obj, "file"))
    if (auto text = TRY(opt_path_text(*f, expand, config_path))) log.file = *text;
  const auto* mode = find(obj, "mode");
  const auto* append = find(obj, "append");
  // `mode` and `append` are two spellings of one choice; having both is an error at `append`.
  // `append: true` means Append and `append: false` means Truncate.
  if (mode && append) return std::unexpected(append->error("Use either `mode` or `append`, not both"));
  if (mode) {
    auto text = TRY(mode->as_str());
    if (text == "append")
      log.mode = LogMode::Append;
    else if (text == "truncate")
      log.mode = LogMode::Truncate;
    else
      return std::unexpected(mode->error("Expected `append` or `truncate`"));
  }
  if (append) log.mode = TRY(append->as_bool()) ? LogMode::Append : LogMode::Truncate;
  return std::optional<TaskLogConfig>(log);
}

// Every process starts with the settings' scroll speed and scrollback. A string is a shell line, a
// sequence is an argument vector, and a mapping needs exactly one of `shell` or `cmd`.
Result<std::optional<ProcConfig>> parse_proc(std::string name, const YamlVal& value, const ProcContext& ctx) {
  ProcConfig p;
  p.name = std::move(name);
  p.mouse_scroll_speed = ctx.settings.mouse_scroll_speed;
  p.scrollback = ctx.settings.scrollback;
  const YamlValue& raw = value.value();
  auto string_list = [](const YamlVal& v) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& item : TRY(v.as_array())) out.push_back(TRY(item.as_str()));
    return out;
  };
  switch (raw.kind()) {
    case YamlKind::Null: return std::optional<ProcConfig>();
    case YamlKind::String: p.cmd = ProcCmd{ProcCmd::Shell{*raw.as_string()}}; return std::optional<ProcConfig>(std::move(p));
    case YamlKind::Sequence: p.cmd = ProcCmd{ProcCmd::Cmd{TRY(string_list(value))}}; return std::optional<ProcConfig>(std::move(p));
    case YamlKind::Mapping: break;
    case YamlKind::Tagged: return fail("Yaml tags are not supported");
    default: return std::unexpected(value.error("Expected a process definition (string, array, or mapping)"));
  }
  auto obj = TRY(value.as_object());
  const auto* shell = find(obj, "shell");
  const auto* cmd = find(obj, "cmd");
  if (shell && cmd) return std::unexpected(value.error("Process cannot define both `cmd` and `shell`"));
  if (shell)
    p.cmd = ProcCmd{ProcCmd::Shell{TRY(shell->as_str())}};
  else if (cmd)
    p.cmd = ProcCmd{ProcCmd::Cmd{TRY(string_list(*cmd))}};
  else
    return std::unexpected(value.error("Process must define either `cmd` or `shell`"));
  // Unlike `expand_config_dir`, separators are not stripped and nothing is joined. With the
  // directory /p, `<CONFIG_DIR>/srv` gives /p/srv but `<CONFIG_DIR>srv` gives /psrv.
  if (const auto* v = find(obj, "cwd")) {
    std::string text = TRY(v->as_str());
    // Plain text replacement: the rest is kept exactly as written.
    if (text.starts_with(kConfigDir))
      text = TRY(config_dir_of(ctx.config_path)).string() + text.substr(kConfigDir.size());
    p.cwd = std::move(text);
  }
  // Process log paths expand `<CONFIG_DIR>` against the project file.
  if (const auto* v = find(obj, "log")) p.log = TRY(read_log_value(*v, true, ctx.config_path));
  if (const auto* v = find(obj, "env")) {
    config::EnvList env;
    for (const auto& [name, val] : TRY(v->as_object())) {
      // A null value is kept as an entry without a value, distinct from an empty string; entries
      // keep file order.
      if (val.value().is_null())
        env.emplace_back(name, std::nullopt);
      else if (const auto* s = val.value().as_string())
        env.emplace_back(name, *s);
      else
        return std::unexpected(val.error("Expected string or null"));
    }
    p.env = std::move(env);
  }
  if (const auto* v = find(obj, "add_path")) {
    // A single string becomes a one-entry list. In a sequence, items that are not strings are
    // skipped without an error.
    if (const auto* s = v->value().as_string()) {
      p.add_path = {*s};
    } else if (const auto* seq = v->value().as_sequence()) {
      for (const auto& item : *seq)
        if (const auto* s = item.as_string()) p.add_path.push_back(*s);
    } else {
      return std::unexpected(v->error("Expected string or array"));
    }
  }
  if (const auto* v = find(obj, "autostart")) p.autostart = TRY(v->as_bool());
  if (const auto* v = find(obj, "autorestart")) p.autorestart = TRY(v->as_bool());
  if (const auto* v = find(obj, "stop")) p.stop = TRY(read_stop(*v));
  // Dependency names are kept as written and are not checked against other processes here.
  if (const auto* v = find(obj, "deps")) p.deps = TRY(string_list(*v));
  return std::optional<ProcConfig>(std::move(p));
}

// Example: the names web, web, "web (2)" become web, "web (2)", "web (2) (2)". The third name is
// already taken by the renamed second one, so it gets its own suffix. The loop ends because only
// finitely many names are taken.
void unique_proc_name(std::vector<ProcConfig>& procs) {
  std::set<std::string> taken;
  for (auto& p : procs) {
    if (taken.insert(p.name).second) continue;
    for (uint64_t n = 2;; ++n) {
      std::string candidate = fmt::format("{} ({})", p.name, n);
      if (taken.insert(candidate).second) {
        p.name = std::move(candidate);
        break;
      }
    }
  }
}

Result<LoadedConfig> load_wimsel_config(const std::optional<std::string>& config_option) {
  LoadedConfig out;
  auto file = TRY(select_project_file(config_option));
  TRY(read_global_settings(out.settings));
  // Without a project file the configuration is the global settings alone.
  if (!file) {
    out.config = WimselConfig::from_settings(out.settings);
    return out;
  }
  out.project_file = file->path;
  auto root = resolve_select(YamlVal::root(file->root));
  if (!root) return std::unexpected(prefixed("[local config] ", root.error()));
  // The project's settings keys override the global ones before `read_wimsel_config` copies them.
  // Only these errors get "[local config] "; errors from `read_wimsel_config` carry no prefix.
  if (auto read = parse_wimsel_settings(out.settings, *root); !read)
    return std::unexpected(prefixed("[local config] ", read.error()));
  out.config = TRY(read_wimsel_config(*file, out.settings));
  return out;
}

}  // namespace zurno::legacy
