// How a runner ends, end to end: stop signals act as `down` (a second one as `quit`), and no
// process a task started outlives the runner, daemons that left their task's session included.
// The built `zurno` runs in a temporary home; the fixture fails a test that leaves a process.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "runner/server_fixture.hpp"
#include "support/send_signal.hpp"
#include "upgrade/saved_tasks.hpp"

namespace zurno::server::testing {
namespace {

// The processes whose command line holds `marker`.
int count_marked(const std::string& marker) {
  int n = 0;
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
    if (cmdline.find(marker) != std::string::npos) ++n;
  }
  return n;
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
  ASSERT_TRUE(eventually([&] { return count_marked(stubborn) == 1; }));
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

}  // namespace
}  // namespace zurno::server::testing
