#pragma once
// `cmd` values: one program and its arguments, run without a shell. A string is split into words
// as `sh` would split it, and everything a shell would treat specially (operators, variables,
// globs, a leading `~` or `#`, `NAME=value` prefixes, keywords, newlines between words) is
// refused with a message that says what to do instead. Errors are plain messages.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cfg/cfg.hpp"
#include "cfg/yaml_value.hpp"

namespace zurno::cfg {

using Argv = std::vector<std::string>;

// What a task or an `add` command runs: a program, or a script on the built-in runtime.
struct CmdOrScript {
  struct Cmd {
    Argv argv;
    bool operator==(const Cmd&) const = default;
  };
  struct Script {
    std::string path;
    bool operator==(const Script&) const = default;
  };
  std::variant<Cmd, Script> value;

  bool is_cmd() const { return value.index() == 0; }
  const Argv* argv() const { return std::get_if<Cmd>(&value) ? &std::get<Cmd>(value).argv : nullptr; }
  const std::string* script() const { return std::get_if<Script>(&value) ? &std::get<Script>(value).path : nullptr; }
  bool operator==(const CmdOrScript&) const = default;
};

// The 161-character refusal of `shell`, shared by tasks, `defaults` and the `add` command.
inline constexpr std::string_view kShellRefusal =
    "'shell' is not supported: 'cmd' runs a program without a shell; to use a shell, run it in "
    "'cmd', as in [\"bash\", \"-c\", \"...\"] or, on Windows, [\"cmd\", \"/c\", \"...\"]";

ParseResult<Argv> split_cmd(std::string_view text);
// `/bin/sh`, `-c`, the line: how a shell line is run where one is wanted.
Argv shell_argv(std::string_view line);
// A string is split; a sequence is taken item by item; anything else is refused.
ParseResult<Argv> cmd_from_value(const YamlValue& value);
// cmd_from_value, with the message placed at the cursor's path.
Result<Argv> read_cmd(const CfgNode& node);

// The `cmd`/`script`/`shell` fields of an `add` command, read from the command's own object.
struct CmdGroup {
  std::optional<Argv> cmd;
  std::optional<std::string> script;
  bool shell = false;
};
ParseResult<CmdOrScript> cmd_or_script(CmdGroup group);

}  // namespace zurno::cfg
