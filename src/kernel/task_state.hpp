#pragma once
// A task's state as the kernel keeps it; the last three states carry how the run ended.
#include <chrono>
#include <string>
#include <string_view>

#include "kernel/exit_info.hpp"

namespace zurno::kernel {

struct TaskState {
  enum class Kind { Idle, Starting, Running, Ready, Stopping, Backoff, Done, Exited };
  Kind kind = Kind::Idle;
  ExitInfo exit;  // meaningful for Backoff, Done and Exited only

  static TaskState idle() { return {}; }
  static TaskState of(Kind k) { return {k, {}}; }
  static TaskState with_exit(Kind k, ExitInfo e) { return {k, e}; }

  bool holds_exit() const { return kind == Kind::Backoff || kind == Kind::Done || kind == Kind::Exited; }
  // Starting, running, ready or stopping.
  bool active() const {
    return kind == Kind::Starting || kind == Kind::Running || kind == Kind::Ready || kind == Kind::Stopping;
  }
  bool operator==(const TaskState& o) const { return kind == o.kind && (!holds_exit() || exit == o.exit); }
};

// "idle", "starting", ... as shown and written.
std::string_view state_name(TaskState::Kind kind);
// "Ready", "Exited(ExitInfo { code: Some(1), signal: None, ready_timeout: false })".
std::string debug_form(const TaskState& state);

enum class Restart { Never, OnFailure, Always };

// A task's ready check: none, one without a time limit, or one with a limit.
struct ReadyTimeout {
  enum class Kind { NoCheck, Unlimited, Limited };
  Kind kind = Kind::NoCheck;
  std::chrono::steady_clock::duration limit{};

  static ReadyTimeout none() { return {}; }
  static ReadyTimeout unlimited() { return {Kind::Unlimited, {}}; }
  static ReadyTimeout limited(std::chrono::steady_clock::duration d) { return {Kind::Limited, d}; }
  bool has_check() const { return kind != Kind::NoCheck; }
  bool has_limit() const { return kind == Kind::Limited; }
};

}  // namespace zurno::kernel
