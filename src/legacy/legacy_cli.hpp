#pragma once
// The legacy command line: its own option set (`-c`, `--ctl`, `--npm`, `--procfile`, ...,
// COMMANDS), parsed by the program's command-line parser. An option with a value may be given
// without one: it then counts as not given, except `--procfile`, which then means `Procfile`.
// Values only; no thread affinity.
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli_parser.hpp"

namespace zurno::legacy {

struct LegacyOptions {
  std::optional<std::string> config;
  std::optional<std::string> server;
  std::optional<std::string> ctl;
  std::optional<std::string> proc_list_title;
  std::optional<std::string> names;
  bool npm = false;
  std::optional<std::string> procfile;  // "Procfile" when given without a value
  bool just = false;
  std::optional<std::string> on_init;
  std::optional<std::string> on_all_finished;
  std::optional<std::string> log_dir;
  std::optional<std::string> log_file;
  std::optional<std::string> log_mode;  // "append" or "truncate"
  std::optional<std::string> log_level;
  std::vector<std::string> commands;
  bool operator==(const LegacyOptions&) const = default;
};

cli::CommandSpec legacy_cli();

// `args` is the whole list, program name first. The parser's own answer (help, version, usage
// error) comes back for the caller to print with its status.
std::variant<LegacyOptions, cli::ParseExit> parse_legacy_args(std::span<const std::string> args);

}  // namespace zurno::legacy
