#include "task/process_task.hpp"

// g++ 12 misreads asio's coroutine frame allocator (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// g++ 12 also sees the unused alternatives of a ScreenInput variant as "maybe uninitialized".
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "task/shared_screen.hpp"
#include "task/task_screen.hpp"
#include "logging/logging.hpp"
#include "process/unix_process.hpp"
#include "support/helper_child.hpp"
#include "support/temp_env.hpp"
#include "task/process_task_record.hpp"
#include "task/task_fixture.hpp"
#include "term/screen_record.hpp"

namespace zurno::task::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kernel::ExitInfo;
using kernel::KernelMsg;
using kernel::TaskMsg;
using zurno::testing::helper_argv;
using zurno::testing::TempEnv;


std::string pattern(size_t n) {
  std::string data(n, ' ');
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>('a' + i % 26);
  return data;
}

// Writes `n` bytes of the pattern and "END", then exits with `code` at once.
ZURNO_TEST_HELPER(burst) {
  std::string data = pattern(std::stoul(args.at(0))) + "END";
  for (size_t off = 0; off < data.size();) {
    ssize_t w = ::write(1, data.data() + off, data.size() - off);
    if (w <= 0) return 99;
    off += static_cast<size_t>(w);
  }
  ::_exit(std::stoi(args.at(1)));
}

