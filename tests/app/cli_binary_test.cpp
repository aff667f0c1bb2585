// The built executable seen from outside: statuses, what goes to which stream, exact texts.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "support/run_zurno.hpp"

namespace zurno::testing {
namespace {

namespace fs = std::filesystem;

// Both version flags print the same line on standard output with an empty standard error. `runner
// run --help` is checked only for its --dir option.
TEST(CliBinary, VersionAndHelpExitZeroOnStandardOutput) {
  TempEnv env;
  for (const char* flag : {"--version", "-V"}) {
    Ran r = run_zurno({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "zurno 0.10.1\n");
    EXPECT_EQ(r.err, "");
  }
  Ran help = run_zurno({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Process manager for dev and prod\n"));
  EXPECT_EQ(help.err, "");
  Ran runner_run = run_zurno({"runner", "run", "--help"});
  EXPECT_EQ(runner_run.status, 0);
  EXPECT_NE(runner_run.out.find("--dir <DIR>"), std::string::npos);
}

// Parser rejections exit 2 with a lowercase `error: ` line followed by a usage block, never the
// `Error: ` report used for status 1. `ls -V` is among them even though -V alone prints the
// version.
TEST(CliBinary, UsageErrorsExitTwoWithoutTheErrorReport) {
  TempEnv env;
  const std::vector<std::vector<std::string>> cases = {
      {"runner", "bogus"},
      {"start"},
      {"spawn", "t", "echo", "hi"},
      {"runner", "run", "--dir", ".", "--kind", "cloud"},
      {"runner", "upgrade", "--all", "host"},
      {"runner", "upgrade", "--all", "--binary", "/bin/true"},
      {"ls", "--bogus"},
      {"ls", "-V"},
  };
  for (const auto& args : cases) {
    Ran r = run_zurno(args);
    EXPECT_EQ(r.status, 2) << args.front();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_NE(r.err.find("\nUsage: zurno "), std::string::npos) << r.err;
    EXPECT_FALSE(r.err.starts_with("Error: "));
  }
}

// Failures after parsing exit 1 with the whole message as a single `Error: ` line. The `script.JS`
// case shows that the .js test is case-sensitive and that only the first word decides.
TEST(CliBinary, ErrorsReachTheTopAsOneLineWithStatusOne) {
  TempEnv env;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"runner"}, "Error: expected a subcommand after `zurno runner` (run, start, stop, upgrade, status, list, clean)\n"},
      {{"notes.txt"}, "Error: unknown command or unsupported file: `notes.txt` (expected a subcommand or a .js script)\n"},
      {{"script.JS", "a.js"}, "Error: unknown command or unsupported file: `script.JS` (expected a subcommand or a .js script)\n"},
      {{"spawn", "t", "--env", "A", "--", "true"}, "Error: --env expects KEY=VALUE, got `A`\n"},
      {{"kernel"}, "Error: expected `status`, `set-default`, or `clear-default` after `zurno kernel`\n"},
  };
  for (const auto& c : cases) {
    Ran r = run_zurno(c.args);
    EXPECT_EQ(r.status, 1) << c.args.front();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// `--json` is accepted on either side of `ls` with identical results. `a b` is an invalid target,
// so the streams being compared are the error outputs.
TEST(CliBinary, JsonBeforeOrAfterTheSubcommandIsTheSame) {
  TempEnv env;
  Ran before = run_zurno({"--json", "ls", "a b"});
  Ran after = run_zurno({"ls", "a b", "--json"});
  EXPECT_EQ(before.status, after.status);
  EXPECT_EQ(before.out, after.out);
  EXPECT_EQ(before.err, after.err);
  EXPECT_TRUE(before.err.starts_with("Error: invalid target: ")) << before.err;
}

TEST(CliBinary, TheProgramNameWimselSelectsLegacyMode) {
  TempEnv env;
  // The mode follows the name the binary is run under, so a symlink named wimsel is enough to
  // select it.
  fs::path link = env.root() / "wimsel";
  fs::create_symlink(ZURNO_BINARY, link);
  // Without a terminal nothing starts.
  Ran r = run_zurno({"ls"}, {}, link.string());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Stdin is not a tty.\n");
  // `zurno wimsel` hands over the words after it.
  for (const auto& program : {link.string(), std::string(ZURNO_BINARY)}) {
    std::vector<std::string> args = {"--ctl", "{c: quit}"};
    // Through the real binary, the same words need `wimsel` in front, and both paths must end in
    // the same error.
    if (program == ZURNO_BINARY) args.insert(args.begin(), "wimsel");
    Ran ctl = run_zurno(args, env.root(), program);
    EXPECT_EQ(ctl.status, 1);
    EXPECT_EQ(ctl.err, "Error: Server address is not defined.\n");
  }
  EXPECT_EQ(run_zurno({"wimsel", "--version"}).out, "zurno 0.10.1\n");
  // An argument that is not valid UTF-8 is rejected, with the bad byte shown as the replacement
  // character.
  Ran bad = run_zurno({"ok", "x\xFFy"}, {}, link.string());
  EXPECT_EQ(bad.err, "Error: invalid UTF-8 in argument x\xEF\xBF\xBDy\n");
  // Only the exact name selects the mode: `wimsel2` runs normally and prints the version.
  fs::path not_legacy = env.root() / "wimsel2";
  fs::create_symlink(ZURNO_BINARY, not_legacy);
  EXPECT_EQ(run_zurno({"--version"}, {}, not_legacy.string()).out, "zurno 0.10.1\n");
}

}  // namespace
}  // namespace zurno::testing

#include "app/dispatch.hpp"

namespace zurno::testing {
namespace {

// In a project with an empty task list, each command that needs a running runner fails with the
// same line when none is running.
TEST(CliBinary, CommandsThatMayNotStartARunnerFailWithoutOne) {
  TempEnv env;
  fs::path project = env.root() / "proj";
  fs::create_directories(project);
  std::ofstream(project / "zurno.yaml") << "tasks: {}\n";
  const std::vector<std::vector<std::string>> cases = {
      {"stop", "web"}, {"kill", "web"}, {"veto", "web"}, {"rm", "web"},
      {"ls"},          {"why", "web"},  {"screen", "web"}, {"--json", "ls", "+ci"},
  };
  for (const auto& args : cases) {
    Ran r = run_zurno(args, project);
    EXPECT_EQ(r.status, 1) << args.front();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Runner is not running. Start it with `zurno up`.\n");
  }
  // Nothing was started: no runner published anything.
  fs::path runtime = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "zurno";
  // Passes if the zurno runtime directory was never made or is empty.
  EXPECT_TRUE(!fs::exists(runtime) || fs::is_empty(runtime));
}

// `attach` may start the runner unless no_start is set, while stopping and reading commands refuse
// even without the flag.
TEST(CliDispatch, WhichRequestsMayStartTheRunner) {
  struct Case {
    const char* command;
    bool no_start;
    bool allowed;
  };
  const Case cases[] = {
      {"up", false, true},     {"start", false, true},  {"restart", false, true}, {"spawn", false, true},
      {"run", false, true},    {"attach", false, true}, {"attach", true, false},  {"runner start", false, true},
      {"stop", false, false},  {"kill", false, false},  {"veto", false, false},   {"rm", false, false},
      {"ls", false, false},    {"why", false, false},   {"screen", false, false}, {"down", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::allow_start(c.command, c.no_start), c.allowed) << c.command;
  // The name after the last slash is compared case-sensitively, and a `.exe` suffix is accepted.
  EXPECT_TRUE(cli::is_legacy_program("/usr/local/bin/wimsel"));
  EXPECT_TRUE(cli::is_legacy_program("wimsel.exe"));
  EXPECT_FALSE(cli::is_legacy_program("Wimsel"));
  EXPECT_FALSE(cli::is_legacy_program("zurno"));
}

}  // namespace
}  // namespace zurno::testing
