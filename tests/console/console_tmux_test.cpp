// The console as a user sees it: the built executable attached in a tmux pane of 160 x 40, with
// its runner in a temporary environment. Each test stops its runner and its tmux server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/temp_env.hpp"

namespace zurno::console {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kBound = 15s;

struct Shell {
  int status = -1;
  std::string out;
};

// Runs a shell command line with the test's environment and collects its standard output.
Shell sh(const std::string& command) {
  Shell r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

std::string quote(const std::string& s) {
  std::string out = "'";
  // Wraps the text in single quotes and turns each embedded quote into '\'' so the shell sees it
  // literally: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool tmux_available() { return sh("command -v tmux").status == 0; }

class ConsoleTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves project_ empty, and TearDown then does nothing.
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    project_ = env_.root() / "project";
    fs::create_directories(project_);
    // A socket under the test's temporary root gives each test its own tmux server.
    socket_ = (env_.root() / "tmux.sock").string();
  }

  void TearDown() override {
    if (project_.empty()) return;
    // The pids are read before quitting so that each one can be checked for an end afterwards.
    auto pids = runner_pids();
    // The console's own way out: quit, which stops every task and the runner without saving.
    open("teardown");
    // The keys are only sent if the console shows its frame; the exit status is expected either
    // way.
    if (shows("┏Tasks━", "teardown")) {
      keys("q", "teardown");
      if (shows("┏Quit━", "teardown")) keys("x", "teardown");
    }
    EXPECT_TRUE(exit_status("teardown").has_value()) << screen("teardown");
    for (pid_t pid : pids) EXPECT_TRUE(ended(pid)) << "runner " << pid << " did not end";
    // Killing the server also ends the sleep that keeps each window open.
    sh(tmux("kill-server"));
  }

  void config(const std::string& yaml) { std::ofstream(project_ / "zurno.yaml") << yaml; }

  std::string tmux(const std::string& args) const { return fmt::format("tmux -S {} {}", quote(socket_), args); }

  // Opens a tmux window running bare `zurno` in the project; its exit status lands in a file.
  void open(const std::string& window = "main", std::uint16_t cols = 160, std::uint16_t rows = 40) {
    std::string status_file = (env_.root() / (window + ".status")).string();
    // The sleep keeps the window alive after zurno exits, so its pane can still be captured. The
    // exit status is written to the file first.
    std::string inner = fmt::format("cd {} && {}; echo $? > {}; sleep 1000", quote(project_.string()),
                                    quote(ZURNO_BINARY), quote(status_file));
    std::string env_vars;
    // Passes the test's environment variables into the tmux window. The console then uses the same
    // runtime directory that runner_pids() and zurno() look in.
    for (const char* v : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                          "XDG_CACHE_HOME", "TMPDIR"})
      env_vars += fmt::format(" -e {}={}", v, quote(std::getenv(v)));
    // Only the first call creates the detached session t at the requested size. Later windows join
    // t, and their cols and rows are not used.
    std::string command = first_window_ ? fmt::format("new-session -d -s t -n {} -x {} -y {}", window, cols, rows)
                                        : fmt::format("new-window -d -t t -n {}", window);
    first_window_ = false;
    // The inner line is quoted twice: once as the argument to sh -c and once more for the outer
    // shell that runs tmux.
    auto r = sh(tmux(fmt::format("{}{} -e TERM=xterm-256color {}", command, env_vars, quote("sh -c " + quote(inner)))));
    ASSERT_EQ(r.status, 0) << r.out;
  }

  void keys(const std::string& k, const std::string& window = "main") {
    // k goes to send-keys unquoted, so it may be a key name such as Escape or C-a, or -l followed
    // by literal text.
    ASSERT_EQ(sh(tmux(fmt::format("send-keys -t t:{} {}", window, k))).status, 0);
  }

  std::string screen(const std::string& window = "main") const {
    return sh(tmux(fmt::format("capture-pane -p -t t:{}", window))).out;
  }

