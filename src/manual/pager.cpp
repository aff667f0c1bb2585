#include "manual/pager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "cli/output.hpp"
#include "config/runner_identity.hpp"
#include "logging/logging.hpp"
#include "runtime/fd.hpp"
#include "runtime/pipe_write.hpp"

extern char** environ;

namespace zurno::manual {

namespace {

// SIGINT and SIGQUIT ignored for the object's life, their earlier handlers put back after.
struct IgnoredWhilePaging {
  sigset_t signals;
  struct sigaction old_int {}, old_quit {};
  IgnoredWhilePaging() {
    ::sigemptyset(&signals);
    ::sigaddset(&signals, SIGINT);
    ::sigaddset(&signals, SIGQUIT);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &old_int);
    ::sigaction(SIGQUIT, &ignore, &old_quit);
  }
  ~IgnoredWhilePaging() {
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
  }
  IgnoredWhilePaging(const IgnoredWhilePaging&) = delete;
  IgnoredWhilePaging& operator=(const IgnoredWhilePaging&) = delete;
};

}  // namespace

std::vector<std::string> pager_words(std::optional<std::string_view> pager) {
  std::istringstream in{std::string(pager.value_or("less"))};
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (!words.empty() && words.front() == "cat") words.clear();
  return words;
}

Result<> page_output(std::string_view text) {
  const char* env = std::getenv("PAGER");
  std::optional<std::string_view> pager;
  if (env && config::is_valid_utf8(env)) pager = env;
  auto words = pager_words(pager);
  if (words.empty()) return cli::print_out(text);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return cli::print_out(text);
  rt::Fd read_end(fds[0]), write_end(fds[1]);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  if (!std::getenv("LESS")) env_strings.emplace_back("LESS=FRX");
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // Ctrl-C and Ctrl-\ in the pager reach the whole foreground group: the pager handles them,
  // and this process must not die under it and leave the pager reading the terminal behind the
  // shell. Ignored here until the pager has ended; the pager gets the default dispositions.
  IgnoredWhilePaging ignored;
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setsigdefault(&attr, &ignored.signals);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, read_end.get(), STDIN_FILENO);
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, argv.front(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (err != 0) return cli::print_out(text);
  read_end.reset();

  // A pager that quits early closes the pipe: what it did not take is dropped.
  log_err(rt::write_all_to_pipe(write_end.get(), text));
  write_end.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error::from_errno("waiting for the pager"));
  }
  return {};
}

}  // namespace zurno::manual
