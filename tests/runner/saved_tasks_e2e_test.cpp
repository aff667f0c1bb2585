// Saved tasks end to end: `down` keeps the tasks and their screens in the user's data directory,
// the next start brings them back idle, `up` starts the ones that were started once, and an
// unreadable saved file is a warning (a `down` that cannot save is tested with the runner verbs,
// and here where a directory blocks the file).
// The built `zurno` runs in a temporary home; every runner a test starts is stopped, and the
// fixture fails a test that leaves a process behind.
#include <sys/stat.h>

#include <fstream>

#include "runner/server_fixture.hpp"
#include "upgrade/saved_tasks.hpp"

namespace zurno::server::testing {
namespace {

class SavedTasksTest : public ServerTest {
 protected:
  fs::path saved_file() {
    auto path = upgrade::saved_tasks_path(config::RunnerIdentity{root(), config::RunnerKind::Project});
    EXPECT_TRUE(path) << path.error().full();
    return path ? *path : fs::path();
  }
  // `zurno down`, then the runner's end.
  Ran down(const runner::RunnerRecord& rec) {
    Ran r = zurno({"down"});
    EXPECT_TRUE(wait_gone(pid_t(rec.owner.pid)));
    return r;
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
};

constexpr std::string_view kConfig =
    "tasks:\n"
    "  web:\n"
    "    cmd: [sh, -c, 'echo web-says-$$; exec sleep 600']\n"
    "  db:\n"
    "    cmd: [sh, -c, 'echo db-says-hello; exec sleep 600']\n";

TEST_F(SavedTasksTest, DownKeepsTheStartedTasksAndTheNextUpStartsThemOnce) {
  write_config(kConfig);
  auto rec = start_runner();
  EXPECT_EQ(zurno({"start", "web"}).out, "Started 1 task.\n");
  ASSERT_TRUE(screen_shows("web", "web-says-"));
  std::string first_screen = zurno({"screen", "web"}).out;

  Ran d = down(rec);
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.out, "Runner stopped; `zurno up` brings the tasks back.\n");
  fs::path saved = saved_file();
  ASSERT_TRUE(fs::exists(saved));
  EXPECT_EQ(mode_of(saved), 0600u);
  EXPECT_EQ(mode_of(saved.parent_path()), 0700u);

  // The next start brings web back idle with its last screen, and uses the file up.
  Ran start = zurno({"runner", "start"});
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.err, "");
  EXPECT_FALSE(fs::exists(saved));
  EXPECT_EQ(ls_line("web"), "idle") << zurno({"ls"}).out;
  EXPECT_EQ(zurno({"screen", "web"}).out, first_screen);
  EXPECT_NE(zurno({"why", "web"}).out.find("  started at the last `zurno down`; `zurno up` starts it again\n"),
            std::string::npos);
  EXPECT_EQ(zurno({"why", "db"}).out.find("started at the last"), std::string::npos);

  // `up` starts web (and only web) again: a new run prints below the old screen.
  Ran up = zurno({"up"});
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.out, "Started 1 task.\n");
  EXPECT_TRUE(wait_state("web", "ready"));
  EXPECT_EQ(ls_line("db"), "idle");
  EXPECT_EQ(zurno({"why", "web"}).out.find("started at the last"), std::string::npos);

  // Stopped, it stays stopped through the next `up`.
  EXPECT_EQ(zurno({"stop", "web"}).status, 0);
  ASSERT_TRUE(wait_state("web", "idle"));
  Ran again = zurno({"up"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Nothing to start.\n");
  EXPECT_EQ(ls_line("web"), "idle");

  // A save that `runner stop` finds with no runner is removed, so the next start is fresh.
  auto second = record();
  ASSERT_TRUE(second);
  EXPECT_EQ(down(*second).status, 0);
  ASSERT_TRUE(fs::exists(saved));
  Ran stop = zurno({"runner", "stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "Runner is not running; removed its saved tasks, so the next start is fresh.\n");
  EXPECT_FALSE(fs::exists(saved));
}

TEST_F(SavedTasksTest, AnUnreadableSaveIsAWarningAndTheConfiguredTasksStart) {
  write_config(kConfig);
  fs::path saved = saved_file();
  fs::create_directories(saved.parent_path());
  for (std::string body : {std::string("{\"format\":\"zurno-snapshot\",\"version\":1"),
                           std::string(R"({"format":"zurno-snapshot","version":2})")}) {
    std::ofstream(saved) << body;
    Ran start = zurno({"runner", "start"});
    ASSERT_EQ(start.status, 0) << start.err;
    EXPECT_NE(start.err.find("Warning: ignoring the saved tasks: "), std::string::npos) << start.err;
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_EQ(ls_line("web"), "idle");
    EXPECT_EQ(ls_line("db"), "idle");
    stop_runner();
  }
}

// A directory where the saved tasks go: the start fails reading it and the down fails writing it,
// each message ending in the operating system's error with its number.
TEST_F(SavedTasksTest, ADirectoryAtTheSavePathNamesTheSystemErrorOnStartAndDown) {
  write_config(kConfig);
  fs::path saved = saved_file();
  const std::string is_a_directory = "Is a directory (os error 21)";
  fs::create_directories(saved);
  Ran start = zurno({"runner", "start"});
  EXPECT_NE(start.status, 0);
  EXPECT_TRUE(wait_owner_gone(paths().lock));
  Ran status = zurno({"runner", "status"});
  EXPECT_EQ(status.out, "Runner failed to start: reading " + saved.string() + ": " + is_a_directory + "\n")
      << status.err;
  EXPECT_EQ(zurno({"runner", "clean"}).out, "Removed 1 stale runtime record(s).\n");

  fs::remove(saved);
  auto rec = start_runner();
  fs::create_directories(saved);
  Ran stopped = down(rec);
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.err, "Error: the runner stopped without saving its tasks: cannot write " + saved.string() + ": " +
                             is_a_directory + "\n");
}

}  // namespace
}  // namespace zurno::server::testing
