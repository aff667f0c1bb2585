#pragma once
// The command line as data: a tree of `CommandSpec`s with their `ArgSpec`s, the parser that reads
// a command line against it, and the help and usage texts generated from it. The same tree will
// feed the built-in manual. Values only; no thread affinity.
//
// Parsing rules: options and flags may come in any order among positionals; `--name=value` and
// `-Cvalue` are accepted; a global argument of an ancestor is accepted after a subcommand and
// recorded on the root; a word that names a subcommand selects it, otherwise it fills the next
// positional; after `--` every word is positional (the `after_dashes` argument when the command
// has one). Help (`-h`, `--help`) and version (`-V`, `--version`) end the parse at once.
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zurno::cli {

struct ArgSpec {
  enum class Kind { Flag, Option, Positional };
  std::string id;  // the name dispatch reads values by: "chdir", "log-level", "target"
  Kind kind = Kind::Flag;
  char short_name = 0;     // 'C' for -C
  std::string long_name;   // "chdir" for --chdir
  std::string value_name;  // "DIR": shown as <DIR> or [DIR]
  std::string help;
  bool required = false;
  bool multiple = false;      // repeatable option, or a positional of any number of values
  bool global = false;        // accepted before or after any subcommand
  bool hidden = false;        // left out of help and usage
  bool trailing = false;      // once its first value is taken, every later word is a value
  bool hyphen_first = false;  // its first value may begin with '-' as well
  bool after_dashes = false;  // takes its values only after `--`
  bool optional_value = false;  // an option that may be given alone: it takes the next word only
                                // when that word does not begin with '-'
  std::optional<std::string> default_value;
  std::vector<std::string> allowed;         // empty: any value
  std::vector<std::string> conflicts_with;  // ids of arguments that may not be given with it
};

struct CommandSpec {
  std::string name;
  std::string about;
  std::string after_help;
  std::string version;  // non-empty: -V/--version print "<name> <version>"
  std::vector<std::string> aliases;
  bool hidden = false;
  bool help_flag = true;  // -h/--help
  std::vector<ArgSpec> args;
  std::vector<CommandSpec> subcommands;

  const CommandSpec* find_subcommand(std::string_view word) const;
};

// What a parse found for one command, with the chosen subcommand's own matches one level down.
class Matches {
 public:
  const std::string& name() const { return name_; }
  bool flag(std::string_view id) const;
  bool present(std::string_view id) const;
  // The first value (or the default when the argument was not given).
  std::optional<std::string> value(std::string_view id) const;
  // Every value, in command-line order.
  std::vector<std::string> values(std::string_view id) const;
  const Matches* subcommand() const { return sub_.get(); }

 private:
  friend class Parser;
  std::string name_;
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
  std::map<std::string, size_t, std::less<>> flags_;  // id -> times given
  std::unique_ptr<Matches> sub_;
};

// The parser's own answer, printed by the caller: help or version on standard output with
// status 0, or a usage error on standard error with status 2.
struct ParseExit {
  int status = 0;
  std::string text;  // ends with a newline
  bool to_stderr() const { return status != 0; }
};

// `args` are the words after the program name.
std::variant<Matches, ParseExit> parse(const CommandSpec& root, std::span<const std::string> args);

// `path` is the chain of commands from the root to the one described, root first.
std::string help_text(std::span<const CommandSpec* const> path);
std::string usage_line(std::span<const CommandSpec* const> path);

}  // namespace zurno::cli
