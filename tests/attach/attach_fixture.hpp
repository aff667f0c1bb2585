#pragma once
// Attach tests drive the built `zurno` on a real terminal: a private tmux server (its own
// socket, no config) whose panes run a plain shell in a project directory, typed into with
// send-keys and read with capture-pane. The home, runtime and XDG directories are temporary.
// This process is the subreaper of everything the test starts, so the runner that a command
// started detached is stopped, and every process reaped, before the test ends.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_env.hpp"
#include "support/run_zurno.hpp"

namespace zurno::attach::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::zurno::testing::Ran;

// Every wait in these tests is bounded by this.
inline constexpr auto kBound = 20s;

class AttachTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const fs::path& project() const { return project_; }
  // `zurno` with `args`, run in the project directory with standard input from /dev/null.
  Ran zurno(const std::vector<std::string>& args);
  // A tmux command on this test's server.
  Ran tmux(std::vector<std::string> args);

  // A new window running a shell in the project directory; its target name.
  std::string open_window(const std::string& name);
  // Types `text` into the pane literally, then presses Enter when asked.
  void type(const std::string& pane, const std::string& text, bool enter = true);
  // Runs `command` in the pane's shell, followed by a line "status=<exit status>".
  void shell(const std::string& pane, const std::string& command);
  std::string capture(const std::string& pane);
  // tmux's view of the pane: a format such as "#{alternate_on}".
  std::string pane_format(const std::string& pane, const std::string& format);
  // Waits (bounded) until `pred` holds for the pane's text; the last text seen.
  std::optional<std::string> wait_pane(const std::string& pane, const std::function<bool(const std::string&)>& pred,
                                       std::chrono::milliseconds bound = kBound);
  std::optional<std::string> wait_text(const std::string& pane, const std::string& needle,
                                       std::chrono::milliseconds bound = kBound);
  // The exit status the pane's last `shell` command printed, once it printed it.
  std::optional<int> wait_status(const std::string& pane, std::chrono::milliseconds bound = kBound);

  // The pid of the project's runner, when one holds its lock.
  std::optional<pid_t> runner_pid() const;
  // The tasks `zurno ls` lists, one "path\tstate" per entry.
  std::vector<std::string> tasks();

  std::string zurno_path() const { return ZURNO_BINARY; }
  // Asks the project's runner to quit and waits (bounded) for it to end; kills it otherwise.
  void stop_runner();

 private:
  ::zurno::testing::TempEnv env_;
  fs::path project_;
  fs::path socket_;
  fs::path old_cwd_;
  std::string tmux_path_;
};

// The number of the first "status=<n>" that ends a line of a pane's text.
std::optional<int> status_in(const std::string& text);

// Polls `pred` every few milliseconds until it holds or the bound passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = kBound);

}  // namespace zurno::attach::testing
