#include "process/unix_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_guard.hpp"
#include "process_fixture.hpp"
#include "runtime/fd.hpp"
#include "support/helper_child.hpp"
#include "support/send_signal.hpp"
#include "support/temp_env.hpp"

namespace zurno::process::testing {
namespace {

namespace fs = std::filesystem;
using zurno::testing::helper_argv;
using zurno::testing::TempEnv;

using Facts = std::map<std::string, std::string>;

Facts parse_facts(std::string_view text) {
  Facts facts;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto eq = line.find('=');
    if (eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return facts;
}

ProcessSpec spec_of(std::vector<std::string> argv) { return ProcessSpec::from_argv(std::move(argv)); }

std::string pattern(size_t n) {
  std::string data(n, ' ');
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(33 + i % 94);
  return data;
}

// Reads until the end of output.
asio::awaitable<Result<std::string>> read_all(PtyChild& child, std::string out = {}) {
  char buf[8192];
  for (;;) {
    auto n = co_await child.read(buf);
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return out;
    out.append(buf, *n);
  }
}

// Reads until `out` holds `needle` (or the output ends).
asio::awaitable<bool> read_until(PtyChild& child, std::string& out, std::string needle) {
  char buf[8192];
  while (out.find(needle) == std::string::npos) {
    auto n = co_await child.read(buf);
    if (!n || *n == 0) co_return false;
    out.append(buf, *n);
  }
  co_return true;
}

void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

// The state a careless runner could leak into its children: SIGPIPE ignored, a signal blocked
// in the spawning thread, and a descriptor open without close-on-exec.
class LeakyParent {
 public:
  LeakyParent() {
    old_pipe_ = ::signal(SIGPIPE, SIG_IGN);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask_);
    leaked_fd_ = ::open("/dev/null", O_RDONLY);
  }
  ~LeakyParent() {
    ::close(leaked_fd_);
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    ::signal(SIGPIPE, old_pipe_);
  }

 private:
  sighandler_t old_pipe_;
  sigset_t old_mask_;
  int leaked_fd_;
};

constexpr std::string_view kNoSignals = "0000000000000000";

// What both kinds of child must show of the `report` helper's facts: nothing inherited beyond
// 0..2 and the default signal state, and the directory and environment changes applied.
void expect_clean_start(Facts& facts, const fs::path& dir) {
  EXPECT_EQ(facts["fds"], "0,1,2");
  EXPECT_EQ(facts["sig_blocked"], kNoSignals);
  EXPECT_EQ(facts["sig_ignored"], kNoSignals);
  EXPECT_EQ(facts["cwd"], dir.string());
  EXPECT_EQ(facts["env:ZURNO_SET"], "value");
  EXPECT_EQ(facts["env:ZURNO_DROP"], "<unset>");
}

// The `report` helper in `dir`, setting ZURNO_SET and removing ZURNO_DROP.
ProcessSpec report_spec(const fs::path& dir, std::vector<std::string> args) {
  ProcessSpec spec = ProcessSpec::from_argv(helper_argv("report", std::move(args)));
  spec.cwd = dir.string();
  spec.env["ZURNO_SET"] = "value";
  spec.env["ZURNO_DROP"] = std::nullopt;
  return spec;
}

// Both ways of starting a child, for properties they share. A pty child is handed back: it
// lives (and keeps its terminal) only as long as its `PtyChild`.
struct Spawned {
  pid_t pid;
  std::optional<PtyChild> child;
};

struct Spawner {
  std::string name;
  std::function<Result<Spawned>(asio::any_io_executor, const ProcessSpec&, ExitListener)> spawn;
  int cannot_run_status;  // how a child ends that cannot run its program
};

std::vector<Spawner> spawners() {
  return {
      {"pty",
       [](asio::any_io_executor ex, const ProcessSpec& spec, ExitListener l) -> Result<Spawned> {
         auto child = spawn_pty(ex, spec, 24, 80, std::move(l));
         if (!child) return fail(child.error());
         pid_t pid = child->pid();
         return Spawned{pid, std::move(*child)};
       },
       1},
      {"plain",
       [](asio::any_io_executor, const ProcessSpec& spec, ExitListener l) -> Result<Spawned> {
         std::vector<std::string> argv{spec.prog};
         argv.insert(argv.end(), spec.args.begin(), spec.args.end());
         auto pid = spawn_plain(argv, spec, std::move(l));
         if (!pid) return fail(pid.error());
         return Spawned{*pid, std::nullopt};
       },
       127},
  };
}

class ProcessTest : public ReaperTest {
 protected:
  // Starts `spec` the spawner's way; the child's exit arrives on the receiver.
  std::pair<Result<Spawned>, rt::Receiver<kernel::ExitInfo>> start(const Spawner& spawner, const ProcessSpec& spec) {
    auto [tx, rx] = rt::unbounded<kernel::ExitInfo>();
    auto r = spawner.spawn(ex(), spec, exit_channel_listener(std::move(tx)));
    return {std::move(r), std::move(rx)};
  }

