// How a runner ends, end to end: stop signals act as `down` (a second one as `quit`), and no
// process a task started outlives the runner, daemons that left their task's session included.
// The built `zurno` runs in a temporary home; the fixture fails a test that leaves a process.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "runner/server_fixture.hpp"
#include "support/helper_child.hpp"
#include "support/send_signal.hpp"
#include "upgrade/saved_tasks.hpp"

// Runs args[1..] with its address space limited to args[0] bytes.
ZURNO_TEST_HELPER(limited_address_space) {
  if (args.size() < 2) return 127;
  rlim_t bytes = std::stoull(args[0]);
  rlimit lim{bytes, bytes};
  if (::setrlimit(RLIMIT_AS, &lim) != 0) return 127;
  std::vector<std::string> words(args.begin() + 1, args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  return 127;
}

namespace zurno::server::testing {
namespace {

// The processes whose command line holds `marker`.
std::vector<pid_t> marked(const std::string& marker) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read: its file then reads as an error.
    int fd = ::open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string cmdline;
    char buf[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buf, sizeof buf)) > 0) cmdline.append(buf, size_t(got));
    ::close(fd);
    if (cmdline.find(marker) != std::string::npos) pids.push_back(pid_t(std::stol(name)));
  }
  return pids;
}

int count_marked(const std::string& marker) { return int(marked(marker).size()); }

// Whether one process holds `marker` and already ignores SIGTERM. A shell shows its command line
// from its exec on but sets its trap only later: a stop sent in between ends it at once.
bool marked_ignores_term(const std::string& marker) {
  auto pids = marked(marker);
  if (pids.size() != 1) return false;
  std::ifstream status("/proc/" + std::to_string(pids[0]) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:", 0) != 0) continue;
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (SIGTERM - 1)) & 1;
  }
  return false;
}

// Polls until `pred` holds (bounded).
template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class RunnerEndTest : public ServerTest {
 protected:
  // A project whose task `daemons` double-forks three daemons that leave its session (each named
  // by the marker) and then waits, and whose task `stubborn` ignores SIGTERM.
  void write_project() {
    write_config(
        "tasks:\n"
        "  daemons:\n"
        "    cmd: [sh, -c, 'for i in 1 2 3; do (setsid sh -c \"trap \\\"\\\" HUP; while :; do sleep 1; done\" " +
        marker_ + " </dev/null >/dev/null 2>&1 &); done; echo forked; exec sleep 600']\n"
        "  stubborn:\n"
        "    cmd: [sh, -c, 'trap \"\" TERM; echo stubborn; while :; do sleep 1; done']\n"
        "    stop: {timeout: 1s}\n");
  }
  const std::string marker_ = "zurno-test-daemon-" + std::to_string(::getpid());
};

TEST_F(RunnerEndTest, NoDaemonOfATaskOutlivesTheRunner) {
  struct Case {
    const char* name;
    std::function<void(pid_t)> end;
  };
  const Case cases[] = {
      {"down", [this](pid_t) { EXPECT_EQ(zurno({"down"}).status, 0); }},
      {"runner stop", [this](pid_t) { EXPECT_EQ(zurno({"runner", "stop"}).status, 0); }},
      {"SIGTERM", [](pid_t runner) { EXPECT_EQ(zurno::testing::send_signal(runner, SIGTERM), 0); }},
  };
  write_project();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = start_runner();
    ASSERT_EQ(zurno({"start", "daemons"}).status, 0);
    ASSERT_TRUE(eventually([&] { return count_marked(marker_) == 3; })) << count_marked(marker_);
    c.end(pid_t(rec.owner.pid));
    EXPECT_TRUE(wait_gone(pid_t(rec.owner.pid)));
    EXPECT_TRUE(eventually([&] { return count_marked(marker_) == 0; })) << count_marked(marker_) << " left";
    // The next case starts afresh.
    if (auto saved = upgrade::saved_tasks_path(config::RunnerIdentity{root(), config::RunnerKind::Project}))
      fs::remove(*saved);
  }
}

