#pragma once
// Everything a process task is built from: what to run, how it is stopped, when it counts as
// ready, where its output is logged, and what its registration carries. Built from the
// configuration, from a saved task, or as a copy for a duplicate. A plain value; copies are
// independent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/ready.hpp"
#include "config/task.hpp"
#include "kernel/target.hpp"
#include "kernel/task_state.hpp"
#include "process/process_spec.hpp"
#include "runtime/clock.hpp"

namespace zurno::task {

// How a stop is carried out: `Signal` (the default is SIGTERM to the group), `Keys` typed into
// the terminal, or `Cmd`, a program run without a terminal in the task's directory and
// environment.
using StopMethod = config::StopMethod;
using StopSignal = config::StopSignal;
using StopKeys = config::StopKeys;
using StopCmd = config::StopCmd;

using ReadySpec = config::ReadySpec;
using ReadyProbe = config::ReadyProbe;
using ReadyCheck = config::ReadyCheck;

// A task's output log settings. Templates may hold "{name}", "{id}", "{pid}" and "{ts}".
struct LogSpec {
  std::string name;                // the task's path as defined (`services/web`); fills {name}
  std::optional<std::string> dir;  // directory template
  std::optional<std::string> file; // file template
  bool enabled = true;
  bool truncate = false;  // false: a newly opened file is appended to
  bool operator==(const LogSpec&) const = default;
};

inline constexpr uint64_t kDefaultScrollbackLen = 10000;
inline constexpr uint64_t kDefaultMouseScrollSpeed = 5;
inline constexpr rt::Duration kDefaultStopTimeout = std::chrono::seconds(10);

struct ProcessTaskSpec {
  process::ProcessSpec process;
  std::vector<kernel::LocalTarget> deps;  // into the registration
  std::vector<std::string> tags;          // into the registration
  std::optional<std::string> label;       // into the registration
  std::optional<LogSpec> log;
  std::optional<ReadySpec> ready;  // none: ready once started
  rt::Duration stop_timeout = kDefaultStopTimeout;  // timed by the kernel
  StopMethod stop{StopSignal{}};
  uint64_t scrollback_len = kDefaultScrollbackLen;
  uint64_t mouse_scroll_speed = kDefaultMouseScrollSpeed;
  bool job = false;
  bool pinned = false;
  kernel::Restart restart = kernel::Restart::Never;
  bool operator==(const ProcessTaskSpec&) const = default;
};

}  // namespace zurno::task
