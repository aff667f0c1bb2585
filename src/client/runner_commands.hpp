#pragma once
// The commands that act on a whole runner: `down`, and the `start`, `stop`, `status`, `list` and
// `clean` verbs of `runner`. Each runs in the dispatch's one task; `status`, `list` and `clean`
// only read and clean the runtime directory, `start` connects (starting the runner), `down` and
// `stop` stop the runner through `stop_runner`. The *_text functions build what is printed.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "config/runner_identity.hpp"
#include "error/error.hpp"
#include "runner/lockfile.hpp"

namespace zurno::cli {

// The runner a command names: the global `-C` and the command's optional `runner` argument.
struct RunnerChoice {
  std::optional<std::filesystem::path> chdir;
  std::optional<std::string> runner;
};

// `zurno down`: stops the runner with saving. "Runner stopped; `zurno up` brings the tasks back."
// or "Runner is not running."; JSON {"stopped":bool}.
asio::awaitable<Result<>> down_command(RunnerChoice choice, bool json);

// `runner start`: "Runner already running (pid={})." or "Runner started for {root}." and the
// runner's warnings.
asio::awaitable<Result<>> runner_start_command(RunnerChoice choice);

// `runner stop`: stops the runner without saving; with no runner running, removes its saved tasks
// instead ("Runner is not running." when there were none, "cannot remove the saved tasks: {}").
asio::awaitable<Result<>> runner_stop_command(RunnerChoice choice, bool json);

// `runner upgrade [--binary P]`: replaces the runner live by `binary` (canonicalised; "invalid
// binary `{}`: {}"), else by the kernel its root selects. "Runner upgraded live to zurno {} ({})."
asio::awaitable<Result<>> runner_upgrade_command(RunnerChoice choice, std::optional<std::string> binary, bool json);

// `runner restart`: replaces the runner live by the executable it runs. "Runner restarted live
// (zurno {})."
asio::awaitable<Result<>> runner_restart_command(RunnerChoice choice, bool json);

// `runner upgrade --all`: every live runner that runs this executable at another version is
// upgraded to it; the others are reported as current or kept. Fails with "could not upgrade every
// runner" after the report when one failed.
asio::awaitable<Result<>> runner_upgrade_all_command(bool json);

// `runner status`: the status of the runner and the kernel its root selects. Every status succeeds.
Result<> runner_status_command(const RunnerChoice& choice, bool json);

// `runner list` and `runner clean`: every runner record in the runtime directory.
Result<> runner_list_command(bool json);
Result<> runner_clean_command();

// --- output -----------------------------------------------------------------------------------

// The kernel the runner's root selects: its path, or the selection error.
using KernelSelection = Result<std::filesystem::path>;

// Standard output of `runner status` without the warnings (which go to standard error).
// `own_path` is this executable's canonical path, when known (for the kernel switch note).
std::string runner_status_text(const runner::RunnerStatus& status, const KernelSelection& selected,
                               const std::optional<std::filesystem::path>& own_path);
std::string runner_status_json_text(const runner::RunnerStatus& status, const KernelSelection& selected);
std::string runner_list_text(const std::vector<runner::ListedRunner>& runners, bool json);

// Removes the files of every runner in the runtime directory that is not live; how many runners
// had files removed. A missing directory removes nothing.
Result<size_t> clean_runtime_dir();

}  // namespace zurno::cli
