/*
 * Tests the command-line tree from build_cli through parse. Each test passes a word list to run,
 * which parses it against one shared tree and returns either Matches when the words are accepted
 * or a ParseExit holding the output text and exit status. ok and exits turn the wrong alternative
 * into a non-fatal gtest failure and return an empty value, so the checks after it still run. The
 * tests check help layout, usage errors with status 2, where global options are accepted, how
 * values are read back by argument id, and how build_add_command builds an add command from a
 * parsed spawn. The last test builds a small tree of its own.
 */
#include "cli/cli_tree.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace zurno::cli {
namespace {

using Words = std::vector<std::string>;

std::variant<Matches, ParseExit> run(const Words& words) {
  // The tree is a function-local static, so build_cli runs once per test binary and every call
  // parses against the same spec.
  static const CommandSpec tree = build_cli();
  return parse(tree, words);
}

// Returns the parsed Matches. On a refusal it records the refusal text as a failure and returns a
// default-constructed Matches instead.
Matches ok(const Words& words) {
  auto r = run(words);
  if (auto* e = std::get_if<ParseExit>(&r)) {
    ADD_FAILURE() << "refused: " << e->text;
    return {};
  }
  return std::move(std::get<Matches>(r));
}

// The mirror of ok: it succeeds only when parsing ends early, as for help, version or a usage
// error.
ParseExit exits(const Words& words) {
  auto r = run(words);
  if (!std::holds_alternative<ParseExit>(r)) {
    ADD_FAILURE() << "accepted";
    return {};
  }
  return std::get<ParseExit>(r);
}

// --version and -V exit 0 with the version line only at the root, even after another global such
// as --json. On a subcommand they are unknown arguments and give status 2.
TEST(CliTree, VersionOnTheRootOnly) {
  for (const Words& w : {Words{"--version"}, Words{"-V"}, Words{"--json", "-V"}}) {
    ParseExit e = exits(w);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.text, "zurno 0.10.1\n");
  }
  EXPECT_EQ(exits({"ls", "-V"}).status, 2);
  EXPECT_EQ(exits({"runner", "list", "--version"}).status, 2);
}

TEST(CliTree, RootHelpListsTheCommandsInOrderAndNothingHidden) {
  ParseExit e = exits({"--help"});
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(exits({"-h"}).text, e.text);
  EXPECT_TRUE(e.text.starts_with("Process manager for dev and prod\n")) << e.text;
  // The order array also holds help itself. Each name is searched as a new line indented by two
  // spaces and followed by a space, so a word inside a description cannot match it.
  const char* order[] = {"attach", "up",  "down",    "spawn",  "run",    "ls",     "start",
                         "stop",   "kill", "veto",   "restart", "rm",    "why",    "screen",
                         "runner", "kernel", "update", "wimsel", "help"};
  size_t at = e.text.find("Commands:");
  ASSERT_NE(at, std::string::npos);
  for (const char* name : order) {
    // Each search starts where the previous name was found, and this is what enforces the order.
    // If up came before attach, the search for up starting at attach's position would find
    // nothing.
    size_t next = e.text.find(fmt::format("\n  {} ", name), at);
    ASSERT_NE(next, std::string::npos) << name;
    at = next;
  }
  EXPECT_NE(e.text.find("  -C, --chdir <DIR>"), std::string::npos);
  EXPECT_NE(e.text.find("--json"), std::string::npos);
  EXPECT_NE(e.text.find("[FILES]..."), std::string::npos);
  EXPECT_TRUE(e.text.ends_with(
      "\nRun `zurno help` for the documentation topics, `zurno help <command>`\n"
      "for a command's page, and `zurno help targets` for the target syntax.\n"))
      << e.text;
  EXPECT_EQ(e.text.find("resume"), std::string::npos);
}

