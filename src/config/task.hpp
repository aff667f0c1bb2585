#pragma once
// Task definitions: one entry under `tasks` of the project file or a fragment, read strictly into
// a `TaskConfig`; `defaults` is read into the same record with only its settings set. A task's
// own settings win over `defaults` field by field (`merge_defaults`). Values only.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cfg/cfg.hpp"
#include "cfg/cmd_words.hpp"
#include "config/hook.hpp"
#include "config/ready.hpp"
#include "kernel/task_state.hpp"
#include "term/key.hpp"

namespace zurno::config {

struct Config;

enum class TaskType { Service, Job };

// How a stop is carried out: a signal (to the process group or the child alone), keys typed into
// the task's terminal, or a program run without a terminal.
struct StopSignal {
  cfg::Signal sig = cfg::Signal::Term;
  bool group = true;
  bool operator==(const StopSignal&) const = default;
};
struct StopKeys {
  std::vector<term::Key> keys;
  bool operator==(const StopKeys&) const = default;
};
struct StopCmd {
  std::vector<std::string> argv;
  bool operator==(const StopCmd&) const = default;
};

struct StopMethod {
  using Signal = StopSignal;
  using Keys = StopKeys;
  using Cmd = StopCmd;
  std::variant<Signal, Keys, Cmd> value;
  bool operator==(const StopMethod&) const = default;
};

struct StopConfig {
  std::optional<StopMethod> how;
  std::optional<cfg::Duration> timeout;
  bool operator==(const StopConfig&) const = default;
};

enum class LogMode { Append, Truncate };

struct TaskLogConfig {
  std::optional<bool> enabled;
  std::optional<std::filesystem::path> dir;
  // Placeholders such as {name} stay as written. A relative file is kept relative until the
  // task's settings are merged, since only then is it known whether a `dir` holds it.
  std::optional<std::filesystem::path> file;
  std::optional<LogMode> mode;
  // The directory of the file that declared a relative `file`; none where it came from elsewhere
  // (legacy mode), which leaves it relative to the runner's directory.
  std::optional<std::filesystem::path> file_base;
  bool operator==(const TaskLogConfig&) const = default;

  // Key by key, the task's value winning; `file` keeps its own `file_base`.
  static TaskLogConfig merge(const TaskLogConfig& defaults, const TaskLogConfig& task);
  TaskLogConfig clone() const { return *this; }

  // `file` as the log's path rule takes it: a relative file stays relative when `dir` is set (the
  // rule puts it inside), else it is resolved against `file_base`.
  std::optional<std::filesystem::path> placed_file() const;
};

// Variables in document order; a null value removes the variable.
using EnvList = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct TaskConfig {
  std::string path;  // full path after mounting; empty in `defaults`
  std::optional<std::string> label;
  TaskType type = TaskType::Service;
  std::optional<cfg::CmdOrScript> cmd;
  std::vector<std::string> deps;
  std::vector<std::string> tags;
  std::optional<ReadySpec> ready;
  std::optional<std::filesystem::path> cwd;
  std::optional<EnvList> env;
  std::optional<std::vector<std::filesystem::path>> add_path;
  std::optional<bool> autostart;
  std::optional<kernel::Restart> autorestart;
  std::optional<StopConfig> stop;
  std::optional<TaskLogConfig> log;
  std::optional<uint64_t> scrollback_len;
  std::optional<uint64_t> mouse_scroll_speed;

  bool operator==(const TaskConfig&) const = default;
  TaskConfig clone() const { return *this; }

  // The task's settings over the defaults: `env` and `add_path` whole, `stop` in two parts
  // (method, time-out), `log` key by key.
  static TaskConfig merge_defaults(const TaskConfig& defaults, const TaskConfig& task);
};

// The settings keys (those `defaults` accepts), in their order for suggestions.
extern const std::vector<std::string_view> kSettingsKeys;

// Reads the settings fields (`cwd` to `mouse_scroll_speed`) of a task or of `defaults`.
Result<TaskConfig> parse_task_settings(const cfg::CfgMap& map, const std::filesystem::path& base);

// Reads `tasks` of one file and appends each task, its path mounted, to `config.tasks`.
// `paths` gathers every task path of the load, across files.
Result<void> parse_tasks(Config& config, const cfg::CfgMap& file, const std::filesystem::path& base,
                         std::string_view mount, std::set<std::string>& paths);

// `on_init` or `on_idle`: none when the key is missing, else the value read as a command.
Result<std::optional<Hook>> parse_hook(const cfg::CfgMap& file, std::string_view key);

// The refusals shared by tasks and `defaults`, in checking order.
extern const std::vector<std::pair<std::string_view, std::string_view>> kSharedRefusals;

}  // namespace zurno::config
