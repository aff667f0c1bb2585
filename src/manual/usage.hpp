#pragma once
// The usage blocks of a command page, built from the live command tree, so that the manual and
// `--help` can never disagree about names, flags or subcommands. Pure functions.
#include <optional>
#include <string_view>
#include <vector>

#include "cli/cli_parser.hpp"
#include "manual/model.hpp"

namespace zurno::manual {

// The chain of commands, root first, that the words of `cli` name ("zurno runner stop"); none
// when the first word is not `zurno` or a later word names no subcommand (by name or alias).
std::optional<std::vector<const cli::CommandSpec*>> find_command(const cli::CommandSpec& root, std::string_view cli);

// The usage code block, then a `cli-flag` fields block of the arguments (when any), then a
// commands block of the visible subcommands (when any). Empty when `cli` names no command.
Blocks cli_usage_block(const cli::CommandSpec& root, std::string_view cli, const std::string& topic_id);

}  // namespace zurno::manual