// A raw terminal that reports the first byte it gets.
ZURNO_TEST_HELPER(raw_byte) {
  termios t{};
  ::tcgetattr(0, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(0, TCSANOW, &t);
  ::write(1, "ready", 5);
  unsigned char c = 0;
  if (::read(0, &c, 1) != 1) return 2;
  char out[16];
  int n = std::snprintf(out, sizeof out, "got %02x|", c);
  ::write(1, out, static_cast<size_t>(n));
  return 0;
}

// Asks the terminal where its cursor is and prints the answer in hex.
ZURNO_TEST_HELPER(ask_cursor) {
  termios t{};
  ::tcgetattr(0, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(0, TCSANOW, &t);
  ::write(1, "ab\x1b[6n", 6);
  std::string answer;
  unsigned char c = 0;
  while (answer.size() < 16 && ::read(0, &c, 1) == 1) {
    answer.push_back(static_cast<char>(c));
    if (c == 'R') break;
  }
  std::string hex = "answer=";
  for (unsigned char b : answer) hex += fmt::format("{:02x}", b);
  hex += "|";
  ::write(1, hex.data(), hex.size());
  return 0;
}

// The kind of a report, with the exit of an Exited.
struct Report {
  std::string kind;
  ExitInfo exit;
  std::shared_ptr<const snapshot::ProcessTask> frozen;
  std::optional<kernel::TaskAdd> added;
  std::optional<rt::ReplySender<kernel::RegisterResult>> reply;
};

class ProcessTaskTest : public TaskTest {
 protected:
  void TearDown() override {
    task_.reset();
    // The task ends when its mailbox closes; its sender goes with it.
    if (reports_) {
      EXPECT_TRUE(eventually([&] { return drain_closed(); }));
    }
    reports_.reset();
    TaskTest::TearDown();
  }

  // Starts a prepared registration.
  void spawn_add(kernel::TaskAdd add) {
    auto [tx, rx] = rt::unbounded<kernel::KernelEnvelope>();
    reports_.emplace(std::move(rx));
    kernel::KernelSender k(std::make_shared<std::atomic<uint64_t>>(12), std::move(tx), id_);
    screen_ = add.reg.screen;
    reg_ = add.reg;
    task_.emplace(add.spawner(std::move(k)));
  }
  // Starts a task with these settings; `key` defaults to `web`.
  void spawn(ProcessTaskSpec spec, std::optional<kernel::TaskKey> key = kernel::TaskKey{{}, *kernel::TaskPath::parse("web")},
             std::shared_ptr<rt::Clock> clock = rt::system_clock()) {
    auto [tx, rx] = rt::unbounded<kernel::KernelEnvelope>();
    reports_.emplace(std::move(rx));
    kernel::KernelSender k(std::make_shared<std::atomic<uint64_t>>(12), std::move(tx), id_);
    auto add = new_process_task(ProcessTaskEnv{ex(), std::move(clock)}, id_, std::move(key), std::move(spec));
    screen_ = add.reg.screen;
    reg_ = add.reg;
    task_.emplace(add.spawner(std::move(k)));
  }
  void send(TaskMsg msg) {
    std::vector<kernel::TaskReport> gone;
    task_->send(std::move(msg), gone);
    EXPECT_TRUE(gone.empty());
  }
  // The next report, waiting up to the bound.
  std::optional<Report> next(std::chrono::seconds bound = kBound) {
    auto env = reports_->recv_blocking(bound);
    if (!env) return std::nullopt;
    Report r;
    auto& v = env->first.v;
    if (std::holds_alternative<KernelMsg::Started>(v)) r.kind = "Started";
    if (std::holds_alternative<KernelMsg::Ready>(v)) r.kind = "Ready";
    if (auto* e = std::get_if<KernelMsg::Exited>(&v)) {
      r.kind = "Exited";
      r.exit = e->exit;
    }
    if (auto* f = std::get_if<KernelMsg::TaskFrozen>(&v)) {
      r.kind = "TaskFrozen";
      r.frozen = f->kind.process;
    }
    if (auto* a = std::get_if<KernelMsg::AddTask>(&v)) {
      r.kind = "AddTask";
      r.added.emplace(std::move(a->item));
      r.reply.emplace(std::move(a->reply));
    }
    return r;
  }
  std::string next_kind(std::chrono::seconds bound = kBound) {
    auto r = next(bound);
    return r ? r->kind : "none";
  }
  bool no_report_pending() { return reports_->size() == 0; }
  bool drain_closed() {
    while (reports_->try_recv()) {
    }
    return reports_->is_closed();
  }

  // The visible text of the task's screen, rows joined by "\n".
  std::string screen_text() {
    std::string out;
    auto s = screen_->read();
    if (!s) return out;
    std::vector<term::Cell> scratch;
    for (uint16_t r = 0; r < s->size().first; ++r) {
      for (const auto& c : s->view_row(r, scratch)) out += c.text();
      out += '\n';
    }
    return out;
  }
  bool screen_has(const std::string& needle) {
    return eventually([&] { return screen_text().find(needle) != std::string::npos; });
  }
  // The number the child printed after `tag=` on its screen.
  pid_t printed_pid(const std::string& tag) {
    pid_t pid = 0;
    eventually([&] {
      std::smatch m;
      std::string text = screen_text();
      if (!std::regex_search(text, m, std::regex(tag + "=([0-9]+)"))) return false;
      pid = std::stoi(m[1]);
      return true;
    });
    if (pid > 0) track(pid);
    return pid;
  }

  static ProcessTaskSpec spec_of(std::vector<std::string> argv) {
    ProcessTaskSpec spec;
    spec.process = process::ProcessSpec::from_argv(std::move(argv));
    return spec;
  }
  static ProcessTaskSpec sh(std::string script) { return spec_of({"/bin/sh", "-c", std::move(script)}); }

  kernel::TaskId id_{7};
  std::optional<kernel::TaskMailbox> task_;
  std::optional<rt::Receiver<kernel::KernelEnvelope>> reports_;
  kernel::ScreenHandle screen_;
  kernel::TaskRegistration reg_;
};

// The whole output is in the log file by the time the exit is reported, also when it streams
// faster than the file is written (the larger case).
TEST_F(ProcessTaskTest, ExitedComesAfterEveryByteIsInTheScreenAndTheLog) {
  for (size_t n : {size_t{200000}, size_t{8} << 20}) {
    SCOPED_TRACE(n);
    TempEnv env;
    logging::Capture log(logging::Level::Warn);
    auto spec = spec_of(helper_argv("burst", {std::to_string(n), "3"}));
    spec.log = LogSpec{"burst", env.root().string(), std::nullopt, true, false};
    spawn(std::move(spec));
    send(TaskMsg::Start{});
    EXPECT_EQ(next_kind(), "Started");
    auto exited = next();
    ASSERT_TRUE(exited);
    ASSERT_EQ(exited->kind, "Exited");
    EXPECT_EQ(exited->exit, (ExitInfo{3, std::nullopt, false}));
    // The last bytes were in the screen and the log when the exit was reported.
    EXPECT_NE(screen_text().find("END"), std::string::npos);
    auto text = slurp(env.root() / "burst.log");
    EXPECT_EQ(text.size(), n + 3);
    EXPECT_TRUE(text == pattern(n) + "END");
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  }
}

// A freeze in the middle of a stream of output (reads on the way from the blocking pool) loses
// nothing: what the task read is in its log when it reports frozen, and the rest is still on the
// terminal for whoever adopts it.
TEST_F(ProcessTaskTest, AFreezeInAStreamOfOutputLosesNoByte) {
  TempEnv env;
  const size_t n = size_t{32} << 20;
  auto spec = spec_of(helper_argv("burst", {std::to_string(n), "0"}));
  auto path = env.root() / "stream.log";
  spec.log = LogSpec{"stream", std::nullopt, path.string(), true, false};
  spawn(std::move(spec));
  send(TaskMsg::Start{});
  EXPECT_EQ(next_kind(), "Started");
  ASSERT_TRUE(eventually([&] { return fs::exists(path) && fs::file_size(path) > 0; }));
  send(TaskMsg::Freeze{1});
  auto frozen = next();
  ASSERT_TRUE(frozen);
  ASSERT_EQ(frozen->kind, "TaskFrozen");
  ASSERT_TRUE(frozen->frozen->instance);
  std::string text = slurp(path);
  // The rest, read from the terminal as an adopting runner would.
  int fd = frozen->frozen->instance->master_fd;
  int flags = ::fcntl(fd, F_GETFL);
  ASSERT_EQ(::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK), 0);
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;  // EIO once the child is gone
    text.append(buf, static_cast<size_t>(got));
  }
  ASSERT_EQ(::fcntl(fd, F_SETFL, flags), 0);
  EXPECT_LT(fs::file_size(path), n);  // the freeze came before the end
  EXPECT_EQ(text.size(), n + 3);
  EXPECT_TRUE(text == pattern(n) + "END");
  send(TaskMsg::Thaw{});
  EXPECT_EQ(next_kind(), "Exited");
}

