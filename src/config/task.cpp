/*
 * Reads each entry of a file's `tasks` map into a `TaskConfig` and merges tasks over `defaults`.
 * `parse_tasks` walks the entries, mounts each key into a full path, rejects duplicates through
 * the shared `paths` set and calls `parse_task`. `parse_task` refuses retired keys, reads the
 * settings through `parse_task_settings`, then reads the task-only keys: command or script, deps,
 * tags, ready and type. Paths in values are resolved against `base`, the declaring file's
 * directory. `merge_defaults` later fills unset fields from `defaults`, taking `stop` and `log`
 * apart.
 */
#include "config/task.hpp"

#include <algorithm>
#include <array>

#include "config/config.hpp"
#include "kernel/task_path.hpp"

namespace zurno::config {

namespace fs = std::filesystem;
using cfg::CfgMap;
using cfg::CfgNode;

// Checked before `check_keys` in `parse_task`, so these keys fail with the text given here,
// pointing to what to use instead.
const std::vector<std::pair<std::string_view, std::string_view>> kSharedRefusals = {
    {"shell", cfg::kShellRefusal},
    {"health", "'health' is not supported yet; 'ready' checks a starting task"},
    {"restart",
     "'restart' would set how to restart a task and is not supported; to restart after a failure, use "
     "'autorestart: on-failure'"},
};

// The keys `parse_task_settings` reads, which are also the last nine entries of `kTaskKeys`.
const std::vector<std::string_view> kSettingsKeys = {
    "cwd", "env", "add_path", "autostart", "autorestart", "stop", "log", "scrollback_len", "mouse_scroll_speed"};

namespace {

// Every key a task entry accepts: the seven task-only keys followed by the settings keys.
constexpr std::array<std::string_view, 16> kTaskKeys = {
    "label", "type", "cmd", "script", "deps", "tags", "ready", "cwd", "env", "add_path",
    "autostart", "autorestart", "stop", "log", "scrollback_len", "mouse_scroll_speed"};
constexpr std::array<std::string_view, 5> kStopKeys = {"signal", "group", "keys", "cmd", "timeout"};
constexpr std::array<std::string_view, 5> kLogKeys = {"enabled", "dir", "file", "mode", "append"};

// The child when present and not null.
std::optional<CfgNode> set_value(const CfgMap& map, std::string_view key) {
  // A key written as null reads as absent. For example, `env: ~` leaves the field unset, so
  // `merge_defaults` then takes the default.
  auto n = map.get(key);
  if (n && n->value().is_null()) return std::nullopt;
  return n;
}

// Entries keep document order. A NUL in a name is refused because environment strings end at the
// first NUL, and a repeated name is refused. A null value stores the name with no value.
Result<EnvList> read_env(const CfgNode& node) {
  auto map = TRY(node.object());
  EnvList env;
  std::set<std::string> names;
  for (auto& [name, value] : map.entries()) {
    if (name.contains('\0')) return std::unexpected(node.error("env name contains a NUL character"));
    if (!names.insert(name).second)
      return std::unexpected(node.error(fmt::format("duplicate field '{}'", name)));
    if (value.value().is_null()) {
      env.emplace_back(name, std::nullopt);
      continue;
    }
    env.emplace_back(name, TRY(value.string()));
  }
  return env;
}

Result<kernel::Restart> read_autorestart(const CfgNode& node) {
  // Only the three exact strings are accepted. A mapping gets its own message; any other value,
  // such as a number, a bool or other text, gets the list of choices.
  if (node.value().is_mapping()) return std::unexpected(node.error("the object form of 'autorestart' is not supported yet"));
  if (const auto* s = node.value().as_string()) {
    if (*s == "never") return kernel::Restart::Never;
    if (*s == "on-failure") return kernel::Restart::OnFailure;
    if (*s == "always") return kernel::Restart::Always;
  }
  return std::unexpected(node.error("expected never, on-failure, or always"));
}

Result<StopConfig> read_stop(const CfgNode& node, const fs::path&) {
  StopConfig stop;
  // A scalar is a bare signal, sent to the process group.
  if (!node.value().is_mapping()) {
    stop.how = StopMethod{StopMethod::Signal{TRY(cfg::read_signal(node)), true}};
    return stop;
  }
  auto map = *node.object();
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"shell", cfg::kShellRefusal}, {"send-keys", "'send-keys' is now 'keys'"}};
  TRY(map.refuse_keys(refused));
  TRY(map.check_keys(kStopKeys));
  // Each method key that is present counts once; for example, `signal` and `cmd` together give 2
  // and fail. With none given, `how` stays unset, so `merge_defaults` can take the defaults'
  // method while keeping this time-out.
  int methods = int(bool(map.get("signal"))) + int(bool(map.get("keys"))) + int(bool(map.get("cmd")));
  if (methods > 1) return std::unexpected(node.error("stop takes at most one of 'signal', 'keys', or 'cmd'"));
  if (auto signal = map.get("signal")) {
    auto sig = TRY(cfg::read_signal(*signal));
    stop.how = StopMethod{StopMethod::Signal{sig, TRY(map.opt_bool("group", true))}};
  } else if (auto keys = map.get("keys")) {
    stop.how = StopMethod{StopMethod::Keys{TRY(cfg::read_key_list(*keys))}};
  } else if (auto cmd = map.get("cmd")) {
    stop.how = StopMethod{StopMethod::Cmd{TRY(cfg::read_cmd(*cmd))}};
  }
  // `group` is read only in the signal branch, so without this check it would be accepted and
  // ignored next to `keys` or `cmd`.
  if (auto group = map.get("group"); group && !map.get("signal"))
    return std::unexpected(group->error("'group' goes with 'signal'"));
  stop.timeout = TRY(map.opt_duration("timeout"));
  return stop;
}

