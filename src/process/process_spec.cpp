/*
 * Builds a ProcessSpec from an argument list and filters a spec's environment changes for a child,
 * because NUL bytes cannot pass into an environment.
 */
#include "process/process_spec.hpp"

namespace zurno::process {

ProcessSpec ProcessSpec::from_argv(std::vector<std::string> argv) {
  ProcessSpec spec;
  if (argv.empty()) return spec;
  spec.prog = std::move(argv.front());
  // Skips the moved-from front: {"ls","-l"} gives prog "ls" and args {"-l"}.
  spec.args.assign(std::make_move_iterator(argv.begin() + 1), std::make_move_iterator(argv.end()));
  return spec;
}

std::vector<EnvChange> child_env(const ProcessSpec& spec) {
  std::vector<EnvChange> out;
  out.reserve(spec.env.size());
  for (const auto& [name, value] : spec.env) {
    if (name.find('\0') != std::string::npos) continue;
    // A value holding a NUL becomes a removal, not a skip, so the child does not keep the runner's
    // value.
    if (value && value->find('\0') != std::string::npos)
      out.emplace_back(name, std::nullopt);
    else
      out.emplace_back(name, value);
  }
  return out;
}

}  // namespace zurno::process
