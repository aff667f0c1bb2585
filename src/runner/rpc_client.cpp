#include "runner/rpc_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <optional>

// g++ 12 misreads asio's coroutine frame allocator (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "logging/logging.hpp"
#include "runner/kernel_pin.hpp"
#include "runner/lockfile.hpp"
#include "runner/spawn.hpp"

namespace zurno::runner {

namespace {

constexpr const char* kLogTarget = "lib::zurno::rpc_client";
constexpr std::string_view kNotRunning = "Runner is not running. Start it with `zurno up`.";

// A connected socket to the runner whose record names `path`, or the connect failure.
asio::awaitable<Result<asio::local::stream_protocol::socket>> connect_socket(std::string_view path) {
  auto endpoint = CO_TRY(protocol::unix_address(path));
  asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(Error::os(ec.value()));
  co_return std::move(socket);
}

// The CPU time used so far by the process that holds a runner's lock; none when the lock names
// no live process (no owner written yet, or it has ended).
std::optional<uint64_t> lock_owner_cpu(const RunnerPaths& paths) {
  auto owner = read_owner_info(paths.lock);
  if (!owner) return std::nullopt;
  auto info = process_start_info(static_cast<pid_t>(owner->pid));
  if (!info || info->start_time != owner->start_time || info->status == kZombieStatus) return std::nullopt;
  return info->cpu_ticks;
}

}  // namespace

Result<void> check_peer_uid(int socket_fd, std::string_view path) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return fail(Error::from_errno(fmt::format("cannot check the runner at {}", path)));
  if (cred.uid != ::geteuid())
    return failf("refusing the runner at {}: it runs as uid {}, not uid {}", path, cred.uid, ::geteuid());
  return {};
}

asio::awaitable<Result<RunnerConn>> connect_runner(const config::RunnerIdentity& identity, bool allow_start,
                                                   ConnectOptions options) {
  auto& clock = *options.clock;
  const RunnerPaths paths = RunnerPaths::for_runner(identity);
  rt::Instant deadline = clock.now() + kConnectDeadline;
  bool started = false;
  std::optional<Error> last_connect_error;
  // A runner this call started holds its lock while it loads, which a large saved project makes
  // longer than the wait. While it keeps using CPU it is working, not stuck: the wait then runs
  // from its last sign of work, so a start that is succeeding is not reported as failed.
  std::optional<uint64_t> runner_cpu;

  for (;;) {
    const RunnerStatus status = CO_TRY(runner_status(identity, paths));

    bool start = false;
    if (const auto* running = status.get<RunnerStatus::Running>()) {
      auto socket = co_await connect_socket(running->record.socket);
      if (socket) {
        CO_TRY(check_peer_uid(socket->native_handle(), running->record.socket));
        auto halves = protocol::split_socket(std::move(*socket));
        co_return RunnerConn{protocol::FrameReader::wrap(std::move(halves.read)),
                             protocol::FrameWriter::wrap(std::move(halves.write))};
      }
      last_connect_error = std::move(socket.error()).context("Failed to connect to runner");
    } else if (status.is<RunnerStatus::Absent>()) {
      if (!allow_start) co_return fail(std::string(kNotRunning));
      start = !started;
    } else if (status.is<RunnerStatus::Stale>()) {
      if (!allow_start) co_return fail(std::string(kNotRunning));
      if (started) {
        CO_TRY(cleanup_runner_files(paths));
        co_return fail("runner exited unexpectedly after starting");
      }
      start = true;
    } else if (const auto* failed = status.get<RunnerStatus::Failed>()) {
      if (!allow_start || started) co_return failf("runner failed to start: {}", failed->error);
      start = true;
    }
    // Starting: wait.
    if (started && status.is<RunnerStatus::Starting>()) {
      auto cpu = lock_owner_cpu(paths);
      if (cpu && runner_cpu && *cpu != *runner_cpu) deadline = clock.now() + kConnectDeadline;
      if (cpu) runner_cpu = cpu;
    }

    if (start) {
      CO_TRY(cleanup_runner_files(paths));
      const RunnerStatus again = CO_TRY(runner_status(identity, paths));
      // Another client was faster: take what it started instead of starting a second runner.
      if (again.is<RunnerStatus::Starting>() || again.is<RunnerStatus::Running>()) continue;
      CO_TRY(spawn_runner(identity, CO_TRY(resolve_kernel(identity.root))));
      started = true;
    }

    if (clock.now() >= deadline) {
      if (last_connect_error)
        co_return fail(std::move(*last_connect_error).context("runner stayed registered but could not be reached"));
      if (started) co_return fail("spawned runner did not become ready within 15s");
      co_return fail("Timed out waiting for runner to become ready.");
    }
    co_await clock.sleep_for(kConnectPoll);
  }
}

asio::awaitable<Result<protocol::Response>> rpc_exchange(const protocol::RpcRequest& request,
                                                         const config::RunnerIdentity& identity, bool allow_start,
                                                         ConnectOptions options) {
  auto connected = co_await connect_runner(identity, allow_start, std::move(options));
  auto conn = CO_TRY(std::move(connected));
  auto hello = co_await protocol::client_hello(conn.reader, conn.writer);
  CO_TRY(std::move(hello));
  protocol::Request wire = protocol::Request::from_rpc(request);
  wire.id = 1;
  // Named, not a temporary in the co_await: g++ 12 may destroy such temporaries twice.
  const protocol::CtlMsg message = std::move(wire);
  auto sent = co_await protocol::send_ctl(conn.writer, message);
  CO_TRY(std::move(sent));
  for (;;) {
    auto next = co_await protocol::recv_ctl(conn.reader);
    auto received = CO_TRY(std::move(next));
    if (auto* response = std::get_if<protocol::Response>(&received)) {
      if (response->id != 1) continue;
      co_return std::move(*response);
    }
    if (const auto* bye = std::get_if<protocol::Bye>(&received))
      co_return failf("runner closed the connection: {}", bye->code);
    ZLOG_DEBUG(kLogTarget, "ignoring runner message {}", protocol::debug_form(received));
  }
}

asio::awaitable<Result<protocol::Json>> rpc_call(const protocol::RpcRequest& request,
                                                 const config::RunnerIdentity& identity, bool allow_start,
                                                 ConnectOptions options) {
  auto exchanged = co_await rpc_exchange(request, identity, allow_start, std::move(options));
  auto response = CO_TRY(std::move(exchanged));
  if (response.error) co_return fail(response.error->text());
  co_return std::move(response.result).value_or(protocol::Json());
}

}  // namespace zurno::runner
