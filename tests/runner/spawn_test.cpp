/*
 * Tests spawn_runner, which starts a runner detached from the client. A probe kernel, run in place
 * of zurno, writes key=value lines to a file; read_probe parses them and the test checks the
 * session, working directory, umask, arguments, standard descriptors, leaked descriptors and an
 * inherited variable. Other tests check that an exec failure is reported by the spawn itself. A
 * helper that runs as an unprivileged user with a process limit of zero checks that a failed fork
 * is reported too.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "runner/runner_fixture.hpp"
#include "runner/spawn.hpp"
#include "support/helper_child.hpp"

namespace zurno::runner::testing {
namespace {

class SpawnTest : public RunnerTest {};

// Each line is split at its first '=', so a value may itself contain '='. Lines without '=' are
// dropped, and a repeated key keeps its last value.
std::map<std::string, std::string> read_probe(const fs::path& path) {
  std::map<std::string, std::string> values;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

TEST_F(SpawnTest, DetachedRunnerHasItsOwnSessionRootDirectoryUmaskAndArguments) {
  auto id = project(make_dir("proj"));
  ::setenv("ZURNO_TEST_PROBE_MARK", "from-the-client", 1);
  int inheritable = ::open("/dev/null", O_RDONLY);  // not close-on-exec: the runner must not get it
  auto spawned = spawn_runner(id, probe_kernel());
  ::close(inheritable);
  ::unsetenv("ZURNO_TEST_PROBE_MARK");
  ASSERT_TRUE(spawned) << spawned.error().full();
  ASSERT_TRUE(eventually([&] { return fs::exists(probe_out()); }));
  auto probe = read_probe(probe_out());
  // The probe reports its own pid, and the test reaps that process.
  pid_t pid = pid_t(std::stol(probe["pid"]));
  // Adopted by this process (the subreaper), not by the client's child: reap it.
  EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);

  // The session id equals the pid, so the runner leads a new session, not the test's session.
  EXPECT_EQ(probe["sid"], probe["pid"]);
  EXPECT_NE(probe["sid"], std::to_string(::getsid(0)));
  EXPECT_EQ(probe["cwd"], "/");
  EXPECT_EQ(probe["umask"], "0027");
  // The argument line is compared with the project root and kind filled in.
  EXPECT_EQ(probe["argv"], fmt::format("runner run --dir {} --kind project", id.root.string()));
  EXPECT_EQ(probe["fd0"], "/dev/null");
  EXPECT_EQ(probe["fd1"], "/dev/null");
  EXPECT_EQ(probe["fd2"], "/dev/null");
  EXPECT_EQ(probe["extra_fds"], "0");  // nothing of the client's leaks into the runner
  // The variable set before the spawn reaches the runner unchanged.
  EXPECT_EQ(probe["mark"], "from-the-client");
}

TEST_F(SpawnTest, KernelThatCannotRunIsReportedAtOnce) {
  auto id = project(make_dir("proj"));
  fs::path garbage = tmp() / "not-a-program";
  // These bytes are no executable format, so exec fails and spawn_runner returns the error itself
  // instead of a runner starting.
  write_file(garbage, "\x01\x02\x03 not an executable format");
  fs::permissions(garbage, fs::perms::owner_all);
  auto r = spawn_runner(id, garbage);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "Error calling execvp: Exec format error (os error 8)");

  auto missing = spawn_runner(id, tmp() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), fmt::format("invalid zurno binary `{}`: No such file or directory (os error 2)",
                                                (tmp() / "missing").string()));
}

// Runs spawn_runner as the user nobody, allowed no further process: the fork must fail.
ZURNO_TEST_HELPER(spawn_without_processes) {
  rlimit none{0, 0};
  // The group is dropped before the user because a non-root process can no longer change its
  // group. Any failure exits with 3.
  if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::setrlimit(RLIMIT_NPROC, &none) != 0) return 3;
  config::RunnerIdentity id{"/", config::RunnerKind::Project};
  auto r = spawn_runner(id, "/bin/true");
  // The result is printed as one line, which the parent reads.
  std::printf("%s\n", r ? "started" : r.error().full().c_str());
  std::fflush(stdout);
  ::_exit(0);  // LeakSanitizer's check at exit starts a thread, which the limit refuses
}

TEST_F(SpawnTest, FailedForkIsAnError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to become another user to limit its processes";
  Child child("spawn_without_processes");
  // The fork failure is reported as a failure to start the runner, carrying the errno text.
  EXPECT_EQ(child.read_line(), "failed to start the runner: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace zurno::runner::testing
