// `zurno down` and the runner verbs end to end: the built `zurno` against real runners in a
// temporary home and runtime directory. Every runner a test starts is stopped, and no process of a
// task (grandchildren included) may outlive the stop: the tasks' sessions and pids are looked up in
// /proc, and the fixture fails the test for any process that was left to it.
#include <algorithm>
#include <cctype>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "runner/proc_info.hpp"
#include "runner/runner_fixture.hpp"
#include "runner/server_fixture.hpp"
#include "support/send_signal.hpp"
#include "upgrade/saved_tasks.hpp"
#include "client/stop_runner.hpp"

namespace zurno::server::testing {
namespace {

using Clock = std::chrono::steady_clock;

nlohmann::json parse(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

// Sets one environment variable for the commands run while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

bool dead(pid_t pid) {
  auto info = runner::process_start_info(pid);
  return !info || info->status == runner::kZombieStatus;
}

// Reaps the processes that ended as children of this test (the runner and tasks it adopted).
void reap_ended_children() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

class RunnerCommandsTest : public ServerTest {
 protected:
  // The script of a task that records its own pid (it leads its session) and starts a grandchild
  // that ignores the hang-up of its terminal and records its pid too.
  std::string script(const std::string& name) {
    auto pid_file = [&](const std::string& what) { return (root() / (name + what + ".pid")).string(); };
    return fmt::format(
        "echo $$ > {}.tmp && mv {}.tmp {}; (trap \"\" HUP; exec sleep 600) & echo $! > {}.tmp && mv {}.tmp {}; "
        "exec sleep 600",
        pid_file(""), pid_file(""), pid_file(""), pid_file("-child"), pid_file("-child"), pid_file("-child"));
  }
  // That task in `zurno.yaml`.
  std::string task(const std::string& name, const std::string& extra = "") {
    return fmt::format("  {}:\n    cmd: [sh, -c, '{}']\n{}", name, script(name), extra);
  }
  // The pid a task wrote, once it is there.
  pid_t pid_of(const std::string& file) {
    fs::path path = root() / (file + ".pid");
    auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      std::ifstream in(path);
      pid_t pid = 0;
      if (in >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "no pid in " << path;
    return 0;
  }
  // The task's session and process pids, read while it runs.
  struct TaskProcs {
    std::vector<pid_t> sessions;
    std::vector<pid_t> pids;
  };
  TaskProcs started(const std::vector<std::string>& tasks) {
    TaskProcs procs;
    for (const auto& t : tasks) {
      pid_t leader = pid_of(t);
      procs.sessions.push_back(leader);
      procs.pids.push_back(leader);
      procs.pids.push_back(pid_of(t + "-child"));
    }
    return procs;
  }
  // Nothing of the tasks survives: no live process in their sessions, none of their pids alive.
  void expect_no_task_process(const TaskProcs& procs) {
    for (pid_t pid : procs.pids) EXPECT_TRUE(dead(pid)) << "task process " << pid << " survived";
    auto left = runner::session_processes(procs.sessions, 0);
    ASSERT_TRUE(left) << left.error().full();
    EXPECT_TRUE(left->empty()) << left->size() << " process(es) left in the tasks' sessions";
    reap_ended_children();
  }
  std::string saved_file() {
    auto path = upgrade::saved_tasks_path(config::RunnerIdentity{root(), config::RunnerKind::Project});
    EXPECT_TRUE(path) << path.error().full();
    return path ? path->string() : "";
  }
  // Connections made to the runner's socket that it has not accepted yet. With the runner held
  // stopped, each is a client whose request waits for it.
  size_t waiting_connections() {
    std::ifstream in("/proc/net/unix");
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
      // "Num RefCount Protocol Flags Type St Inode Path"; a connection not accepted yet is
      // connecting (02) and bears the listener's path.
      std::istringstream fields(line);
      std::string num, refs, protocol, flags, type, state, inode, path;
      if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path && state == "02" &&
          path == paths().sock.string())
        ++n;
    }
    return n;
  }
  // A `down` run in the background with its own stop deadline, once its request waits for the
  // held runner (the `waiting`th connection to it).
  std::future<Ran> pending_down(const char* deadline_ms, size_t waiting) {
    ScopedEnv deadline(cli::kStopDeadlineTestVar, deadline_ms);
    auto down = std::async(std::launch::async, [this] { return zurno({"down"}); });
    EXPECT_TRUE(runner::testing::eventually([&] { return waiting_connections() >= waiting; })) << "the down never asked";
    return down;
  }
  // What a `down` prints when the runner went without saving and without answering it.
  static bool unsaved_unanswered(const Ran& down) {
    return down.status == 1 && down.out.empty() &&
           down.err.starts_with("Error: the runner stopped without saving its tasks: it ended without answering: ") &&
           std::count(down.err.begin(), down.err.end(), '\n') == 1;
  }
  // A `down` that saves: it promises the tasks back, the runner and every task process end, and
  // the saved tasks are there.
  void expect_saving_down(const runner::RunnerRecord& rec, const TaskProcs& procs) {
    Ran down = zurno({"down"});
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(down.out, "Runner stopped; `zurno up` brings the tasks back.\n");
    EXPECT_EQ(down.err, "");
    EXPECT_TRUE(wait_gone(pid_t(rec.owner.pid)));
    expect_no_task_process(procs);
    EXPECT_TRUE(fs::exists(saved_file())) << "down saved the tasks";
  }
};

TEST_F(RunnerCommandsTest, ACommandThatMayNotStartARunnerStartsNone) {
  write_config("tasks:\n" + task("web"));
  Ran stop = zurno({"stop", "web"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.err, "Error: Runner is not running. Start it with `zurno up`.\n");
  EXPECT_EQ(stop.out, "");
  EXPECT_FALSE(record());
  EXPECT_EQ(zurno({"runner", "status"}).out, "No runner.\n");
  EXPECT_TRUE(children_of_this_process().empty()) << "no runner was started";
}

TEST_F(RunnerCommandsTest, DownAndUp) {
  write_config("tasks:\n" + task("web") + task("db"));
  for (bool json : {false, true}) {
    Ran down = zurno(json ? std::vector<std::string>{"--json", "down"} : std::vector<std::string>{"down"});
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(down.out, json ? "{\"stopped\":false}\n" : "Runner is not running.\n");
  }

  auto rec = start_runner();
  EXPECT_EQ(zurno({"start", "web"}).out, "Started 1 task.\n");
  EXPECT_EQ(zurno({"start", "db"}).out, "Started 1 task.\n");
  auto procs = started({"web", "db"});
  EXPECT_FALSE(fs::exists(saved_file()));

  expect_saving_down(rec, procs);
  EXPECT_EQ(zurno({"runner", "status"}).out, "No runner.\n") << "the stopped runner's files are removed";

  Ran again = zurno({"down"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Runner is not running.\n");

  // The next `up` brings back the tasks that ran at the `down`.
  for (auto name : {"web.pid", "web-child.pid", "db.pid", "db-child.pid"}) fs::remove(root() / name);
  Ran up = zurno({"up"});
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.out, "Started 2 tasks.\n");
  auto second = record();
  ASSERT_TRUE(second);
  auto again_procs = started({"web", "db"});
  Ran json = zurno({"--json", "down"});
  EXPECT_EQ(json.out, "{\"stopped\":true}\n") << json.err;
  EXPECT_TRUE(wait_gone(pid_t(second->owner.pid)));
  expect_no_task_process(again_procs);
}

TEST_F(RunnerCommandsTest, ADownWhoseSaveFailedIsAnErrorThoughTheRunnerStopped) {
  write_config("tasks:\n" + task("web"));
  auto saved = fs::path(saved_file());
  fs::create_directories(saved.parent_path().parent_path());
  std::ofstream(saved.parent_path()) << "a file where the saved directory belongs";
  auto rec = start_runner();
  EXPECT_EQ(zurno({"start", "web"}).out, "Started 1 task.\n");
  auto procs = started({"web"});

  Ran down = zurno({"down"});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.out, "");
  EXPECT_TRUE(down.err.starts_with("Error: the runner stopped without saving its tasks: ")) << down.err;
  EXPECT_TRUE(wait_gone(pid_t(rec.owner.pid)));
  expect_no_task_process(procs);
  EXPECT_EQ(zurno({"runner", "status"}).out, "No runner.\n");
}

// A background runner's own directory is `/`: tasks that name no directory run in the project's
// root, whether configured or added without one (as the console adds them).
TEST_F(RunnerCommandsTest, TasksWithoutACwdRunInTheProjectRoot) {
  write_config("tasks:\n  here:\n    cmd: [sh, -c, 'echo \"at $(pwd -P)\"; exec sleep 600']\n");
  start_runner();
  EXPECT_EQ(zurno({"start", "here"}).out, "Started 1 task.\n");
  RawClient client(paths().sock);
  auto added = client.call(
      R"({"type":"request","id":1,"method":"command","params":{"command":"add","target":"added",)"
      R"("cmd":["sh","-c","echo \"at $(pwd -P)\"; exec sleep 600"]}})");
  ASSERT_TRUE(added && added->find("error") == std::string::npos) << added.value_or("<no answer>");
  zurno({"start", "added"});
  for (std::string task : {"here", "added"}) {
    std::string screen;
    auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline && screen.find("at /") == std::string::npos) {
      screen = zurno({"screen", task}).out;
      std::this_thread::sleep_for(10ms);
    }
    // The row is padded with blanks to the screen's width.
    std::string line = "at " + root().string();
    auto at = screen.find(line);
    ASSERT_NE(at, std::string::npos) << task << ": " << screen;
    EXPECT_TRUE(at + line.size() == screen.size() || std::isspace(static_cast<unsigned char>(screen[at + line.size()])))
        << task << ": " << screen;
  }
}