  TempEnv env_;
  fs::path dir_ = fs::canonical(env_.root());
};

TEST(ProcessSpecTest, FromArgv) {
  EXPECT_EQ(ProcessSpec::from_argv({}), ProcessSpec{});
  auto spec = ProcessSpec::from_argv({"npm", "run", "dev"});
  EXPECT_EQ(spec.prog, "npm");
  EXPECT_EQ(spec.args, (std::vector<std::string>{"run", "dev"}));
  EXPECT_FALSE(spec.cwd.has_value());
  EXPECT_TRUE(spec.env.empty());
}

TEST(ProcessSpecTest, ChildEnvDropsNulNamesAndRemovesNulValues) {
  ProcessSpec spec;
  spec.env["B"] = "2";
  spec.env["A"] = std::nullopt;
  spec.env[std::string("BAD\0NAME", 8)] = "x";
  spec.env["C"] = std::string("x\0y", 3);
  std::vector<EnvChange> expected = {{"A", std::nullopt}, {"B", "2"}, {"C", std::nullopt}};
  EXPECT_EQ(child_env(spec), expected);
}

// What can't be passed to a child, and what can't run (not found, not executable, a missing
// working directory), is found out before the fork and reported as a failure with the system's
// text: it must never look like a start.
TEST_F(ProcessTest, WhatCannotRunIsRefusedBeforeTheFork) {
  auto bad_name = spec_of({"/bin/true"});
  bad_name.env["A=B"] = "1";
  auto nul_arg = spec_of({"/bin/echo", std::string("a\0b", 3)});
  auto nul_cwd = spec_of({"/bin/true"});
  nul_cwd.cwd = std::string("/tmp\0x", 6);
  write_file(dir_ / "notes.txt", "hello\n", fs::perms::owner_read | fs::perms::owner_write);
  auto missing_cwd = spec_of({"/bin/true"});
  missing_cwd.cwd = (dir_ / "missing").string();
  auto only_unrunnable = spec_of({"notes.txt"});
  only_unrunnable.env["PATH"] = dir_.string();

  struct Case {
    std::string what;
    ProcessSpec spec;
    std::string full;  // the whole error chain
  };
  const std::string dir = dir_.string();
  const std::vector<Case> cases = {
      {"variable name with =", bad_name, "invalid environment variable name `A=B`"},
      {"NUL in an argument", nul_arg, "data provided contains a nul byte"},
      {"NUL in the directory", nul_cwd, "data provided contains a nul byte"},
      {"not on PATH", spec_of({"zurno-no-such-program"}),
       "cannot execute `zurno-no-such-program`: No such file or directory (os error 2)"},
      {"empty program", spec_of({""}), "cannot execute ``: No such file or directory (os error 2)"},
      {"missing path", spec_of({"/nonexistent/prog"}), "cannot execute `/nonexistent/prog`: No such file or directory (os error 2)"},
      {"not executable", spec_of({dir + "/notes.txt"}), "cannot execute `" + dir + "/notes.txt`: Permission denied (os error 13)"},
      {"found on PATH but not executable", only_unrunnable, "cannot execute `notes.txt`: Permission denied (os error 13)"},
      {"a directory", spec_of({dir}), "cannot execute `" + dir + "`: Permission denied (os error 13)"},
      {"missing directory", missing_cwd,
       "cannot change directory to `" + dir + "/missing`: No such file or directory (os error 2)"},
  };
  for (const auto& spawner : spawners())
    for (const auto& c : cases) {
      SCOPED_TRACE(spawner.name + ": " + c.what);
      auto [r, rx] = start(spawner, c.spec);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().full(), c.full);
      EXPECT_TRUE(rx.is_closed()) << "a failed start must never look like a start";
      EXPECT_FALSE(rx.try_recv().has_value());
    }