// A task whose child prints without pause gives way to the rest of the loop after a bounded
// amount of output, however large its reads have grown: another coroutine on the loop sees the
// screen take in at most a few hundred KiB between two of its turns (not 16 full reads of 64 KiB,
// which hold a sanitized runner for over a second per turn of its loop).
TEST_F(ProcessTaskTest, AFloodOfOutputGivesWayToTheLoopAfterABoundedAmountOfIt) {
  const size_t n = size_t{4} << 20;
  auto spec = spec_of(helper_argv("burst", {std::to_string(n), "0"}));
  spec.scrollback_len = n / 80 + 100;  // every byte stays countable in the 80 columns wide history
  spawn(std::move(spec));
  // The bytes the screen took in: the pattern has no line ends, so each row holds a full width.
  auto fed = [this] {
    auto s = screen_->read();
    if (!s) return size_t{0};
    const auto& g = s->grid;
    return (g.scrollback_rows() + g.pos.y) * g.width() + g.pos.x;
  };
  std::atomic<bool> end{false};
  size_t largest = 0, turns = 0;
  // Named: the coroutine reads its captures from the closure, which must outlive it.
  auto watch = [&]() -> asio::awaitable<void> {
    size_t last = 0;
    while (!end) {
      co_await asio::post(io_, asio::use_awaitable);
      size_t now = fed();
      if (now < last) last = 0;  // the screen was made anew at the start
      largest = std::max(largest, now - last);
      last = now;
      ++turns;
    }
  };
  auto watcher = asio::co_spawn(io_, watch(), asio::use_future);
  send(TaskMsg::Start{});
  EXPECT_EQ(next_kind(), "Started");
  auto exited = next();
  end = true;
  ASSERT_EQ(watcher.wait_for(kBound), std::future_status::ready);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->kind, "Exited");
  EXPECT_GE(fed(), n);
  EXPECT_LE(largest, size_t{256} << 10) << "in " << turns << " turns of the watcher";
}

TEST_F(ProcessTaskTest, AChildWhoseOutputEndsFirstIsReportedWhenItsExitArrives) {
  // The output ends with the terminal's last user while the exit is still on its way.
  spawn(sh("exec 1>&- 2>&- 0<&-; exit 5"));
  send(TaskMsg::Start{});
  EXPECT_EQ(next_kind(), "Started");
  auto exited = next();
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit.code, 5);
}

TEST_F(ProcessTaskTest, StartWhileRunningDoesNothingAndStopOrKillWithoutAChildOnlyMarkTheStop) {
  spawn(sh("echo pid=$$; exec sleep 100"));
  send(TaskMsg::Stop{});
  send(TaskMsg::Kill{});
  send(TaskMsg::Start{});
  EXPECT_EQ(next_kind(), "Started");
  pid_t pid = printed_pid("pid");
  ASSERT_GT(pid, 0);
  send(TaskMsg::Start{});
  send(TaskMsg::Kill{});
  auto exited = next();
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->kind, "Exited");
  EXPECT_EQ(exited->exit.signal, SIGKILL);
  EXPECT_TRUE(no_report_pending());
}

TEST_F(ProcessTaskTest, TheScreensAnswersAreWrittenBackToTheChild) {
  spawn(spec_of(helper_argv("ask_cursor")));
  send(TaskMsg::Start{});
  EXPECT_EQ(next_kind(), "Started");
  // ESC [ 1 ; 3 R: row 1, column 3, after "ab".
  EXPECT_TRUE(screen_has("answer=1b5b313b3352|"));
  EXPECT_EQ(next_kind(), "Exited");
}

