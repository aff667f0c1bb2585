#pragma once
// The terminal side of an attach session: the hello, the user's terminal under the terminal
// driver, the `attach` request, then output frames copied verbatim to the terminal and the user's
// keys, mouse, pastes, focus changes and size changes sent to the runner as `input` events, until
// the session ends. The terminal is restored before `run_attach_client` returns, on every path,
// so an error or the task's final screen is printed on the user's normal screen. While the
// terminal is the client's, SIGTERM, SIGHUP, SIGINT and SIGQUIT end the session as the end of the
// terminal's input does, rather than the process with the terminal left raw; one the process was
// started with ignored (`nohup`) stays ignored.
//
// Threads: everything runs in the calling coroutine, which alone uses the connection and writes
// the output frames; the driver's input thread reads the terminal and hands events over a
// channel. The output frames go through a second, non-blocking handle on standard output, in the
// order they came: a terminal that stops reading (XOFF, a stopped pager) holds back the frames
// but never the loop, so keys still reach the runner and the session's end is still seen; the
// writes at the end (unwritten frames, the restore, the final screen) give up after a bounded
// wait.
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "error/error.hpp"
#include "kernel/target.hpp"
#include "protocol/conn.hpp"
#include "protocol/message.hpp"
#include "runtime/clock.hpp"

namespace zurno::attach_client {

inline constexpr std::string_view kAttachClientLog = "lib::attach_client";
// How long the end of a session waits for the terminal to take what is still unwritten.
inline constexpr std::chrono::seconds kEndWriteLimit{2};
// How many bytes of output frames are read ahead of a terminal that does not take them yet. The
// runner renders nothing while its socket is full, so this bounds what a stalled terminal costs
// and still lets the session's end (a `bye` behind the frames) be seen.
inline constexpr size_t kReadAheadLimit = 4u << 20;

// The session was ended by the runner's `bye` "quit", by the runner closing the connection, or by
// the end of the terminal's input.
struct Ended {
  bool operator==(const Ended&) const = default;
};
// The task's execution finished (`until_exit`); its final state when the runner knew it.
struct TaskExited {
  std::optional<protocol::RpcState> state;
  bool operator==(const TaskExited&) const = default;
};
// The session was ended by one of kStopSignals; the command exits with 128 plus its number.
struct Interrupted {
  int signal = 0;
  bool operator==(const Interrupted&) const = default;
};
using AttachOutcome = std::variant<Ended, TaskExited, Interrupted>;

// The signals that ask a foreground client to end.
inline constexpr int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

// The exit status of a command whose session ended without an error and without a task's end:
// 128 plus the signal's number when a signal ended it, else 0.
int session_status(const AttachOutcome& outcome);

// The user's terminal: input must be a terminal; output is where frames and the restore go.
struct Stdio {
  int in = 0;
  int out = 1;
};

// A non-blocking handle of its own on an output descriptor (a new open file description, so the
// descriptor the shell shares keeps its flags), or a blocking duplicate when it can't be reopened.
class TermOut {
 public:
  static Result<TermOut> open(asio::any_io_executor ex, int fd);
  TermOut(TermOut&&) noexcept = default;
  TermOut& operator=(TermOut&&) noexcept = default;
  ~TermOut();

  int fd() const { return fd_; }
  // Bytes written, 0 when the descriptor would block.
  Result<size_t> try_write(std::string_view bytes);
  // Pure wait until a write would not block.
  asio::awaitable<void> wait_writable();
  // Writes everything, giving up with an error after `limit`.
  asio::awaitable<Result<void>> write_all(std::string_view bytes, rt::Duration limit);

 private:
  TermOut() = default;
  int fd_ = -1;
  std::optional<asio::posix::stream_descriptor> watch_;  // owns fd_ when set
};

// Runs the whole client over a fresh connection (nothing sent on it yet). The connection is
// closed when it returns.
asio::awaitable<Result<AttachOutcome>> run_attach_client(protocol::FrameReader reader, protocol::FrameWriter writer,
                                                         kernel::Target target, bool until_exit, Stdio stdio = {});

// The terminal's columns and rows: "reading the terminal size: ...".
Result<std::pair<uint16_t, uint16_t>> terminal_size(int fd);

}  // namespace zurno::attach_client