  // Waits until the pane shows the text; the pane on failure.
  ::testing::AssertionResult shows(const std::string& text, const std::string& window = "main", bool want = true) {
    // Polls every 20 ms for up to kBound (15 s); the result carries the last capture so a failure
    // shows the pane.
    auto deadline = std::chrono::steady_clock::now() + kBound;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      last = screen(window);
      // With want false, this succeeds once the text is absent.
      if ((last.find(text) != std::string::npos) == want) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(20ms);
    }
    return ::testing::AssertionFailure() << (want ? "never showed " : "still shows ") << "\"" << text << "\":\n"
                                         << last;
  }
  ::testing::AssertionResult gone(const std::string& text, const std::string& window = "main") {
    return shows(text, window, false);
  }

  std::optional<int> exit_status(const std::string& window = "main") {
    auto file = env_.root() / (window + ".status");
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(file);
      int status = -1;
      // The file stays empty until zurno exits, so the read fails and polling goes on.
      if (in >> status) return status;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // The pids in the runner records of the test's runtime directory.
  std::vector<pid_t> runner_pids() const {
    std::vector<pid_t> out;
    std::error_code ec;
    // The error_code overload makes a missing directory yield an empty loop. Unparsable JSON comes
    // back as a discarded value, which is_object() rejects.
    for (const auto& e : fs::directory_iterator(fs::path(std::getenv("XDG_RUNTIME_DIR")) / "zurno", ec)) {
      if (e.path().extension() != ".json") continue;
      std::ifstream in(e.path());
      auto record = nlohmann::json::parse(in, nullptr, false);
      if (record.is_object() && record.contains("pid")) out.push_back(record["pid"].get<pid_t>());
    }
    return out;
  }

  static bool ended(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      // Signal 0 only checks whether the process exists; only ESRCH counts as ended, so a
      // permission error keeps waiting.
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  Shell zurno(const std::string& args) {
    // Runs the command-line tool directly in the project directory, outside tmux, with the test's
    // environment.
    return sh(fmt::format("cd {} && {} {}", quote(project_.string()), quote(ZURNO_BINARY), args));
  }

  testing::TempEnv env_;
  fs::path project_;
  std::string socket_;
  bool first_window_ = true;
};

constexpr const char* kTwoTasks = R"(tasks:
  web:
    cmd: sh -c "echo hello-from-web; exec sleep 1000"
  job:
    cmd: sh -c "exit 3"
    type: job
)";

constexpr const char* kTwoServices = R"(tasks:
  svc/a:
    cmd: sleep 1000
  svc/b:
    cmd: sleep 1000
)";

TEST_F(ConsoleTmux, FirstFrameStartAndAFailedJob) {
  config(kTwoTasks);
  open();
  ASSERT_TRUE(shows("┏Tasks━"));
  std::string s = screen();
  // Rows are padded to a fixed width, so the whole bordered line is matched, including the state
  // at its right edge.
  EXPECT_NE(s.find("┃ web                   DOWN ┃"), std::string::npos) << s;
  EXPECT_NE(s.find("┃ job                   DOWN ┃"), std::string::npos) << s;
  EXPECT_NE(s.find("<C-a: Toggle focus>  <q: Quit>  <j: Next>  <k: Prev>  <s: Start>  <x: Stop>"), std::string::npos)
      << s;
  EXPECT_NE(s.find("┌Terminal─"), std::string::npos) << s;

  keys("s");
  // s starts the selected row, which is web at first.
  ASSERT_TRUE(shows("┃ web                     UP ┃"));
  EXPECT_TRUE(shows("│hello-from-web"));
  keys("j");
  keys("s");
  // j moved the selection to job, and its exit code 3 shows up in the state.
  EXPECT_TRUE(shows("FAILED (3)"));
}

TEST_F(ConsoleTmux, QuitModalAndDetach) {
  config(kTwoTasks);
  open();
  ASSERT_TRUE(shows("┏Tasks━"));
  keys("q");
  ASSERT_TRUE(shows("┏Quit━"));
  std::string s = screen();
  for (const char* line : {"<q>   - stop all, save for the next start", "<x>   - stop all, don't save",
                           "<d>   - detach, leave everything running", "<Esc> - cancel"})
    EXPECT_NE(s.find(line), std::string::npos) << line << "\n" << s;
  keys("Escape");
  ASSERT_TRUE(gone("┏Quit━"));
  keys("q");
  ASSERT_TRUE(shows("┏Quit━"));
  keys("d");
  // Detaching ends the console with status 0, and ls then still lists web.
  EXPECT_EQ(exit_status(), 0);
  auto ls = zurno("ls");
  EXPECT_EQ(ls.status, 0) << ls.out;
  EXPECT_NE(ls.out.find("web"), std::string::npos) << ls.out;
}

TEST_F(ConsoleTmux, ZoomAndHints) {
  config(kTwoTasks);
  open();
  ASSERT_TRUE(shows("┏Tasks━"));
  keys("z");
  ASSERT_TRUE(shows(" To exit zoom mode press <C-a>"));
  EXPECT_TRUE(gone("┃ web"));
  EXPECT_TRUE(gone("┌Help"));
  keys("C-a");
  ASSERT_TRUE(shows("┃ web"));
  EXPECT_TRUE(gone("To exit zoom mode"));
  keys("?");
  EXPECT_TRUE(gone("┌Help"));
  keys("?");
  EXPECT_TRUE(shows("┌Help"));
}

