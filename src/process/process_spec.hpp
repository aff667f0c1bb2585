#pragma once
// What to execute: a program, its arguments, its working directory and the changes it makes to
// the runner's environment. A plain value; copies are independent.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zurno::process {

struct ProcessSpec {
  // Looked up on the child's PATH when it holds no "/".
  std::string prog;
  std::vector<std::string> args;
  // None keeps the runner's directory.
  std::optional<std::string> cwd;
  // A value sets the variable, none removes it; ordered by name.
  std::map<std::string, std::optional<std::string>> env;

  // The first element is the program (empty when the list is), the rest its arguments.
  static ProcessSpec from_argv(std::vector<std::string> argv);

  bool operator==(const ProcessSpec&) const = default;
};

using EnvChange = std::pair<std::string, std::optional<std::string>>;

// The environment changes a child gets, in name order. A name holding a NUL byte is left out; a
// value holding one counts as none (the variable is removed).
std::vector<EnvChange> child_env(const ProcessSpec& spec);

}  // namespace zurno::process
