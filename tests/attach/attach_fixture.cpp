/*
 * Sets up and drives a private tmux server whose panes run a plain shell in a temporary project
 * directory, and runs `zurno` there. SetUp makes this process a child subreaper, changes into the
 * project and starts a 100 by 30 session; TearDown stops the runner, kills the server, waits until
 * every child is reaped and then restores the working directory. The pane helpers all go through
 * `tmux`, and the waits poll `capture` through `eventually` up to a bound. `runner_pid` reads the
 * owner from the runner's lock file, and `stop_runner` uses it to ask that runner to quit.
 */
#include "attach/attach_fixture.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "command/command.hpp"
#include "config/runner_identity.hpp"
#include "protocol/rpc.hpp"
#include "runner/lockfile.hpp"
#include "runner/rpc_client.hpp"
#include "support/send_signal.hpp"

namespace zurno::attach::testing {

namespace {

// Looks in three fixed directories in order; an empty result makes SetUp skip the test.
std::string find_tmux() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string path = std::string(dir) + "/tmux";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Signal 0 only checks the pid. EPERM means the process exists, so only ESRCH counts as gone.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Reaps every finished child; true when none is left at all.
bool reap_all() {
  for (;;) {
    // WNOHANG returns 0 while children remain but none has finished; that ends the loop with
    // false, so `eventually` polls again.
    pid_t got = ::waitpid(-1, nullptr, WNOHANG);
    if (got > 0) continue;
    return got < 0 && errno == ECHILD;
  }
}

}  // namespace

// The predicate is checked before the deadline, so one that already holds returns true even with a
// zero bound.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void AttachTest::SetUp() {
  tmux_path_ = find_tmux();
  if (tmux_path_.empty()) GTEST_SKIP() << "tmux is not installed";
  // Detached runners and the tmux server end up as children of this process, to be reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ::unsetenv("TMUX");
  ::unsetenv("ZURNO_RUNNER_ROOT");
  ::unsetenv("ZURNO_RUNNER_KIND");
  // This path is resolved once and serves both as the working directory and as the key for
  // RunnerIdentity in `runner_pid` and `stop_runner`.
  project_ = fs::canonical(env_.root()) / "project";
  fs::create_directories(project_);
  std::ofstream(project_ / "zurno.yaml") << "tasks: {}\n";
  socket_ = env_.root() / "tmux.sock";
  old_cwd_ = fs::current_path();
  fs::current_path(project_);
  // The 30 rows and 100 columns are the size the tests expect, for example "30 100" from `stty
  // size`. The prompt `$ ` is the text `wait_text` waits for.
  auto started = tmux({"new-session", "-d", "-s", "main", "-x", "100", "-y", "30", "env PS1='$ ' sh"});
  ASSERT_EQ(started.status, 0) << started.err;
  // Keys typed before the shell's first prompt would be echoed above it, and the prompt would
  // then stand before the next line the test reads.
  ASSERT_TRUE(wait_text("main", "$"));
}

void AttachTest::TearDown() {
  // A skipped test never started a server, so there is nothing to tear down.
  if (tmux_path_.empty()) return;
  stop_runner();
  tmux({"kill-server"});
  // Everything this test started is gone and reaped: the tmux server, its shells, the clients.
  EXPECT_TRUE(eventually(reap_all)) << "a child of the test outlived it";
  fs::current_path(old_cwd_);
}

