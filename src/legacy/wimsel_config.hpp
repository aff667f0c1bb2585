#pragma once
// The legacy configuration: the project file (`--config`, else `wimsel.yaml`, else `wimsel.json`)
// with its processes under `procs`, and the per-user settings file `wimsel/wimsel.yaml` in the
// user's configuration directory. Reading is pure apart from opening those files; every message
// names the offending value's path, and start-up failures carry the prefix of their step
// ("[config] ", "[global settings] ", "[local config] "). Values only; no thread affinity.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cfg/yaml_value.hpp"
#include "config/action.hpp"
#include "config/task.hpp"
#include "config/user_config.hpp"
#include "error/error.hpp"
#include "legacy/yaml_val.hpp"

namespace zurno::legacy {

// A process's command: a line run by `/bin/sh -c`, or an argument vector run as is.
struct ProcCmd {
  struct Shell {
    std::string line;
    bool operator==(const Shell&) const = default;
  };
  struct Cmd {
    std::vector<std::string> argv;
    bool operator==(const Cmd&) const = default;
  };
  std::variant<Shell, Cmd> value;
  bool operator==(const ProcCmd&) const = default;
};

// A legacy stop signal goes to the main process only.
inline config::StopMethod default_stop() { return config::StopMethod{config::StopSignal{cfg::Signal::Term, false}}; }

struct ProcConfig {
  std::string name;
  ProcCmd cmd;
  std::optional<std::string> cwd;
  std::optional<config::EnvList> env;
  std::vector<std::string> add_path;
  bool autostart = true;
  bool autorestart = false;
  config::StopMethod stop = default_stop();
  std::vector<std::string> deps;
  std::optional<config::TaskLogConfig> log;
  uint64_t mouse_scroll_speed = 5;
  uint64_t scrollback = 1000;
  bool operator==(const ProcConfig&) const = default;
};

struct WimselSettings {
  std::optional<config::Action> on_all_finished;
  config::Keymap keymap = config::default_keymaps();
  std::string proc_list_title = "Processes";
  std::optional<config::TaskLogConfig> proc_log;
  uint64_t mouse_scroll_speed = 5;
  uint64_t scrollback = 1000;
  uint64_t proc_list_width = 30;
  bool hide_keymap_window = false;
};

struct WimselConfig {
  std::vector<ProcConfig> procs;
  std::optional<std::string> server;
  std::string proc_list_title;
  std::optional<config::Action> on_init;
  std::optional<config::Action> on_all_finished;
  std::optional<config::TaskLogConfig> proc_log;
  bool hide_keymap_window = false;
  uint64_t mouse_scroll_speed = 5;
  uint64_t scrollback = 1000;
  uint64_t proc_list_width = 30;

  // Without a project file: no processes, no server, no `on_init`, the rest from the settings.
  static WimselConfig from_settings(const WimselSettings& settings);
};

// A loaded document and where it came from.
struct ConfigFile {
  std::filesystem::path path;
  cfg::YamlValue root;
};

// Loads a project file: "Config file '{}' not found.", the extension check, the YAML reader,
// merge keys.
Result<cfg::YamlValue> find_wimsel_config(const std::filesystem::path& path);

// The `--config` value when given, else `wimsel.yaml`, else `wimsel.json` in the current
// directory when a regular file; none is no error. Errors carry "[config] ".
Result<std::optional<ConfigFile>> select_project_file(const std::optional<std::string>& config_option);

// `wimsel/wimsel.yaml` under `XDG_CONFIG_HOME` (an absolute path), else under `$HOME/.config`
// (`/.config` without `HOME`).
std::filesystem::path global_settings_path();

// Reads the global settings file into `settings` when it exists. Errors carry "[global settings] ".
Result<void> read_global_settings(WimselSettings& settings);

// The settings keys of one file; the first error is returned.
Result<void> parse_wimsel_settings(WimselSettings& settings, const YamlVal& root);

// One keymap key (`keymap_procs`, `keymap_term`, `keymap_copy`) applied to its group.
Result<void> parse_wimsel_keymap(config::KeymapGroup& group, const YamlVal& value);

// What the project file adds over the settings. Errors carry no prefix.
Result<WimselConfig> read_wimsel_config(const ConfigFile& file, const WimselSettings& settings);

struct ProcContext {
  const WimselSettings& settings;
  std::filesystem::path config_path;
};

// One `procs` entry, named by its key's text: none for a null definition.
Result<std::optional<ProcConfig>> parse_proc(std::string name, const YamlVal& value, const ProcContext& ctx);

// `log`/`proc_log`: none for null; `<CONFIG_DIR>` expanded when `expand` is set.
Result<std::optional<config::TaskLogConfig>> read_log_value(const YamlVal& value, bool expand,
                                                            const std::filesystem::path& config_path);

// A leading `<CONFIG_DIR>` becomes the canonical directory of the configuration file.
Result<std::string> expand_config_dir(const std::string& text, const std::filesystem::path& config_path);

// Repeated names become "name (2)", "name (3)", ...; the first keeps its name.
void unique_proc_name(std::vector<ProcConfig>& procs);

// The project file steps and the settings, in start-up order, up to the console's key table.
struct LoadedConfig {
  WimselSettings settings;
  WimselConfig config;
  std::optional<std::filesystem::path> project_file;
};
Result<LoadedConfig> load_wimsel_config(const std::optional<std::string>& config_option);

}  // namespace zurno::legacy
