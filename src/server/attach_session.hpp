#pragma once
// Attach sessions, the runner's side: an `attach` request turns its connection into a session
// that keeps the client's terminal in step with one task's screen (output frames rendered by a
// `ScreenDiffer`) and passes the client's input and screen commands to the task. With
// `until_exit` the session ends when the task's execution is over: one last paint, the task
// removed, and the `bye` "task_exited" with the final state and screen text. A task that is still
// to run (in back-off, or idle but wanted while its dependencies get ready) is not over.
// A live upgrade freezes a session (no traffic, the record of its task, size and `until_exit`);
// the process that takes over picks it up with `resume_attach`, whose first frame resets the
// client's attributes and cursor before a full repaint.
//
// Ownership and threads: a session runs inside its connection's task and alone reads and writes
// the socket. It reads the task's shared screen under the read lock only while diffing, never
// across a suspension. Rendering is driven by the screen's notices, with no timer: a pass takes
// every waiting notice into one frame, and no notice is taken while output is still unwritten,
// so a slow client makes notices pile up (the channel is unbounded: the task never waits) and
// the next frame covers them all. The host clipboard copy runs on the blocking pool.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "kernel/kernel_message.hpp"
#include "kernel/target.hpp"
#include "protocol/conn.hpp"
#include "protocol/message.hpp"
#include "protocol/rpc.hpp"
#include "runtime/channel.hpp"
#include "server/server.hpp"

namespace zurno::attach {

inline constexpr std::string_view kAttachLog = "lib::zurno::attach";

// The connection as the connection task hands it over: its two halves, the receiving end of its
// control channel (freeze, thaw; its closing, the runner's server ending, ends the session), and
// the descriptor and client hello a freeze records.
struct SessionConn {
  protocol::FrameReader& reader;
  protocol::FrameWriter& writer;
  rt::Receiver<server::ConnCtl>& control;
  std::optional<int> fd;
  const std::optional<protocol::Hello>& hello;
};

// The state of the task with this id, or none when it is not there (or the kernel is gone).
asio::awaitable<std::optional<kernel::TaskState>> query_task_state(kernel::KernelSender kernel, kernel::TaskId task);
// Appends the OSC 52 sequence that puts `text` on the client terminal's clipboard.
void send_clipboard(std::string& out, std::string_view text);

// Answers the `attach` request with `id` (an error when the target names no single task with a
// screen: no session, no `bye`) and runs the session; the connection ends when it returns.
asio::awaitable<void> start_attach(SessionConn conn, kernel::KernelSender kernel, uint64_t id,
                                   protocol::AttachParams params);

// Picks up a session a live upgrade carried into this process: "task did not survive the upgrade"
// with the `bye` "quit" when the task is gone, else the session goes on with the carried size.
asio::awaitable<void> resume_attach(SessionConn conn, kernel::KernelSender kernel, upgrade::AttachConnection carried);

// The session loop and its end (`DetachViewer`, the `bye`, the last flush).
asio::awaitable<void> attach_session(SessionConn conn, kernel::KernelSender kernel, kernel::TaskId task,
                                     kernel::ScreenHandle screen, uint16_t width, uint16_t height, bool until_exit);

}  // namespace zurno::attach
