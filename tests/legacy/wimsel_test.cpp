// Legacy mode as its users run it: the built `wimsel` (a link to `zurno`) in a tmux pane, in a
// project directory of a temporary home, driven with keys and with the remote control.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "attach/attach_fixture.hpp"
#include "support/loopback.hpp"
#include "support/run_zurno.hpp"

namespace zurno::legacy {
namespace {

using testing::connect_loopback;
using testing::free_port;

namespace fs = std::filesystem;
using attach::testing::eventually;
using attach::testing::kBound;
using namespace std::chrono_literals;

class WimselTmux : public attach::testing::AttachTest {
 protected:
  void SetUp() override {
    AttachTest::SetUp();
    if (IsSkipped()) return;
    fs::remove(project() / "zurno.yaml");
    pane_ = open_window("w");
  }
  void TearDown() override {
    if (!IsSkipped()) {
      // Legacy mode never touches the runtime directory.
      fs::path run = std::getenv("XDG_RUNTIME_DIR");
      EXPECT_TRUE(fs::is_empty(run)) << "something was written to " << run;
    }
    AttachTest::TearDown();
  }

  std::string wimsel() const { return (fs::path(zurno_path()).parent_path() / "wimsel").string(); }
  void write(const fs::path& rel, const std::string& text) {
    fs::create_directories((project() / rel).parent_path());
    std::ofstream(project() / rel) << text;
  }
  std::string read(const fs::path& rel) {
    std::ifstream in(project() / rel);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(const fs::path& rel) { return fs::exists(project() / rel); }
  // Runs `wimsel` with `args` (already quoted for the shell) in the pane.
  void run(const std::string& args) { shell(pane_, wimsel() + " " + args); }
  // The console's quit: `q` opens the dialog, `q` stops everything.
  void quit() {
    type(pane_, "q", false);
    ASSERT_TRUE(wait_text(pane_, "Quit"));
    type(pane_, "q", false);
  }
  void expect_ended() {
    auto status = wait_status(pane_);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
  }
  // Each pid of the file (one per line) has ended.
  void expect_stopped(const fs::path& pid_file) {
    std::istringstream in(read(pid_file));
    int count = 0;
    for (pid_t pid; in >> pid; ++count) {
      fs::path proc = fs::path("/proc") / std::to_string(pid) / "stat";
      EXPECT_TRUE(eventually([&] {
        std::ifstream stat(proc);
        std::string line;
        // Gone, or a zombie waiting for this test (the subreaper) to reap it.
        return !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
      })) << "process " << pid << " is still running";
    }
    EXPECT_GT(count, 0) << "no pid in " << pid_file;
  }
  // Runs `wimsel` with the remote control at `address`, its warnings logged to ctl.log, and one
  // process, `marker`, that only an event starts.
  void start_remote_controlled(const std::string& address) {
    write("wimsel.yaml",
          "server: " + address + "\n"
          "procs:\n"
          "  marker: {shell: 'echo $$ >> marker.pid; exec sleep 1000', autostart: false}\n");
    shell(pane_, "WIMSEL_LOG=warn WIMSEL_LOG_FILE=" + (project() / "ctl.log").string() + " " + wimsel());
    ASSERT_TRUE(wait_text(pane_, "marker"));
  }
  std::string ctl(const std::string& event, const std::string& address) {
    auto r = testing::run_zurno({"--ctl", event, "--server", address}, project(), wimsel());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.err;
  }

  std::string pane_;
};

TEST_F(WimselTmux, ConfigFileProcessesAutostartAndQuit) {
  write("wimsel.yaml",
        "procs:\n"
        "  alpha: 'echo $$ >> alpha.pid; echo alpha-out; exec sleep 1000'\n"
        "  beta: {shell: 'echo $$ >> beta.pid; exec sleep 1000', autostart: false}\n");
  run("");
  auto screen = wait_text(pane_, "alpha-out");
  ASSERT_TRUE(screen);
  EXPECT_NE(screen->find("beta"), std::string::npos) << *screen;
  ASSERT_TRUE(eventually([&] { return exists("alpha.pid"); }));
  EXPECT_FALSE(exists("beta.pid")) << "a process without autostart was started";
  quit();
  expect_ended();
  expect_stopped("alpha.pid");
}

TEST_F(WimselTmux, NpmScriptsRunLocalBinaries) {
  write("package.json", R"({"name": "p", "scripts": {"hello": "hello-bin"}})");
  write("node_modules/.bin/hello-bin", "#!/bin/sh\necho $$ >> npm.pid\necho npm-ran\nexec sleep 1000\n");
  fs::permissions(project() / "node_modules/.bin/hello-bin", fs::perms::owner_all);
  run("--npm");
  ASSERT_TRUE(wait_text(pane_, "hello"));
  EXPECT_FALSE(exists("npm.pid")) << "a script started by itself";
  type(pane_, "s", false);
  ASSERT_TRUE(wait_text(pane_, "npm-ran"));
  quit();
  expect_ended();
  expect_stopped("npm.pid");
}

TEST_F(WimselTmux, ProcfileDuplicatesAreRenamed) {
  write("Procfile", "web: echo first\n# a comment\nweb: echo second\n");
  run("--procfile");
  auto screen = wait_text(pane_, "web (2)");
  ASSERT_TRUE(screen);
  quit();
  expect_ended();
}

TEST_F(WimselTmux, JustfileRecipes) {
  if (std::system("command -v just >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "`just` is not on PATH (scripts/setup.sh installs it from the npm package rust-just)";
  write("justfile", "build:\n    @echo built-by-just\n");
  run("--just");
  ASSERT_TRUE(wait_text(pane_, "build"));
  type(pane_, "s", false);
  ASSERT_TRUE(wait_text(pane_, "built-by-just"));
  quit();
  expect_ended();
}

TEST_F(WimselTmux, CommandsOnTheCommandLine) {
  // The same command twice: two processes, the second renamed; both start at once.
  run("'echo $$ >> cmd.pid; exec sleep 1000' 'echo $$ >> cmd.pid; exec sleep 1000' --names 'a b,a b'");
  ASSERT_TRUE(wait_text(pane_, "a b (2)"));
  ASSERT_TRUE(eventually([&] {
    std::istringstream in(read("cmd.pid"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n == 2;
  }));
  quit();
  expect_ended();
  expect_stopped("cmd.pid");
}

// Legacy mode runs in one process without a saver: its quit dialog offers no detach and says
// nothing of saving, and the detach key does nothing there.
TEST_F(WimselTmux, QuitDialogOnlyStops) {
  write("wimsel.yaml", "procs:\n  alpha: 'echo $$ >> alpha.pid; echo alpha-out; exec sleep 1000'\n");
  run("");
  ASSERT_TRUE(wait_text(pane_, "alpha-out"));
  type(pane_, "q", false);
  auto dialog = wait_text(pane_, "<Esc> - cancel");
  ASSERT_TRUE(dialog);
  EXPECT_NE(dialog->find("<q>   - stop all"), std::string::npos) << *dialog;
  EXPECT_EQ(dialog->find("detach"), std::string::npos) << *dialog;
  EXPECT_EQ(dialog->find("save"), std::string::npos) << *dialog;
  // Keys are taken in order: once Esc has closed the dialog, `d` has been seen by it.
  type(pane_, "d", false);
  tmux({"send-keys", "-t", pane_, "Escape"});
  ASSERT_TRUE(wait_pane(pane_, [](const std::string& s) { return s.find("<Esc> - cancel") == std::string::npos; }));
  // Still running: the console answers `q` again, and only then does everything stop.
  quit();
  expect_ended();
  expect_stopped("alpha.pid");
}

TEST_F(WimselTmux, RemoteControlRefusesWhatWouldHoldTheConsole) {
  int port = free_port();
  std::string address = "127.0.0.1:" + std::to_string(port);
  ASSERT_NO_FATAL_FAILURE(start_remote_controlled(address));

  // One client that sends nothing and keeps its connection open, one that sends 10 MB.
  int idle = connect_loopback(port);
  ASSERT_GE(idle, 0);
  std::atomic<bool> connected{false};
  std::thread huge([port, &connected] {
    int fd = connect_loopback(port);
    connected = true;
    if (fd < 0) return;
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 10; ++i)
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    ::close(fd);
  });
  // The huge client's connection is accepted before the event's.
  ASSERT_TRUE(eventually([&] { return connected.load(); }));
  ctl("{c: start-proc}", address);
  // The event is applied whatever the two before it do; they are timed out and refused.
  EXPECT_TRUE(eventually([&] { return exists("marker.pid"); }, 30s));
  huge.join();
  // The idle client is refused once its time-out has passed (closing it earlier would end its text).
  EXPECT_TRUE(eventually([&] {
    return read("ctl.log").find("Ctl server failed to read a command: no complete command within 5 seconds") !=
           std::string::npos;
  })) << read("ctl.log");
  ::close(idle);
  std::string logged = read("ctl.log");
  EXPECT_NE(logged.find("Ctl server failed to read a command: the command is larger than 65536 bytes"), std::string::npos)
      << logged;

  // A bad command is logged and changes nothing; quit ends the instance.
  int bad = connect_loopback(port);
  ASSERT_GE(bad, 0);
  ::send(bad, "{c: nope}", 9, MSG_NOSIGNAL);
  ::close(bad);
  ctl("{c: quit}", address);
  expect_ended();
  EXPECT_NE(read("ctl.log").find("Ctl server received a bad command: unknown variant `nope`"), std::string::npos);
  expect_stopped("marker.pid");
}

// Connections are read side by side, each with its own time-out: clients that send nothing do not
// queue up in front of an event (one after another they would hold it for 5 s each).
TEST_F(WimselTmux, IdleClientsDoNotDelayTheRemoteControl) {
  int port = free_port();
  std::string address = "127.0.0.1:" + std::to_string(port);
  ASSERT_NO_FATAL_FAILURE(start_remote_controlled(address));

  constexpr int kIdle = 10;
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(connect_loopback(port));
    ASSERT_GE(idle.back(), 0);
  }
  ctl("{c: start-proc}", address);
  // Well below the ten time-outs in a row that reading one connection at a time would take.
  EXPECT_TRUE(eventually([&] { return exists("marker.pid"); }, kBound));
  // Every idle client is still refused once its own time-out has passed.
  auto count_timeouts = [&] {
    std::string logged = read("ctl.log");
    int n = 0;
    for (size_t at = 0; (at = logged.find("no complete command within 5 seconds", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return count_timeouts() == kIdle; }, kBound)) << read("ctl.log");
  for (int fd : idle) ::close(fd);
  ctl("{c: quit}", address);
  expect_ended();
  expect_stopped("marker.pid");
}

TEST_F(WimselTmux, NonLoopbackAddressIsWarnedAbout) {
  int port = free_port();
  std::string log = (project() / "warn.log").string();
  shell(pane_, "WIMSEL_LOG=warn WIMSEL_LOG_FILE=" + log + " " + wimsel() + " --server 0.0.0.0:" + std::to_string(port) +
                   " 'exec sleep 1000'");
  ASSERT_TRUE(eventually([&] { return read("warn.log").find("other hosts can reach") != std::string::npos; }));
  ctl("{c: quit}", "127.0.0.1:" + std::to_string(port));
  expect_ended();
}

TEST_F(WimselTmux, StartUpFailuresEndBeforeAnyProcess) {
  int port = free_port();
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  std::string address = "127.0.0.1:" + std::to_string(port);
  run("--server " + address + " 'echo $$ >> never.pid'");
  auto status = wait_status(pane_);
  ::close(holder);
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(wait_text(pane_, "Error: [server] failed to listen on " + address + ": Address already in use (os error 98)"));
  EXPECT_FALSE(exists("never.pid"));

  // A dependency on no process fails the registration before any process starts.
  write("wimsel.yaml",
        "procs:\n"
        "  a: 'echo $$ >> dep.pid; exec sleep 1000'\n"
        "  b: {shell: 'exec sleep 1000', deps: [ghost]}\n");
  run("");
  EXPECT_EQ(wait_status(pane_), 1);
  EXPECT_TRUE(wait_text(pane_, "ghost"));
  EXPECT_FALSE(exists("dep.pid"));
}

}  // namespace
}  // namespace zurno::legacy