  auto [tx, rx] = rt::unbounded<kernel::ExitInfo>();
  auto empty = spawn_plain({}, {}, exit_channel_listener(std::move(tx)));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().full(), "empty command");
  EXPECT_TRUE(rx.is_closed());
}

// A child that cannot be made (the user may start no more processes) fails the spawn with the
// system's text.
TEST_F(ProcessTest, AChildThatCannotBeMadeFailsTheSpawn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to become another user to limit its processes";
  auto [tx, rx] = rt::unbounded<kernel::ExitInfo>();
  auto child = spawn_pty(ex(), spec_of(helper_argv("spawn_without_processes")), 24, 80,
                         exit_channel_listener(std::move(tx)));
  ASSERT_TRUE(child.has_value()) << child.error().full();
  auto output = run(read_all(*child));
  ASSERT_TRUE(output.has_value());
  ASSERT_TRUE(output->has_value()) << output->error().full();
  EXPECT_EQ(**output,
            "plain: cannot start a process: Resource temporarily unavailable (os error 11)\r\n"
            "pty: cannot start a process: Resource temporarily unavailable (os error 11)\r\n");
  auto exit = await_exit(rx, child->pid());
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0);
}

// What only the exec itself finds out (here a program held open for writing: "Text file busy")
// comes back as an exit: a terminal shows the system's text and the child exits with 1; a helper
// child exits with 127.
TEST_F(ProcessTest, AnExecThatFailsInTheChildEndsItAsItsKindSays) {
  const auto prog = dir_ / "busy";
  write_file(prog, "#!/bin/sh\nexit 0\n", fs::perms::owner_all);
  int writer = ::open(prog.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  for (const auto& spawner : spawners()) {
    SCOPED_TRACE(spawner.name);
    auto [r, rx] = start(spawner, spec_of({prog.string()}));
    ASSERT_TRUE(r.has_value()) << r.error().full();
    if (auto& child = r->child) {
      auto output = run(read_all(*child));
      ASSERT_TRUE(output.has_value());
      ASSERT_TRUE(output->has_value()) << output->error().full();
      EXPECT_EQ(**output, "Text file busy\r\n");
    }
    auto exit = await_exit(rx, r->pid);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(*exit, (kernel::ExitInfo{spawner.cannot_run_status, std::nullopt, false}));
  }
  ::close(writer);
}

TEST_F(ProcessTest, ProgramsAreFoundAsExecvpFindsThem) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  const auto exec_perms = fs::perms::owner_all;
  // Found second on PATH after a file that is not executable; PATH is the child's own.
  write_file(dir_ / "a" / "tool", "#!/bin/sh\nexit 1\n", fs::perms::owner_read);
  write_file(dir_ / "b" / "tool", "#!/bin/sh\nexit 6\n", exec_perms);
  // No "#!": run by /bin/sh, with its arguments.
  write_file(dir_ / "script", "exit $1\n", exec_perms);

  auto on_path = spec_of({"tool"});
  on_path.env["PATH"] = (dir_ / "a").string() + ":" + (dir_ / "b").string();
  auto script = spec_of({(dir_ / "script").string(), "9"});
  auto relative = spec_of({"./script", "8"});
  relative.cwd = dir_.string();

  struct Case {
    std::string what;
    ProcessSpec spec;
    int code;
  };
  const std::vector<Case> cases = {{"PATH search", on_path, 6}, {"script without #!", script, 9},
                                   {"relative to cwd", relative, 8}};
  for (const auto& spawner : spawners())
    for (const auto& c : cases) {
      SCOPED_TRACE(spawner.name + ": " + c.what);
      auto [r, rx] = start(spawner, c.spec);
      ASSERT_TRUE(r.has_value()) << r.error().full();
      auto exit = await_exit(rx, r->pid);
      ASSERT_TRUE(exit.has_value());
      EXPECT_EQ(exit->code, c.code);
    }
}

