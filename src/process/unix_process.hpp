#pragma once
// Starting the runner's children: a task's program on a new pseudo-terminal in its own session
// (`spawn_pty`), taking over such a child after a live upgrade (`adopt_pty`), and helper programs
// with their standard streams on the null device in their own process group (`spawn_plain`).
//
// Every child is reaped by `UnixProcessWaiter`; a spawn registers the caller's listener for the
// new pid. Children start with every signal at its default disposition and none blocked, and
// inherit no descriptor beyond 0, 1 and 2. The child runs in the runner's memory until its exec
// (as posix_spawn's does), so a spawn costs the same however much memory the runner holds. A spawn
// returns once the child has exec'd or ended, so it already leads its own session or process
// group and a signal to the group sent at once reaches it; the exec's own time (a slow file
// system) is waited for, so a caller that must not stall runs the spawn on the blocking pool. A
// program that is not found or not executable and a working directory that does not exist are
// found out before the child starts and fail the spawn with the system's text ("cannot execute
// `x`: No such file or directory (os error 2)"), as do a NUL byte, a variable name that cannot be
// set and a lack of terminals or processes. What still fails at the
// exec itself comes back as an exit: a terminal child prints the system's text on its terminal
// and exits with 1, a plain child exits with 127.
//
// A `PtyChild` belongs to one task on the event loop; its I/O runs on the executor it was
// registered with.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "error/error.hpp"
#include "process/process_spec.hpp"
#include "process/unix_processes_waiter.hpp"

namespace zurno::process {

// A running child on a pseudo-terminal: the master side (non-blocking, registered with the
// runtime) and the child's pid. Dropping it SIGKILLs the child (its whole group when
// `kill_group`) unless the child has already been reaped, then closes the master.
class PtyChild {
 public:
  PtyChild(asio::posix::stream_descriptor master, pid_t pid);
  PtyChild(PtyChild&& other) noexcept;
  PtyChild& operator=(PtyChild&& other) noexcept;
  ~PtyChild();

  pid_t pid() const { return pid_; }
  int master_fd() const;
  bool kill_group() const { return kill_group_; }
  void set_kill_group(bool group) { kill_group_ = group; }

  // Reads at most buf.size() bytes: the count, or 0 at the end of output (an EIO from the
  // master, once the terminal's last user closed it, is the end, not an error).
  asio::awaitable<Result<size_t>> read(std::span<char> buf);
  // A pure wait for output (takes nothing, so it may be raced with other waits), and the
  // non-blocking read to follow it: nullopt when nothing is there after all.
  asio::awaitable<void> wait_readable();
  Result<std::optional<size_t>> try_read(std::span<char> buf);
  asio::awaitable<void> wait_writable();
  // The terminal's window size, pixel sizes 0.
  Result<void> resize(uint16_t rows, uint16_t cols);

 private:
  void release();

  std::unique_ptr<asio::posix::stream_descriptor> master_;
  pid_t pid_ = 0;
  bool kill_group_ = true;
};

// Starts `spec` on a new pseudo-terminal of `rows` by `cols`, as a session leader whose
// controlling terminal it is. The master is registered on `ex`.
Result<PtyChild> spawn_pty(asio::any_io_executor ex, const ProcessSpec& spec, uint16_t rows, uint16_t cols,
                           ExitListener listener);

// Takes over a child and its pseudo-terminal master left by the runner this one replaced. The
// master is ours from the call on: when the adoption fails it is closed, so the child's terminal
// hangs up instead of staying open with no reader. Refuses the pid 0 ("pid 0") and any other pid
// that cannot be a child's; registering the exit listener is the caller's.
Result<PtyChild> adopt_pty(asio::any_io_executor ex, pid_t pid, int master_fd);

// Starts `argv` without a terminal, in its own process group, in the directory and environment
// of `spec`; returns its pid.
Result<pid_t> spawn_plain(const std::vector<std::string>& argv, const ProcessSpec& spec, ExitListener listener);

// Writes every byte, waiting while the terminal is full.
asio::awaitable<Result<void>> write_pty(PtyChild& child, std::span<const char> bytes);

// Sends `signal` to the pid, or to its process group when `group`. Refuses pids that would
// reach more than one child (0, 1 and negatives).
Result<void> kill_pid(pid_t pid, int signal, bool group);

}  // namespace zurno::process