TEST_F(ProcessTaskTest, AProgramThatCannotStartReportsAnExitWithoutCodeAndSaysWhy) {
  logging::Capture log(logging::Level::Warn);
  spawn(spec_of({"/nonexistent/zurno-prog"}));
  send(TaskMsg::Start{});
  auto exited = next();
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->kind, "Exited");
  EXPECT_EQ(exited->exit, ExitInfo{});
  // The screen names the innermost cause; the log the whole chain.
  EXPECT_TRUE(screen_has("Cannot start `/nonexistent/zurno-prog`: No such file or directory (os error 2)"));
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines()[0],
            "WARN [lib::task::process_task] Process spawn error: cannot execute `/nonexistent/zurno-prog`: No such "
            "file or directory (os error 2)");
}

TEST_F(ProcessTaskTest, KeysStopTypesIntoTheTerminal) {
  auto spec = spec_of(helper_argv("raw_byte"));
  spec.stop = StopMethod{StopKeys{{*term::parse_key("<C-c>")}}};
  spawn(std::move(spec));
  send(TaskMsg::Start{});
  EXPECT_EQ(next_kind(), "Started");
  ASSERT_TRUE(screen_has("ready"));
  send(TaskMsg::Stop{});
  EXPECT_TRUE(screen_has("got 03|"));
  auto exited = next();
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit.code, 0);
}

TEST_F(ProcessTaskTest, ASignalToTheGroupEndsTheGrandchildToo) {
  spawn(sh("echo pid=$$; sleep 100 & wait"));
  send(TaskMsg::Start{});
  EXPECT_EQ(next_kind(), "Started");
  pid_t pid = printed_pid("pid");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return members_of(pid).size() == 2; }));
  send(TaskMsg::Stop{});
  auto exited = next();
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit.signal, SIGTERM);
  EXPECT_TRUE(eventually([&] { return members_of(pid).empty(); }));
}

TEST_F(ProcessTaskTest, ASignalToTheLeaderAloneLeavesTheGrandchildUntilTheGraceEnds) {
  auto clock = std::make_shared<rt::ManualClock>();
  // The sleep ignores the hang-up that the shell's exit sends, as a daemonising child would.
  auto spec = sh("trap '' HUP; echo pid=$$; sleep 100 & wait");
  spec.stop = StopMethod{StopSignal{cfg::Signal::Term, false}};
  spawn(std::move(spec), kernel::TaskKey{{}, *kernel::TaskPath::parse("web")}, clock);
  for (int run = 0; run < 2; ++run) {
    send(TaskMsg::Start{});
    ASSERT_EQ(next_kind(), "Started");
    // Each start wipes the screen, so the pid shown is this run's.
    pid_t pid = printed_pid("pid");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return members_of(pid).size() == 2; }));
    send(TaskMsg::Stop{});
    // The shell goes; its sleep stays and holds the terminal, so no exit is reported yet.
    ASSERT_TRUE(eventually([&] { return is_dead(pid); }));
    ASSERT_TRUE(eventually([&] { return clock->sleepers() > 0; }));
    EXPECT_EQ(members_of(pid).size(), 1u);
    EXPECT_TRUE(no_report_pending());
    clock->advance(kOutputGrace);
    auto exited = next();
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->kind, "Exited");
    EXPECT_EQ(exited->exit.signal, SIGTERM);
    EXPECT_TRUE(eventually([&] { return members_of(pid).empty(); }));
  }
}

TEST_F(ProcessTaskTest, AJobThatLeavesAGrandchildOnItsTerminalLeavesNothingBehind) {
  for (std::string script : {"echo pid=$$; sleep 1000 & exit 0", "trap '' HUP; echo pid=$$; sleep 1000 & exit 0"}) {
    auto clock = std::make_shared<rt::ManualClock>();
    spawn(sh(script), kernel::TaskKey{{}, *kernel::TaskPath::parse("job")}, clock);
    send(TaskMsg::Start{});
    ASSERT_EQ(next_kind(), "Started");
    pid_t pid = printed_pid("pid");
    ASSERT_GT(pid, 0);
    bool holds = script.starts_with("trap");
    if (holds) {
      // The sleep survives the shell's exit and keeps the terminal open: only the grace ends the run.
      ASSERT_TRUE(eventually([&] { return is_dead(pid) && clock->sleepers() > 0; }));
      EXPECT_EQ(members_of(pid).size(), 1u);
      EXPECT_TRUE(no_report_pending());
      clock->advance(kOutputGrace);
    }
    auto exited = next();
    ASSERT_TRUE(exited) << script;
    EXPECT_EQ(exited->exit.code, 0);
    EXPECT_TRUE(eventually([&] { return members_of(pid).empty(); })) << script;
    task_.reset();
    ASSERT_TRUE(eventually([&] { return drain_closed(); }));
  }
}

