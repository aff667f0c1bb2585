#pragma once
// Starting a runner detached: the kernel runs `runner run --dir <root> --kind <kind>` as a
// grandchild in its own session (session id = its pid), without a controlling terminal, in `/`,
// with the umask 0o027, `/dev/null` as its standard streams and the caller's environment.
// `spawn_runner` returns once the runner's program has been started; a fork or exec that fails
// is reported at once. Everything the children use is built before the first fork.
#include <filesystem>

#include "config/runner_identity.hpp"
#include "error/error.hpp"

namespace zurno::runner {

Result<void> spawn_runner(const config::RunnerIdentity& identity, const std::filesystem::path& kernel);

}  // namespace zurno::runner
