#pragma once
// The failure of carrying out a command against the kernel.
#include <string>

#include "kernel/kernel_message.hpp"

namespace zurno::command_exec {

struct CommandError {
  enum class Kind { InvalidTarget, InvalidCommand, Register, KernelClosed };
  Kind kind = Kind::KernelClosed;
  std::string text;          // InvalidTarget, InvalidCommand
  kernel::RegisterError register_error;  // Register

  static CommandError invalid_target(std::string t) { return {Kind::InvalidTarget, std::move(t), {}}; }
  static CommandError invalid_command(std::string t) { return {Kind::InvalidCommand, std::move(t), {}}; }
  static CommandError registration(kernel::RegisterError e) { return {Kind::Register, {}, std::move(e)}; }
  static CommandError kernel_closed() { return {}; }

  // The text unchanged, the registration error's message, or "kernel closed the reply channel".
  std::string message() const;
  std::string debug_form() const;  // the variant name
  bool operator==(const CommandError&) const = default;
};

}  // namespace zurno::command_exec

template <>
struct fmt::formatter<zurno::command_exec::CommandError> : fmt::formatter<std::string_view> {
  auto format(const zurno::command_exec::CommandError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
