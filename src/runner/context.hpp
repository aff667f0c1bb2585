#pragma once
// What a running runner knows of itself, for its record and for a live upgrade. It copies the
// descriptors of the runner's `RunnerLock` and listening socket without owning them: their owners
// keep them open for the runner's life. `upgrading` is the only member that changes; it is atomic
// because every connection task reads it.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "config/runner_identity.hpp"
#include "runner/lockfile.hpp"

namespace zurno::runner {

struct RunnerContext {
  config::RunnerIdentity identity;
  RunnerPaths paths;
  std::optional<std::string> log_level;  // the `--log-level` handed on to the runner that replaces this one
  uint64_t started_at = 0;
  int lock_fd = -1;
  int live_fd = -1;
  int listener_fd = -1;
  std::atomic<bool> upgrading{false};  // set while a live upgrade runs; cleared when one fails

  RunnerContext(config::RunnerIdentity identity, const RunnerLock& lock, int listener_fd,
                std::optional<std::string> log_level)
      : identity(std::move(identity)),
        paths(lock.paths),
        log_level(std::move(log_level)),
        started_at(lock.started_at),
        lock_fd(lock.lock_fd.get()),
        live_fd(lock.live_fd.get()),
        listener_fd(listener_fd) {}
};

}  // namespace zurno::runner