TEST_F(ProcessTaskTest, AStopCommandThatCannotRunWarnsAndKillStillEndsTheRun) {
  logging::Capture log(logging::Level::Warn);
  auto spec = sh("echo pid=$$; exec sleep 100");
  spec.stop = StopMethod{StopCmd{{"zurno-no-such-stop", "now"}}};
  spawn(std::move(spec));
  send(TaskMsg::Start{});
  ASSERT_EQ(next_kind(), "Started");
  ASSERT_GT(printed_pid("pid"), 0);
  send(TaskMsg::Stop{});
  ASSERT_TRUE(eventually([&] { return !log.lines().empty(); }));
  EXPECT_TRUE(log.lines()[0].starts_with(
      R"(WARN [lib::task::process_task] Stop command ["zurno-no-such-stop", "now"] cannot run: )"))
      << log.lines()[0];
  send(TaskMsg::Kill{});
  auto exited = next();
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit.signal, SIGKILL);
}

TEST_F(ProcessTaskTest, AStopCommandRunsInTheTasksDirectory) {
  TempEnv env;
  auto spec = sh("echo pid=$$; while [ ! -e stopped ]; do sleep 0.01; done; echo bye");
  spec.process.cwd = env.root().string();
  spec.stop = StopMethod{StopCmd{{"touch", "stopped"}}};
  spawn(std::move(spec));
  send(TaskMsg::Start{});
  ASSERT_EQ(next_kind(), "Started");
  ASSERT_GT(printed_pid("pid"), 0);
  send(TaskMsg::Stop{});
  auto exited = next();
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit.code, 0);
  EXPECT_TRUE(fs::exists(env.root() / "stopped"));
}

TEST_F(ProcessTaskTest, ReadinessFromTheLogAndFromAProbe) {
  TempEnv env;
  auto log_ready = sh("printf 'boot\\n\\033[32mlisten'; printf 'ing\\033[0m\\n'; echo pid=$$; exec sleep 100");
  log_ready.ready = ReadySpec{config::ReadyLog{"listening"}, {}};
  spawn(std::move(log_ready));
  send(TaskMsg::Start{});
  EXPECT_EQ(next_kind(), "Started");
  EXPECT_EQ(next_kind(), "Ready");
  ASSERT_GT(printed_pid("pid"), 0);
  send(TaskMsg::Kill{});
  EXPECT_EQ(next_kind(), "Exited");
  // A second run looks for the text again.
  send(TaskMsg::Start{});
  EXPECT_EQ(next_kind(), "Started");
  EXPECT_EQ(next_kind(), "Ready");
  send(TaskMsg::Kill{});
  EXPECT_EQ(next_kind(), "Exited");
}

TEST_F(ProcessTaskTest, ReadinessFromAFileProbeAndNoneAfterAStop) {
  TempEnv env;
  auto spec = sh("echo pid=$$; while [ ! -e go ]; do sleep 0.01; done; touch ready.flag; exec sleep 100");
  spec.process.cwd = env.root().string();
  spec.ready = ReadySpec{ReadyProbe{ReadyCheck{config::ReadyFile{"ready.flag"}}, 20ms}, {}};
  spawn(std::move(spec));
  send(TaskMsg::Start{});
  EXPECT_EQ(next_kind(), "Started");
  ASSERT_GT(printed_pid("pid"), 0);
  std::ofstream(env.root() / "go") << "";
  EXPECT_EQ(next_kind(), "Ready");
  send(TaskMsg::Kill{});
  EXPECT_EQ(next_kind(), "Exited");
}

TEST_F(ProcessTaskTest, ARestartKeepsItsLogFileUnlessThePathChanges) {
  TempEnv env;
  auto fixed = sh("echo run");
  fixed.log = LogSpec{"svc", std::nullopt, (env.root() / "{name}.log").string(), true, true};
  spawn(std::move(fixed));
  for (int i = 0; i < 2; ++i) {
    send(TaskMsg::Start{});
    EXPECT_EQ(next_kind(), "Started");
    EXPECT_EQ(next_kind(), "Exited");
  }
  // Truncation applies only when a file is opened: the second run appended to the open file.
  EXPECT_TRUE(eventually([&] { return slurp(env.root() / "svc.log") == "run\r\nrun\r\n"; }))
      << slurp(env.root() / "svc.log");
}

// Whether this process holds a descriptor of a removed file that was at `path`.
bool holds_removed(const fs::path& path) {
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.string() == path.string() + " (deleted)") return true;
  }
  return false;
}

TEST_F(ProcessTaskTest, ALogFileRemovedBetweenRunsIsOpenedAgain) {
  TempEnv env;
  auto spec = sh("echo run");
  auto path = env.root() / "svc.log";
  spec.log = LogSpec{"svc", std::nullopt, path.string(), true, false};
  spawn(std::move(spec));
  send(TaskMsg::Start{});
  EXPECT_EQ(next_kind(), "Started");
  EXPECT_EQ(next_kind(), "Exited");
  ASSERT_TRUE(eventually([&] { return slurp(path) == "run\r\n"; }));
  fs::remove(path);
  send(TaskMsg::Start{});
  EXPECT_EQ(next_kind(), "Started");
  EXPECT_EQ(next_kind(), "Exited");
  // The second run is in a new file at the path, and the removed one is closed.
  EXPECT_TRUE(eventually([&] { return slurp(path) == "run\r\n" && !holds_removed(path); }))
      << slurp(path) << (holds_removed(path) ? "; the removed file is still open" : "");
}