// Null never reaches here, since `set_value` drops it. A bool sets only `enabled`, and a string is
// a directory that turns logging on. In the mapping form `enabled` defaults to true, so `log:
// {dir: x}` also enables logging and always overrides the defaults' `enabled` in `merge`.
Result<TaskLogConfig> read_log(const CfgNode& node, const fs::path& base) {
  TaskLogConfig log;
  const auto& v = node.value();
  if (const bool* b = v.as_bool()) {
    log.enabled = *b;
    return log;
  }
  if (const auto* s = v.as_string()) {
    log.dir = cfg::resolve_config_path(base, *s);
    log.enabled = true;
    return log;
  }
  if (!v.is_mapping()) return std::unexpected(node.error("Expected bool, string, object, or null"));
  auto map = *node.object();
  TRY(map.check_keys(kLogKeys));
  log.enabled = TRY(map.opt_bool("enabled", true));
  if (auto dir = TRY(map.opt_string("dir"))) log.dir = cfg::resolve_config_path(base, *dir);
  if (auto file = TRY(map.opt_string("file"))) {
    // For example, `file: a.log` in a file under /p stores `a.log` with `file_base` /p. Any other
    // file is resolved now and gets no base.
    if (cfg::is_relative_config_path(*file)) {
      log.file = fs::path(*file);
      log.file_base = base;
    } else {
      log.file = cfg::resolve_config_path(base, *file);
    }
  }
  auto mode = set_value(map, "mode");
  auto append = set_value(map, "append");
  // Two non-null keys conflict, while a null one counts as absent. `append: true` maps to Append
  // and `false` to Truncate.
  if (mode && append) return std::unexpected(append->error("Use either `mode` or `append`, not both"));
  if (mode) {
    const auto* s = mode->value().as_string();
    if (s && *s == "append") log.mode = LogMode::Append;
    else if (s && *s == "truncate") log.mode = LogMode::Truncate;
    else return std::unexpected(mode->error("Expected `append` or `truncate`"));
  } else if (append) {
    log.mode = TRY(append->as_bool()) ? LogMode::Append : LogMode::Truncate;
  }
  return log;
}

// `script`: a .js or .mjs file that exists, resolved against the declaring file.
Result<std::string> read_script(const CfgNode& node, const fs::path& base) {
  // The path is resolved first, so the extension and existence checks see the resolved path. A
  // failed status query sets `ec`, and `is_regular_file` then returns false, which reads as not
  // existing.
  fs::path path = cfg::resolve_config_path(base, TRY(node.as_str()));
  if (!is_js_script(path)) return std::unexpected(node.error("script must be a .js or .mjs file"));
  std::error_code ec;
  if (!fs::is_regular_file(path, ec))
    return std::unexpected(node.error(fmt::format("script does not exist: {}", path.string())));
  return path.string();
}

