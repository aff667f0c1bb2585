#pragma once
// The record a process task writes of itself when it freezes, and the running child's part of it.
// Values only; writing them as JSON belongs to the snapshot.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/strict_json.hpp"
#include "kernel/exit_info.hpp"
#include "process/process_spec.hpp"
#include "task/process_task_spec.hpp"
#include "term/key.hpp"

namespace zurno::snapshot {

// How a task is stopped, as saved. A frozen process task writes only `Signal`, `SendKeys` and
// `Program`; a saved task may carry any of the six.
struct StopSignal {
  struct Shutdown {
    bool operator==(const Shutdown&) const = default;
  };
  struct Kill {
    bool operator==(const Kill&) const = default;
  };
  struct Signal {
    std::string sig;  // "SIGTERM"
    bool group = true;
    bool operator==(const Signal&) const = default;
  };
  struct SendKeys {
    std::vector<term::Key> keys;
    bool operator==(const SendKeys&) const = default;
  };
  struct Cmd {
    std::string cmd;  // run by /bin/sh -c
    bool operator==(const Cmd&) const = default;
  };
  struct Program {
    std::vector<std::string> argv;
    bool operator==(const Program&) const = default;
  };
  std::variant<Shutdown, Kill, Signal, SendKeys, Cmd, Program> v;
  bool operator==(const StopSignal&) const = default;
};

// The running child of a frozen process task.
struct Instance {
  pid_t pid = 0;
  int master_fd = -1;  // kept open across the exec
  std::optional<kernel::ExitInfo> exit;
  bool stdout_eof = false;
  bool ready_sent = false;
  bool stop_sent = false;
  std::string ready_line;  // base64 of the partial line and the scanner's unfinished sequence
  std::optional<std::string> log_path;
  bool operator==(const Instance&) const = default;
};

struct ProcessTask {
  process::ProcessSpec spec;
  StopSignal stop;
  std::optional<task::LogSpec> log;
  std::optional<std::string> ready_log;
  std::optional<task::ReadyProbe> ready_probe;
  uint64_t scrollback_len = 0;
  uint64_t mouse_scroll_speed = 0;
  std::optional<Instance> instance;
  json::Json screen;  // the screen record
};

}  // namespace zurno::snapshot