TEST_F(ProcessTaskTest, ALogFileThatCannotBeOpenedWarnsOnceAndTheTaskRunsOn) {
  TempEnv env;
  std::ofstream(env.root() / "file") << "";
  logging::Capture log(logging::Level::Warn);
  auto spec = sh("echo still running");
  spec.log = LogSpec{"svc", (env.root() / "file").string(), std::nullopt, true, false};
  spawn(std::move(spec));
  send(TaskMsg::Start{});
  EXPECT_EQ(next_kind(), "Started");
  auto exited = next();
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit.code, 0);
  EXPECT_TRUE(screen_has("still running"));
  ASSERT_TRUE(eventually([&] { return !log.lines().empty(); }));
  EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format(
                             "WARN [lib::task::logger] Failed to open log file {}: Not a directory (os error 20)",
                             (env.root() / "file" / "svc.log").string())});
}

TEST_F(ProcessTaskTest, ALogPathWithThePidOpensANewFileEachRun) {
  TempEnv env;
  auto per_pid = sh("echo pid=$$");
  per_pid.log = LogSpec{"svc", (env.root() / "logs").string(), "{name}-{pid}.log", true, false};
  spawn(std::move(per_pid));
  for (int i = 0; i < 2; ++i) {
    send(TaskMsg::Start{});
    EXPECT_EQ(next_kind(), "Started");
    EXPECT_EQ(next_kind(), "Exited");
  }
  auto files = [&] {
    std::map<std::string, std::string> out;
    if (fs::exists(env.root() / "logs"))
      for (const auto& e : fs::directory_iterator(env.root() / "logs")) out[e.path().filename().string()] = slurp(e.path());
    return out;
  };
  ASSERT_TRUE(eventually([&] {
    auto f = files();
    return f.size() == 2 && std::ranges::all_of(f, [](const auto& kv) { return kv.second.ends_with("\n"); });
  }));
  for (const auto& [name, text] : files()) {
    ASSERT_TRUE(text.starts_with("pid=")) << text;
    EXPECT_EQ(name, "svc-" + text.substr(4, text.size() - 6) + ".log");
  }
}

TEST_F(ProcessTaskTest, FreezeStopsReadingUntilThawAndFlushesTheLogFirst) {
  TempEnv env;
  auto spec = sh("echo one pid=$$; while [ ! -e go ]; do sleep 0.01; done; echo two; touch wrote; exec sleep 100");
  spec.process.cwd = env.root().string();
  spec.log = LogSpec{"frz", (env.root() / "logs").string(), std::nullopt, true, false};
  spec.ready = ReadySpec{config::ReadyLog{"never printed"}, 5s};
  spawn(std::move(spec));
  send(TaskMsg::Start{});
  EXPECT_EQ(next_kind(), "Started");
  pid_t pid = printed_pid("pid");
  ASSERT_GT(pid, 0);
  send(TaskMsg::Freeze{9});
  auto frozen = next();
  ASSERT_TRUE(frozen);
  ASSERT_EQ(frozen->kind, "TaskFrozen");
  // Everything fed before the freeze was in the file when the task reported frozen.
  EXPECT_NE(slurp(env.root() / "logs" / "frz.log").find("one pid="), std::string::npos);
  const auto& rec = *frozen->frozen;
  ASSERT_TRUE(rec.instance);
  EXPECT_EQ(rec.instance->pid, pid);
  EXPECT_GE(rec.instance->master_fd, 0);
  EXPECT_FALSE(rec.instance->exit);
  EXPECT_FALSE(rec.instance->stdout_eof);
  EXPECT_FALSE(rec.instance->ready_sent);
  EXPECT_FALSE(rec.instance->stop_sent);
  EXPECT_EQ(rec.instance->log_path, (env.root() / "logs" / "frz.log").string());
  EXPECT_EQ(rec.ready_log, "never printed");
  EXPECT_EQ(rec.stop, (snapshot::StopSignal{snapshot::StopSignal::Signal{"SIGTERM", true}}));
  EXPECT_NE(rec.screen.to_ansi().find("one pid="), std::string::npos);

  std::ofstream(env.root() / "go") << "";
  ASSERT_TRUE(eventually([&] { return fs::exists(env.root() / "wrote"); }));
  EXPECT_EQ(screen_text().find("two"), std::string::npos);
  send(TaskMsg::Thaw{});
  EXPECT_TRUE(screen_has("two"));
  send(TaskMsg::Kill{});
  EXPECT_EQ(next_kind(), "Exited");
}

