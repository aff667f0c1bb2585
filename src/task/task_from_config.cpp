/*
 * Turns one configured task, merged over the config's defaults, into the `ProcessTaskSpec` a
 * process task runs with. `build_task_spec` sets the fields one after another: the key, log
 * settings, the stop method, the argv, the environment with the `add_path` directories put in
 * front of PATH, the working directory, and then the ready check, label, tags and limits. Each
 * default is set before the merged value overrides it. `process_task_from_config` passes the built
 * key and spec to `new_process_task`.
 */
#include "task/task_from_config.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <utf8proc.h>

#include "logging/logging.hpp"

namespace zurno::task {

namespace {

constexpr std::string_view kLogTarget = "lib::task::config_tasks";

// Walks the string one UTF-8 sequence at a time with utf8proc; the first malformed sequence gives
// false, and an empty string is valid.
bool is_valid_text(std::string_view s) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c;
    auto n = utf8proc_iterate(p, left, &c);
    if (n < 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

// The link is `/proc/self/exe`; when it can't be read the result is empty, so a script task's argv
// then starts with an empty program name.
std::string running_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

// The runner's PATH, or `env`'s when it sets one, with the `add_path` directories in front.
// A directory holding ':' cannot be expressed in PATH, so then PATH is left alone.
void apply_add_path(const config::TaskConfig& merged, process::ProcessSpec& spec) {
  // With no `add_path`, or an empty one, PATH keeps whatever the `env` loop in `build_task_spec`
  // already set.
  if (!merged.add_path || merged.add_path->empty()) return;
  std::vector<std::string> parts;
  for (const auto& dir : *merged.add_path) {
    auto text = dir.string();
    // A single directory holding ':' abandons the whole change, including the directories already
    // collected.
    if (text.find(':') != std::string::npos) return;
    parts.push_back(std::move(text));
  }
  std::optional<std::string> base;
  const std::optional<std::string>* from_env = nullptr;
  // When `env` lists PATH more than once, the last entry wins.
  if (merged.env)
    for (const auto& [name, value] : *merged.env)
      if (name == "PATH") from_env = &value;
  // A PATH entry in `env` that holds no value falls back to the runner's own PATH.
  if (from_env && *from_env) {
    base = **from_env;
  } else if (const char* own = std::getenv("PATH"); own && is_valid_text(own)) {
    base = own;
  }
  std::string joined;
  // For example, add_path [/a, /b] over a base of "/usr/bin" gives "/a:/b:/usr/bin".
  for (const auto& p : parts) joined += (joined.empty() ? "" : ":") + p;
  if (base) joined += ":" + *base;
  // This runs after the `env` values were copied into the spec, so it replaces any PATH set there.
  spec.env["PATH"] = std::move(joined);
}

}  // namespace

BuiltTaskSpec build_task_spec(const config::Config& config, const kernel::TaskSpaceId& space,
                              const config::TaskConfig& task, std::vector<kernel::LocalTarget> deps, bool pinned) {
  const auto merged = config::TaskConfig::merge_defaults(config.defaults, task);
  BuiltTaskSpec out;
  auto& spec = out.spec;
  // If the path doesn't parse, the key stays empty, but the rest of the spec is still built.
  if (auto path = kernel::TaskPath::parse(merged.path)) out.key = kernel::TaskKey{space, std::move(*path)};

  if (merged.log) {
    const auto& l = *merged.log;
    auto file = l.placed_file();
    // Logging is on unless the config turns it off; anything but `Truncate` leaves the truncate
    // flag false.
    spec.log = LogSpec{merged.path,
                       l.dir ? std::optional(l.dir->string()) : std::nullopt,
                       file ? std::optional(file->string()) : std::nullopt,
                       l.enabled.value_or(true),
                       l.mode == config::LogMode::Truncate};
  }

  // The defaults come first, and `how` and `timeout` each override them on their own.
  spec.stop = StopMethod{StopSignal{cfg::Signal::Term, true}};
  spec.stop_timeout = kDefaultStopTimeout;
  if (merged.stop) {
    if (merged.stop->how) spec.stop = *merged.stop->how;
    if (merged.stop->timeout) spec.stop_timeout = *merged.stop->timeout;
  }

  if (merged.cmd) {
    if (const auto* argv = merged.cmd->argv()) {
      spec.process = process::ProcessSpec::from_argv(*argv);
    } else {
      // A script task runs this same executable with the script's path as its only argument.
      spec.process = process::ProcessSpec::from_argv({running_executable(), *merged.cmd->script()});
      if (config.runner) {
        spec.process.env["ZURNO_RUNNER_ROOT"] = config.runner->root.string();
        spec.process.env["ZURNO_RUNNER_KIND"] = std::string(config::runner_kind_name(config.runner->kind));
      } else {
        // The spec is still built, without the two runner variables.
        ZLOG_ERROR(kLogTarget, "script tasks require a runner identity");
      }
    }
  } else {
    // A task with no command gets an empty argv.
    spec.process = process::ProcessSpec::from_argv({});
  }

  // Copied after the runner variables, so `env` can replace `ZURNO_RUNNER_ROOT` and
  // `ZURNO_RUNNER_KIND`.
  if (merged.env)
    for (const auto& [name, value] : *merged.env) spec.process.env[name] = value;
  apply_add_path(merged, spec.process);

  if (merged.cwd) {
    spec.process.cwd = merged.cwd->string();
  } else if (config.runner) {
    // A background runner's own directory is `/`: a project's relative commands are written for
    // its root.
    spec.process.cwd = config.runner->root.string();
  } else {
    // If the current directory can't be read, `cwd` keeps the value `from_argv` gave it.
    std::error_code ec;
    auto here = std::filesystem::current_path(ec);
    if (!ec) spec.process.cwd = here.string();
  }

  spec.ready = merged.ready;
  spec.label = merged.label.value_or(merged.path);
  spec.tags = merged.tags;
  // Only an explicit true adds the tag; unset and false both add nothing.
  if (merged.autostart == true) spec.tags.emplace_back("autostart");
  spec.scrollback_len = merged.scrollback_len.value_or(kConfigScrollbackLen);
  spec.mouse_scroll_speed = merged.mouse_scroll_speed.value_or(kDefaultMouseScrollSpeed);
  spec.job = merged.type == config::TaskType::Job;
  spec.pinned = pinned;
  spec.deps = std::move(deps);
  spec.restart = merged.autorestart.value_or(kernel::Restart::Never);
  return out;
}

kernel::TaskAdd process_task_from_config(const ProcessTaskEnv& env, kernel::TaskId id, const config::Config& config,
                                         const kernel::TaskSpaceId& space, const config::TaskConfig& task,
                                         std::vector<kernel::LocalTarget> deps, bool pinned) {
  // An empty key is passed on to `new_process_task` as it is.
  auto built = build_task_spec(config, space, task, std::move(deps), pinned);
  return new_process_task(env, id, std::move(built.key), std::move(built.spec));
}

}  // namespace zurno::task