TEST_F(ConsoleTmux, AddTaskDialog) {
  config(kTwoTasks);
  open();
  ASSERT_TRUE(shows("┏Tasks━"));
  keys("a");
  ASSERT_TRUE(shows("┌Add task"));
  // -l makes tmux type the text literally instead of reading it as key names.
  keys("-l 'echo a | cat'");
  keys("Enter");
  // Refused by the word splitting: the dialog comes back with the text and the error.
  ASSERT_TRUE(shows("echo a | cat"));
  EXPECT_TRUE(shows("┌Add task"));
  EXPECT_TRUE(shows("`|` needs quotes"));
  // C-u is sent to clear the refused text before the next attempt.
  keys("C-u");
  keys("-l 'echo added-output'");
  keys("Enter");
  ASSERT_TRUE(gone("┌Add task"));
  EXPECT_TRUE(shows("echo added-output"));  // the new row, labelled with the typed text
  auto ls = zurno("ls");
  // The listed name is the typed text with its space turned into an underscore: "echo
  // added-output" becomes "echo_added-output".
  EXPECT_NE(ls.out.find("echo_added-output"), std::string::npos) << ls.out;
}

TEST_F(ConsoleTmux, GroupCounters) {
  config(kTwoServices);
  open();
  ASSERT_TRUE(shows("┃ svc/"));
  keys("s");  // the group row: starts both
  // The group row counts up tasks out of all tasks, so starting it shows 2/2.
  ASSERT_TRUE(shows(" 2/2 ┃"));
  auto stop = zurno("stop svc/b");
  ASSERT_EQ(stop.status, 0) << stop.out;
  EXPECT_TRUE(shows(" 1/2 ┃"));
  EXPECT_TRUE(shows("2 tasks, 1 up"));
}

TEST_F(ConsoleTmux, AClickOnACollapsedGroupExpandsIt) {
  config(kTwoServices);
  open();
  // b is shown indented under the expanded svc/ group.
  ASSERT_TRUE(shows("┃   b "));
  // h collapses the selected group, and its row then ends in an ellipsis.
  keys("h");
  ASSERT_TRUE(shows("┃ svc/… "));
  // A left press and release on the group's row (column 6, row 2), as the terminal reports them.
  keys("-l \"$(printf '\\033[<0;6;2M')\"");
  keys("-l \"$(printf '\\033[<0;6;2m')\"");
  EXPECT_TRUE(shows("┃   b "));
  EXPECT_TRUE(shows("┏Tasks━"));  // the list keeps the focus
}

TEST_F(ConsoleTmux, TwoConsolesShareSizeAndSelection) {
  config(kTwoTasks);
  open("main", 160, 40);
  ASSERT_TRUE(shows("┏Tasks━"));
  // With manual window size, each window keeps the size it is given, so the next window can be
  // shrunk separately.
  ASSERT_EQ(sh(tmux("set-option -t t window-size manual")).status, 0);
  open("small");
  ASSERT_EQ(sh(tmux("resize-window -t t:small -x 100 -y 30")).status, 0);
  ASSERT_TRUE(shows("┏Tasks━", "small"));
  // The big console draws at the smaller size: its hint box ends at column 100, row 30.
  ASSERT_TRUE(shows("┌Help", "main"));
  auto lines = [](const std::string& s) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // Only lines ended by a newline are kept.
    for (std::size_t nl = s.find('\n'); nl != std::string::npos; at = nl + 1, nl = s.find('\n', at))
      out.push_back(s.substr(at, nl - at));
    return out;
  };
  auto deadline = std::chrono::steady_clock::now() + kBound;
  std::vector<std::string> main;
  while (std::chrono::steady_clock::now() < deadline) {
    main = lines(screen("main"));
    if (main.size() > 27 && main[27].rfind("┌Help", 0) == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(main.size(), 29u);
  EXPECT_EQ(main[27].rfind("┌Help", 0), 0u) << screen("main");
  EXPECT_EQ(main[29].rfind("└", 0), 0u) << screen("main");
  // A selection move in one is seen in the other: the pane shows the group-less task's screen.
  keys("j", "small");
  // The s in main acts on the task that j selected in small, so the job's failure is seen from
  // small.
  keys("s", "main");
  EXPECT_TRUE(shows("FAILED (3)", "small"));
}

}  // namespace
}  // namespace zurno::console
