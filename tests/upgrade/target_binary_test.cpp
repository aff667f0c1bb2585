// The live upgrade's process steps: the check run against scripts that answer well, badly, late
// or not at all; the file identity; the signal handlers reset for the exec and put back.
#include "upgrade/target_binary.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "support/send_signal.hpp"
#include "support/temp_env.hpp"

namespace zurno::upgrade {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// TempEnv gives each test a fresh directory, where its scripts are written, run and leave their
// pid files.
class TargetBinaryTest : public ::testing::Test {
 protected:
  // Writes a sh script under the temp root. The 0755 mode lets run_check execute it directly.
  fs::path script(const std::string& name, const std::string& body) {
    fs::path path = env_.root() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // The pid a script wrote into `file`, 0 when it wrote none.
  pid_t pid_in(const std::string& file) {
    pid_t pid = 0;
    std::ifstream in(env_.root() / file);
    // Returns 0 when the file is missing or does not start with a number, so callers can skip
    // cleanup.
    return (in >> pid) ? pid : 0;
  }
  testing::TempEnv env_;
};

// The check passes only on exit 0 with "ok" and the pid given as run_check's third argument; $PPID
// matches that pid because the test process is the script's parent. Surrounding blanks are
// ignored. A nonzero exit or a death by signal is a rejection even after a good answer, and the
// reason is the trimmed standard error with invalid bytes replaced by the UTF-8 replacement
// character.
TEST_F(TargetBinaryTest, TheCheckMustExitZeroAndAnswerOkWithThisPid) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: the check passes
  };
  const std::vector<Case> cases = {
      {"ok and the parent's pid", "echo \"  ok $PPID \"\n", ""},
      {"ok without a pid", "echo ok\n", "the target binary did not confirm the check; is it zurno?"},
      {"ok with another pid", "echo \"ok $$\"\n", "the target binary did not confirm the check; is it zurno?"},
      {"silent", "exit 0\n", "the target binary did not confirm the check; is it zurno?"},
      {"refusal", "echo \"ok $PPID\"\nprintf ' \\n the reason\\377 \\n' >&2\nexit 1\n",
       "the target binary rejected the snapshot: the reason\xEF\xBF\xBD"},
      {"killed", "kill -9 $$\n", "the target binary rejected the snapshot: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = run_check(script("check.sh", c.body), {"runner", "resume"}, ::getpid());
    if (c.error.empty())
      EXPECT_TRUE(checked) << checked.error().full();
    else
      EXPECT_EQ(checked ? std::string("<passed>") : checked.error().full(), c.error);
  }
}

TEST_F(TargetBinaryTest, TheCheckGetsItsArgumentsAndNothingOnStandardInput) {
  // The script fails unless its arguments are exactly what resume_args built and its standard
  // input gives end-of-file at once.
  auto checked = run_check(script("args.sh", "[ \"$*\" = 'runner resume --snapshot /x --check' ] || exit 1\n"
                                             "[ -z \"$(cat)\" ] || exit 2\necho \"ok $PPID\"\n"),
                           resume_args("/x", std::nullopt, true), ::getpid());
  EXPECT_TRUE(checked) << checked.error().full();
  // With check false no --check is added, and a log level adds --log-level followed by its value.
  EXPECT_EQ(resume_args("/s", "debug", false),
            (std::vector<std::string>{"runner", "resume", "--snapshot", "/s", "--log-level", "debug"}));
}

TEST_F(TargetBinaryTest, ACheckThatOverrunsIsKilledAndReaped) {
  // Because of exec, the pid written to slow.pid stays that of the sleeping process. The 2s limit
  // cuts the check short.
  auto checked = run_check(script("slow.sh", "echo $$ > slow.pid\nexec sleep 60\n"), {}, ::getpid(), 2s);
  EXPECT_EQ(checked ? std::string("<passed>") : checked.error().full(), "the target binary did not finish its check");
  pid_t pid = pid_in("slow.pid");
  // Signal 0 fails with ESRCH only once the child has been both killed and reaped, since a zombie
  // still answers.
  if (pid != 0) EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "the check child is still there";
}

TEST_F(TargetBinaryTest, ADescendantHoldingTheOutputsDoesNotHoldTheCheck) {
  // The background sleep inherits the script's outputs, so run_check must return when the script
  // exits rather than wait for the outputs to close. The cd puts kept.pid in the temp root, where
  // pid_in reads it.
  auto checked = run_check(script("forks.sh", "cd \"$(dirname \"$0\")\"\nsleep 60 &\necho $! > kept.pid\necho \"ok $PPID\"\n"),
                           {}, ::getpid());
  pid_t kept = pid_in("kept.pid");
  // Kills the leftover sleep so it does not outlive the test.
  if (kept != 0) zurno::testing::send_signal(kept, SIGKILL);
  EXPECT_TRUE(checked) << checked.error().full();
}

TEST_F(TargetBinaryTest, AMissingTargetCannotRun) {
  auto checked = run_check(env_.root() / "nothing", {}, ::getpid());
  ASSERT_FALSE(checked);
  // rfind at position 0 tests for a prefix, so the message may carry more text after the OS error.
  EXPECT_EQ(checked.error().full().rfind("cannot run the target binary: No such file or directory (os error 2)", 0),
            0u)
      << checked.error().full();
}

TEST_F(TargetBinaryTest, TheIdentityChangesWhenTheFileIsReplaced) {
  fs::path path = script("target", "exit 0\n");
  auto before = file_identity(path);
  ASSERT_TRUE(before);
  EXPECT_EQ(file_identity(path), before);
  fs::path next = script("next", "exit 0\n");
  // The rename puts a different file at the same path, so its identity changes even though its
  // contents are identical.
  fs::rename(next, path);
  EXPECT_NE(file_identity(path), before);
  EXPECT_FALSE(file_identity(env_.root() / "gone"));
}

void on_usr1(int) {}

// exec_target resets handlers before the exec and restores them when the exec fails. Reset sets
// caught signals to the default but leaves ignored ones ignored. The old actions are saved so they
// can be put back at the end.
TEST_F(TargetBinaryTest, HandlersAreResetForTheExecAndPutBackWhenItFails) {
  struct sigaction handled {}, ignored {}, old_usr1 {}, old_usr2 {};
  handled.sa_handler = on_usr1;
  ignored.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &handled, &old_usr1);
  ::sigaction(SIGUSR2, &ignored, &old_usr2);
  auto handler_of = [](int sig) {
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    return now.sa_handler;
  };

  Error failed = exec_target(env_.root() / "nothing", {"x"});
  EXPECT_EQ(failed.full(), "exec failed: No such file or directory (os error 2)");
  EXPECT_EQ(handler_of(SIGUSR1), &on_usr1);

  auto saved = reset_signal_handlers();
  EXPECT_EQ(handler_of(SIGUSR1), SIG_DFL);
  EXPECT_EQ(handler_of(SIGUSR2), SIG_IGN) << "an ignored signal stays ignored";
  restore_signal_handlers(saved);
  EXPECT_EQ(handler_of(SIGUSR1), &on_usr1);

  // An argument with an embedded NUL cannot be passed to exec, so it fails with EINVAL.
  EXPECT_EQ(exec_target("/bin/true", {std::string("a\0b", 3)}).full(), "exec failed: Invalid argument (os error 22)");
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
}

}  // namespace
}  // namespace zurno::upgrade
