#pragma once
// What the console shows of an `Action`: its description (hint chips, the commands menu) with the
// structural text of a command, and the hash that goes with actions' structural equality (the key
// tables map actions to keys). Pure functions; any thread.
#include <cstddef>
#include <string>

#include "command/command.hpp"
#include "config/action.hpp"

namespace zurno::console {

using config::Action;

// "Toggle focus", "Run Start { target: Id(3) }", "Scroll up 3 lines", "Send <C-c> key".
std::string action_description(const Action& action);

// `Start { target: Id(3) }`: the verb in UpperCamelCase and its fields in declaration order.
std::string command_structural_text(const command::Command& command);

// Hashes what equality compares: the kind and the kind's own fields. Commands contribute their
// verb only; equal actions still hash equal, and the rare collisions are settled by equality.
struct ActionHash {
  std::size_t operator()(const Action& action) const;
};

}  // namespace zurno::console