// A task that never ran answers a freeze without its run; the run made later is still frozen.
TEST_F(ProcessTaskTest, ATaskFrozenBeforeItEverRanStartsFrozenUntilThawed) {
  TempEnv env;
  auto spec = sh("echo hello pid=$$; touch wrote; exec sleep 100");
  spec.process.cwd = env.root().string();
  spawn(std::move(spec));
  send(TaskMsg::Freeze{4});
  auto frozen = next();
  ASSERT_TRUE(frozen);
  ASSERT_EQ(frozen->kind, "TaskFrozen");
  EXPECT_FALSE(frozen->frozen->instance);
  EXPECT_EQ(frozen->frozen->spec.cwd, env.root().string());
  send(TaskMsg::Start{});
  EXPECT_EQ(next_kind(), "Started");
  ASSERT_TRUE(eventually([&] { return fs::exists(env.root() / "wrote"); }));
  EXPECT_EQ(screen_text().find("hello"), std::string::npos);
  send(TaskMsg::Thaw{});
  ASSERT_GT(printed_pid("pid"), 0);
  send(TaskMsg::Kill{});
  EXPECT_EQ(next_kind(), "Exited");
}

TEST_F(ProcessTaskTest, AnExitBeforeTheFreezeIsInTheRecordWithTheUnfinishedLine) {
  auto clock = std::make_shared<rt::ManualClock>();
  auto spec = sh("trap '' HUP; printf 'pid=%s\\n' $$; printf 'half\\033[3'; sleep 1000 & exit 4");
  spec.ready = ReadySpec{config::ReadyLog{"zzz"}, {}};
  spec.stop = StopMethod{StopCmd{{"true"}}};
  spawn(std::move(spec), kernel::TaskKey{{}, *kernel::TaskPath::parse("web")}, clock);
  send(TaskMsg::Start{});
  EXPECT_EQ(next_kind(), "Started");
  pid_t pid = printed_pid("pid");
  ASSERT_GT(pid, 0);
  // A zombie is not yet an exit the task has seen: it has taken it once it waits out the output
  // grace, the sleep still holding the terminal.
  ASSERT_TRUE(eventually([&] { return is_dead(pid) && clock->sleepers() > 0; }));
  ASSERT_TRUE(screen_has("half"));
  send(TaskMsg::Freeze{3});
  auto frozen = next();
  ASSERT_TRUE(frozen);
  ASSERT_EQ(frozen->kind, "TaskFrozen");
  const auto& rec = *frozen->frozen;
  ASSERT_TRUE(rec.instance);
  EXPECT_EQ(rec.instance->exit, (ExitInfo{4, std::nullopt, false}));
  EXPECT_EQ(term::base64_decode(rec.instance->ready_line).value_or(""), "half\x1b[3");
  EXPECT_EQ(rec.stop, (snapshot::StopSignal{snapshot::StopSignal::Program{{"true"}}}));
  // No grace runs while frozen: the terminal's holder may be handed over with the child.
  clock->advance(kOutputGrace * 2);
  EXPECT_EQ(members_of(pid).size(), 1u);
  send(TaskMsg::Thaw{});
  ASSERT_TRUE(eventually([&] { return clock->sleepers() > 0; }));
  clock->advance(kOutputGrace);
  auto exited = next();
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit.code, 4);
}

TEST_F(ProcessTaskTest, DuplicateRegistersAPinnedCopyAfterThisTask) {
  logging::Capture log(logging::Level::Warn);
  auto spec = sh("true");
  spec.deps = {kernel::LocalTarget{}};
  spec.tags = {"t"};
  spec.log = LogSpec{"web", "/tmp", std::nullopt, true, false};
  spec.restart = kernel::Restart::Always;
  spawn(std::move(spec));
  send(TaskMsg::Duplicate{"copy of web"});
  auto added = next();
  ASSERT_TRUE(added);
  ASSERT_EQ(added->kind, "AddTask");
  const auto& item = *added->added;
  EXPECT_EQ(item.id, kernel::TaskId{12});
  EXPECT_EQ(item.reg.path->str(), "web_12");
  EXPECT_TRUE(item.reg.space.is_default());
  EXPECT_EQ(item.reg.label, "copy of web");
  EXPECT_EQ(item.reg.after, id_);
  EXPECT_TRUE(item.reg.pinned);
  EXPECT_TRUE(item.reg.deps.empty());
  EXPECT_TRUE(item.reg.tags.empty());
  EXPECT_EQ(item.reg.restart, kernel::Restart::Always);
  EXPECT_NE(item.reg.screen, screen_);
  added->reply->send(std::unexpected(kernel::RegisterError::path_taken(kernel::TaskKey{{}, *kernel::TaskPath::parse("web_12")})));
  EXPECT_TRUE(eventually([&] { return !log.lines().empty(); }));
  EXPECT_TRUE(log.lines()[0].starts_with("WARN [lib::task::process_task] Duplicate failed: ")) << log.lines()[0];
}