// The runner page lists its visible verbs but never resume. The run page leaves out --kind but
// still shows global options such as --chdir.
TEST(CliTree, RunnerHelpHidesResumeAndKind) {
  ParseExit runner = exits({"runner", "--help"});
  EXPECT_EQ(runner.status, 0);
  EXPECT_TRUE(runner.text.starts_with("Manage independent runners\n\nUsage: zurno runner [OPTIONS] [COMMAND]\n"))
      << runner.text;
  for (const char* verb : {"run", "start", "stop", "upgrade", "restart", "status", "list", "clean"})
    EXPECT_NE(runner.text.find(fmt::format("\n  {} ", verb)), std::string::npos) << verb;
  EXPECT_EQ(runner.text.find("resume"), std::string::npos);

  // This local run hides the helper function of the same name for the rest of the test.
  ParseExit run = exits({"runner", "run", "--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.text.find("Usage: zurno runner run [OPTIONS] --dir <DIR>\n"), std::string::npos) << run.text;
  EXPECT_NE(run.text.find("--dir <DIR>"), std::string::npos);
  EXPECT_NE(run.text.find("--log-level <LOG_LEVEL>  Diagnostic log level"), std::string::npos) << run.text;
  EXPECT_NE(run.text.find("-C, --chdir <DIR>"), std::string::npos);  // globals are shown on every command
  EXPECT_EQ(run.text.find("--kind"), std::string::npos);
  // Hidden, but accepted.
  EXPECT_EQ(ok({"runner", "resume", "--snapshot", "s", "--check"}).subcommand()->subcommand()->name(), "resume");
}

// Usage lines name positionals by value name: <TARGET> when required, [VERSION] when optional, and
// -- <CMD>... for the command that follows a literal --.
TEST(CliTree, HelpOfACommandShowsItsArgumentsAndValueNames) {
  ParseExit spawn = exits({"spawn", "-h"});
  EXPECT_EQ(spawn.status, 0);
  EXPECT_NE(spawn.text.find("Usage: zurno spawn [OPTIONS] <TARGET> -- <CMD>...\n"), std::string::npos) << spawn.text;
  for (const char* part : {"--cwd <CWD>", "--env <ENV>", "--dep <DEP>", "--tag <TAG>", "Task path (e.g. services/web)"})
    EXPECT_NE(spawn.text.find(part), std::string::npos) << part;
  EXPECT_NE(exits({"update", "--help"}).text.find("[VERSION]"), std::string::npos);
  EXPECT_NE(exits({"why", "--help"}).text.find("<TARGET>  Task path\n"), std::string::npos);
  // Every command that takes a glob says that `*` stands for whole components (`w*` is refused).
  for (const char* cmd : {"ls", "start", "stop", "kill", "veto", "restart", "rm"}) {
    std::string help = exits({cmd, "--help"}).text;
    EXPECT_NE(help.find("glob of whole components (services/*, **), or +tag"), std::string::npos) << cmd << "\n" << help;
  }
}

// Every usage error must give status 2. Its text starts with the message, then a blank line and
// the usage line, and ends with the --help hint.
TEST(CliTree, UsageErrorsExitTwoWithTheUsageLine) {
  struct Case {
    Words words;
    std::string message;
  };
  // In spawn t echo hi, the command after the target needs the -- separator, so echo is an
  // unexpected argument. An invalid enum value lists the allowed values, and a flag given a value
  // with = is refused.
  const Case cases[] = {
      {{"runner", "bogus"}, "error: unrecognized subcommand 'bogus'"},
      {{"kernel", "bogus"}, "error: unrecognized subcommand 'bogus'"},
      {{"start"}, "error: the following required arguments were not provided:\n  <TARGET>"},
      {{"spawn", "t", "echo", "hi"}, "error: unexpected argument 'echo' found"},
      {{"spawn", "t", "--"}, "error: the following required arguments were not provided:\n  -- <CMD>..."},
      {{"runner", "run", "--dir", "/x", "--kind", "cloud"},
       "error: invalid value 'cloud' for '--kind <KIND>'\n  [possible values: project, host]"},
      {{"runner", "run"}, "error: the following required arguments were not provided:\n  --dir <DIR>"},
      {{"runner", "upgrade", "--all", "host"}, "error: the argument '--all' cannot be used with '[RUNNER]'"},
      {{"runner", "upgrade", "--binary", "/b", "--all"}, "error: the argument '--all' cannot be used with '--binary <BINARY>'"},
      {{"ls", "--bogus"}, "error: unexpected argument '--bogus' found"},
      {{"ls", "-x"}, "error: unexpected argument '-x' found"},
      {{"ls", "a", "b"}, "error: unexpected argument 'b' found"},
      {{"up", "--chdir"}, "error: a value is required for '--chdir <DIR>' but none was supplied"},
      {{"spawn", "t", "--cwd", "a", "--cwd", "b", "--", "x"}, "error: the argument '--cwd <CWD>' cannot be used multiple times"},
      {{"ls", "--json=yes"}, "error: unexpected value 'yes' for '--json' found; no more were expected"},
  };
  for (const auto& c : cases) {
    ParseExit e = exits(c.words);
    EXPECT_EQ(e.status, 2) << c.message;
    EXPECT_TRUE(e.text.starts_with(c.message + "\n\nUsage: zurno ")) << e.text;
    EXPECT_TRUE(e.text.ends_with("\n\nFor more information, try '--help'.\n")) << e.text;
  }
}

// Global options parse the same before or after the subcommand. A short option takes its value
// attached or as the next word, and a long one takes it after = or as the next word. ls without a
// target leaves value("target") empty.
TEST(CliTree, GlobalsAreAcceptedBeforeOrAfterTheSubcommand) {
  for (const Words& w : {Words{"--json", "ls"}, Words{"ls", "--json"}}) {
    Matches m = ok(w);
    EXPECT_TRUE(m.flag("json"));
    ASSERT_NE(m.subcommand(), nullptr);
    EXPECT_EQ(m.subcommand()->name(), "ls");
    EXPECT_FALSE(m.subcommand()->value("target"));
  }
  for (const Words& w : {Words{"up", "-C", "/src/api"}, Words{"-C/src/api", "up"}, Words{"up", "--chdir=/src/api"},
                         Words{"runner", "status", "--chdir", "/src/api"}})
    EXPECT_EQ(ok(w).value("chdir"), "/src/api");
}

// values(id) returns every word bound to an argument id, in order. value(id) returns one word, and
// for an option with a default it returns that default when the option is absent (kind gives
// project).
TEST(CliTree, ValuesByArgumentName) {
  Matches help = ok({"help", "runner", "stop"});
  EXPECT_EQ(help.subcommand()->values("topic"), (Words{"runner", "stop"}));

  // wimsel takes the words after it as they are: --help and -x become arguments instead of being
  // interpreted. With no words, the list is empty.
  Matches legacy = ok({"wimsel", "--help", "-x", "ls"});
  EXPECT_EQ(legacy.subcommand()->values("args"), (Words{"--help", "-x", "ls"}));
  EXPECT_TRUE(ok({"wimsel"}).subcommand()->values("args").empty());

  EXPECT_EQ(ok({"runner", "run", "--dir", "/p", "--kind", "host"}).subcommand()->subcommand()->value("kind"), "host");
  const Matches run = ok({"runner", "run", "--dir", "/p"});
  EXPECT_EQ(run.subcommand()->subcommand()->value("kind"), "project");
  EXPECT_EQ(run.subcommand()->subcommand()->value("dir"), "/p");
  EXPECT_TRUE(ok({"runner", "upgrade", "--all"}).subcommand()->subcommand()->flag("all"));
  EXPECT_FALSE(ok({"runner"}).subcommand()->subcommand());  // no verb: dispatch decides

  // Repeated --env options keep both values in order, and options may come between the target and
  // the --. Every word after the --, even --watch, goes to cmd.
  Matches spawn = ok({"spawn", "svc/web", "--env", "A=1", "--tag", "x", "--env", "B=2", "--", "npm", "run", "--watch"});
  const Matches& s = *spawn.subcommand();
  EXPECT_EQ(s.value("target"), "svc/web");
  EXPECT_EQ(s.values("env"), (Words{"A=1", "B=2"}));
  EXPECT_EQ(s.values("cmd"), (Words{"npm", "run", "--watch"}));
  EXPECT_TRUE(ok({"attach", "--no-start"}).subcommand()->flag("no-start"));

  // A first word that is neither a subcommand nor an option starts the root's trailing FILES list.
  // That list then takes all the words, so ls is not parsed as a subcommand and --json is not set
  // as a flag.
  Matches files = ok({"a.js", "-x", "--json", "ls"});
  EXPECT_EQ(files.values("files"), (Words{"a.js", "-x", "--json", "ls"}));
  EXPECT_FALSE(files.subcommand());
  EXPECT_FALSE(files.flag("json"));
}

TEST(BuildAddCommand, ReadsTheTaskAddingArguments) {
  // Each case's extra words are placed between spawn t and -- echo hi, and the command is built
  // with the target glob t.
  auto add = [](const Words& extra) {
    Words w = {"spawn", "t"};
    w.insert(w.end(), extra.begin(), extra.end());
    w.insert(w.end(), {"--", "echo", "hi"});
    Matches m = ok(w);
    return build_add_command(*m.subcommand(), kernel::Target::glob("t"));
  };
  using Env = std::map<std::string, std::optional<std::string>>;
  struct Case {
    Words extra;
    std::optional<Env> env;
  };
  // env is nullopt when no --env is given. Each entry splits at its first = only (A=1=2 gives A
  // and 1=2), and an empty value is kept. A repeated key keeps its last value, so B=1, A=2, B=3
  // gives A=2 and B=3.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--env", "A=1=2"}, Env{{"A", "1=2"}}},
      {{"--env", "A="}, Env{{"A", ""}}},
      {{"--env", "B=1", "--env", "A=2", "--env", "B=3"}, Env{{"A", "2"}, {"B", "3"}}},
  };
  for (const auto& c : cases) {
    auto cmd = add(c.extra);
    ASSERT_TRUE(cmd) << cmd.error().full();
    EXPECT_EQ(cmd->add->env, c.env);
  }
  // A KEY without = is refused, and the error quotes the word exactly as given.
  auto refused = add({"--env", "A"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "--env expects KEY=VALUE, got `A`");

  // --cwd is kept as given, even when relative. Deps keep their order and their written form
  // (+ci), tags keep their order, and the program is the argv after the --. No label is set.
  auto full = add({"--cwd", "../rel", "--dep", "db", "--dep", "+ci", "--tag", "a", "--tag", "b"});
  ASSERT_TRUE(full) << full.error().full();
  EXPECT_EQ(full->verb, command::Command::Verb::Add);
  EXPECT_EQ(full->add->cwd, "../rel");
  EXPECT_EQ(full->add->target, kernel::Target::glob("t"));
  ASSERT_EQ(full->add->deps.size(), 2u);
  EXPECT_EQ(kernel::to_string(full->add->deps[0]), "db");
  EXPECT_EQ(kernel::to_string(full->add->deps[1]), "+ci");
  EXPECT_EQ(full->add->tags, (Words{"a", "b"}));
  ASSERT_NE(full->add->program.argv(), nullptr);
  EXPECT_EQ(*full->add->program.argv(), (Words{"echo", "hi"}));
  EXPECT_FALSE(full->add->label);

  // Without --cwd, the test process's current directory becomes cwd.
  auto here = add({});
  ASSERT_TRUE(here);
  EXPECT_EQ(here->add->cwd, std::filesystem::current_path().string());

  // A dep that names another runner with :: is refused. A dep that is not a valid target returns
  // the target parse error, which starts with invalid target:.
  auto remote = add({"--dep", "host::db"});
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().full(), "dep 'host::db': deps live in the task's own runner");
  auto bad = add({"--dep", "a b"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().full().starts_with("invalid target: ")) << bad.error().full();
}

TEST(CliTree, ConsoleTarget) {
  // console_target must render through kernel::to_string as exactly this path.
  EXPECT_EQ(kernel::to_string(console_target()), "@zurno/console");
}

}  // namespace
}  // namespace zurno::cli

