// `zurno attach`, `zurno run` and attach sessions on a real terminal.
#include "attach/attach_fixture.hpp"
#include "support/send_signal.hpp"

#include <gmock/gmock.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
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

// A console shared with a smaller terminal shrinks to it: the larger terminal is cleared before
// the smaller frame is drawn, so nothing of the old frame (its Help box) stays beyond it, and
// both terminals then show the same.
TEST_F(AttachTest, ASharedConsoleThatShrinksLeavesNothingOfTheLargerFrame) {
  std::ofstream(project() / "zurno.yaml") << "tasks:\n  web: {cmd: [cat]}\n  db: {cmd: [cat]}\n";
  ASSERT_EQ(tmux({"resize-window", "-t", kMain, "-x", "160", "-y", "40"}).status, 0);
  shell(kMain, zurno_path());
  ASSERT_TRUE(wait_pane(kMain, [](const std::string& t) { return t.find("Help") != std::string::npos; }));
  auto lines = [&](const std::string& pane) {
    std::vector<std::string> out;
    std::string text = capture(pane);
    for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
      nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(at, nl - at));
    }
    out.resize(40);
    return out;
  };
  auto before = lines(kMain);
  ASSERT_TRUE(std::any_of(before.begin() + 30, before.end(), [](const std::string& l) { return !l.empty(); }))
      << "the larger frame reaches past row 30: " << capture(kMain);

  auto second = open_window("second");  // 100 x 30
  shell(second, zurno_path() + " attach");
  ASSERT_TRUE(wait_text(second, "Tasks"));
  // Rows past the 30th and columns past the 100th of the larger terminal are blank.
  auto shrunk = [&] {
    auto big = lines(kMain);
    for (size_t r = 30; r < 40; ++r)
      if (!big[r].empty()) return false;
    return big == lines(second);
  };
  EXPECT_TRUE(eventually(shrunk)) << capture(kMain);

  // A key typed in one changes both alike.
  type(second, "q", false);
  EXPECT_TRUE(wait_text(kMain, "detach"));
  EXPECT_TRUE(eventually(shrunk)) << capture(kMain) << "\n---\n" << capture(second);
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
  // Without the bound the client would wait for ever: a minute is far from an honest run.
  ASSERT_EQ(zurno({"rm", "t1"}).status, 0);
  auto status = wait_status(kMain, 60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  zurno::testing::send_signal(reader, SIGKILL);
}

// Every foreground client, ended by a signal sent from another shell, ends as when its terminal
// goes away: the terminal is as it was before (its settings, the normal screen, no mouse
// reporting, the cursor shown, a shell that echoes and reads lines) and the client exits with
// 128 plus the signal's number. A run's task keeps running; legacy mode stops its processes.
TEST_F(AttachTest, AStopSignalEndsEachClientAndRestoresTheTerminal) {
  ASSERT_EQ(zurno({"spawn", "web", "--", "cat"}).status, 0);
  // Runs a command with its pid (the client's, once exec'd) in a file.
  std::ofstream(project() / "pid.sh") << "echo $$ > \"$1\"; shift; exec \"$@\"\n";
  const std::string wimsel = (fs::path(zurno_path()).parent_path() / "wimsel").string();
  struct Client {
    const char* name;
    std::string command;
  };
  const Client clients[] = {
      {"attach", zurno_path() + " attach web"},
      {"run", zurno_path() + " run r -- sleep 100"},
      {"console", zurno_path()},
      {"legacy", wimsel + " 'echo $$ >> legacy.pid; exec sleep 1000'"},
  };
  const fs::path pid_file = project() / "client.pid";
  auto stty = [&](const std::string& tty) {
    auto r = ::zurno::testing::run_zurno({"-g", "-F", tty}, project(), "/bin/stty");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  auto stopped = [&](const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    // Gone, or a zombie waiting for this test (the subreaper) to reap it.
    return !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
  };
  int window = 0;
  // One case: its failed assertions end the case, not the table.
  auto ends_by = [&](const Client& client, int sig) {
    auto pane = open_window("w" + std::to_string(window++));
    const std::string tty = pane_format(pane, "#{pane_tty}");
    const std::string before = stty(tty);
    fs::remove(pid_file);
    fs::remove(project() / "legacy.pid");
    shell(pane, "sh pid.sh client.pid " + client.command);
    ASSERT_TRUE(eventually([&] { return pane_format(pane, "#{alternate_on}") == "1"; })) << capture(pane);
    pid_t pid = 0;
    ASSERT_TRUE(eventually([&] { return (std::ifstream(pid_file) >> pid) && pid > 0; }));
    const bool legacy = std::string(client.name) == "legacy";
    // Legacy mode's process has started, so that there is something for its end to stop.
    std::string legacy_pid;
    if (legacy) {
      ASSERT_TRUE(eventually([&] {
        return std::getline(std::ifstream(project() / "legacy.pid"), legacy_pid) && !legacy_pid.empty();
      }));
    }

    ASSERT_EQ(::zurno::testing::send_signal(pid, sig), 0);
    auto status = wait_status(pane);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 128 + sig);
    EXPECT_EQ(pane_format(pane, "#{alternate_on}"), "0");
    EXPECT_EQ(pane_format(pane, "#{mouse_any_flag}"), "0");
    EXPECT_EQ(pane_format(pane, "#{cursor_flag}"), "1");
    // Left raw, the pane's shell would never see the line typed next.
    ASSERT_EQ(stty(tty), before);
    shell(pane, "stty -a | tr -s ' ;' '\\n\\n' | grep -x -e icanon -e -icanon -e echo -e -echo | sort | tr '\\n' ,");
    status = wait_status(pane);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_THAT(capture(pane), HasSubstr("echo,icanon,status=0"));

    if (std::string(client.name) == "run") {
      auto listed = tasks();
      EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const std::string& t) { return t == "r\tready"; }))
          << ::testing::PrintToString(listed);
    }
    if (legacy) {
      EXPECT_TRUE(eventually([&] { return stopped(legacy_pid); })) << "process " << legacy_pid << " still runs";
    }
    EXPECT_EQ(tmux({"kill-window", "-t", pane}).status, 0);
  };
  for (const Client& client : clients) {
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
      SCOPED_TRACE(std::string(client.name) + " " + ::strsignal(sig));
      ends_by(client, sig);
      if (std::string(client.name) == "run") (void)zurno({"rm", "r"});
    }
  }
}

}  // namespace
}  // namespace zurno::attach::testing