TEST_F(ProcessTaskTest, ADuplicateOfATaskWithoutAPathIsNamedByItsId) {
  spawn(sh("true"), std::nullopt);
  send(TaskMsg::Duplicate{"x"});
  auto added = next();
  ASSERT_TRUE(added && added->added);
  EXPECT_EQ(added->added->reg.path->str(), "12");
}

TEST_F(ProcessTaskTest, UnknownBoxedValuesAreLoggedAndViewerInputReachesTheChild) {
  logging::Capture log(logging::Level::Error);
  spawn(spec_of(helper_argv("raw_byte")));
  send(TaskMsg::ToTask{kernel::AnyBox::make(42)});
  EXPECT_TRUE(eventually([&] { return log.contains("ERROR [lib::task::process_task] ProcessTask received unknown Msg"); }));
  send(TaskMsg::Start{});
  EXPECT_EQ(next_kind(), "Started");
  ASSERT_TRUE(screen_has("ready"));
  term::TermEvent paste{term::Paste{"q"}};
  send(TaskMsg::ToTask{kernel::AnyBox::make(kernel::ScreenInput{kernel::ScreenInput::Input{paste, 1}})});
  EXPECT_TRUE(screen_has("got 71|"));
  EXPECT_EQ(next_kind(), "Exited");
}

TEST_F(ProcessTaskTest, AdoptsARunningChildWithItsUnfinishedReadyLine) {
  TempEnv env;
  // The child a previous runner started: its terminal echoes what is typed into it.
  auto [tx, rx] = rt::unbounded<ExitInfo>();
  // Silent until typed into, so that nothing ends the saved line before the adoption.
  auto spec = sh("read x; exec sleep 100");
  auto first = process::spawn_pty(ex(), spec.process, 24, 80, process::exit_channel_listener(std::move(tx)));
  ASSERT_TRUE(first);
  // Dropped on the loop once the test is done with it; by then the adopted task killed the child.
  std::optional<process::PtyChild> original;
  original.emplace(std::move(*first));
  track(original->pid());
  int master = ::dup(original->master_fd());
  ASSERT_GE(master, 0);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  spec.ready = ReadySpec{config::ReadyLog{"listening"}, {}};
  AdoptInfo adopt{original->pid(), master, std::nullopt, false, false, false, term::base64_encode("lis"),
                  (env.root() / "adopted.log").string()};
  spawn_add(process_task_registration(ProcessTaskEnv{ex()}, id_, kernel::TaskKey{{}, *kernel::TaskPath::parse("web")},
                                      std::move(spec), kernel::SharedScreen::make(24, 80, 100), std::move(adopt)));
  // Typed input comes back as output: with the saved "lis" it completes the ready line.
  term::TermEvent paste{term::Paste{"tening\r"}};
  send(TaskMsg::ToTask{kernel::AnyBox::make(kernel::ScreenInput{kernel::ScreenInput::Input{paste, 1}})});
  EXPECT_EQ(next_kind(), "Ready");
  EXPECT_TRUE(eventually([&] { return slurp(env.root() / "adopted.log").find("tening") != std::string::npos; }));
  send(TaskMsg::Kill{});
  auto exited = next();
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->kind, "Exited");
  EXPECT_EQ(exited->exit.signal, SIGKILL);
  pid_t pid = original->pid();
  EXPECT_TRUE(eventually([&] { return members_of(pid).empty(); }));
  run([](auto first) -> asio::awaitable<bool> {
    first->reset();
    co_return true;
  }(&original));
}

TEST_F(ProcessTaskTest, AnAdoptionThatFailsReportsAnExit) {
  logging::Capture log(logging::Level::Error);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[1]);
  AdoptInfo adopt{0, fds[0], std::nullopt, false, false, false, "", std::nullopt};
  spawn_add(process_task_registration(ProcessTaskEnv{ex()}, id_, std::nullopt, sh("true"),
                                      kernel::SharedScreen::make(24, 80, 0), std::move(adopt)));
  auto exited = next();
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->kind, "Exited");
  EXPECT_EQ(exited->exit, ExitInfo{});
  EXPECT_TRUE(log.contains("ERROR [lib::task::process_task] Failed to adopt child 0: pid 0"));
  // The task runs on without a child: a start still works.
  send(TaskMsg::Start{});
  EXPECT_EQ(next_kind(), "Started");
  EXPECT_EQ(next_kind(), "Exited");
}

}  // namespace
}  // namespace zurno::task::testing