Result<TaskConfig> parse_task(const CfgNode& node, const std::string& full_path, const fs::path& base,
                              std::string_view mount) {
  auto map = TRY(node.object());
  TRY(map.refuse_keys(kSharedRefusals));
  // `ready_log` is refused here rather than in `kSharedRefusals`, so only task entries check it.
  const std::pair<std::string_view, std::string_view> ready_log[] = {{"ready_log", "'ready_log' is now 'ready: {log: ...}'"}};
  TRY(map.refuse_keys(ready_log));
  TRY(map.check_keys(kTaskKeys));

  // The settings come from the same reader as `defaults`, and the task-only fields are then filled
  // into that record.
  TaskConfig task = TRY(parse_task_settings(map, base));
  task.path = full_path;
  // The path is checked as mounted, so the joined form must pass, not just the key alone.
  if (auto problem = kernel::TaskPath::check(full_path))
    return failf("task '{}': {}", cfg::printable(full_path), cfg::printable(*problem));

  task.label = TRY(map.opt_string("label"));

  auto cmd = map.get("cmd");
  auto script = map.get("script");
  if (!cmd && !script) return std::unexpected(node.error("task must define 'cmd' or 'script'"));
  if (cmd && script) return std::unexpected(node.error("task must define only one of 'cmd' or 'script'"));
  if (cmd) {
    task.cmd = cfg::CmdOrScript{cfg::CmdOrScript::Cmd{TRY(cfg::read_cmd(*cmd))}};
  } else {
    task.cmd = cfg::CmdOrScript{cfg::CmdOrScript::Script{TRY(read_script(*script, base))}};
  }

  // `deps` stay raw until the end, where each is mounted.
  auto deps = TRY(map.opt_string_list("deps"));
  task.tags = TRY(map.opt_string_list("tags"));

  auto ready_node = map.get("ready");
  if (ready_node) {
    // A null `ready` leaves `task.ready` unset, but `ready_node` is still present, so the job
    // check below refuses `ready: null` as well.
    task.ready = TRY(parse_ready(*ready_node));
  }

  // A missing `type` keeps Service. `type` is read after `ready`, so a job with a malformed
  // `ready` reports the `ready` error first.
  if (auto type = map.get("type")) {
    auto text = TRY(type->as_str());
    if (text == "job") task.type = TaskType::Job;
    else if (text != "service")
      return std::unexpected(type->error(fmt::format("unknown type '{}'; expected 'service' or 'job'", text)));
  }
  if (task.type == TaskType::Job) {
    if (ready_node)
      return std::unexpected(ready_node->error("a job takes no 'ready': its dependents wait until it exits 0"));
    // `task.autorestart` holds only this task's own value here, because defaults are merged later,
    // so the key exists and `get` returns it.
    if (task.autorestart == kernel::Restart::Always)
      return std::unexpected(map.get("autorestart")->error("a job can't use 'autorestart: always'"));
  }

  // A leading `/` marks a path taken from the root: `/db` becomes `db` under any mount. Without
  // it, `db` is joined to the mount by `join_mount_path`, or stays `db` when there is no mount.
  for (auto& dep : deps) {
    if (dep.starts_with('/')) task.deps.push_back(dep.substr(1));
    else task.deps.push_back(mount.empty() ? dep : join_mount_path(mount, dep));
  }
  return task;
}

}  // namespace

// Each key takes the task's value when set, else the default's. `file` and `file_base` move
// together from one side, so a relative file stays tied to the directory that declared it. For
// example, defaults with `file` d.log and base /p, and a task with no `file`, give d.log with base
// /p.
TaskLogConfig TaskLogConfig::merge(const TaskLogConfig& defaults, const TaskLogConfig& task) {
  TaskLogConfig out;
  out.dir = task.dir ? task.dir : defaults.dir;
  const TaskLogConfig& file_from = task.file ? task : defaults;
  out.file = file_from.file;
  out.file_base = file_from.file_base;
  out.enabled = task.enabled ? task.enabled : defaults.enabled;
  out.mode = task.mode ? task.mode : defaults.mode;
  return out;
}

std::optional<fs::path> TaskLogConfig::placed_file() const {
  // Only a relative file with no `dir` and a known base is joined. For example, `a.log` with base
  // /p gives /p/a.log, while with `dir` set it stays `a.log`.
  if (!file || file->is_absolute() || dir || !file_base) return file;
  return *file_base / *file;
}

