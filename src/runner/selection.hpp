#pragma once
// Which runner a command talks to: `-C`, else the runner named by `ZURNO_RUNNER_ROOT` and
// `ZURNO_RUNNER_KIND`, else the host runner inside the host root, else the project found upward
// from the current directory; or the runner a command argument or a target's qualifier names.
// Plain functions over the environment and the file system; nothing is created but the host
// root, and only when the host runner is named.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "config/runner_identity.hpp"
#include "error/error.hpp"
#include "kernel/target.hpp"

namespace zurno::runner {

using config::RunnerIdentity;
using config::RunnerKind;

// The nearest directory from `start` upward holding `zurno.yaml`; else holding `.git`; else
// holding `package.json`. A marker anywhere above wins over a weaker marker nearer.
std::optional<std::filesystem::path> find_project_root(const std::filesystem::path& start);

// The runner of a command that names none. `chdir` is the global `-C` option.
Result<RunnerIdentity> default_runner(const std::optional<std::filesystem::path>& chdir);

// The runner of a command with an optional runner argument.
Result<RunnerIdentity> runner_from_args(const std::optional<std::filesystem::path>& chdir,
                                        const std::optional<std::string>& runner_arg);

Result<RunnerIdentity> resolve_runner_ref(const kernel::RunnerRef& ref);

// The runner a target is meant for, and the target without its runner part.
Result<std::pair<RunnerIdentity, kernel::Target>> split_target_runner(const std::optional<std::filesystem::path>& chdir,
                                                                      kernel::Target target);

}  // namespace zurno::runner
