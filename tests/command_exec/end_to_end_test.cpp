// A configured project in one process, without a socket: the project file loaded, its tasks
// registered in one message, commands executed against the kernel, real children started in
// dependency order and stopped dependents first.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "command_exec/command_exec.hpp"
#include "kernel/kernel.hpp"
#include "process/unix_processes_waiter.hpp"
#include "support/helper_child.hpp"
#include "support/loopback.hpp"
#include "support/send_signal.hpp"
#include "support/temp_env.hpp"
#include "task/config_tasks.hpp"

namespace {

// Appends one line to the journal the children share (O_APPEND: whole lines, never interleaved).
void journal(const std::string& path, const std::string& line) {
  // Opened for each line and closed right after, so every write lands at the current end even
  // across processes; a failed open drops the line silently.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  auto text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

sigset_t term_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return set;
}

// Held from the child's first instruction: the test stops a service as soon as it sees its start
// line, and a SIGTERM that came before the wait would end it without its stop line.
void hold_term() {
  sigset_t set = term_set();
  // SIGTERM is blocked rather than handled, so a signal that arrives early stays pending until
  // sigwait collects it.
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_term() {
  sigset_t set = term_set();
  int sig = 0;
  // Returns once SIGTERM arrives; sigwait sees it only because hold_term blocked it first.
  sigwait(&set, &sig);
}

// True when something accepts TCP connections on the loopback port; web records this to show that
// db was already listening when it started.
bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// args: journal, port. A database-like service: ready once it listens.
ZURNO_TEST_HELPER(e2e_db) {
  // Blocks SIGTERM before anything else, so a stop sent as soon as the start line appears is still
  // caught by wait_for_term.
  hold_term();
  const auto& file = args.at(0);
  journal(file, "db start " + std::to_string(::getpid()));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(args.at(1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Exit code 3 marks a failed bind or listen; the start line has already been written.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) return 3;
  wait_for_term();
  journal(file, "db stop");
  return 0;
}

// args: journal. A one-off job.
ZURNO_TEST_HELPER(e2e_job) {
  // The job does not hold SIGTERM, since it writes its one line and exits on its own.
  journal(args.at(0), "migrate run " + std::to_string(::getpid()));
  return 0;
}

// args: journal, port. The service that needs both.
ZURNO_TEST_HELPER(e2e_web) {
  hold_term();
  const auto& file = args.at(0);
  journal(file, "web start " + std::to_string(::getpid()) + (port_open(std::stoi(args.at(1))) ? " db-listening" : ""));
  wait_for_term();
  journal(file, "web stop");
  return 0;
}

}  // namespace

namespace zurno::command_exec {
namespace {

using namespace std::chrono_literals;
using command::Command;
using testing::free_port;

// Reads the journal fresh on each call; a missing file gives an empty list.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string yaml_list(const std::vector<std::string>& items) {
  std::string out = "[";
  // Renders the items as a flow-style YAML list of single-quoted strings, e.g. {a, b} becomes
  // ['a', 'b'].
  for (const auto& i : items) out += (out.size() > 1 ? ", '" : "'") + i + "'";
  return out + "]";
}

class EndToEnd : public ::testing::Test {
 protected:
  // root_ is built from env_, which is declared first; the process waiter is set up on io_ before
  // any child can start.
  EndToEnd() : root_(env_.root() / "p"), journal_(root_ / "journal") {
    std::filesystem::create_directories(root_);
    EXPECT_TRUE(process::UnixProcessWaiter::init_running(io_.get_executor()));
  }
  ~EndToEnd() override {
    // Whatever happened, no child of the test outlives it.
    for (pid_t pid : pids())
      if (::kill(pid, 0) == 0) zurno::testing::signal_group(pid, SIGKILL);
    (void)process::UnixProcessWaiter::uninit();
    // restart then poll runs whatever handlers are ready, without blocking.
    io_.restart();
    io_.poll();
  }

  // Runs the event loop until `done` holds, at most `bound`.
  template <class Pred>
  bool run_until(Pred done, std::chrono::steady_clock::duration bound = 20s) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.restart();
      // Runs at most one handler, waiting up to 20ms, so done is checked again often; restart is
      // needed because the context stops whenever it runs out of work.
      io_.run_one_for(20ms);
    }
    return true;
  }

  template <class T>
  std::optional<T> await(asio::awaitable<T> a) {
    std::optional<T> out;
    // An exception is dropped, so an awaitable that throws leaves out empty, run_until gives up
    // after its bound and the EXPECT fails.
    asio::co_spawn(io_, std::move(a), [&](std::exception_ptr e, T v) {
      if (!e) out = std::move(v);
    });
    EXPECT_TRUE(run_until([&] { return out.has_value(); }));
    return out;
  }

  static asio::awaitable<std::string> query_state(kernel::KernelSender sender, std::string name) {
    // Ls query for a glob on the name in the default space; anything but exactly one match reports
    // "<missing>".
    auto rx = sender.query(kernel::KernelQuery{kernel::KernelQuery::Kind::Ls, kernel::LocalTarget::glob({}, name)});
    auto a = co_await rx.recv();
    if (!a || a->ls.size() != 1) co_return "<missing>";
    co_return std::string(kernel::state_name(a->ls[0].state.kind));
  }
  std::string state(const kernel::KernelSender& sender, const std::string& name) {
    return await(query_state(sender, name)).value_or("<no answer>");
  }

  bool journal_has(const std::string& prefix) {
    for (const auto& l : lines_of(journal_))
      if (l.starts_with(prefix)) return true;
    return false;
  }

  std::vector<pid_t> pids() {
    std::vector<pid_t> out;
    for (const auto& l : lines_of(journal_)) {
      std::istringstream in(l);
      std::string name, what;
      pid_t pid = 0;
      // The pid is the third word: start and run lines carry one, while "db stop" and "web stop"
      // have none, so the read fails and they are skipped.
      if (in >> name >> what >> pid) out.push_back(pid);
    }
    return out;
  }

  testing::TempEnv env_;
  std::filesystem::path root_;
  std::filesystem::path journal_;
  asio::io_context io_;
};

TEST_F(EndToEnd, AProjectStartsInDependencyOrderAndStopsDependentsFirst) {
  int port = free_port();
  auto helper = [&](const std::string& name) {
    return yaml_list(testing::helper_argv(name, {journal_.string(), std::to_string(port)}));
  };
  // db becomes ready when its TCP port accepts, polled every 50ms; migrate is a job, and web
  // depends on both.
  std::ofstream(root_ / "zurno.yaml") << "tasks:\n"
                                      << "  db:\n    cmd: " << helper("e2e_db") << "\n"
                                      << "    ready: {tcp: " << port << ", interval: 50ms}\n"
                                      << "    stop: {timeout: 5s}\n"
                                      << "  migrate:\n    type: job\n    cmd: " << helper("e2e_job") << "\n"
                                      << "  web:\n    cmd: " << helper("e2e_web") << "\n"
                                      << "    deps: [db, migrate]\n"
                                      << "    stop: {timeout: 5s}\n";
  auto config = config::load_config(root_);
  ASSERT_TRUE(config) << config.error().full();
  config->runner = config::RunnerIdentity{root_, config::RunnerKind::Project};

  kernel::Kernel kernel;
  auto sender = kernel.sender();
  task::ProcessTaskEnv tasks{io_.get_executor()};
  bool loop_done = false;
  // Kernel::run owns the kernel until it returns; loop_done records that the loop has ended, which
  // Quit must bring about.
  asio::co_spawn(
      io_,
      [](kernel::Kernel k, bool* done) -> asio::awaitable<void> {
        co_await kernel::Kernel::run(std::move(k));
        *done = true;
      }(std::move(kernel), &loop_done),
      asio::detached);

  // Registration alone starts nothing, so the journal must still be empty afterwards.
  auto registered = await(task::register_config_tasks(tasks, *config, sender, false));
  ASSERT_TRUE(registered && *registered) << (registered ? registered->error().full() : "no answer");
  EXPECT_TRUE(lines_of(journal_).empty()) << "nothing starts unasked";

  // Only web is started by name; db and migrate start through its deps, and matched counts just
  // web.
  auto started = await(execute_and_wait(tasks, sender, *config, Command::targeted(Command::Verb::Start, kernel::Target::glob("web"))));
  ASSERT_TRUE(started && *started);
  EXPECT_EQ(reply_json(**started).dump(), R"({"matched":1})");

  ASSERT_TRUE(run_until([&] { return journal_has("web start"); }));
  auto up = lines_of(journal_);
  // Three lines: db and migrate in either order, then web, which must have seen db already
  // listening.
  ASSERT_EQ(up.size(), 3u);
  EXPECT_TRUE(up[2].starts_with("web start ") && up[2].ends_with(" db-listening")) << up[2];
  EXPECT_TRUE(journal_has("db start ") && journal_has("migrate run ")) << up[0] << " / " << up[1];
  ASSERT_TRUE(run_until([&] { return state(sender, "web") == "ready"; }));
  EXPECT_EQ(state(sender, "db"), "ready");
  EXPECT_EQ(state(sender, "migrate"), "done");

  auto quit = await(execute_and_wait(tasks, sender, *config, Command::plain(Command::Verb::Quit)));
  ASSERT_TRUE(quit && *quit);
  EXPECT_EQ((*quit)->kind, CommandReply::Kind::StopWithin);
  ASSERT_TRUE(run_until([&] { return loop_done; }));
  auto all = lines_of(journal_);
  // Stops go dependents first, web before db; migrate had already exited, so it writes no stop
  // line.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[3], "web stop");
  EXPECT_EQ(all[4], "db stop");
  // ESRCH from kill(pid, 0) means the process no longer exists.
  for (pid_t pid : pids()) EXPECT_EQ(::kill(pid, 0) == -1 ? errno : 0, ESRCH) << "pid " << pid << " is left";
}

}  // namespace
}  // namespace zurno::command_exec
