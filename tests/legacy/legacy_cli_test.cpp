/*
 * Checks how parse_legacy_args turns a list of words into either LegacyOptions or a
 * cli::ParseExit. It uses two tables: one of accepted option sets with the options they must
 * produce, and one of usage errors, help and version with the exit they must produce. Each case
 * goes through the local parse helper, which adds the program path, so the tables list only the
 * arguments.
 */
#include "legacy/legacy_cli.hpp"

#include <gtest/gtest.h>

namespace zurno::legacy {
namespace {

// parse_legacy_args takes the whole argument vector, so a program path goes in front as argv[0].
// The words are taken by value, so this insert leaves the caller's list unchanged.
std::variant<LegacyOptions, cli::ParseExit> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/wimsel");
  return parse_legacy_args(words);
}

// Each case pairs input words with the options they must yield. The first case, an empty word
// list, must give default-constructed LegacyOptions.
TEST(LegacyOptionsTest, EveryOptionAloneAndCombined) {
  struct Case {
    std::vector<std::string> words;
    LegacyOptions want;
  };
  // Builds an expected value by starting from defaults and applying one setter lambda. Each case
  // then states only the fields it changes.
  auto with = [](auto set) {
    LegacyOptions o;
    set(o);
    return o;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"-c", "x.yaml"}, with([](auto& o) { o.config = "x.yaml"; })},
      {{"--config=x.yaml"}, with([](auto& o) { o.config = "x.yaml"; })},
      // Given alone, an option counts as not given...
      {{"--config"}, {}},
      {{"-s", "--npm"}, with([](auto& o) { o.npm = true; })},
      // ...except --procfile, which then means `Procfile`.
      {{"--procfile"}, with([](auto& o) { o.procfile = "Procfile"; })},
      {{"--procfile", "Procfile.dev"}, with([](auto& o) { o.procfile = "Procfile.dev"; })},
      {{"--procfile", "--just"}, with([](auto& o) { o.procfile = "Procfile"; o.just = true; })},
      {{"--server", "127.0.0.1:4050", "--ctl", "{c: quit}"},
       with([](auto& o) { o.server = "127.0.0.1:4050"; o.ctl = "{c: quit}"; })},
      {{"--proc-list-title", "Mine", "--names", "web,db", "a", "b"},
       with([](auto& o) { o.proc_list_title = "Mine"; o.names = "web,db"; o.commands = {"a", "b"}; })},
      {{"--on-init={c: zoom}", "--on-all-finished", "{c: quit}"},
       with([](auto& o) { o.on_init = "{c: zoom}"; o.on_all_finished = "{c: quit}"; })},
      {{"--log-dir", "logs", "--log-file", "x.log", "--log-mode", "truncate", "--log-level", "debug"},
       with([](auto& o) { o.log_dir = "logs"; o.log_file = "x.log"; o.log_mode = "truncate"; o.log_level = "debug"; })},
      {{"echo hi", "--npm", "ls"}, with([](auto& o) { o.npm = true; o.commands = {"echo hi", "ls"}; })},
      {{"--", "-x"}, with([](auto& o) { o.commands = {"-x"}; })},
  };
  // The words are joined, each followed by a space, into the trace label of a failing case; for
  // example {"-c", "x.yaml"} is shown as "-c x.yaml ".
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& w : c.words) joined += w + " ";
    SCOPED_TRACE(joined);
    auto r = parse(c.words);
    // If the words lead to an exit instead of options, the exit's text is printed and the test
    // stops here, before std::get below asks for the other alternative.
    ASSERT_TRUE(std::holds_alternative<LegacyOptions>(r)) << std::get<cli::ParseExit>(r).text;
    EXPECT_EQ(std::get<LegacyOptions>(r), c.want);
  }
}

// Each case expects a ParseExit with status 2 for usage errors and 0 for --version and --help, and
// a piece of text the exit's message must contain.
TEST(LegacyOptionsTest, UsageErrorsHelpAndVersion) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string contains;
  };
  const std::vector<Case> cases = {
      {{"--log-mode", "rotate"}, 2, "invalid value 'rotate' for '--log-mode [<MODE>]'\n  [possible values: append, truncate]"},
      {{"--bogus"}, 2, "unexpected argument '--bogus' found"},
      {{"--npm=yes"}, 2, "unexpected value 'yes' for '--npm'"},
      {{"--npm", "--npm"}, 2, "cannot be used multiple times"},
      {{"--version"}, 0, "zurno 0.10.1\n"},
      {{"--help"}, 0, "Process manager for dev and prod"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.words);
    // A case that unexpectedly parses to options is identified only by its first word.
    ASSERT_TRUE(std::holds_alternative<cli::ParseExit>(r)) << c.words[0];
    const auto& exit = std::get<cli::ParseExit>(r);
    EXPECT_EQ(exit.status, c.status) << exit.text;
    // Matched as a substring, so the surrounding usage text may change without breaking these
    // cases.
    EXPECT_NE(exit.text.find(c.contains), std::string::npos) << exit.text;
  }
  // The help text must also show the optional-value forms of --config and --procfile, the --just
  // flag and the trailing command list.
  auto help = std::get<cli::ParseExit>(parse({"--help"})).text;
  for (std::string_view option : {"--config [<PATH>]", "--procfile [<PATH>]", "--just", "[COMMANDS]..."})
    EXPECT_NE(help.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace zurno::legacy