TEST_F(RunnerCommandsTest, ATaskThatIgnoresSigtermHoldsDownOnlyForItsStopTimeout) {
  fs::path pid_file = root() / "stubborn.pid";
  write_config(fmt::format(
      "tasks:\n"
      "  stubborn:\n"
      "    cmd: [sh, -c, 'trap \"\" TERM; echo $$ > {0}.tmp && mv {0}.tmp {0}; while :; do sleep 0.1; done']\n"
      "    stop: {{timeout: 1s}}\n",
      pid_file.string()));
  auto rec = start_runner();
  EXPECT_EQ(zurno({"start", "stubborn"}).out, "Started 1 task.\n");
  TaskProcs procs{{pid_of("stubborn")}, {pid_of("stubborn")}};

  auto before = Clock::now();
  Ran down = zurno({"down"});
  auto took = Clock::now() - before;
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(down.out, "Runner stopped; `zurno up` brings the tasks back.\n");
  EXPECT_EQ(down.err, "") << "the runner stopped on its own: no kill line";
  // The task's own 1 s bound was waited for. That this bound, not the 10 s default, was used is
  // checked where time is a clock the test holds (the tests that build a task's settings, and
  // those of the stop loop): an upper bound on elapsed time here would fail on a loaded machine
  // without a fault.
  EXPECT_GE(took, 900ms);
  EXPECT_TRUE(wait_gone(pid_t(rec.owner.pid)));
  expect_no_task_process(procs);
}

