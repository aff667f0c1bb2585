// `runner resume` driven with real processes: a harness that plays the runner on its way out of
// a live upgrade (resume_harness.hpp) execs the built `zurno`, which must take over its lock,
// listener, pty child and clients. Check mode is run directly by the test, which then is the
// "runner" the snapshot names.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "attach/attach_fixture.hpp"
#include "resume/resume_harness.hpp"
#include "runner/server_fixture.hpp"
#include "snapshot/task_record.hpp"
#include "support/helper_child.hpp"
#include "support/send_signal.hpp"
#include "upgrade/snapshot_document.hpp"

extern char** environ;

namespace zurno::resume::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::testing::RawClient;
using server::testing::ServerTest;

constexpr auto kBound = 30s;

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

pid_t spawn_harness(const fs::path& root, const std::string& flows, std::optional<int> bad_fd = std::nullopt) {
  std::vector<std::string> args{root.string(), flows};
  if (bad_fd) args.push_back(std::to_string(*bad_fd));
  return spawn(::zurno::testing::helper_argv(std::string(kHarness), args));
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = kBound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The exit status of a child, waited for (bounded).
std::optional<int> wait_exit(pid_t pid) {
  int status = 0;
  pid_t done = 0;
  if (!eventually([&] { return (done = ::waitpid(pid, &status, WNOHANG)) != 0; })) return std::nullopt;
  if (done < 0 || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

// "line N" numbers in the order they appear; the text must hold each of 1..last exactly once.
std::vector<int> line_numbers(const std::string& text) {
  std::vector<int> out;
  static const std::regex line(R"(line (\d+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
    out.push_back(std::stoi((*it)[1]));
  return out;
}

// The frame a client sends, as raw bytes.
std::string ctl_frame(std::string_view json) {
  uint32_t len = uint32_t(json.size() + 1);
  std::string out = {char(len >> 24), char(len >> 16), char(len >> 8), char(len), char(0)};
  return out + std::string(json);
}

constexpr std::string_view kHello = R"({"type":"hello","protocol":1,"version":"0.10.1","app":"test","features":[]})";

// The children of a process, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_text(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z')
      out.push_back(pid_t(std::stoi(name)));
  }
  return out;
}

bool alive(pid_t pid) {
  auto stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat[close + 2] != 'Z';
}

class ResumeTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    write_config("tasks: {}\n");
  }
  void TearDown() override {
    stop_runner();
    // The counter's short `sleep`s that outlived it end on their own; reap them first.
    eventually([] {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      return server::testing::children_of_this_process().empty();
    }, 5s);
    ServerTest::TearDown();
  }
  // Waits until the resumed runner has published its record (it names the new binary).
  std::optional<runner::RunnerRecord> resumed_record() {
    auto zurno = fs::canonical(ZURNO_BINARY).string();
    std::optional<runner::RunnerRecord> found;
    eventually([&] {
      found = record();
      return found && found->binary == zurno;
    });
    return found;
  }
};