namespace zurno::cli {
namespace {

// The parser over a small tree of its own: aliases, hidden commands and a defaulted option.
TEST(CliParser, AliasesHiddenEntriesAndDefaults) {
  // The root tool has a visible list command with the alias ls and an option mode that defaults to
  // fast, plus a hidden command secret.
  CommandSpec root;
  root.name = "tool";
  CommandSpec list;
  list.name = "list";
  list.about = "List things";
  list.aliases = {"ls"};
  ArgSpec mode;
  mode.id = "mode";
  mode.kind = ArgSpec::Kind::Option;
  mode.long_name = "mode";
  mode.value_name = "MODE";
  mode.default_value = "fast";
  list.args = {mode};
  CommandSpec secret;
  secret.name = "secret";
  secret.hidden = true;
  root.subcommands = {list, secret};

  // The alias resolves to the canonical name list, and the default fills mode when the option is
  // absent.
  auto aliased = parse(root, std::vector<std::string>{"ls"});
  ASSERT_TRUE(std::holds_alternative<Matches>(aliased));
  const Matches* sub = std::get<Matches>(aliased).subcommand();
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->name(), "list");
  EXPECT_EQ(sub->value("mode"), "fast");
  auto given = parse(root, std::vector<std::string>{"list", "--mode", "slow"});
  // When the option is given, values holds only the given word; the default is not added to it.
  EXPECT_EQ(std::get<Matches>(given).subcommand()->values("mode"), (std::vector<std::string>{"slow"}));

  // A hidden command still parses normally but is left out of help_text.
  EXPECT_TRUE(std::holds_alternative<Matches>(parse(root, std::vector<std::string>{"secret"})));
  // help_text and usage_line take the command path starting at the root; here the path is the root
  // alone.
  const CommandSpec* path[] = {&root};
  std::string help = help_text(path);
  EXPECT_NE(help.find("  list  List things"), std::string::npos) << help;
  EXPECT_EQ(help.find("secret"), std::string::npos) << help;
  EXPECT_EQ(usage_line(path), "tool [OPTIONS] [COMMAND]");
}

}  // namespace
}  // namespace zurno::cli
