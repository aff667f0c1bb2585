/*
 * Tests the process entry: which argument lists run as a script, the one-line error report and its
 * file copy, the log entry written when std::terminate runs, and the order in which the runner's
 * log level and file are chosen. The terminate case runs a helper child through run_zurno, so the
 * abort ends only that process.
 */
#include "app/main.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "logging/log_file.hpp"
#include "support/helper_child.hpp"
#include "support/temp_env.hpp"
#include "support/run_zurno.hpp"

// Sets up a log in the file given, then terminates as an escaped exception would.
ZURNO_TEST_HELPER(log_then_terminate) {
  ::setenv("ZURNO_LOG_FILE", args.at(0).c_str(), 1);
  ::unsetenv("ZURNO_LOG");
  // The logging setup reads its level and file from the variables named here, so the file from the
  // first argument applies and no level override is set.
  zurno::logging::LogInit init;
  init.app = "zurno";
  init.level_env = "ZURNO_LOG";
  init.file_env = "ZURNO_LOG_FILE";
  auto handle = zurno::logging::init_logging(init);
  // Returning 3 tells the test that logging could not be set up, a status distinct from the abort
  // it expects.
  if (!handle || !handle->has_value()) return 3;
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    // Terminating inside the catch block leaves the exception current, so the terminate handler
    // can report its type and message.
    std::terminate();
  }
}

namespace zurno::cli {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Only a script's loop gets the large stack; every other command keeps the main thread.
TEST(ProcessEntry, OnlyAScriptFileRunsAsAScript) {
  // A script is a first word ending in .js or .mjs after global options such as --chdir and
  // --json. A subcommand, an unknown flag or the wimsel program name means no script.
  struct Case {
    std::vector<std::string> args;
    bool script;
  };
  const Case cases[] = {
      {{"zurno", "build.mjs"}, true},
      {{"zurno", "--chdir", "/tmp", "tools/build.js", "extra"}, true},
      {{"/usr/local/bin/zurno", "--json", "x.mjs"}, true},
      {{"zurno"}, false},
      {{"zurno", "ls"}, false},
      {{"zurno", "notes.txt"}, false},
      {{"zurno", "help", "x.mjs"}, false},
      {{"zurno", "--no-such-flag", "x.mjs"}, false},
      {{"wimsel", "x.mjs"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(runs_script(c.args), c.script) << fmt::format("{}", fmt::join(c.args, " "));
}

TEST(ProcessEntry, TheReportIsOneLineWithEveryCause) {
  // Causes are joined outermost first with `: ` after a single `Error: ` prefix.
  EXPECT_EQ(error_report(Error("no project found")), "Error: no project found\n");
  EXPECT_EQ(error_report(Error("connection refused").context("failed to connect").context("could not start")),
            "Error: could not start: failed to connect: connection refused\n");
}

TEST(ProcessEntry, TheErrorFileHoldsTheReportWithoutItsPrefix) {
  testing::TempEnv env;
  fs::path file = env.root() / "abc.error";
  // The file holds the same chain without `Error: `, and a second write replaces the first instead
  // of appending.
  write_error_file(file, Error("inner").context("outer"));
  EXPECT_EQ(read_file(file), "outer: inner\n");
  write_error_file(file, Error("second"));
  EXPECT_EQ(read_file(file), "second\n");
  // An unwritable place is ignored.
  write_error_file(env.root() / "missing" / "x.error", Error("lost"));
  // The missing parent directory is not created.
  EXPECT_FALSE(fs::exists(env.root() / "missing"));
}

TEST(ProcessEntry, TerminateIsLoggedBeforeTheUsualReport) {
  testing::TempEnv env;
  fs::path log = env.root() / "logs" / "zurno.log";
  auto argv = zurno::testing::helper_argv("log_then_terminate", {log.string()});
  testing::Ran r = testing::run_zurno({argv.begin() + 1, argv.end()}, {}, argv.front());
  // The helper dies by abort, reported as 128 + SIGABRT, which is 134 on Linux.
  EXPECT_EQ(r.status, 128 + SIGABRT);
  std::string text = read_file(log);
  // The log line names the handler's source, the exception type and message, and is followed by a
  // stack trace.
  EXPECT_TRUE(text.starts_with("ERROR [lib::logging] Got panic. @info:uncaught exception of type ")) << text;
  EXPECT_NE(text.find("std::runtime_error: boom\n@stackTrace:"), std::string::npos) << text;
  // The usual report still reaches standard error.
  EXPECT_NE(r.err.find("boom"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zurno::cli

#include "server/runner_logging.hpp"

namespace zurno::cli {
namespace {

// An explicit level beats ZURNO_LOG, which beats the config's level. The file comes from the
// config when set, and otherwise is zurno.log under the given directory.
TEST(RunnerLogging, ExplicitLevelThenEnvironmentThenTheProjectFile) {
  testing::TempEnv env;
  const char* old_log = std::getenv("ZURNO_LOG");
  // The caller's ZURNO_LOG is kept so that it can be put back at the end of the test.
  std::optional<std::string> saved = old_log ? std::optional<std::string>(old_log) : std::nullopt;
  config::Config config = config::Config::make_default();
  config.log.level = "info";
  config.log.file = env.root() / "from-config.log";
  ::unsetenv("ZURNO_LOG");
  ::unsetenv(logging::kGeneralFilterEnv);
  ::unsetenv("ZURNO_LOG_FILE");
  // With all three variables cleared, only the config's level can apply.
  EXPECT_EQ(logging::log_spec(zurno_log_init(config, std::nullopt, env.root())), "info");
  ::setenv("ZURNO_LOG", "trace", 1);
  EXPECT_EQ(logging::log_spec(zurno_log_init(config, std::nullopt, env.root())), "trace");
  EXPECT_EQ(logging::log_spec(zurno_log_init(config, "debug", env.root())), "debug");
  EXPECT_EQ(logging::log_path(zurno_log_init(config, "debug", env.root())), env.root() / "from-config.log");
  config.log.file.reset();
  EXPECT_EQ(logging::log_path(zurno_log_init(config, "debug", env.root())), env.root() / "zurno.log");
  if (saved)
    ::setenv("ZURNO_LOG", saved->c_str(), 1);
  else
    ::unsetenv("ZURNO_LOG");
}

}  // namespace
}  // namespace zurno::cli