TEST_F(ProcessTest, PlainChildLeadsItsGroupOnTheNullDeviceAndInheritsNothingElse) {
  ::setenv("ZURNO_DROP", "runner", 1);
  auto out = dir_ / "facts";
  ProcessSpec spec = report_spec(dir_, {out.string(), "ZURNO_SET", "ZURNO_DROP", "HOME"});
  spec.env[std::string("ZURNO\0X", 7)] = "x";
  auto [tx, rx] = rt::unbounded<kernel::ExitInfo>();
  pid_t pid = 0;
  {
    LeakyParent leaky;
    std::vector<std::string> argv{spec.prog};
    argv.insert(argv.end(), spec.args.begin(), spec.args.end());
    auto spawned = spawn_plain(argv, spec, exit_channel_listener(std::move(tx)));
    ASSERT_TRUE(spawned.has_value()) << spawned.error().full();
    pid = *spawned;
  }
  ::unsetenv("ZURNO_DROP");
  auto exit = await_exit(rx, pid);
  ASSERT_TRUE(exit.has_value());
  ASSERT_EQ(exit->code, 0);

  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto facts = parse_facts(text);
  EXPECT_EQ(facts["group_leader"], "1");
  EXPECT_EQ(facts["session_leader"], "0");
  for (auto fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(facts[fd], "/dev/null") << fd;
  expect_clean_start(facts, dir_);
  EXPECT_EQ(facts["env:HOME"], std::string(std::getenv("HOME")));
}

TEST_F(ProcessTest, PtyChildLeadsItsSessionOnItsTerminalAndInheritsNothingElse) {
  ::setenv("ZURNO_DROP", "runner", 1);
  ProcessSpec spec = report_spec(dir_, {"-", "ZURNO_SET", "ZURNO_DROP"});
  auto [tx, rx] = rt::unbounded<kernel::ExitInfo>();
  std::optional<PtyChild> child;
  {
    LeakyParent leaky;
    auto spawned = spawn_pty(ex(), spec, 33, 101, exit_channel_listener(std::move(tx)));
    ASSERT_TRUE(spawned.has_value()) << spawned.error().full();
    child.emplace(std::move(*spawned));
  }
  ::unsetenv("ZURNO_DROP");
  auto output = run(read_all(*child));
  ASSERT_TRUE(output.has_value());
  ASSERT_TRUE(output->has_value()) << output->error().full();
  auto exit = await_exit(rx, child->pid());
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0) << **output;

  auto facts = parse_facts(**output);
  EXPECT_EQ(facts["session_leader"], "1");
  EXPECT_EQ(facts["group_leader"], "1");
  EXPECT_EQ(facts["ctty"], "1");
  EXPECT_EQ(facts["size"], "33x101");
  EXPECT_TRUE(facts["fd0"].starts_with("/dev/pts/")) << facts["fd0"];
  EXPECT_EQ(facts["fd1"], facts["fd0"]);
  expect_clean_start(facts, dir_);
}

TEST_F(ProcessTest, OutputOfAChildThatExitsAtOnceArrivesWhole) {
  constexpr size_t kBytes = 300 * 1024;
  auto [tx, rx] = rt::unbounded<kernel::ExitInfo>();
  auto child = spawn_pty(ex(), spec_of(helper_argv("flood", {std::to_string(kBytes)})), 24, 80,
                         exit_channel_listener(std::move(tx)));
  ASSERT_TRUE(child.has_value()) << child.error().full();
  auto output = run(read_all(*child));
  ASSERT_TRUE(output.has_value());
  ASSERT_TRUE(output->has_value()) << output->error().full();
  EXPECT_EQ((*output)->size(), kBytes);
  EXPECT_TRUE(**output == pattern(kBytes)) << "output differs from what the child wrote";
  auto exit = await_exit(rx, child->pid());
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0);
}

asio::awaitable<std::string> feed_sink(PtyChild& child, std::string data) {
  std::string out;
  if (!co_await read_until(child, out, "ready\n")) co_return "no ready: " + out;
  auto w = co_await write_pty(child, data);
  if (!w) co_return "write failed: " + w.error().full();
  auto rest = co_await read_all(child);
  co_return rest ? *rest : rest.error().full();
}

