/*
 * Maps task states to their shown names and debug forms through one table indexed by Kind, so its
 * rows must stay in the enum's order.
 */
#include "kernel/task_state.hpp"

#include <fmt/format.h>

namespace zurno::kernel {

namespace {
struct StateNames {
  std::string_view shown;
  std::string_view variant;
};
constexpr StateNames kStateNames[] = {
    {"idle", "Idle"},         {"starting", "Starting"}, {"running", "Running"}, {"ready", "Ready"},
    {"stopping", "Stopping"}, {"backoff", "Backoff"},   {"done", "Done"},       {"exited", "Exited"},
};
}  // namespace

std::string_view state_name(TaskState::Kind kind) { return kStateNames[static_cast<int>(kind)].shown; }

std::string debug_form(const TaskState& state) {
  auto variant = kStateNames[static_cast<int>(state.kind)].variant;
  // States that hold no exit print as the bare variant name; the others append the exit's debug
  // form.
  if (!state.holds_exit()) return std::string(variant);
  return fmt::format("{}({})", variant, debug_form(state.exit));
}

}  // namespace zurno::kernel
