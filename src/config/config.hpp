#pragma once
// The whole configuration of one runner: the user's `config.yaml` (UI settings and key bindings,
// whose errors only cost warnings), then the project file `zurno.yaml` with every fragment it pulls
// in through `load`. Relative paths resolve from the file that declares them. Loading never prints
// and caches nothing; the caller owns the `Config` it gets.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cfg/cfg.hpp"
#include "config/hook.hpp"
#include "config/runner_identity.hpp"
#include "config/task.hpp"
#include "config/user_config.hpp"
#include "error/error.hpp"

namespace zurno::config {

// The project's `log` section, read by the runner's diagnostic logging.
struct RunnerLogConfig {
  std::optional<std::string> level;
  std::optional<std::filesystem::path> file;
  bool operator==(const RunnerLogConfig&) const = default;
};

struct Config {
  TaskConfig defaults;
  std::optional<Hook> on_init;
  std::optional<Hook> on_idle;
  std::vector<TaskConfig> tasks;  // in load order, full paths after mounting
  TuiConfig tui;
  Keymap keymap;
  std::vector<std::string> warnings;  // in the order they arose; the runner prints them
  std::optional<RunnerIdentity> runner;  // empty after loading; set by the runner
  RunnerLogConfig log;
  bool add_prompt_shell = false;
  // Legacy mode: the console, the kernel and every task live in the user's own process, which
  // ends with the console, and no saver is installed; so quitting can only stop everything.
  bool in_process = false;

  // Before any file is read: no tasks, the default UI settings and keymap.
  static Config make_default();
  Config clone() const { return *this; }
};

// Loads the user config and `zurno.yaml` under `root` (no project file: user settings only).
// Never fails because of the user config.
Result<Config> load_config(const std::filesystem::path& root);

// A fragment may be loaded from several places, so files loading each other twice per level
// would double the work at every level without ever forming a cycle.
inline constexpr size_t kMaxConfigFiles = 4096;

// What one load carries from file to file.
struct LoadProgress {
  std::vector<std::filesystem::path> stack;  // the files being read, outermost first: finds cycles
  std::set<std::string> task_paths;          // every task path declared so far
  size_t files_read = 0;                     // at most kMaxConfigFiles
};

// Reads one file and, through `load`, its fragments into `config`.
Result<void> load_config_file(Config& config, const std::filesystem::path& root, const std::filesystem::path& file,
                              const std::string& mount, bool is_project, LoadProgress& progress);

// A file parsed as YAML with its `$js` directives expanded.
Result<cfg::YamlValue> read_yaml_file(const std::filesystem::path& path, const cfg::JsExpansion& ctx);

// The path with every link resolved (`realpath`); the system's text on failure.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The whole content of a regular file; a directory, FIFO or device is refused rather than read.
Result<std::string> read_regular_file(const std::filesystem::path& path);

// `$XDG_CONFIG_HOME/zurno`, else `$HOME/.config/zurno`.
Result<std::filesystem::path> user_config_dir();

// Reads `config.yaml` of the user config directory, when there is one, into the config.
void load_user_config(Config& config);

// "mount/path" when both are non-empty, else the non-empty one.
std::string join_mount_path(std::string_view mount, std::string_view path);

// True for the extensions `js` and `mjs`, exactly.
bool is_js_script(const std::filesystem::path& path);

// Reads `log`, `defaults`, `on_init` and `on_idle` of the project file.
Result<void> parse_project_sections(Config& config, const cfg::CfgMap& project, const std::filesystem::path& base);

}  // namespace zurno::config