void AttachTest::stop_runner() {
  auto pid = runner_pid();
  if (!pid) return;
  {
    // The runner's own quit: it stops its tasks one by one, then ends.
    asio::io_context io;
    auto identity = config::RunnerIdentity::create(config::RunnerKind::Project, project_);
    if (identity) {
      protocol::RpcRequest quit{command::Command::plain(command::Command::Verb::Quit)};
      // The future is never read; `run_for` gives the call at most kBound to finish.
      auto fut = asio::co_spawn(io, runner::rpc_call(quit, *identity, false), asio::use_future);
      io.run_for(kBound);
    }
  }
  if (!eventually([&] {
        ::waitpid(*pid, nullptr, WNOHANG);
        return !alive(*pid);
      })) {
    ADD_FAILURE() << "the runner did not quit";
    zurno::testing::send_signal(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
  }
}

Ran AttachTest::zurno(const std::vector<std::string>& args) { return ::zurno::testing::run_zurno(args, project_); }

Ran AttachTest::tmux(std::vector<std::string> args) {
  // `-S` selects the private socket and `-f /dev/null` skips any user config. Both must come
  // before the tmux subcommand.
  args.insert(args.begin(), {"-S", socket_.string(), "-f", "/dev/null"});
  return ::zurno::testing::run_zurno(args, project_, tmux_path_);
}

std::string AttachTest::open_window(const std::string& name) {
  // `-d` keeps "main" as the current window.
  auto made = tmux({"new-window", "-d", "-n", name, "-t", "main", "env PS1='$ ' sh"});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(wait_text("main:" + name, "$"));
  return "main:" + name;
}

void AttachTest::type(const std::string& pane, const std::string& text, bool enter) {
  if (!text.empty()) {
    // `-l` sends the text as literal keys, so a word such as "Enter" is not read as a key name.
    EXPECT_EQ(tmux({"send-keys", "-t", pane, "-l", text}).status, 0);
  }
  if (enter) {
    EXPECT_EQ(tmux({"send-keys", "-t", pane, "Enter"}).status, 0);
  }
}

void AttachTest::shell(const std::string& pane, const std::string& command) {
  // A blank pane first, so that no status line of an earlier command is mistaken for this one's.
  EXPECT_EQ(tmux({"send-keys", "-R", "-t", pane}).status, 0);
  EXPECT_EQ(tmux({"clear-history", "-t", pane}).status, 0);
  // Without the prior reset, `status_in` could find the status line left by an earlier command.
  type(pane, command + "; echo status=$?");
}

std::string AttachTest::capture(const std::string& pane) { return tmux({"capture-pane", "-p", "-t", pane}).out; }

std::string AttachTest::pane_format(const std::string& pane, const std::string& format) {
  auto out = tmux({"display-message", "-p", "-t", pane, format}).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::optional<std::string> AttachTest::wait_pane(const std::string& pane,
                                                 const std::function<bool(const std::string&)>& pred,
                                                 std::chrono::milliseconds bound) {
  std::string text;
  if (eventually(
          [&] {
            // The last capture is kept so the failure message can show it.
            text = capture(pane);
            return pred(text);
          },
          bound))
    return text;
  ADD_FAILURE() << "pane " << pane << " never matched; it shows:\n" << text;
  return std::nullopt;
}

std::optional<std::string> AttachTest::wait_text(const std::string& pane, const std::string& needle,
                                                 std::chrono::milliseconds bound) {
  return wait_pane(pane, [&](const std::string& t) { return t.find(needle) != std::string::npos; }, bound);
}

std::optional<int> status_in(const std::string& text) {
  // At the end of a line: keys typed before the client took the terminal may be echoed before it.
  static const std::regex status_line(R"(status=(\d+)$)");
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // Only the first matching line counts; later status lines are ignored.
    if (std::regex_search(line, m, status_line)) return std::stoi(m[1].str());
  }
  return std::nullopt;
}

std::optional<int> AttachTest::wait_status(const std::string& pane, std::chrono::milliseconds bound) {
  auto text = wait_pane(pane, [](const std::string& t) { return status_in(t).has_value(); }, bound);
  if (!text) return std::nullopt;
  // The text is parsed a second time because `wait_pane` returns the text, not the number.
  return status_in(*text);
}

std::optional<pid_t> AttachTest::runner_pid() const {
  auto identity = config::RunnerIdentity::create(config::RunnerKind::Project, project_);
  if (!identity) return std::nullopt;
  auto owner = runner::read_owner_info(runner::RunnerPaths::for_runner(*identity).lock);
  // Both a zero pid and an owner that is no longer alive count as no runner.
  if (!owner || owner->pid == 0 || !alive(static_cast<pid_t>(owner->pid))) return std::nullopt;
  return static_cast<pid_t>(owner->pid);
}

std::vector<std::string> AttachTest::tasks() {
  auto listed = zurno({"ls"});
  std::vector<std::string> lines;
  std::istringstream in(listed.out);
  for (std::string line; std::getline(in, line);)
    if (line != "No tasks.") lines.push_back(line);
  return lines;
}

}  // namespace zurno::attach::testing
