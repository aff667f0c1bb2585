#pragma once
// Everything legacy mode decides before a process starts, in its fixed order: the configuration
// files, the command-line values over them, the one process source (COMMANDS, `--npm`,
// `--procfile`, `--just`, else the configuration's `procs`), the process-log merge, and the
// conversion of the processes into the runner's task configuration. Pure apart from reading the
// files (and running `just` for `--just`); it writes nothing and starts nothing.
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "error/error.hpp"
#include "legacy/legacy_cli.hpp"
#include "legacy/wimsel_config.hpp"

namespace zurno::legacy {

struct LegacyPlan {
  WimselSettings settings;  // its keymap is the console's key table
  WimselConfig config;      // command-line values applied, `procs` from the chosen source
  std::optional<std::string> ctl;  // `--ctl`: send this event to `config.server` and stop
};

Result<LegacyPlan> plan_legacy(const LegacyOptions& options);

// COMMANDS as processes: named from `--names` (split at commas) or after their text, started at
// once, names made unique.
std::vector<ProcConfig> procs_from_commands(const std::vector<std::string>& commands,
                                            const std::optional<std::string>& names, const WimselSettings& settings,
                                            const std::optional<config::TaskLogConfig>& proc_log);

// Each process's `log` over `proc_log`, key by key, the process's own values winning.
void merge_proc_log(std::vector<ProcConfig>& procs, const std::optional<config::TaskLogConfig>& proc_log);

// One task per process: paths sanitised and made unique ("-2", "-3", ...), labels as read,
// dependencies following renamed processes.
std::vector<config::TaskConfig> procs_to_tasks(const std::vector<ProcConfig>& procs);

// The configuration the kernel, console and hooks run on.
config::Config legacy_config(const WimselConfig& wc);

}  // namespace zurno::legacy