TEST_F(ResumeTest, TakesOverTheLockListenerChildAndClients) {
  pid_t harness = spawn_harness(root(), "half,upgrade");
  ASSERT_GT(harness, 0);

  // A client whose hello was read with half of its `ls` request, and which has not read the
  // runner's hello yet.
  std::unique_ptr<RawClient> half;
  ASSERT_TRUE(eventually([&] {
    half = std::make_unique<RawClient>(paths().sock);
    return half->connected();
  }));
  std::string ls = ctl_frame(R"({"type":"request","id":4,"method":"ls","params":{}})");
  ASSERT_TRUE(half->send_bytes(ctl_frame(kHello) + ls.substr(0, 9)));
  // A client whose `upgrade` request is still to be answered.
  RawClient upgrading(paths().sock);
  ASSERT_TRUE(upgrading.hello());
  ASSERT_TRUE(upgrading.send_ctl(R"({"type":"request","id":7,"method":"upgrade","params":{"binary":"/bin/true"}})"));

  auto rec = resumed_record();
  ASSERT_TRUE(rec) << read_text(paths().error);
  EXPECT_EQ(rec->owner.pid, uint32_t(harness)) << "the same process, in its new image";
  // Removed right after the record is written.
  EXPECT_TRUE(eventually([&] { return !fs::exists(paths().snapshot); }));

  // The rest of the half-sent request is answered after the hello that was still to be sent.
  ASSERT_TRUE(half->send_bytes(ls.substr(9)));
  auto hello = half->recv_ctl();
  ASSERT_TRUE(hello);
  EXPECT_NE(hello->find(R"("type":"hello")"), std::string::npos) << *hello;
  auto listed = half->recv_ctl();
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->find(R"("id":4)"), std::string::npos) << *listed;
  EXPECT_NE(listed->find(R"({"id":2,"path":"counter")"), std::string::npos) << *listed;
  EXPECT_EQ(upgrading.recv_ctl(), R"({"type":"response","id":7,"result":{"version":"0.10.1"}})");

  // The counter kept its pid and parent, and its screen holds every line once, in order.
  auto kids = children_of(harness);
  ASSERT_EQ(kids.size(), 1u);
  std::string screen;
  EXPECT_TRUE(eventually([&] {
    auto shown = zurno({"screen", std::string(kCounterTask)});
    screen = shown.out;
    return screen.find("line 60") != std::string::npos;
  })) << screen;
  std::vector<int> expected;
  for (int i = 1; i <= kCounterLines; ++i) expected.push_back(i);
  EXPECT_EQ(line_numbers(screen), expected) << screen;
  EXPECT_EQ(children_of(harness), kids);

  // Every descriptor of the resumed runner is close-on-exec; none is the harness's decoy.
  auto fd_dir = fs::path("/proc") / std::to_string(harness) / "fd";
  int sockets = 0;
  for (const auto& entry : fs::directory_iterator(fd_dir)) {
    int fd = std::stoi(entry.path().filename().string());
    std::error_code ec;
    auto target = fs::read_symlink(entry.path(), ec).string();
    if (fd <= 2 || ec) continue;
    EXPECT_EQ(target.find(std::string(kDecoyFile)), std::string::npos) << "fd " << fd << " leaked: " << target;
    if (target.starts_with("socket:")) ++sockets;
    auto info = read_text(fs::path("/proc") / std::to_string(harness) / "fdinfo" / std::to_string(fd));
    unsigned flags = 0;
    auto at = info.find("flags:");
    ASSERT_NE(at, std::string::npos);
    std::sscanf(info.c_str() + at + 6, "%o", &flags);
    EXPECT_TRUE(flags & O_CLOEXEC) << "fd " << fd << " (" << target << ") is inherited by children";
  }
  // The listener and the two carried clients, plus the one `zurno screen` may still hold.
  EXPECT_GE(sockets, 3);
}

TEST_F(ResumeTest, AProjectFileThatNoLongerParsesDoesNotStopTheResume) {
  write_config("tasks: [\n");
  pid_t harness = spawn_harness(root(), "");
  ASSERT_GT(harness, 0);
  auto rec = resumed_record();
  ASSERT_TRUE(rec) << read_text(paths().error);
  ASSERT_FALSE(rec->warnings.empty());
  EXPECT_EQ(rec->warnings.front().rfind("ignoring zurno.yaml: ", 0), 0u) << rec->warnings.front();
  EXPECT_EQ(children_of(harness).size(), 1u) << "the counter runs on";
  auto listed = zurno({"ls"});
  EXPECT_NE(listed.out.find(std::string(kCounterTask)), std::string::npos) << listed.out << listed.err;
}

TEST_F(ResumeTest, AFailedResumeKillsTheCarriedChildrenAndRecordsWhy) {
  pid_t harness = spawn_harness(root(), "", 250);
  ASSERT_GT(harness, 0);
  std::vector<pid_t> kids;
  // The counter is seen while the harness still holds it; it must not outlive the failed resume.
  eventually([&] {
    kids = children_of(harness);
    return !kids.empty();
  });
  auto status = wait_exit(harness);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  for (pid_t kid : kids) EXPECT_TRUE(server::testing::wait_gone(kid)) << "carried child " << kid << " survived";
  auto error = read_text(paths().error);
  EXPECT_NE(error.find("zurno 0.10.1 could not resume the runner and killed its tasks: inherited fd is not open: fd 250"),
            std::string::npos)
      << error;
  EXPECT_FALSE(fs::exists(paths().snapshot));
  auto shown = zurno({"runner", "status"});
  EXPECT_NE((shown.out + shown.err).find("inherited fd is not open"), std::string::npos) << shown.out << shown.err;
}

