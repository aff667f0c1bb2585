// The built executable's path is given to the test binaries, not to this support library; the
// default argument is read only where a test calls it.
#ifndef ZURNO_BINARY
#define ZURNO_BINARY ""
#endif
#include "support/run_zurno.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support/send_signal.hpp"

namespace zurno::testing {

// Forks and execs program with args, stdout and stderr on pipes and stdin on /dev/null. It reads
// both pipes until each reaches end of file or output stalls, then reaps the child.
Ran run_zurno(const std::vector<std::string>& args, const std::filesystem::path& cwd, const std::string& program,
              std::chrono::milliseconds silence, const std::vector<Limit>& limits) {
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the exec'd program. The copies dup2 makes on descriptors
  // 1 and 2 do not carry the flag, so the child still writes to them.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    // 126 marks a failed chdir or setrlimit, and 127 below marks a failed exec, so a test can tell
    // these from the program's own status.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (const Limit& limit : limits) {
      rlimit lim{limit.value, limit.value};
      if (::setrlimit(limit.resource, &lim) != 0) ::_exit(126);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Ran ran;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&ran.out, &ran.err};
  int open_fds = 2;
  while (open_fds > 0) {
    // A poll timeout or error kills the child and leaves the loop; waitpid below then reaps it,
    // and status reads 128 + 9.
    if (::poll(fds, 2, int(silence.count())) <= 0) {
      send_signal(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP without POLLIN still gets a read, which returns 0 and closes that side, so a
      // hung-up pipe counts down open_fds.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

}  // namespace zurno::testing
