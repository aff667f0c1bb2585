/*
 * Builds the usage blocks of a command page from the command tree. The command text is split into
 * whitespace-separated words. The first word must be "zurno", and each later word is looked up as
 * a subcommand of the previous command through `walk`. `cli_usage_block` turns the resulting
 * command into a code block for its usage line, a flag table of its visible arguments and a list
 * of its visible subcommands. It falls back to the root when the text does not start with "zurno".
 */
#include "manual/usage.hpp"

#include <sstream>

#include <fmt/format.h>

namespace zurno::manual {

namespace {

// Stream extraction splits on any run of whitespace: "zurno  runner\tstop" gives three words, and
// empty text gives none.
std::vector<std::string> words_of(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Walks the words after the first down the tree; none when one names no subcommand.
std::optional<std::vector<const cli::CommandSpec*>> walk(const cli::CommandSpec& root, const std::vector<std::string>& words) {
  std::vector<const cli::CommandSpec*> path{&root};
  // The search starts at index 1 because the first word stands for the root. "zurno runner stop"
  // gives root, runner, stop; one unknown word makes the whole result empty.
  for (size_t i = 1; i < words.size(); ++i) {
    const cli::CommandSpec* sub = path.back()->find_subcommand(words[i]);
    if (!sub) return std::nullopt;
    path.push_back(sub);
  }
  return path;
}

// Positionals: a required "id" gives "<id>", an optional one gives "[id]", and a multiple one adds
// "...". Flags: a short name v and long name verbose give "-v, --verbose", and options add "
// <value>". `value_name` falls back to `id`.
std::string arg_key(const cli::ArgSpec& a) {
  using Kind = cli::ArgSpec::Kind;
  const std::string& value = a.value_name.empty() ? a.id : a.value_name;
  if (a.kind == Kind::Positional) {
    std::string key = a.required ? "<" + value + ">" : "[" + value + "]";
    return a.multiple ? key + "..." : key;
  }
  std::string key;
  if (a.short_name) key = fmt::format("-{}", a.short_name);
  if (!a.long_name.empty()) key += (key.empty() ? "--" : ", --") + a.long_name;
  if (a.kind == Kind::Option) key += " <" + value + ">";
  return key;
}

}  // namespace

std::optional<std::vector<const cli::CommandSpec*>> find_command(const cli::CommandSpec& root, std::string_view cli) {
  auto words = words_of(cli);
  if (words.empty() || words.front() != "zurno") return std::nullopt;
  return walk(root, words);
}

Blocks cli_usage_block(const cli::CommandSpec& root, std::string_view cli, const std::string& topic_id) {
  auto words = words_of(cli);
  std::optional<std::vector<const cli::CommandSpec*>> found;
  if (words.empty() || words.front() != "zurno")
    found = std::vector<const cli::CommandSpec*>{&root};
  else
    found = walk(root, words);
  if (!found) return {};
  const auto& path = *found;
  const cli::CommandSpec& cmd = *path.back();
  bool nested = path.size() > 1;
  // The prefix of each subcommand row. It is the text as given when it starts with "zurno", so
  // "zurno runner" gives rows like "zurno runner stop".
  std::string cli_text = words.empty() || words.front() != "zurno" ? std::string("zurno") : std::string(cli);

  Blocks out;
  Block usage;
  usage.kind = Block::Kind::Code;
  std::string line = cli::usage_line(path);
  // Removes a leading "Usage:", then trims blanks at both ends and trailing newlines; an all-blank
  // line leaves empty text.
  if (line.starts_with("Usage:")) line.erase(0, 6);
  auto first = line.find_first_not_of(" \t");
  auto last = line.find_last_not_of(" \t\n");
  usage.text = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
  out.push_back(std::move(usage));

  std::vector<FieldItem> positionals, options;
  for (const auto& a : cmd.args) {
    // Help and version are skipped, as are hidden arguments. Global arguments are listed only on
    // the root page, so they appear once in the manual.
    if (a.id == "help" || a.id == "version" || a.hidden || (nested && a.global)) continue;
    FieldItem item;
    item.kind = FieldKind::CliFlag;
    item.key = arg_key(a);
    item.desc = a.help;
    item.topic = topic_id;
    (a.kind == cli::ArgSpec::Kind::Positional ? positionals : options).push_back(std::move(item));
  }
  // Positionals come first, then options and flags, each group in declaration order.
  positionals.insert(positionals.end(), options.begin(), options.end());
  if (!positionals.empty()) {
    Block fields;
    fields.kind = Block::Kind::Fields;
    fields.field_kind = FieldKind::CliFlag;
    fields.fields = std::move(positionals);
    out.push_back(std::move(fields));
  }

  Block commands;
  commands.kind = Block::Kind::Commands;
  for (const auto& sub : cmd.subcommands)
    if (!sub.hidden) commands.commands.push_back(CommandItem{cli_text + " " + sub.name, sub.about, topic_id, std::nullopt});
  if (!commands.commands.empty()) out.push_back(std::move(commands));
  return out;
}

}  // namespace zurno::manual
