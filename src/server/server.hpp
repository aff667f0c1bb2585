#pragma once
// The runner's server: `server_main` turns a process holding a runner's lock into a serving
// runner, `serve` runs the accept loop until the kernel loop ends, and `serve_client` is the task
// of one client connection.
//
// Ownership and threads: everything runs on the runner's one event-loop thread. `ServerShared` is
// shared by reference counting among the accept loop, every connection task and every request
// task; its registry and accept-control slot are each behind their own mutex, held only for one
// insertion, removal or exchange. A connection task alone reads and writes its socket; request
// tasks never touch it, they hand their response back through the connection's result channel.
// Nothing here blocks the loop: sockets are non-blocking and waited on as pure waits, then taken.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "config/config.hpp"
#include "config/runner_identity.hpp"
#include "error/error.hpp"
#include "kernel/kernel.hpp"
#include "kernel/kernel_message.hpp"
#include "protocol/conn.hpp"
#include "protocol/message.hpp"
#include "runner/context.hpp"
#include "runner/lockfile.hpp"
#include "runtime/channel.hpp"
#include "runtime/fd.hpp"
#include "task/process_task.hpp"
#include "upgrade/snapshot_document.hpp"

namespace zurno::server {

inline constexpr std::string_view kServerLog = "lib::zurno::server";
inline constexpr int kListenBacklog = 1024;

using runner::RunnerContext;

// What the runner sends one connection through the registry. Closing the channel (the registry
// dropped) sends the connection to its last phase.
struct ConnCtl {
  // Stop all traffic and answer with the connection's snapshot record, or none when it cannot be
  // carried across (no descriptor). A connection answers only once no request of it is running.
  struct Freeze {
    rt::ReplySender<std::optional<upgrade::Connection>> reply;
  };
  // The upgrade failed: resume normal work. Harmless to a connection that is not frozen.
  struct Thaw {};
  std::variant<Freeze, Thaw> value;
};

// A connection's snapshot record from its parts; none without a descriptor.
std::optional<upgrade::Connection> frozen_connection(std::optional<int> fd, const std::optional<protocol::Hello>& hello,
                                                     std::string_view input, std::string_view output,
                                                     upgrade::ConnectionKind kind);

// What a request connection brings from the runner process it was carried out of: the client's
// hello (the handshake took place there) and the id of the `upgrade` request still unanswered.
struct CarriedRpc {
  protocol::Hello hello;
  std::optional<uint64_t> pending_upgrade;
};

// What the runner sends its accept loop.
struct AcceptCtl {
  struct Pause {
    rt::ReplySender<bool> ack;
  };
  struct Resume {};
  std::variant<Pause, Resume> value;
};

struct ServerShared {
  ServerShared(std::shared_ptr<RunnerContext> context, kernel::KernelSender sender,
               std::shared_ptr<const config::Config> config, task::ProcessTaskEnv tasks)
      : context(std::move(context)), sender(std::move(sender)), config(std::move(config)), tasks(std::move(tasks)) {}

  std::shared_ptr<RunnerContext> context;
  kernel::KernelSender sender;  // the runner's own (sender id 0)
  std::shared_ptr<const config::Config> config;
  task::ProcessTaskEnv tasks;  // where an `add` runs its process task

  std::mutex connections_mutex;
  std::map<uint64_t, rt::Sender<ConnCtl>> connections;
  std::atomic<uint64_t> next_connection_id{0};

  std::mutex accept_mutex;
  std::optional<rt::Sender<AcceptCtl>> accept_control;

  // Connections with a request running or output not yet written. When the kernel loop ends the
  // runner lets these finish, for a short bound, so that the answer to `down` or `quit` and any
  // answer already on its way reach their clients before the process ends.
  std::atomic<int> busy_connections{0};
};

// A connection's place in the registry, owned by its connection task; dropping it removes the entry.
class ConnRegistration {
 public:
  ConnRegistration(uint64_t id, rt::Receiver<ConnCtl> control, std::shared_ptr<ServerShared> shared)
      : id_(id), control_(std::move(control)), shared_(std::move(shared)) {}
  ConnRegistration(ConnRegistration&&) noexcept = default;
  ConnRegistration& operator=(ConnRegistration&&) = delete;
  ~ConnRegistration();

  uint64_t id() const { return id_; }
  rt::Receiver<ConnCtl>& control() { return control_; }

 private:
  uint64_t id_;
  rt::Receiver<ConnCtl> control_;
  std::shared_ptr<ServerShared> shared_;
};

ConnRegistration register_connection(const std::shared_ptr<ServerShared>& shared);

// Binds and listens on `path` (backlog 1024), replacing once a socket file a dead runner left,
// then makes the file 0600. The descriptor is close-on-exec and non-blocking.
Result<rt::Fd> bind_runner_socket(const std::filesystem::path& path);

// Serves one connection until it ends; fails for nobody. `fd` is the socket's descriptor (a
// connection without one cannot be carried across a live upgrade); `carried` is set for a
// connection that a live upgrade brought into this process.
asio::awaitable<void> serve_client(protocol::FrameReader reader, protocol::FrameWriter writer, std::optional<int> fd,
                                   ConnRegistration reg, std::shared_ptr<ServerShared> shared,
                                   std::optional<CarriedRpc> carried = std::nullopt);

// The last phase of a connection: flushes what is buffered, then returns (the caller drops the
// socket and the registration). A freeze meanwhile is answered with the connection's record (kind
// `rpc`, no pending upgrade) and holds the flushing, and the socket open, until its thaw; a closed
// control channel or a failed write ends it at once. `input` is the reader's unread bytes, for the record.
asio::awaitable<void> drain_connection(std::optional<int> fd, protocol::FrameWriter& writer,
                                       rt::Receiver<ConnCtl>& control, std::string_view input,
                                       const std::optional<protocol::Hello>& hello, bool frozen = false);

// Takes connections until its control channel closes or accepting fails for good. Transient
// errors (an interrupted call, an aborted connection, descriptor or memory exhaustion) are
// retried, the exhaustion kinds after a short pause.
asio::awaitable<void> accept_loop(asio::local::stream_protocol::acceptor listener, rt::Receiver<AcceptCtl> control,
                                  std::shared_ptr<ServerShared> shared);

// The kernel loop as a task whose end can be awaited; the value tells whether it ended normally.
rt::Receiver<bool> spawn_kernel_loop(asio::any_io_executor ex, kernel::Kernel kernel);

// Serves until the kernel loop ends: starts the accept loop and each carried connection's job
// (connections a live upgrade brought into this process), then waits for the kernel loop. Fails
// when the kernel loop did not end normally; else stops the child reaper.
asio::awaitable<Result<void>> serve(asio::local::stream_protocol::acceptor listener,
                                    std::shared_ptr<ServerShared> shared, rt::Receiver<bool> kernel_done,
                                    std::vector<asio::awaitable<void>> carried);

// Takes over a connection a live upgrade carried into this process: its socket made non-blocking
// and registered with the runtime, its reader and writer seeded with the carried bytes, its
// registration taken; the job serves it as a request connection or resumes its attach session.
// On failure nothing is registered and the descriptor is still the caller's to close.
Result<asio::awaitable<void>> carried_connection(const std::shared_ptr<ServerShared>& shared,
                                                 upgrade::Connection record);

// The whole life of a runner: start-up in the order the rest of the system relies on (tasks
// registered and `on_init` answered before the socket exists, the record written last), then
// serving until the kernel loop ends.
asio::awaitable<Result<void>> server_main(config::RunnerIdentity identity, const runner::RunnerLock& lock,
                                          std::optional<std::string> log_level);

}  // namespace zurno::server
