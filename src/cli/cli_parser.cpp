/*
 * Parses command-line words against a tree of CommandSpec into Matches, and renders usage and help
 * text from the same specs. Parser keeps the path of entered subcommands and a parallel stack of
 * Matches; each child Matches is owned by its parent's sub_, and global arguments are recorded in
 * the root's Matches. Each word goes, in turn, to a trailing positional, after "--" to
 * positionals, to a hyphen-first positional, to a long option, to a short-option cluster, to a
 * subcommand, or else to the next positional. After the last word, finish checks required
 * arguments and conflicts, then fills in defaults for each level. Help, version output and usage
 * errors come back as a ParseExit instead of Matches.
 */
#include "cli/cli_parser.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zurno::cli {

namespace {

using Path = std::vector<const CommandSpec*>;

bool is_positional(const ArgSpec& a) { return a.kind == ArgSpec::Kind::Positional; }

// E.g. " <CWD>", or " [<CWD>]" when the value may be left out.
std::string value_form(const ArgSpec& a) {
  return a.optional_value ? " [<" + a.value_name + ">]" : " <" + a.value_name + ">";
}

// "<TARGET>", "[FILES]...", "-- <CMD>...", "--cwd <CWD>", "--json".
std::string arg_form(const ArgSpec& a) {
  if (is_positional(a)) {
    std::string s = a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
    if (a.multiple) s += "...";
    return a.after_dashes ? "-- " + s : s;
  }
  // An argument with no long name is shown by its short form, e.g. "-v".
  std::string s = a.long_name.empty() ? std::string("-") + a.short_name : "--" + a.long_name;
  if (a.kind == ArgSpec::Kind::Option) s += value_form(a);
  return s;
}

// The arguments a command accepts: its own, then the global ones of its ancestors.
std::vector<const ArgSpec*> accepted_args(std::span<const CommandSpec* const> path) {
  // The command's own arguments come first, then its ancestors' global ones, taken from the root
  // downward.
  std::vector<const ArgSpec*> out;
  for (const auto& a : path.back()->args) out.push_back(&a);
  for (size_t i = 0; i + 1 < path.size(); ++i)
    for (const auto& a : path[i]->args)
      if (a.global) out.push_back(&a);
  return out;
}

// The left column is padded to the widest left cell. A row without help text is printed bare, and
// an empty table prints nothing, not even its title.
void append_rows(std::string& out, std::string_view title,
                 const std::vector<std::pair<std::string, std::string>>& rows) {
  if (rows.empty()) return;
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  out += fmt::format("\n{}:\n", title);
  for (const auto& [left, right] : rows) {
    if (right.empty())
      out += fmt::format("  {}\n", left);
    else
      out += fmt::format("  {:<{}}  {}\n", left, width, right);
  }
}

}  // namespace

// Returns the first match by name or alias, in declaration order. Hidden subcommands are matched
// too; they are only left out of help.
const CommandSpec* CommandSpec::find_subcommand(std::string_view word) const {
  for (const auto& c : subcommands) {
    if (c.name == word) return &c;
    if (std::find(c.aliases.begin(), c.aliases.end(), word) != c.aliases.end()) return &c;
  }
  return nullptr;
}

bool Matches::flag(std::string_view id) const {
  auto it = flags_.find(id);
  return it != flags_.end() && it->second > 0;
}

// An argument recorded with an empty value list still counts as present.
bool Matches::present(std::string_view id) const { return flag(id) || values_.contains(id); }