TEST_F(RunnerCommandsTest, AStoppedRunnerIsKilledWithItsTasksAfterTheDeadline) {
  write_config("tasks:\n" + task("web") + task("db"));
  auto rec = start_runner();
  EXPECT_EQ(zurno({"start", "web"}).out, "Started 1 task.\n");
  EXPECT_EQ(zurno({"start", "db"}).out, "Started 1 task.\n");
  auto procs = started({"web", "db"});
  procs.sessions.push_back(pid_t(rec.owner.sid));
  ASSERT_EQ(rec.owner.sid, rec.owner.pid) << "a detached runner leads its own session";

  ASSERT_EQ(zurno::testing::send_signal(pid_t(rec.owner.pid), SIGSTOP), 0);
  Ran stop;
  Clock::duration took{};
  {
    ScopedEnv short_deadline(cli::kStopDeadlineTestVar, "3000");
    auto before = Clock::now();
    stop = zurno({"runner", "stop"});
    took = Clock::now() - before;
  }
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.err, fmt::format("Runner did not stop within 3s; killed pid {}.\n", rec.owner.pid));
  EXPECT_EQ(stop.out, "Runner stopped. Tasks were not saved; `zurno down` keeps them.\n");
  EXPECT_GE(took, 2900ms) << "asked once (2 s at most), killed at the deadline";
  EXPECT_TRUE(wait_gone(pid_t(rec.owner.pid)));
  expect_no_task_process(procs);
  EXPECT_FALSE(record()) << "the killed runner's files are removed";
}