TaskConfig TaskConfig::merge_defaults(const TaskConfig& defaults, const TaskConfig& task) {
  // Starts from the task and fills each unset field from the defaults. `type` and `path` always
  // come from the task.
  TaskConfig out = task;
  auto pick = [](auto& mine, const auto& theirs) {
    if (!mine) mine = theirs;
  };
  pick(out.label, defaults.label);
  // A task read by `parse_task` always has `cmd` set, so it keeps its own command.
  pick(out.cmd, defaults.cmd);
  pick(out.ready, defaults.ready);
  pick(out.cwd, defaults.cwd);
  pick(out.env, defaults.env);
  pick(out.add_path, defaults.add_path);
  pick(out.autostart, defaults.autostart);
  pick(out.autorestart, defaults.autorestart);
  pick(out.scrollback_len, defaults.scrollback_len);
  pick(out.mouse_scroll_speed, defaults.mouse_scroll_speed);
  // An empty list counts as unset, so a task cannot clear a default list by writing an empty one.
  if (out.deps.empty()) out.deps = defaults.deps;
  if (out.tags.empty()) out.tags = defaults.tags;
  // When both sides have `stop`, the method and the time-out are chosen separately. For example, a
  // task with only `timeout: 5s` keeps the defaults' signal. `out.stop` is the task's copy, so it
  // is set here.
  if (task.stop && defaults.stop) {
    out.stop->how = task.stop->how ? task.stop->how : defaults.stop->how;
    out.stop->timeout = task.stop->timeout ? task.stop->timeout : defaults.stop->timeout;
  } else {
    pick(out.stop, defaults.stop);
  }
  if (task.log && defaults.log) out.log = TaskLogConfig::merge(*defaults.log, *task.log);
  else pick(out.log, defaults.log);
  return out;
}

// Each field stays unset when its key is missing, and also when it is null except for `cwd`, so
// the record can be merged over `defaults`.
Result<TaskConfig> parse_task_settings(const CfgMap& map, const fs::path& base) {
  TaskConfig t;
  if (auto cwd = map.get("cwd")) {
    t.cwd = cfg::resolve_config_path(base, TRY(cwd->as_str()));
  }
  if (auto env = set_value(map, "env")) {
    t.env = TRY(read_env(*env));
  }
  if (auto add_path = set_value(map, "add_path")) {
    t.add_path = TRY(cfg::read_path_list(*add_path, base));
  }
  if (auto autostart = set_value(map, "autostart")) {
    t.autostart = TRY(autostart->as_bool());
  }
  if (auto autorestart = set_value(map, "autorestart")) {
    t.autorestart = TRY(read_autorestart(*autorestart));
  }
  if (auto stop = set_value(map, "stop")) {
    t.stop = TRY(read_stop(*stop, base));
  }
  if (auto log = set_value(map, "log")) {
    t.log = TRY(read_log(*log, base));
  }
  t.scrollback_len = TRY(map.opt_u64("scrollback_len"));
  t.mouse_scroll_speed = TRY(map.opt_u64("mouse_scroll_speed"));
  return t;
}

Result<void> parse_tasks(Config& config, const CfgMap& file, const fs::path& base, std::string_view mount,
                         std::set<std::string>& paths) {
  auto node = file.get("tasks");
  // A file without `tasks` adds nothing.
  if (!node) return {};
  auto tasks = TRY(node->object());
  // A key YAML reads as a number (`8080:`) would otherwise define no task without a word.
  for (const auto& e : *tasks.value().as_mapping())
    if (!e.key.is_string()) return std::unexpected(tasks.error("non-string key"));
  // Room for this file's tasks, still growing geometrically across files: moving a large task
  // table again for each file read would make many small files quadratic.
  auto entries = tasks.entries();
  // For example, 100 tasks with capacity 128 and a file of 40 give `wanted` 140, which reserves
  // 256.
  size_t wanted = config.tasks.size() + entries.size();
  if (wanted > config.tasks.capacity()) config.tasks.reserve(std::max(wanted, 2 * config.tasks.capacity()));
  for (auto& [key, value] : entries) {
    // Duplicates are checked on the mounted path across every file of the load, so one key under
    // two different mounts is allowed.
    std::string full = join_mount_path(mount, key);
    if (!paths.insert(full).second) return failf("duplicate task path '{}'", full);
    // The first bad task ends the file, and tasks already appended stay in `config.tasks`.
    config.tasks.push_back(TRY(parse_task(value, full, base, mount)));
  }
  return {};
}

Result<std::optional<Hook>> parse_hook(const CfgMap& file, std::string_view key) {
  // Any present value, null included, goes to `Command::from_yaml`, and its error is passed on
  // unchanged.
  auto node = file.get(key);
  if (!node) return std::optional<Hook>();
  auto command = zurno::command::Command::from_yaml(node->value());
  if (!command) return fail(command.error());
  Result<std::optional<Hook>> out{std::in_place};
  out->emplace(Hook{std::move(*command)});
  return out;
}

}  // namespace zurno::config
