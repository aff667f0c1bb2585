#pragma once
// The snapshot records of a task: the kernel's `Task` (defined beside the kernel's freeze), what a
// process task writes of itself when it freezes (`ProcessTask` with its `Instance` and
// `StopSignal`), and their JSON form. Writers leave out what holds nothing and never write `null`;
// readers refuse unknown and missing keys (a stop key's `Key` record alone skips unknown keys).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "json/strict_json.hpp"
#include "kernel/frozen_tasks.hpp"
#include "kernel/task_state.hpp"
#include "snapshot/process_record.hpp"
#include "term/key.hpp"
#include "term/screen.hpp"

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
    std::string sig;  // one of the 28 signal names; checked when the task is rebuilt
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
  std::variant<Shutdown, Kill, Signal, SendKeys, Cmd, Program> v = Signal{"SIGTERM", true};
  bool operator==(const StopSignal&) const = default;
};

// The running child of a process task.
struct Instance {
  int32_t pid = 0;
  int32_t master_fd = -1;
  std::optional<kernel::ExitInfo> exit;
  bool stdout_eof = false;
  bool ready_sent = false;
  bool stop_sent = false;
  std::string ready_line;  // base64 of the pending line and the scanner's unfinished sequence
  std::optional<std::string> log_path;
  bool operator==(const Instance&) const = default;
};

inline constexpr uint16_t kDefaultRows = 24;
inline constexpr uint16_t kDefaultCols = 80;

struct ProcessTask {
  ProcessSpec spec;
  StopSignal stop;
  std::optional<LogSpec> log;
  std::optional<std::string> ready_log;
  std::optional<ReadyProbe> ready_probe;
  uint64_t scrollback_len = 0;
  uint64_t mouse_scroll_speed = 0;
  std::optional<Instance> instance;
  term::Screen screen{kDefaultRows, kDefaultCols, 0};
};

// The tag names: "never", "on_failure", "always"; "idle" ... "exited".
std::string_view restart_name(kernel::Restart r);

void write_exit_info(json::Writer& w, const kernel::ExitInfo& exit);
void write_task_state(json::Writer& w, const kernel::TaskState& state);
void write_stop_signal(json::Writer& w, const StopSignal& stop);
void write_instance(json::Writer& w, const Instance& instance);
// The `kind` object of a process task: the tag first, then the record's keys.
void write_process_task(json::Writer& w, const ProcessTask& task);
void write_task(json::Writer& w, const Task& task);

Result<kernel::ExitInfo> read_exit_info(const Json& value);
Result<kernel::TaskState> read_task_state(const Json& value);
Result<kernel::Restart> read_restart(const Json& value);
Result<term::Key> read_key(const Json& value);
Result<StopSignal> read_stop_signal(const Json& value);
Result<Instance> read_instance(const Json& value);
// What a reader does with a task's screen record: rebuild it, or only make every check the rebuild
// makes (the task then holds a blank screen), for a reader that serves no screen.
enum class ScreenReading { Build, CheckOnly };
Result<TaskKind> read_task_kind(const Json& value, ScreenReading screens = ScreenReading::Build);
Result<Task> read_task(const Json& value, ScreenReading screens = ScreenReading::Build);

}  // namespace zurno::snapshot
