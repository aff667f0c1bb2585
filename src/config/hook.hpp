#pragma once
// A hook: what runs when the runner reaches a point of its life. The project file's `on_init` and
// `on_idle` are always commands; legacy mode also builds action hooks for its console.
#include <variant>

#include "command/command.hpp"
#include "config/action.hpp"

namespace zurno::config {

struct Hook {
  std::variant<zurno::command::Command, Action> value;

  static Hook command(zurno::command::Command c) { return Hook{std::move(c)}; }
  static Hook action(Action a) { return Hook{std::move(a)}; }
  const zurno::command::Command* as_command() const { return std::get_if<zurno::command::Command>(&value); }
  const Action* as_action() const { return std::get_if<Action>(&value); }

  Hook clone() const { return *this; }
  bool operator==(const Hook&) const = default;
};

}  // namespace zurno::config
