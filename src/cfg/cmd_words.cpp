/*
 * Turns a cmd value into an argument vector for running one program without a shell, refusing
 * input whose meaning a shell would change. A string goes through split_cmd, which follows shell
 * quoting (single quotes literal, double quotes with backslash escapes, backslash outside quotes)
 * but treats a leading keyword, a variable assignment, operators, globs, expansions and embedded
 * newlines as errors whose message names the shell feature. A sequence is taken item by item with
 * no splitting. read_cmd adds the cursor's path to any error, and cmd_or_script picks between a
 * cmd and a script while refusing a set shell field.
 */
#include "cfg/cmd_words.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace zurno::cfg {

namespace {

// Words that begin shell syntax; they are refused only as an unquoted first word.
constexpr std::array<std::string_view, 16> kKeywords = {
    "!", "{", "}", "case", "do", "done", "elif", "else", "esac", "fi", "for", "if", "in", "then", "until", "while"};

// Characters a shell would act on outside quotes, with what they would mean there.
struct Special {
  char c;
  std::string_view category;
};
// Each listed character is refused wherever it appears unquoted, except '#' and '~', which are
// refused only at the start of a word.
constexpr std::array<Special, 14> kSpecials = {{
    {'#', "comments"}, {'$', "variables"}, {'*', "globs"}, {'?', "globs"}, {'[', "globs"},
    {'`', "command substitution"}, {'~', "home directory expansion"}, {'&', "operators"},
    {'(', "operators"}, {')', "operators"}, {';', "operators"}, {'<', "operators"},
    {'>', "operators"}, {'|', "operators"},
}};

// A backtick cannot sit inside a single-backtick code span, so it is shown with double backticks
// and padding.
std::string shown(char c) { return c == '`' ? "`` ` ``" : fmt::format("`{}`", c); }

// Precondition: c is one of kSpecials, whose category names the shell feature in the message.
std::string needs_quotes(char c) {
  auto it = std::find_if(kSpecials.begin(), kSpecials.end(), [c](const Special& s) { return s.c == c; });
  return fmt::format(
      "{} needs quotes: cmd runs one program without a shell, so it has no {}; to use a shell, run one, as in `bash -c '...'`",
      shown(c), it->category);
}

// A shell variable name: a letter or '_' followed by letters, digits or '_', so "FOO_1" qualifies
// and "1FOO" or "a.b" do not.
bool is_name(std::string_view w) {
  if (w.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(w[0])) return false;
  return std::all_of(w.begin() + 1, w.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

constexpr std::string_view kNewline =
    "a newline would end the command in a shell; cmd runs one program, so keep it on one line or end the line with `\\`";

}  // namespace

ParseResult<Argv> split_cmd(std::string_view text) {
  Argv argv;
  std::string word;
  // started records that a quote or escape contributed to the word, so '' still yields an empty
  // argument and a quoted keyword is not taken for syntax.
  bool started = false;

  auto finish = [&]() -> ParseResult<void> {
    // Nothing pending, so runs of blanks produce no empty words.
    if (!started && word.empty()) return {};
    // Only an unquoted first word is checked, so "if" fails while "'if'" and "echo if" pass.
    if (argv.empty() && !started && std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end())
      return std::unexpected(fmt::format(
          "`{}` is a shell keyword; cmd runs one program without a shell, so quote it to run a program named `{}`",
          word, word));
    argv.push_back(std::move(word));
    word.clear();
    started = false;
    return {};
  };

  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      TRY(finish());
      // A newline after the first word ends the scan: any non-blank text after it is an error,
      // trailing blanks are allowed, and newlines before any word are plain blanks.
      if (c == '\n' && !argv.empty()) {
        if (text.find_first_not_of(" \t\n", i + 1) != std::string_view::npos)
          return std::unexpected(std::string(kNewline));
        break;  // only blanks follow; scanning them again per newline would be quadratic
      }
      ++i;
      continue;
    }
    if (c == '\'') {
      // Single quotes take everything up to the next quote literally, backslashes and newlines
      // included.
      auto close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return std::unexpected("missing closing single quote");
      word.append(text.substr(i + 1, close - i - 1));
      started = true;
      i = close + 1;
      continue;
    }
    if (c == '"') {
      ++i;
      for (;;) {
        if (i >= text.size()) return std::unexpected("missing closing double quote");
        char d = text[i];
        if (d == '"') break;
        if (d == '\\') {
          // A backslash as the last character leaves the quote unclosed.
          if (i + 1 >= text.size()) return std::unexpected("missing closing double quote");
          char e = text[i + 1];
          if (e == '\n') {
          } else if (e == '"' || e == '$' || e == '\\' || e == '`') {
            word += e;
          } else {
            word += '\\';
            word += e;
          }
          i += 2;
          continue;
        }
        // Unescaped $ and backtick would expand in a shell, so they are refused rather than
        // copied.
        if (d == '$' || d == '`')
          return std::unexpected(fmt::format(
              "{} inside \"...\" would expand in a shell; escape it with `\\`, or use '...'", shown(d)));
        word += d;
        ++i;
      }
      started = true;
      // Steps past the closing quote; the word goes on, so a"b"c gives abc.
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return std::unexpected("a trailing `\\` escapes nothing");
      // Backslash-newline is a line continuation and adds nothing; any other escaped character is
      // taken literally and marks the word started, so \# gives a literal '#'.
      if (text[i + 1] != '\n') {
        word += text[i + 1];
        started = true;
      }
      i += 2;
      continue;
    }
    bool at_word_start = word.empty() && !started;
    // '#' and '~' matter only at the start of a word, so "a#b" and "x~" are kept while "#x" and
    // "~/bin" are refused.
    if ((c == '#' || c == '~') && at_word_start) return std::unexpected(needs_quotes(c));
    // An unquoted NAME= in the first word would be an assignment: "FOO=1 prog" is refused, while
    // "./a=b", "'FOO'=1" and "prog FOO=1" pass.
    if (c == '=' && argv.empty() && !started && is_name(word))
      return std::unexpected(fmt::format(
          "`{}=` would set a variable in a shell; cmd runs one program without a shell, so set it in `env`, or quote the word",
          word));
    // Every other special character is refused anywhere in an unquoted word, e.g. "a|b" or
    // "*.txt".
    if (c != '#' && c != '~' &&
        std::any_of(kSpecials.begin(), kSpecials.end(), [c](const Special& s) { return s.c == c; }))
      return std::unexpected(needs_quotes(c));
    word += c;
    ++i;
  }
  // Flushes the last word, so the keyword check also covers text that is a single word.
  TRY(finish());
  // Blank input such as "" or "  " is refused, while "''" yields one empty argument.
  if (argv.empty()) return std::unexpected("cmd string is empty");
  return argv;
}