// A runner killed by `down` before it wrote the saved tasks promises nothing back: the tasks were
// not saved, exactly as when its save fails, in text and JSON alike. A `down` that saved still
// promises them.
TEST_F(RunnerCommandsTest, ADownThatKilledTheRunnerBeforeItSavedIsAnError) {
  write_config("tasks:\n" + task("web"));
  for (bool json : {false, true}) {
    auto rec = start_runner();
    EXPECT_EQ(zurno({"start", "web"}).out, "Started 1 task.\n");
    Ran spawned = zurno({"spawn", "extra", "--", "sh", "-c", script("extra")});
    EXPECT_EQ(spawned.out, "Spawned extra.\n") << spawned.err;
    auto procs = started({"web", "extra"});
    procs.sessions.push_back(pid_t(rec.owner.sid));

    ASSERT_EQ(zurno::testing::send_signal(pid_t(rec.owner.pid), SIGSTOP), 0);
    Ran down;
    {
      ScopedEnv short_deadline(cli::kStopDeadlineTestVar, "1000");
      down = zurno(json ? std::vector<std::string>{"--json", "down"} : std::vector<std::string>{"down"});
    }
    bool killed = wait_gone(pid_t(rec.owner.pid));
    // Left stopped, it is let go for the fixture to stop it with its tasks.
    if (!killed) zurno::testing::send_signal(pid_t(rec.owner.pid), SIGCONT);
    ASSERT_TRUE(killed) << "down left the stopped runner: " << down.err;
    EXPECT_EQ(down.status, 1) << json;
    EXPECT_EQ(down.out, "") << json;
    EXPECT_EQ(down.err, fmt::format("Runner did not stop within 1s; killed pid {}.\n"
                                    "Error: the runner stopped without saving its tasks: it was killed before writing "
                                    "them: Quit request timed out after 2s\n",
                                    rec.owner.pid))
        << json;
    expect_no_task_process(procs);
    EXPECT_FALSE(record()) << "the killed runner's files are removed";
    EXPECT_FALSE(fs::exists(saved_file()));
    for (auto name : {"web", "web-child", "extra", "extra-child"}) fs::remove(root() / (std::string(name) + ".pid"));
  }

  auto rec = start_runner();
  EXPECT_EQ(zurno({"start", "web"}).out, "Started 1 task.\n");
  expect_saving_down(rec, started({"web"}));
}

// A `down` whose request the runner never answered cannot tell from the runner that the tasks were
// saved, whoever ended it: another `down` that killed it, or a kill by hand. Only a save written
// since it began is promised back.
TEST_F(RunnerCommandsTest, ADownLeftUnansweredPromisesNothingItCannotSee) {
  write_config("tasks:\n" + task("web"));
  {
    SCOPED_TRACE("killed by an earlier down");
    auto rec = start_runner();
    EXPECT_EQ(zurno({"start", "web"}).out, "Started 1 task.\n");
    auto procs = started({"web"});
    procs.sessions.push_back(pid_t(rec.owner.sid));
    auto before = children_of_this_process();
    ASSERT_EQ(zurno::testing::send_signal(pid_t(rec.owner.pid), SIGSTOP), 0);
    auto first = pending_down("1000", 1);
    // The first down is held until the second asks too, so that it is the one that kills.
    pid_t first_pid = 0;
    for (pid_t pid : children_of_this_process())
      if (std::find(before.begin(), before.end(), pid) == before.end()) first_pid = pid;
    ASSERT_NE(first_pid, 0);
    ASSERT_EQ(zurno::testing::send_signal(first_pid, SIGSTOP), 0);
    auto second = pending_down("15000", 2);
    ASSERT_EQ(zurno::testing::send_signal(first_pid, SIGCONT), 0);
    Ran killed_it = first.get();
    Ran after = second.get();
    bool gone = wait_gone(pid_t(rec.owner.pid));
    if (!gone) zurno::testing::send_signal(pid_t(rec.owner.pid), SIGCONT);
    ASSERT_TRUE(gone) << killed_it.err;
    EXPECT_EQ(killed_it.status, 1);
    EXPECT_EQ(killed_it.err, fmt::format("Runner did not stop within 1s; killed pid {}.\n"
                                         "Error: the runner stopped without saving its tasks: it was killed before "
                                         "writing them: Quit request timed out after 2s\n",
                                         rec.owner.pid));
    EXPECT_TRUE(unsaved_unanswered(after)) << after.status << "\n" << after.out << after.err;
    expect_no_task_process(procs);
    EXPECT_FALSE(fs::exists(saved_file()));
    for (auto name : {"web", "web-child"}) fs::remove(root() / (std::string(name) + ".pid"));
  }
  {
    SCOPED_TRACE("killed by hand");
    auto rec = start_runner();
    EXPECT_EQ(zurno({"start", "web"}).out, "Started 1 task.\n");
    auto procs = started({"web"});
    ASSERT_EQ(zurno::testing::send_signal(pid_t(rec.owner.pid), SIGSTOP), 0);
    auto down = pending_down("15000", 1);
    ASSERT_EQ(zurno::testing::send_signal(pid_t(rec.owner.pid), SIGKILL), 0);
    Ran ran = down.get();
    EXPECT_TRUE(wait_gone(pid_t(rec.owner.pid)));
    EXPECT_TRUE(unsaved_unanswered(ran)) << ran.status << "\n" << ran.out << ran.err;
    EXPECT_FALSE(fs::exists(saved_file()));
    // Nobody reaped the tasks of a runner killed by hand.
    for (pid_t pid : procs.pids) zurno::testing::send_signal(pid, SIGKILL);
    if (auto left = runner::session_processes(procs.sessions, 0))
      for (pid_t pid : *left) zurno::testing::send_signal(pid, SIGKILL);
    for (pid_t pid : procs.pids) EXPECT_TRUE(wait_gone(pid));
    expect_no_task_process(procs);
  }
}

