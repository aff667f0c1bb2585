#pragma once
// How a task's last run ended. An exit report for a task whose handler has gone holds neither a
// code nor a signal. A clean exit has code 0 and no ready time-out.
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace zurno::kernel {

struct ExitInfo {
  std::optional<int32_t> code;
  std::optional<int32_t> signal;
  bool ready_timeout = false;

  bool clean() const { return code == 0 && !ready_timeout; }
  bool operator==(const ExitInfo&) const = default;
};

// The derived record form used in log lines:
// "ExitInfo { code: Some(1), signal: None, ready_timeout: false }".
inline std::string debug_form(const ExitInfo& e) {
  auto opt = [](const std::optional<int32_t>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
  };
  return fmt::format("ExitInfo {{ code: {}, signal: {}, ready_timeout: {} }}", opt(e.code), opt(e.signal),
                     e.ready_timeout);
}

}  // namespace zurno::kernel