ParseResult<Argv> cmd_from_value(const YamlValue& value) {
  // exec takes C strings: a NUL would silently cut the word short.
  if (const auto* s = value.as_string()) {
    if (s->contains('\0')) return std::unexpected("cmd contains a NUL character");
    return split_cmd(*s);
  }
  if (const auto* seq = value.as_sequence()) {
    // An empty list is refused; items are used verbatim, with no splitting or shell checks.
    if (seq->empty()) return std::unexpected("cmd is empty");
    Argv argv;
    for (size_t i = 0; i < seq->size(); ++i) {
      const YamlValue& item = (*seq)[i];
      if (const auto* s = item.as_string()) {
        if (s->contains('\0')) return std::unexpected(fmt::format("cmd[{}] contains a NUL character", i));
        argv.push_back(*s);
        continue;
      }
      // A bool or number item gets a hint to quote it, as for the unquoted 5 in [sleep, 5].
      bool scalar = item.kind() == YamlKind::Bool || item.kind() == YamlKind::Number;
      return std::unexpected(fmt::format("cmd[{}] is {}, not a string{}", i, kind_name(item),
                                         scalar ? "; put it in quotes" : ""));
    }
    return argv;
  }
  return std::unexpected(fmt::format("expected a string or an array of strings, found {}", kind_name(value)));
}

Result<Argv> read_cmd(const CfgNode& node) {
  auto argv = cmd_from_value(node.value());
  // The parse message gains the cursor's path.
  if (!argv) return std::unexpected(node.error(argv.error()));
  return std::move(*argv);
}

ParseResult<CmdOrScript> cmd_or_script(CmdGroup group) {
  // A set shell field is refused before cmd and script are looked at.
  if (group.shell) return std::unexpected(std::string(kShellRefusal));
  if (!group.cmd && !group.script) return std::unexpected("expected 'cmd' or 'script'");
  // Exactly one of cmd and script is accepted.
  if (group.cmd && group.script) return std::unexpected("expected only one of 'cmd' or 'script'");
  if (group.cmd) return CmdOrScript{CmdOrScript::Cmd{std::move(*group.cmd)}};
  return CmdOrScript{CmdOrScript::Script{std::move(*group.script)}};
}

// The whole line becomes the single -c argument, so /bin/sh interprets its quoting and operators.
Argv shell_argv(std::string_view line) { return {"/bin/sh", "-c", std::string(line)}; }

}  // namespace zurno::cfg