TEST_F(RunnerCommandsTest, RunnerStartAndItsWarnings) {
  write_config("tui: {}\ntasks:\n" + task("web"));
  Ran start = zurno({"runner", "start"});
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out, fmt::format("Runner started for {}.\n", root().string()));
  EXPECT_TRUE(start.err.starts_with("Warning: 'tui' in ")) << start.err;
  auto rec = record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(zurno({"ls"}).out, "web\tidle\n") << "starting the runner starts no task";

  Ran again = zurno({"runner", "start"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, fmt::format("Runner already running (pid={}).\n", rec->owner.pid));
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(record(), rec) << "nothing changed";
}

TEST_F(RunnerCommandsTest, RunnerStopWithAndWithoutARunnerAndSavedTasks) {
  write_config("tasks:\n" + task("web"));
  Ran none = zurno({"runner", "stop"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: Runner is not running.\n");

  auto saved = saved_file();
  for (bool json : {false, true}) {
    fs::create_directories(fs::path(saved).parent_path());
    std::ofstream(saved) << "{}";
    Ran removed = zurno(json ? std::vector<std::string>{"runner", "stop", "--json"}
                             : std::vector<std::string>{"runner", "stop"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, json ? "{\"removed_saved\":true,\"stopped\":false}\n"
                                : "Runner is not running; removed its saved tasks, so the next start is fresh.\n");
    EXPECT_FALSE(fs::exists(saved));
  }

  for (bool json : {false, true}) {
    auto rec = start_runner();
    EXPECT_EQ(zurno({"start", "web"}).out, "Started 1 task.\n");
    auto procs = started({"web"});
    Ran stop = zurno(json ? std::vector<std::string>{"runner", "stop", "--json"}
                          : std::vector<std::string>{"runner", "stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, json ? "{\"removed_saved\":false,\"stopped\":true}\n"
                             : "Runner stopped. Tasks were not saved; `zurno down` keeps them.\n");
    EXPECT_TRUE(wait_gone(pid_t(rec.owner.pid)));
    expect_no_task_process(procs);
    for (auto ext : {"web.pid", "web-child.pid"}) fs::remove(root() / ext);
  }
}

TEST_F(RunnerCommandsTest, RunnerStatusInEveryForm) {
  write_config("tasks: {}\n");
  const std::string kernel = fs::canonical(ZURNO_BINARY).string();

  EXPECT_EQ(zurno({"runner", "status"}).out, "No runner.\n");
  EXPECT_EQ(zurno({"runner", "status", "--json"}).out,
            fmt::format(R"({{"selected_binary":"{}","selection_error":null,"status":"absent"}})"
                        "\n",
                        kernel));

  auto rec = start_runner();
  Ran running = zurno({"runner", "status"});
  EXPECT_EQ(running.status, 0);
  EXPECT_EQ(running.out, fmt::format("[running] pid={} socket={} version=0.10.1 kernel={}\n", rec.owner.pid,
                                     rec.socket, rec.binary));
  auto doc = parse(zurno({"runner", "status", "--json"}).out);
  EXPECT_EQ(doc["status"], "running");
  EXPECT_EQ(doc["pid"], rec.owner.pid);
  EXPECT_EQ(doc["restart_required"], false);
  EXPECT_EQ(doc["selected_binary"], kernel);
  EXPECT_TRUE(doc["selection_error"].is_null());

  // A runner that died without stopping leaves a stale record; `runner clean` removes it.
  ASSERT_EQ(zurno::testing::send_signal(pid_t(rec.owner.pid), SIGKILL), 0);
  ASSERT_TRUE(wait_gone(pid_t(rec.owner.pid)));
  Ran stale = zurno({"runner", "status"});
  EXPECT_EQ(stale.status, 0);
  EXPECT_EQ(stale.out, fmt::format("[stale] pid={} socket={} version=0.10.1 kernel={}\n", rec.owner.pid, rec.socket,
                                   rec.binary));
  doc = parse(zurno({"runner", "status", "--json"}).out);
  EXPECT_EQ(doc["status"], "stale");
  EXPECT_EQ(doc["restart_required"], false);
  EXPECT_EQ(zurno({"runner", "list"}).out,
            fmt::format("[stale] project pid={} root={} socket={} version=0.10.1\n", rec.owner.pid, rec.root,
                        rec.socket));
  EXPECT_EQ(zurno({"runner", "clean"}).out, "Removed 1 stale runtime record(s).\n");
  EXPECT_EQ(zurno({"runner", "status"}).out, "No runner.\n");
  EXPECT_EQ(zurno({"runner", "clean"}).out, "Removed 0 stale runtime record(s).\n");

  // A project file that does not load fails the start and leaves the error file.
  write_config("tasks:\n  web:\n    frobnicate: 1\n");
  EXPECT_EQ(zurno({"up"}).status, 1);
  ASSERT_TRUE(fs::exists(paths().error));
  EXPECT_TRUE(wait_owner_gone(paths().lock));
  std::string error;
  std::getline(std::ifstream(paths().error), error);
  Ran failed = zurno({"runner", "status"});
  EXPECT_EQ(failed.status, 0);
  EXPECT_EQ(failed.out, "Runner failed to start: " + error + "\n");
  doc = parse(zurno({"runner", "status", "--json"}).out);
  EXPECT_EQ(doc["status"], "failed");
  EXPECT_EQ(doc["error"], error);
  EXPECT_NE(doc["selected_binary"].is_null(), doc["selection_error"].is_null()) << doc.dump();
  EXPECT_EQ(zurno({"runner", "clean"}).out, "Removed 1 stale runtime record(s).\n") << "a failed start is cleaned too";
  EXPECT_EQ(zurno({"runner", "status"}).out, "No runner.\n");
}

TEST_F(RunnerCommandsTest, RunnerListAndCleanLeaveLiveRunnersAlone) {
  EXPECT_EQ(zurno({"runner", "list"}).out, "No runners found.\n");
  EXPECT_EQ(zurno({"runner", "list", "--json"}).out, "[]\n");
  EXPECT_EQ(zurno({"runner", "clean"}).out, "Removed 0 stale runtime record(s).\n");
  EXPECT_FALSE(fs::exists(paths().dir())) << "cleaning creates no runtime directory";

  write_config("tasks: {}\n");
  fs::path other = root().parent_path() / "other";
  fs::create_directories(other);
  std::ofstream(other / "zurno.yaml") << "tasks: {}\n";
  auto first = start_runner();
  EXPECT_EQ(zurno({"-C", other.string(), "up"}).status, 0);

  Ran list = zurno({"runner", "list"});
  std::set<std::string> lines;
  for (size_t at = 0, nl; (nl = list.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.insert(list.out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 2u) << list.out;
  EXPECT_TRUE(lines.contains(fmt::format("[running] project pid={} root={} socket={} version=0.10.1",
                                         first.owner.pid, first.root, first.socket)))
      << list.out;
  auto doc = parse(zurno({"runner", "list", "--json"}).out);
  ASSERT_EQ(doc.size(), 2u);
  std::set<std::string> roots;
  for (const auto& entry : doc) {
    EXPECT_EQ(entry["running"], true);
    EXPECT_EQ(entry.begin().key(), "binary") << "keys in ascending order";
    roots.insert(entry["root"].get<std::string>());
  }
  EXPECT_EQ(roots, (std::set<std::string>{first.root, fs::canonical(other).string()}));

  EXPECT_EQ(zurno({"runner", "clean"}).out, "Removed 0 stale runtime record(s).\n");
  auto other_record = runner::read_runner_record(
      runner::RunnerPaths::for_runner(config::RunnerIdentity{fs::canonical(other), config::RunnerKind::Project}).record);
  ASSERT_TRUE(other_record);
  EXPECT_EQ(zurno({"-C", other.string(), "runner", "stop"}).status, 0);
  EXPECT_TRUE(wait_gone(pid_t(other_record->owner.pid)));
  EXPECT_EQ(record(), first) << "the first runner is untouched";
}

}  // namespace
}  // namespace zurno::server::testing
