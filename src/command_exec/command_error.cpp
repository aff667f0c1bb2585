/*
 * Turns a `CommandError` into text: `message` gives the wording for each kind, and `debug_form`
 * gives the kind's enumerator name.
 */
#include "command_exec/command_error.hpp"

namespace zurno::command_exec {

std::string CommandError::message() const {
  switch (kind) {
    case Kind::InvalidTarget:
    case Kind::InvalidCommand: return text;
    case Kind::Register: return register_error.message();
    case Kind::KernelClosed: return "kernel closed the reply channel";
  }
  return {};
}

std::string CommandError::debug_form() const {
  // Indexed by the `Kind` value, so this array must follow the enum's declaration order.
  static constexpr const char* names[] = {"InvalidTarget", "InvalidCommand", "Register", "KernelClosed"};
  return names[static_cast<int>(kind)];
}

}  // namespace zurno::command_exec