// A snapshot of this test process as the runner: check mode's parent.
class CheckModeTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    write_config("tasks:\n  web:\n    cmd: sleep 1000\n");
    sleeper_ = spawn({"/bin/sleep", "1000"});
    ASSERT_GT(sleeper_, 0);
  }
  void TearDown() override {
    zurno::testing::send_signal(sleeper_, SIGKILL);
    ::waitpid(sleeper_, nullptr, 0);
    ServerTest::TearDown();
  }

  // `kind` stands for the runner's kind in the file as written.
  fs::path write_snapshot(uint32_t pid, const std::string& kind = "project") {
    upgrade::Snapshot snap;
    snap.pid = pid;
    snap.runner.root = root().string();  // a project runner
    snap.lock_fd = 0;
    snap.live_fd = 1;
    snap.listener_fd = 2;
    snap.next_task_id = 3;
    snapshot::Task console;
    console.id = kernel::TaskId{1};
    console.space = "zurno";
    console.path = "console";
    console.kind = snapshot::TaskKind::console();
    snap.tasks.push_back(console);
    auto process = std::make_shared<snapshot::ProcessTask>();
    process->spec.prog = "sleep";
    process->spec.args = {"1000"};
    process->instance = snapshot::Instance{};
    process->instance->pid = sleeper_;
    process->instance->master_fd = 0;
    snapshot::Task web;
    web.id = kernel::TaskId{2};
    web.path = "web";
    web.state = kernel::TaskState::of(kernel::TaskState::Kind::Running);
    web.kind = snapshot::TaskKind::of_process(process);
    snap.tasks.push_back(web);
    auto path = root() / "test.snapshot";
    std::string text = upgrade::write_snapshot(snap);
    const std::string project = R"("runner":{"kind":"project",)";
    EXPECT_NE(text.find(project), std::string::npos) << text;
    text.replace(text.find(project), project.size(), R"("runner":{"kind":")" + kind + R"(",)");
    std::ofstream(path) << text;
    return path;
  }

  pid_t sleeper_ = -1;
};

TEST_F(CheckModeTest, ACheckRunProvesTheSnapshotAndTouchesNothing) {
  auto path = write_snapshot(uint32_t(::getpid()));
  auto ran = zurno({"runner", "resume", "--snapshot", path.string(), "--check"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "ok " + std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(alive(sleeper_));
  EXPECT_FALSE(fs::exists(paths().error));
}

TEST_F(CheckModeTest, RefusalsLeaveTheSnapshotInPlace) {
  struct Case {
    std::string name;
    bool check;
    std::string yaml;  // empty: the fixture's valid file
    std::string message;
    std::string kind = "project";
  };
  const std::vector<Case> cases = {
      {"another parent", true, "", "not run by the runner itself (pid 1); pass the zurno binary, not a wrapper"},
      {"another process", false, "", "the snapshot belongs to pid 1"},
      {"a project file that no longer parses", true, "tasks: [\n", "zurno.yaml"},
      {"an unknown runner kind", true, "", "Error: unknown runner kind moon\n", "moon"},
      {"an unknown runner kind, resuming", false, "", "Error: unknown runner kind moon\n", "moon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.yaml.empty()) write_config(c.yaml);
    bool ours = !c.yaml.empty() || c.kind != "project";
    auto path = write_snapshot(ours ? uint32_t(::getpid()) : 1, c.kind);
    std::vector<std::string> args{"runner", "resume", "--snapshot", path.string()};
    if (c.check) args.push_back("--check");
    auto ran = zurno(args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_NE(ran.err.find(c.message), std::string::npos) << ran.err;
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(alive(sleeper_));
  }
}

// An attached terminal across the exec: still attached, its keys still reach the task.
class AttachedResumeTest : public attach::testing::AttachTest {};

TEST_F(AttachedResumeTest, AnAttachedClientStaysAttachedAcrossTheExec) {
  std::ofstream(project() / "zurno.yaml") << "tasks: {}\n";
  auto pane = open_window("client");
  pid_t harness = spawn_harness(project(), "attach");
  ASSERT_GT(harness, 0);
  // The client comes once the harness listens (its record is published after), and may not start
  // a runner: one it started would take the lock first and the harness would end with "Another
  // runner is already running".
  auto identity = config::RunnerIdentity::create(config::RunnerKind::Project, project());
  ASSERT_TRUE(identity);
  auto record_path = runner::RunnerPaths::for_runner(*identity).record;
  ASSERT_TRUE(eventually([&] {
    auto rec = runner::read_runner_record(record_path);
    return rec && rec->owner.pid == uint32_t(harness);
  }));
  type(pane, zurno_path() + " attach --no-start " + std::string(kCounterTask));
  auto shown = wait_text(pane, "line 60");
  ASSERT_TRUE(shown) << capture(pane);
  type(pane, "hello");
  auto typed = wait_text(pane, "got hello");
  ASSERT_TRUE(typed) << capture(pane);
  // The lines on the pane follow one another: nothing was lost or doubled across the exec.
  auto numbers = line_numbers(*typed);
  ASSERT_FALSE(numbers.empty());
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << *typed;
  EXPECT_EQ(numbers.back(), kCounterLines) << *typed;
  EXPECT_EQ(runner_pid(), harness);
}

}  // namespace

}  // namespace zurno::resume::testing
