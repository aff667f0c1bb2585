#pragma once
// `runner resume`: the runner continued in a new executable image after a live upgrade. The
// process already holds (under the old image's pid) the runner's lock and liveness files, its
// listener, every running task's terminal master and every client socket; its tasks' children
// still run. The resume rebuilds the kernel with the saved ids, adopts the children, takes the
// connections over and serves. A rebuild that fails kills the carried children's process groups
// and records the error: never a runner that half-owns children.
//
// With `check`, the trial that the upgrading runner runs as its child before the exec: the
// snapshot and the project file must load and the tasks must restore into a scratch kernel whose
// tasks start nothing; every screen record is checked as a rebuild checks it, but no screen is
// rebuilt (the trial serves none). It prints "ok <pid>" and touches no descriptor, child or file.
//
// Runs in the dispatch's task on the runner's one event-loop thread; nothing else of the runner
// runs until the kernel loop is spawned, and the child reaper stays paused until then.
#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "error/error.hpp"

namespace zurno::server {

asio::awaitable<Result<void>> runner_resume(std::filesystem::path snapshot_path, bool check,
                                            std::optional<std::string> log_level);

}  // namespace zurno::server
