#pragma once
// The executable's command tree: every command with its arguments, names, defaults, allowed
// values and help texts, in the order of the help listing. What each command does lives in the
// dispatch; this is only the surface.
#include <optional>
#include <string>
#include <string_view>

#include "command/command.hpp"
#include "error/error.hpp"
#include "kernel/target.hpp"
#include "protocol/message.hpp"
#include "cli/cli_parser.hpp"

namespace zurno::cli {

inline constexpr std::string_view kVersion = protocol::kVersion;

CommandSpec build_cli();

ArgSpec runner_arg();
ArgSpec target_arg(std::string help);
ArgSpec target_arg_required();
CommandSpec add_task_args(CommandSpec command);
ArgSpec arg_help(ArgSpec arg, std::string help);

// None when `target` was not given; else its value parsed as a target.
Result<std::optional<kernel::Target>> target_from_args(const Matches& m);
// "@zurno/console".
kernel::Target console_target();
Result<kernel::Target> dep_target(std::string_view value);

// The `add` command of `spawn` and `run`: the working directory (as typed, else the current
// directory), the words after `--`, the deps, tags and environment of the options.
Result<command::Command> build_add_command(const Matches& m, const kernel::Target& target);

}  // namespace zurno::cli
