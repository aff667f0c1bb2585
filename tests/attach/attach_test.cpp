// `zurno attach`, `zurno run` and attach sessions on a real terminal.
#include "attach/attach_fixture.hpp"
#include "support/send_signal.hpp"

#include <gmock/gmock.h>
#include <signal.h>

#include <fstream>

namespace zurno::attach::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kMain = "main";

TEST_F(AttachTest, RefusedAttachesAndRunsLeaveNothingBehind) {
  auto no_runner = zurno({"attach", "--no-start"});
  EXPECT_EQ(no_runner.status, 1);
  EXPECT_EQ(no_runner.err, "Error: Runner is not running. Start it with `zurno up`.\n");

  // Standard input is /dev/null here: a refused run adds no task and starts no runner.
  auto run = zurno({"run", "t1", "--", "true"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: Stdin is not a tty.\n");
  EXPECT_FALSE(runner_pid());

  auto attach = zurno({"attach"});
  EXPECT_EQ(attach.status, 1);
  EXPECT_EQ(attach.err, "Error: Stdin is not a tty.\n");
  // Nothing of a terminal set-up reached the output.
  EXPECT_THAT(attach.out, IsEmpty());
  EXPECT_THAT(tasks(), IsEmpty());
}

struct RunCase {
  const char* name;
  const char* command;
  int status;
  const char* printed;  // on the normal screen after the run, or ""
};

TEST_F(AttachTest, RunEndsWithTheTasksStatusAndRemovesIt) {
  const RunCase cases[] = {
      {"exit code", "sh -c 'echo out; exit 3'", 3, "out"},
      {"killed", "sh -c 'kill -9 $$'", 137, ""},
      {"success", "true", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell(kMain, zurno_path() + " run t1 -- " + c.command);
    auto status = wait_status(kMain);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status);
    auto text = capture(kMain);
    if (*c.printed) {
      EXPECT_THAT(text, HasSubstr(std::string(c.printed) + "\nstatus="));
    }
    EXPECT_THAT(text, Not(HasSubstr("Detached")));
    EXPECT_EQ(pane_format(kMain, "#{alternate_on}"), "0");
    EXPECT_THAT(tasks(), IsEmpty());
  }
}

TEST_F(AttachTest, TypedKeysReachTheTaskAndEveryClient) {
  ASSERT_EQ(zurno({"spawn", "t1", "--", "cat"}).status, 0);
  auto second = open_window("second");
  shell(kMain, zurno_path() + " attach t1");
  shell(second, zurno_path() + " attach t1");
  for (const auto& pane : {std::string(kMain), second})
    ASSERT_TRUE(eventually([&] { return pane_format(pane, "#{alternate_on}") == "1"; }));

  type(kMain, "hello from one");
  // The task echoes; both clients show it, and so does `zurno screen`.
  EXPECT_TRUE(wait_text(kMain, "hello from one"));
  EXPECT_TRUE(wait_text(second, "hello from one"));
  EXPECT_TRUE(eventually([&] { return zurno({"screen", "t1"}).out.find("hello from one") != std::string::npos; }));
}

TEST_F(AttachTest, AttachedTerminalIsRestoredWhenTheTaskGoesAway) {
  ASSERT_EQ(zurno({"spawn", "t1", "--", "cat"}).status, 0);
  shell(kMain, zurno_path() + " attach t1");
  ASSERT_TRUE(eventually([&] { return pane_format(kMain, "#{alternate_on}") == "1"; }));
  EXPECT_EQ(pane_format(kMain, "#{mouse_any_flag}"), "1");
  EXPECT_EQ(pane_format(kMain, "#{pane_in_mode}"), "0");

  ASSERT_EQ(zurno({"rm", "t1"}).status, 0);
  auto status = wait_status(kMain);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(pane_format(kMain, "#{alternate_on}"), "0");
  EXPECT_EQ(pane_format(kMain, "#{mouse_any_flag}"), "0");
  // It ended quietly: no error, no detach note.
  EXPECT_THAT(capture(kMain), Not(HasSubstr("Error")));
}

TEST_F(AttachTest, ResizeAndBellReachTheirEnds) {
  // A non-interactive shell, so that the runner's stop at the end takes no kill time-out.
  ASSERT_EQ(zurno({"spawn", "t1", "--", "sh", "-c", "while read -r c; do eval \"$c\"; done"}).status, 0);
  auto other = open_window("other");  // the bell is flagged on a window that is not current
  shell(other, zurno_path() + " attach t1");
  ASSERT_TRUE(eventually([&] { return pane_format(other, "#{alternate_on}") == "1"; }));

  type(other, "stty size");
  EXPECT_TRUE(wait_text(other, "30 100"));
  ASSERT_EQ(tmux({"resize-window", "-t", other, "-x", "90", "-y", "25"}).status, 0);
  type(other, "clear; stty size");
  EXPECT_TRUE(wait_text(other, "25 90"));

  ASSERT_EQ(tmux({"set-option", "-g", "monitor-bell", "on"}).status, 0);
  ASSERT_EQ(tmux({"set-option", "-g", "bell-action", "any"}).status, 0);
  type(other, "printf '\\a'");
  EXPECT_TRUE(eventually([&] { return pane_format(other, "#{window_bell_flag}") == "1"; }));
}

TEST_F(AttachTest, AttachToAMissingTaskFailsOnTheNormalScreen) {
  ASSERT_EQ(zurno({"up"}).status, 0);
  shell(kMain, zurno_path() + " attach nope");
  auto status = wait_status(kMain);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(capture(kMain), HasSubstr("Error: attach failed: no task matches 'nope'"));
  EXPECT_EQ(pane_format(kMain, "#{alternate_on}"), "0");
  EXPECT_EQ(pane_format(kMain, "#{mouse_any_flag}"), "0");
}

TEST_F(AttachTest, RunWaitsForADependencyThatIsNotReady) {
  ASSERT_EQ(zurno({"spawn", "dep", "--", "cat"}).status, 0);
  ASSERT_EQ(zurno({"veto", "dep"}).status, 0);
  ASSERT_TRUE(eventually([&] {
    auto t = tasks();
    return !t.empty() && t.front().find("running") == std::string::npos;
  }));
  shell(kMain, zurno_path() + " run job --dep dep -- echo ran");
  ASSERT_TRUE(eventually([&] { return pane_format(kMain, "#{alternate_on}") == "1"; }));
  // The job waits for its dependency: the run stays attached.
  ASSERT_TRUE(eventually([&] {
    for (const auto& t : tasks())
      if (t.rfind("job\t", 0) == 0) return true;
    return false;
  }));
  EXPECT_FALSE(status_in(capture(kMain)));
  EXPECT_EQ(pane_format(kMain, "#{alternate_on}"), "1");

  // Once the dependency runs, the job runs and the run ends with its status.
  ASSERT_EQ(zurno({"start", "dep"}).status, 0);
  auto status = wait_status(kMain);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_THAT(capture(kMain), HasSubstr("ran\nstatus=0"));
}

TEST_F(AttachTest, BareZurnoStartsTheRunnerSilentlyAndAttachesTheConsole) {
  ASSERT_FALSE(runner_pid());
  shell(kMain, zurno_path());
  ASSERT_TRUE(eventually([&] { return pane_format(kMain, "#{alternate_on}") == "1"; }));
  EXPECT_TRUE(wait_text(kMain, "Tasks"));
  EXPECT_TRUE(runner_pid());
  // Detaching in the console's quit dialog ends the session quietly: nothing was printed for the
  // start, nothing for the end, and the runner runs on.
  type(kMain, "q", false);
  ASSERT_TRUE(wait_text(kMain, "detach"));
  type(kMain, "d", false);
  auto status = wait_status(kMain);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  auto text = capture(kMain);
  EXPECT_THAT(text.substr(text.find('\n') + 1), ::testing::StartsWith("status=0\n"));
  EXPECT_EQ(pane_format(kMain, "#{alternate_on}"), "0");
  EXPECT_EQ(pane_format(kMain, "#{mouse_any_flag}"), "0");
  EXPECT_TRUE(runner_pid());

  // Attached again, the runner's end also ends the session quietly.
  shell(kMain, zurno_path() + " attach");
  ASSERT_TRUE(wait_text(kMain, "Tasks"));
  stop_runner();
  status = wait_status(kMain);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(pane_format(kMain, "#{alternate_on}"), "0");
}

TEST_F(AttachTest, ATerminalThatStopsReadingBlocksNeitherClientNorRunner) {
  // Each line typed repaints the whole screen forty times, then reports it.
  std::ofstream(project() / "painter.sh") << R"(while read l; do
  i=0
  while [ $i -lt 40 ]; do
    printf '\033[H'
    j=0
    while [ $j -lt 28 ]; do printf '%s %080d\n' "$l" $i; j=$((j+1)); done
    sleep 0.02
    i=$((i+1))
  done
  echo "got $l"
done
)";
  ASSERT_EQ(zurno({"spawn", "t1", "--", "sh", "painter.sh"}).status, 0);
  // Standard output is a pipe whose reader stops at once, as a stopped pager would.
  type(kMain, "clear; sh -c '{ " + zurno_path() +
                  " attach t1; echo status=$? >&2; } | sh -c \"echo \\$\\$ > reader.pid; kill -STOP \\$\\$; exec cat "
                  ">/dev/null\"'");
  ASSERT_TRUE(eventually([&] { return fs::exists(project() / "reader.pid"); }));
  pid_t reader = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream(project() / "reader.pid") >> reader;
    return reader > 0;
  }));
  for (int i = 0; i < 4; ++i) type(kMain, "line" + std::to_string(i));
  // The client still forwards keys and the runner still serves while the terminal is stuck.
  EXPECT_TRUE(eventually([&] { return zurno({"screen", "t1"}).out.find("got line3") != std::string::npos; }));
  EXPECT_EQ(zurno({"ls"}).status, 0);

  // The session's end is seen, and the restore gives up on the stuck output after a bound.
  auto removed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(zurno({"rm", "t1"}).status, 0);
  auto status = wait_status(kMain);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - removed_at, 15s);
  zurno::testing::send_signal(reader, SIGKILL);
}

}  // namespace
}  // namespace zurno::attach::testing