TEST_F(ProcessTest, WritesLargerThanTheTerminalBufferWaitAndArriveWhole) {
  constexpr size_t kBytes = 200 * 1024;
  auto [tx, rx] = rt::unbounded<kernel::ExitInfo>();
  auto child = spawn_pty(ex(), spec_of(helper_argv("sink", {std::to_string(kBytes)})), 24, 80,
                         exit_channel_listener(std::move(tx)));
  ASSERT_TRUE(child.has_value()) << child.error().full();
  std::string data = pattern(kBytes);
  uint64_t sum = 0;
  for (char c : data) sum += static_cast<unsigned char>(c);
  auto out = run(feed_sink(*child, data));
  ASSERT_TRUE(out.has_value());
  EXPECT_NE(out->find("got=" + std::to_string(kBytes) + " sum=" + std::to_string(sum)), std::string::npos) << *out;
}

asio::awaitable<std::string> ask_sizes(PtyChild& child) {
  std::string out;
  co_await write_pty(child, std::string_view("size\n"));
  if (!co_await read_until(child, out, "size=24x80")) co_return "first: " + out;
  if (auto r = child.resize(40, 120); !r) co_return r.error().full();
  co_await write_pty(child, std::string_view("size\n"));
  if (!co_await read_until(child, out, "size=40x120")) co_return "second: " + out;
  co_await write_pty(child, std::string_view("quit\n"));
  auto rest = co_await read_all(child);
  co_return rest ? "ok" : rest.error().full();
}

TEST_F(ProcessTest, ResizeReachesTheChild) {
  auto [tx, rx] = rt::unbounded<kernel::ExitInfo>();
  auto child = spawn_pty(ex(), spec_of(helper_argv("size_echo")), 24, 80, exit_channel_listener(std::move(tx)));
  ASSERT_TRUE(child.has_value()) << child.error().full();
  auto out = run(ask_sizes(*child));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "ok");
  auto exit = await_exit(rx, child->pid());
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0);
}

TEST_F(ProcessTest, AdoptedTerminalKeepsServingTheChild) {
  // A refused adoption closes the master it was handed, so the child's terminal hangs up.
  // The check watches the file handed over, not its number: once closed, the number may be
  // taken at once by an open on another thread (a sanitizer's, the reaper's).
  for (pid_t bad : {0, 1, -3}) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    rt::Fd watched(ends[0]);
    auto r = adopt_pty(ex(), bad, ends[1]);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), "pid " + std::to_string(bad));
    char byte = 0;
    errno = 0;
    EXPECT_EQ(::read(watched.get(), &byte, 1), 0) << "the master is left open (errno " << errno << ")";
  }

  auto [tx, rx] = rt::unbounded<kernel::ExitInfo>();
  auto original = spawn_pty(ex(), spec_of(helper_argv("size_echo")), 24, 80, exit_channel_listener(std::move(tx)));
  ASSERT_TRUE(original.has_value()) << original.error().full();
  int carried = ::fcntl(original->master_fd(), F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(carried, 0);
  auto adopted = adopt_pty(ex(), original->pid(), carried);
  ASSERT_TRUE(adopted.has_value()) << adopted.error().full();
  EXPECT_EQ(adopted->pid(), original->pid());
  auto out = run(ask_sizes(*adopted));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "ok");
  auto exit = await_exit(rx, adopted->pid());
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0);
}

asio::awaitable<pid_t> grandchild_of(PtyChild& child) {
  std::string out;
  if (!co_await read_until(child, out, "\n")) co_return 0;
  co_return static_cast<pid_t>(std::stoi(out.substr(out.find("gc=") + 3)));
}

TEST_F(ProcessTest, DroppingAChildKillsItAndItsGroupAsAsked) {
  for (bool group : {true, false}) {
    SCOPED_TRACE(group ? "group" : "process alone");
    auto [tx, rx] = rt::unbounded<kernel::ExitInfo>();
    auto spawned = spawn_pty(ex(), spec_of(helper_argv("group_sleeper")), 24, 80, exit_channel_listener(std::move(tx)));
    ASSERT_TRUE(spawned.has_value()) << spawned.error().full();
    std::optional<PtyChild> child(std::move(*spawned));
    child->set_kill_group(group);
    auto gc = run(grandchild_of(*child));
    ASSERT_TRUE(gc.has_value() && *gc > 0);
    pid_t pid = child->pid();
    child.reset();

    auto exit = await_exit(rx, pid);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->signal, SIGKILL);
    EXPECT_EQ(process_state(pid), 0);
    if (group) {
      EXPECT_TRUE(eventually([&] { return is_dead(*gc); }));
    } else {
      EXPECT_FALSE(is_dead(*gc));
      zurno::testing::send_signal(*gc, SIGKILL);
    }
  }
}