// nullopt both when the argument is absent and when it was given without its optional value.
std::optional<std::string> Matches::value(std::string_view id) const {
  auto it = values_.find(id);
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::vector<std::string> Matches::values(std::string_view id) const {
  auto it = values_.find(id);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

// E.g. "app run [OPTIONS] --cwd <CWD> <TARGET> [COMMAND]". Required options include ancestors'
// globals, but positionals listed are only the command's own.
std::string usage_line(std::span<const CommandSpec* const> path) {
  std::string s;
  for (const auto* c : path) {
    if (!s.empty()) s += ' ';
    s += c->name;
  }
  const CommandSpec& cmd = *path.back();
  auto args = accepted_args(path);
  bool any_option = cmd.help_flag || (path.size() == 1 && !cmd.version.empty()) ||
                    std::any_of(args.begin(), args.end(), [](const ArgSpec* a) { return !is_positional(*a) && !a->hidden; });
  if (any_option) s += " [OPTIONS]";
  for (const auto* a : args)
    if (!is_positional(*a) && a->required && !a->hidden) s += " " + arg_form(*a);
  for (const auto& a : cmd.args)
    if (is_positional(a) && !a.hidden) s += " " + arg_form(a);
  if (std::any_of(cmd.subcommands.begin(), cmd.subcommands.end(), [](const CommandSpec& c) { return !c.hidden; }))
    s += " [COMMAND]";
  return s;
}

std::string help_text(std::span<const CommandSpec* const> path) {
  const CommandSpec& cmd = *path.back();
  std::string out;
  if (!cmd.about.empty()) out += cmd.about + "\n\n";
  out += "Usage: " + usage_line(path) + "\n";

  std::vector<std::pair<std::string, std::string>> commands, positionals, options;
  for (const auto& c : cmd.subcommands)
    if (!c.hidden) commands.emplace_back(c.name, c.about);
  auto args = accepted_args(path);
  for (const auto* a : args) {
    if (a->hidden) continue;
    if (is_positional(*a)) {
      positionals.emplace_back(arg_form(*a), a->help);
      continue;
    }
    // Options without a short form are indented four spaces, so their long names line up with "-x,
    // --name".
    std::string left = a->short_name ? fmt::format("-{}, ", a->short_name) : std::string("    ");
    left += "--" + a->long_name;
    if (a->kind == ArgSpec::Kind::Option) left += value_form(*a);
    options.emplace_back(std::move(left), a->help);
  }
  // Help and version rows always come after the declared options.
  if (cmd.help_flag) options.emplace_back("-h, --help", "Print help");
  if (path.size() == 1 && !cmd.version.empty()) options.emplace_back("-V, --version", "Print version");
  append_rows(out, "Commands", commands);
  append_rows(out, "Arguments", positionals);
  append_rows(out, "Options", options);
  if (!cmd.after_help.empty()) out += "\n" + cmd.after_help + "\n";
  return out;
}

class Parser {
 public:
  explicit Parser(const CommandSpec& root) { path_.push_back(&root); }

  // mats_ holds raw pointers into the tree owned by `root`. The tree is moved out only after
  // parsing ends. The index is passed by reference so an option that takes the next word can
  // advance past it.
  std::variant<Matches, ParseExit> run(std::span<const std::string> words) {
    auto root = std::make_unique<Matches>();
    root->name_ = path_.front()->name;
    mats_.push_back(root.get());
    for (size_t i = 0; i < words.size(); ++i) {
      if (auto exit = word(words, i)) return std::move(*exit);
    }
    if (auto exit = finish()) return std::move(*exit);
    return std::move(*root);
  }

 private:
  Path path_;
  std::vector<Matches*> mats_;
  size_t pos_index_ = 0;            // next positional of the current command
  bool took_positional_ = false;    // the current command has a positional value
  const ArgSpec* trailing_ = nullptr;  // a trailing positional that swallows every later word
  // Set by a bare "--"; from then on every word is positional.
  bool dashes_ = false;

  const CommandSpec& cmd() const { return *path_.back(); }

  // Exit status 2, with the message followed by the usage line of the command reached so far.
  ParseExit usage_error(const std::string& message) const {
    return {2, fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                           usage_line(path_))};
  }

  // The argument a word names, and the matches it is recorded in (the root for a global one).
  std::pair<const ArgSpec*, Matches*> find_option(std::string_view long_name, char short_name) const {
    auto fits = [&](const ArgSpec& a) {
      if (is_positional(a)) return false;
      return short_name ? a.short_name == short_name : a.long_name == long_name;
    };
    for (const auto& a : cmd().args)
      if (fits(a)) return {&a, a.global ? mats_.front() : mats_.back()};
    for (size_t i = path_.size() - 1; i-- > 0;)
      for (const auto& a : path_[i]->args)
        if (a.global && fits(a)) return {&a, mats_.front()};
    return {nullptr, nullptr};
  }

  // Repeats are checked across flags and values alike; only `multiple` arguments may appear twice.
  // A value outside `allowed` yields e.g. "invalid value 'x' for '--color <COLOR>'" with the
  // possible values listed.
  std::optional<ParseExit> record(const ArgSpec& a, Matches& m, std::optional<std::string> value) {
    bool seen = m.present(a.id);
    if (seen && !a.multiple)
      return usage_error(fmt::format("the argument '{}' cannot be used multiple times", arg_form(a)));
    if (a.kind == ArgSpec::Kind::Flag) {
      ++m.flags_[a.id];
      return std::nullopt;
    }
    if (!value) {  // an optional value left out: present, without a value
      // operator[] creates an empty list, so the argument reads as present but value() gives
      // nullopt.
      m.values_[a.id];
      return std::nullopt;
    }
    if (!a.allowed.empty() && std::find(a.allowed.begin(), a.allowed.end(), *value) == a.allowed.end()) {
      std::string possible;
      for (const auto& v : a.allowed) possible += (possible.empty() ? "" : ", ") + v;
      return usage_error(fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", *value,
                                     arg_form(a), possible));
    }
    m.values_[a.id].push_back(std::move(*value));
    return std::nullopt;
  }

  // The positional that the next plain word fills, if any.
  const ArgSpec* next_positional() const {
    size_t n = 0;
    for (const auto& a : cmd().args) {
      if (!is_positional(a) || a.after_dashes) continue;
      if (n++ == pos_index_) return &a;
    }
    return nullptr;
  }

  // After "--", the last after-dashes positional declared is used. A command that has subcommands
  // but no positionals reports an unknown word as an unrecognized subcommand.
  std::optional<ParseExit> positional(const std::string& w) {
    const ArgSpec* p = nullptr;
    if (dashes_)
      for (const auto& a : cmd().args)
        if (is_positional(a) && a.after_dashes) p = &a;
    if (!p) p = next_positional();
    if (!p) {
      bool only_commands = !cmd().subcommands.empty() &&
                           std::none_of(cmd().args.begin(), cmd().args.end(), [](const ArgSpec& a) { return is_positional(a); });
      if (only_commands && !dashes_) return usage_error(fmt::format("unrecognized subcommand '{}'", w));
      return usage_error(fmt::format("unexpected argument '{}' found", w));
    }
    took_positional_ = true;
    // Once a trailing or after-dashes positional takes a word, word() sends it every later word,
    // even ones that look like options.
    if (p->trailing || p->after_dashes) trailing_ = p;
    if (!p->multiple) ++pos_index_;
    return record(*p, *mats_.back(), w);
  }

  std::optional<ParseExit> help() const { return ParseExit{0, help_text(path_)}; }

  std::optional<ParseExit> word(std::span<const std::string> words, size_t& i) {
    const std::string& w = words[i];
    if (trailing_) return record(*trailing_, *mats_.back(), w);
    if (dashes_) return positional(w);
    if (w == "--") {
      dashes_ = true;
      return std::nullopt;
    }
    bool at_root = path_.size() == 1;
    if (w.size() > 1 && w[0] == '-') {
      // A next positional marked hyphen_first takes words such as "-5" before option parsing. A
      // lone "-" never reaches here and is a plain word.
      if (const ArgSpec* p = next_positional(); p && p->hyphen_first) return positional(w);
    }
    if (w.starts_with("--")) {
      std::string_view body = std::string_view(w).substr(2);
      std::optional<std::string> inline_value;
      // Split at the first '=', so "--cwd=a=b" gives the value "a=b".
      if (auto eq = body.find('='); eq != std::string_view::npos) {
        inline_value = std::string(body.substr(eq + 1));
        body = body.substr(0, eq);
      }
      // With an inline value, "--help=x" is not help; it is looked up as an ordinary option.
      if (body == "help" && cmd().help_flag && !inline_value) return help();
      if (body == "version" && at_root && !cmd().version.empty() && !inline_value)
        return ParseExit{0, fmt::format("{} {}\n", cmd().name, cmd().version)};
      auto [a, m] = find_option(body, 0);
      if (!a) return usage_error(fmt::format("unexpected argument '--{}' found", body));
      if (a->kind == ArgSpec::Kind::Flag) {
        if (inline_value)
          return usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected", *inline_value, arg_form(*a)));
        return record(*a, *m, std::nullopt);
      }
      if (!inline_value && a->optional_value) {
        // An optional value takes the next word only when it does not start with '-'.
        if (i + 1 < words.size() && !words[i + 1].starts_with('-')) inline_value = words[++i];
        return record(*a, *m, std::move(inline_value));
      }
      if (!inline_value) {
        // A required value takes the next word even when it starts with '-'.
        if (i + 1 >= words.size())
          return usage_error(fmt::format("a value is required for '{}' but none was supplied", arg_form(*a)));
        inline_value = words[++i];
      }
      return record(*a, *m, std::move(inline_value));
    }
    // "-vq" records v and then q. An option letter takes the rest of the word as its value, so
    // "-ofile" and "-o=file" both give "file", and any letters after it are not read as flags.
    if (w.size() > 1 && w[0] == '-') {
      for (size_t j = 1; j < w.size(); ++j) {
        char c = w[j];
        if (c == 'h' && cmd().help_flag) return help();
        if (c == 'V' && at_root && !cmd().version.empty())
          return ParseExit{0, fmt::format("{} {}\n", cmd().name, cmd().version)};
        auto [a, m] = find_option({}, c);
        if (!a) return usage_error(fmt::format("unexpected argument '-{}' found", c));
        if (a->kind == ArgSpec::Kind::Flag) {
          if (auto e = record(*a, *m, std::nullopt)) return e;
          continue;
        }
        std::string rest = w.substr(j + 1);
        if (rest.starts_with('=')) rest.erase(0, 1);
        if (rest.empty() && a->optional_value) {
          std::optional<std::string> next;
          if (i + 1 < words.size() && !words[i + 1].starts_with('-')) next = words[++i];
          return record(*a, *m, std::move(next));
        }
        if (rest.empty()) {
          if (i + 1 >= words.size())
            return usage_error(fmt::format("a value is required for '{}' but none was supplied", arg_form(*a)));
          rest = words[++i];
        }
        return record(*a, *m, std::move(rest));
      }
      return std::nullopt;
    }
    // Subcommands are recognized only before the current command has taken a positional; after
    // that, the same word is a positional value.
    if (!took_positional_) {
      if (const CommandSpec* sub = cmd().find_subcommand(w)) {
        auto m = std::make_unique<Matches>();
        m->name_ = sub->name;
        Matches* raw = m.get();
        // The new Matches is owned by its parent's sub_; the raw pointer stays valid while the
        // root lives.
        mats_.back()->sub_ = std::move(m);
        mats_.push_back(raw);
        path_.push_back(sub);
        pos_index_ = 0;
        return std::nullopt;
      }
    }
    return positional(w);
  }

  // Required globals are checked against the root's Matches. Conflicts are checked only between
  // arguments of the same command.
  std::optional<ParseExit> finish() {
    for (size_t level = 0; level < path_.size(); ++level) {
      const CommandSpec& c = *path_[level];
      const Matches& m = *mats_[level];
      std::vector<std::string> missing;
      for (const auto& a : c.args) {
        const Matches& owner = a.global ? *mats_.front() : m;
        if (a.required && !owner.present(a.id)) missing.push_back(arg_form(a));
      }
      if (!missing.empty()) {
        std::string list;
        for (const auto& s : missing) list += "\n  " + s;
        return usage_error("the following required arguments were not provided:" + list);
      }
      for (const auto& a : c.args) {
        if (!m.present(a.id)) continue;
        for (const auto& other_id : a.conflicts_with) {
          auto other = std::find_if(c.args.begin(), c.args.end(), [&](const ArgSpec& o) { return o.id == other_id; });
          if (other != c.args.end() && m.present(other_id))
            return usage_error(fmt::format("the argument '{}' cannot be used with '{}'", arg_form(a), arg_form(*other)));
        }
      }
      // Defaults are added after the required and conflict checks, so a default never satisfies a
      // required argument or triggers a conflict.
      for (const auto& a : c.args)
        if (a.default_value && !m.present(a.id)) mats_[level]->values_[a.id].push_back(*a.default_value);
    }
    return std::nullopt;
  }
};

// Each call uses a fresh Parser, so no state carries over between parses.
std::variant<Matches, ParseExit> parse(const CommandSpec& root, std::span<const std::string> args) {
  return Parser(root).run(args);
}

}  // namespace zurno::cli
