#pragma once
// The client side of a runner: `connect_runner` finds the runner of an identity through its files,
// starts it detached when it is not running and the caller allows that, waits until it serves and
// returns an open connection; `rpc_call` sends one request on such a connection and returns its
// result.
//
// Each call runs inside the calling task and shares nothing with other calls. File-system probes
// are short blocking calls made from the task; waits use the clock's timer. Several clients may
// connect at once: the re-check after a clean-up and the runner's own lock make sure that at most
// one runner serves an identity.
#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include "config/runner_identity.hpp"
#include "error/error.hpp"
#include "protocol/conn.hpp"
#include "protocol/rpc.hpp"
#include "runtime/clock.hpp"

namespace zurno::runner {

// How long a connect waits for a runner to serve, and how often it looks again. A runner the
// connect started is waited for past that while it holds its lock and keeps using CPU (it is
// loading): the wait then runs from the last time it was seen working.
inline constexpr std::chrono::seconds kConnectDeadline{15};
inline constexpr std::chrono::milliseconds kConnectPoll{20};

// One connected socket to a runner, before the hello. Dropping it closes the socket.
struct RunnerConn {
  protocol::FrameReader reader;
  protocol::FrameWriter writer;
};

struct ConnectOptions {
  std::shared_ptr<rt::Clock> clock = rt::system_clock();
};

asio::awaitable<Result<RunnerConn>> connect_runner(const config::RunnerIdentity& identity, bool allow_start,
                                                   ConnectOptions options = {});

// Connects, exchanges hellos, sends `request` with id 1 and returns the runner's response to it,
// whether the runner succeeded or refused. There is no time limit on the wait for the response.
asio::awaitable<Result<protocol::Response>> rpc_exchange(const protocol::RpcRequest& request,
                                                         const config::RunnerIdentity& identity, bool allow_start,
                                                         ConnectOptions options = {});

// As `rpc_exchange`, returning the result (JSON null when the response has none); a refusal is an
// error with the runner's message, or its code when the message is empty.
asio::awaitable<Result<protocol::Json>> rpc_call(const protocol::RpcRequest& request,
                                                 const config::RunnerIdentity& identity, bool allow_start,
                                                 ConnectOptions options = {});

// Refuses a peer that runs as another user than this process: "refusing the runner at {}: it
// runs as uid {}, not uid {}".
Result<void> check_peer_uid(int socket_fd, std::string_view path);

}  // namespace zurno::runner