TEST_F(ProcessTest, KillPidSignalsChildrenAndRefusesPidsThatReachOthers) {
  for (auto [pid, group] : std::vector<std::pair<pid_t, bool>>{{0, false}, {1, true}, {1, false}, {-4, false}}) {
    auto r = kill_pid(pid, SIGTERM, group);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), "invalid pid " + std::to_string(pid));
  }
  // A spawn returns only once the child leads its own session or group, so even a signal sent
  // to the group at once reaches it.
  for (const auto& spawner : spawners()) {
    SCOPED_TRACE(spawner.name);
    auto [r, rx] = start(spawner, spec_of(helper_argv("group_sleeper")));
    ASSERT_TRUE(r.has_value()) << r.error().full();
    ASSERT_TRUE(kill_pid(r->pid, SIGTERM, true).has_value());
    auto exit = await_exit(rx, r->pid);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->signal, SIGTERM);
  }
}

// A spawn must cost the same however much memory the runner has touched. A forked child shares
// the parent's pages copy-on-write, so afterwards the parent faults on its first write to each of
// them: with 64 MiB of small pages, thousands of faults. A child that runs in the parent's
// memory until its exec leaves the pages as they were.
TEST_F(ProcessTest, SpawningLeavesTheParentsMemoryUnshared) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the ThreadSanitizer build spawns with fork, which shares the parent's pages copy-on-write";
#endif
  constexpr size_t kBytes = 64 << 20;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* mem = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  ::madvise(mem, kBytes, MADV_NOHUGEPAGE);  // one fault per small page, not per huge one
  auto* bytes = static_cast<volatile char*>(mem);
  auto touch = [&](char value) {
    for (size_t i = 0; i < kBytes; i += page) bytes[i] = value;
  };
  auto faults = [] {
    struct rusage ru {};
    ::getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_minflt;
  };
  touch(1);
  for (const auto& spawner : spawners()) {
    SCOPED_TRACE(spawner.name);
    auto [ok, rx] = start(spawner, spec_of({"/bin/sh", "-c", "exit 0"}));
    ASSERT_TRUE(ok.has_value()) << ok.error().full();
    auto before = faults();
    touch(2);
    EXPECT_LT(faults() - before, long(kBytes / page / 8));
    ASSERT_TRUE(await_exit(rx, ok->pid).has_value());
  }
  ::munmap(mem, kBytes);
}

TEST_F(ProcessTest, NothingIsAllocatedBetweenForkAndExec) {
  if (!AllocGuard::available()) GTEST_SKIP() << "the allocator can't be replaced in this build";
  AllocGuard guard;
  for (const auto& spawner : spawners()) {
    SCOPED_TRACE(spawner.name);
    auto [ok, rx] = start(spawner, spec_of({"/bin/sh", "-c", "exit 0"}));
    ASSERT_TRUE(ok.has_value()) << ok.error().full();
    auto exit = await_exit(rx, ok->pid);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 0) << "status " << kAllocInChildStatus << " means the child allocated";

    // The failure path runs in the child too: an allocation there would end it with the
    // guard's status instead of the child's own. A program held open for writing gets as far
    // as the exec and fails there.
    const auto busy = dir_ / "busy";
    write_file(busy, "#!/bin/sh\nexit 0\n", fs::perms::owner_all);
    int writer = ::open(busy.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    {
      auto [started, frx] = start(spawner, spec_of({busy.string()}));
      auto failed = started ? await_exit(frx, started->pid) : std::nullopt;
      ::close(writer);
      ASSERT_TRUE(started.has_value()) << started.error().full();
      ASSERT_TRUE(failed.has_value());
      EXPECT_EQ(failed->code, spawner.cannot_run_status);
    }
  }
}

}  // namespace
}  // namespace zurno::process::testing
