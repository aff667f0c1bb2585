#pragma once
// `Command`: the one vocabulary for changing what runs in a runner, shared by the protocol (JSON),
// the project file's hooks and keymap actions (YAML), the console and scripts. A command owns all
// its texts, lists and nested commands; callers that run one more than once keep a copy. Reading
// fails with a human message and never logs. Values only; no thread affinity.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cfg/cmd_words.hpp"
#include "cfg/yaml_value.hpp"
#include "kernel/target.hpp"

namespace zurno::command {

// The fields of `add`: a process task at the path `target`.
struct AddSpec {
  kernel::Target target;
  std::optional<std::string> label;
  std::optional<std::string> cwd;
  // Ordered by name; a null value removes the variable from the task's environment.
  std::optional<std::map<std::string, std::optional<std::string>>> env;
  std::vector<kernel::Target> deps;
  std::vector<std::string> tags;
  cfg::CmdOrScript program;
  bool operator==(const AddSpec&) const = default;
};

struct Command {
  // The declaration order is the variant index the readers accept in place of a verb name.
  enum class Verb : uint8_t {
    Batch, Down, Quit, Up, Start, Stop, Kill, Veto, Restart, ForceRestart, Add, Remove, Rename, Duplicate,
  };

  Verb verb = Verb::Up;
  std::vector<Command> commands;  // Batch
  kernel::Target target;                  // every verb that selects tasks
  std::string name;               // Rename, Duplicate
  std::optional<AddSpec> add;     // Add (its target is add->target)

  static Command batch(std::vector<Command> commands);
  static Command plain(Verb verb);  // Down, Quit, Up
  static Command targeted(Verb verb, kernel::Target target);
  static Command named(Verb verb, kernel::Target target, std::string name);  // Rename, Duplicate
  static Command make_add(AddSpec spec);

  Command clone() const { return *this; }
  bool operator==(const Command&) const = default;

  // The wire name: "force-restart".
  std::string_view verb_name() const;

  static ParseResult<Command> from_json(const nlohmann::ordered_json& value);
  static ParseResult<Command> from_yaml(const cfg::YamlValue& value);
  // {"command": verb, fields in the vocabulary's order}; targets as their wire form.
  nlohmann::ordered_json to_json() const;
};

std::optional<Command::Verb> verb_from_name(std::string_view name);

// A target in a command: a target text, or an object whose `id` is a task id.
ParseResult<kernel::Target> read_wire_target(const cfg::YamlValue& value);

}  // namespace zurno::command
