#include "runtime/pipe_write.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace zurno::rt {

Result<void> write_all_to_pipe(int fd, std::string_view text) {
  sigset_t pipe_set, old;
  ::sigemptyset(&pipe_set);
  ::sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  Result<void> result;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    result = fail(Error::os(err));
    // The SIGPIPE this write raised is pending while blocked: take it, unless it was blocked
    // before (then it is not ours to take).
    if (err == EPIPE && !::sigismember(&old, SIGPIPE)) {
      const timespec zero{0, 0};
      while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    break;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

}  // namespace zurno::rt