// SIGTERM is `down`: the task that ignores it is killed at its bound, the tasks are saved, and the
// next `up` brings them back. A second signal during the stop (as `quit`) still ends the runner.
TEST_F(RunnerEndTest, StopSignalsActAsDown) {
  write_project();
  auto saved = upgrade::saved_tasks_path(config::RunnerIdentity{root(), config::RunnerKind::Project});
  ASSERT_TRUE(saved);
  const std::string stubborn = "echo stubborn;";
  auto rec = start_runner();
  ASSERT_EQ(zurno({"start", "stubborn"}).status, 0);
  ASSERT_TRUE(eventually([&] { return marked_ignores_term(stubborn); }));
  ASSERT_EQ(zurno::testing::send_signal(pid_t(rec.owner.pid), SIGTERM), 0);
  EXPECT_TRUE(wait_gone(pid_t(rec.owner.pid)));
  EXPECT_EQ(count_marked(stubborn), 0);
  EXPECT_TRUE(fs::exists(*saved)) << "SIGTERM did not save the tasks";

  rec = start_runner();
  EXPECT_FALSE(fs::exists(*saved));
  EXPECT_TRUE(eventually([&] { return count_marked(stubborn) == 1; })) << "the saved task did not come back";

  ASSERT_EQ(zurno::testing::send_signal(pid_t(rec.owner.pid), SIGHUP), 0);
  ASSERT_EQ(zurno::testing::send_signal(pid_t(rec.owner.pid), SIGINT), 0);
  EXPECT_TRUE(wait_gone(pid_t(rec.owner.pid)));
  EXPECT_EQ(count_marked(stubborn), 0);
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The second stop signal is `quit`: the runner ends without saving again and without waiting for
// the stop bound of a task that ignores SIGTERM (600 s here; the runner is awaited for 20 s).
TEST_F(RunnerEndTest, ASecondStopSignalQuitsWithoutSavingOrWaitingForStopBounds) {
  write_config(
      "tasks:\n"
      "  stubborn:\n"
      "    cmd: [sh, -c, 'trap \"\" TERM; echo stubborn-long; while :; do sleep 1; done']\n"
      "    stop: {timeout: 600s}\n");
  auto saved = upgrade::saved_tasks_path(config::RunnerIdentity{root(), config::RunnerKind::Project});
  ASSERT_TRUE(saved);
  const std::string stubborn = "echo stubborn-long;";
  auto rec = start_runner();
  const pid_t runner = pid_t(rec.owner.pid);
  ASSERT_EQ(zurno({"start", "stubborn"}).status, 0);
  ASSERT_TRUE(eventually([&] { return marked_ignores_term(stubborn); }));

  // The first signal saves the tasks, then waits on the task that ignores its SIGTERM.
  ASSERT_EQ(zurno::testing::send_signal(runner, SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(*saved); })) << "the first signal did not save the tasks";
  struct stat first {};
  ASSERT_EQ(::stat(saved->c_str(), &first), 0);
  const std::string first_text = file_text(*saved);
  EXPECT_EQ(count_marked(stubborn), 1) << "the task was stopped before its bound";
  EXPECT_TRUE(runner::runner_is_live(paths().live)) << "the runner ended before its task stopped";

  ASSERT_EQ(zurno::testing::send_signal(runner, SIGINT), 0);
  EXPECT_TRUE(wait_gone(runner)) << "the second signal waited for the task's stop bound";
  EXPECT_TRUE(eventually([&] { return count_marked(stubborn) == 0; }));
  EXPECT_FALSE(runner::runner_is_live(paths().live));
  // The saved state is the first signal's, untouched: no second save replaced or rewrote it.
  struct stat after {};
  ASSERT_EQ(::stat(saved->c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, first.st_ino);
  EXPECT_EQ(file_text(*saved), first_text);
}

// An allocation that fails while the runner starts ends it with its error in the `.error` file and
// exit status 1, never an abort. The same address-space limit leaves room for a small project.
TEST_F(RunnerEndTest, AnAllocationFailureInStartUpIsItsErrorAndExitOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
  const std::string limit = std::to_string(120u << 20);
  auto limited = [&](std::vector<std::string> args, std::chrono::milliseconds silence = zurno::testing::kRunSilence) {
    args.insert(args.begin(), {"--zurno-helper", "limited_address_space", limit, ZURNO_BINARY});
    return ::zurno::testing::run_zurno(args, root(), ::zurno::testing::self_exe(), silence);
  };
  write_config("tasks:\n  one:\n    cmd: [sleep, '1000']\n");
  {
    Ran up = limited({"up"});
    ASSERT_EQ(up.status, 0) << up.err;
    auto rec = record();
    ASSERT_TRUE(rec);
    stop_runner();
    ASSERT_TRUE(wait_gone(pid_t(rec->owner.pid)));
  }

  // The runner runs in the foreground, as `up` would start it: reading this project until the
  // limit takes it seconds of processor time, which on a loaded machine is more than the 15 s a
  // client waits for a start, or than a silent command is given.
  std::string yaml = "tasks:\n";
  for (int i = 0; i < 100000; ++i) yaml += "  t" + std::to_string(i) + ":\n    cmd: [sleep, '1000']\n";
  write_config(yaml);
  Ran run = limited({"runner", "run", "--dir", root().string(), "--kind", "project"}, 300s);
  EXPECT_EQ(run.status, 1) << "the runner ended by signal " << (run.status > 128 ? run.status - 128 : 0);
  EXPECT_NE(run.err.find("out of memory"), std::string::npos) << run.err;
  EXPECT_NE(file_text(paths().error).find("out of memory"), std::string::npos) << file_text(paths().error);
  EXPECT_FALSE(record());
}

}  // namespace
}  // namespace zurno::server::testing
