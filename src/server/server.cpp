#include "server/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <new>
#include <random>
#include <set>
#include <utility>

// g++ 12 misreads asio's coroutine frame allocator inside awaitable_operators (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "command_exec/hooks.hpp"
#include "error/os_error.hpp"
#include "kernel/kernel.hpp"
#include "logging/logging.hpp"
#include "process/unix_processes_waiter.hpp"
#include "protocol/rpc.hpp"
#include "runtime/runtime.hpp"
#include "task/config_tasks.hpp"
#include "upgrade/saved_tasks.hpp"
#include "server/attach_session.hpp"
#include "server/console_slot.hpp"
#include "server/live_upgrade.hpp"
#include "cli/output.hpp"
#include "server/request.hpp"
#include "server/runner_end.hpp"
#include "server/runner_logging.hpp"

namespace zurno::server {

namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using protocol::CtlMsg;
using protocol::Response;
using protocol::RpcError;
using stream = asio::local::stream_protocol;

// How long the accept loop rests after running out of descriptors or memory, so that it does not
// spin while nothing can be accepted.
constexpr auto kAcceptExhaustedPause = 100ms;
// How long a runner whose kernel loop has ended waits for its busy connections, and how often it
// looks.
constexpr auto kLastAnswersBound = 1000ms;
constexpr auto kLastAnswersPoll = 5ms;

// How many takes a connection makes in a row before it lets other tasks run.
constexpr int kTakeBudget = 32;

template <class T>
asio::awaitable<void> ignore(asio::awaitable<T> wait) {
  (void)co_await std::move(wait);
}

// --- one connection ---------------------------------------------------------------------------

class Connection {
 public:
  Connection(protocol::FrameReader reader, protocol::FrameWriter writer, std::optional<int> fd, ConnRegistration reg,
             std::shared_ptr<ServerShared> shared)
      : reader_(std::move(reader)),
        writer_(std::move(writer)),
        fd_(fd),
        reg_(std::move(reg)),
        shared_(std::move(shared)),
        // Seeded from the connection id: a random device costs more than a short request.
        rotate_(static_cast<std::uint_fast32_t>(reg_.id() % 2147483646 + 1)) {
    auto [tx, rx] = rt::unbounded<Response>();
    results_tx_ = std::move(tx);
    results_rx_ = std::move(rx);
  }

  ~Connection() { set_busy(false); }
  asio::awaitable<void> run(std::optional<CarriedRpc> carried);

 private:
  void set_busy(bool busy) {
    if (busy == busy_) return;
    busy_ = busy;
    shared_->busy_connections.fetch_add(busy ? 1 : -1);
  }
  // Sources, in the order of the rotation.
  enum Source { Client, Finished, UpgradeOutcome, Flush, Control, kSources };

  bool reading() const { return !closing_ && !frozen_ && writer_.empty(); }
  bool flushing() const { return !frozen_ && !writer_.empty(); }
  asio::awaitable<void> wait_any();
  asio::awaitable<bool> take(Source s);
  asio::awaitable<void> on_message(CtlMsg msg);
  void append(const CtlMsg& msg);
  void start_request(protocol::RpcRequest request, uint64_t id);
  void start_upgrade(protocol::UpgradeParams params, uint64_t id);
  // Answers this connection's upgrade when its task has reported a failure; false while it runs.
  bool take_upgrade_outcome();
  // Appends the responses of every running request task as they finish.
  asio::awaitable<void> collect_running();
  asio::awaitable<void> drain();
  // Handles one control message; false when the channel is closed.
  asio::awaitable<bool> on_control(ConnCtl msg);
  std::optional<upgrade::Connection> record() const {
    return frozen_connection(fd_, hello_, reader_.buffered(), writer_.buffered(),
                             upgrade::RpcConnection{upgrade_ ? std::optional(upgrade_->first) : std::nullopt});
  }
  void closed(const Error& why) {
    ZLOG_DEBUG(kServerLog, "Client connection closed: {}", why);
    closing_ = true;
  }

  protocol::FrameReader reader_;
  protocol::FrameWriter writer_;
  std::optional<int> fd_;  // the socket, owned by the halves; none: the connection can't be carried
  ConnRegistration reg_;
  std::shared_ptr<ServerShared> shared_;
  std::optional<protocol::Hello> hello_;  // the client's, once the handshake passed
  rt::Sender<Response> results_tx_;       // copied into each request task
  rt::Receiver<Response> results_rx_;
  size_t running_ = 0;           // request tasks started and not yet collected
  bool closing_ = false;         // nothing more is read from the client
  bool ended_ = false;           // a write failed: end at once, without the last phase
  bool control_closed_ = false;  // the runner's server is gone
  bool frozen_ = false;          // a live upgrade holds all traffic until a thaw
  std::optional<std::pair<uint64_t, protocol::AttachParams>> attach_;  // the attach request to hand over
  // The upgrade started by this connection while its answer is outstanding: its request id and the
  // cell on which the upgrade task reports a failure. A freeze records the id, so that the image
  // that takes over answers it with success.
  std::optional<std::pair<uint64_t, rt::ReplyReceiver<RpcError>>> upgrade_;
  bool busy_ = false;            // counted in the shared busy count
  int budget_ = kTakeBudget;     // takes left before this loop gives way
  std::minstd_rand rotate_;
};

asio::awaitable<void> Connection::run(std::optional<CarriedRpc> carried) {
  if (carried) {
    // The handshake took place in the process this connection was carried out of; an upgrade it
    // asked for has succeeded, since this process runs.
    hello_ = std::move(carried->hello);
    if (carried->pending_upgrade) {
      protocol::Json result = {{"version", std::string(protocol::kVersion)}};
      append(Response::ok(*carried->pending_upgrade, std::move(result)));
    }
  }
  for (;;) {
    if (ended_) co_return;
    if (attach_) {
      // A session lives as long as its client: the runner's end does not wait for it.
      set_busy(false);
      attach::SessionConn session{reader_, writer_, reg_.control(), fd_, hello_};
      co_await attach::start_attach(session, shared_->sender, attach_->first, std::move(attach_->second));
      co_return;
    }
    if (control_closed_ || (closing_ && running_ == 0)) break;
    // Pure waits first, then takes, from a rotating start: no source is favoured.
    bool took = false;
    auto first = static_cast<int>(rotate_() % kSources);
    Source taken = kSources;
    for (int i = 0; i < kSources && !took && !ended_; ++i) {
      taken = static_cast<Source>((first + i) % kSources);
      took = co_await take(taken);
    }
    set_busy(running_ > 0 || !writer_.empty());
    if (!took && !ended_) {
      co_await wait_any();
      budget_ = kTakeBudget;
    } else if (taken == Client || --budget_ == 0) {
      // Taking never suspends, so a client that keeps its socket full would keep this loop from
      // ever yielding: the requests it started could not run, their answers could not hold
      // reading back, and every other task of the runner would wait. Give way after each message
      // read, and after every few other takes.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      budget_ = kTakeBudget;
    }
  }
  co_await drain();
}

asio::awaitable<void> Connection::wait_any() {
  auto client = reading() ? ignore(reader_.wait_readable()) : rt::never();
  auto finished = running_ > 0 ? results_rx_.wait() : rt::never();
  auto upgrade = upgrade_ && !frozen_ ? upgrade_->second.wait() : rt::never();
  auto flush = flushing() ? ignore(writer_.wait_writable()) : rt::never();
  auto control = reg_.control().wait();
  co_await (std::move(client) || std::move(finished) || std::move(upgrade) || std::move(flush) || std::move(control));
}

asio::awaitable<bool> Connection::take(Source s) {
  switch (s) {
    case Client: {
      if (!reading()) co_return false;
      auto polled = co_await reader_.take_frame();
      if (!polled) {
        closed(polled.error());
        co_return true;
      }
      switch (polled->kind) {
        case protocol::FramePoll::Kind::Pending:
        case protocol::FramePoll::Kind::Undecoded:  // take_frame never yields it
          co_return false;
        case protocol::FramePoll::Kind::End:
          closed(Error("connection closed"));
          co_return true;
        case protocol::FramePoll::Kind::Frame:
          break;
      }
      if (polled->frame.kind == protocol::FrameKind::Out) {
        closed(Error("`recv_ctl` got OUT frame"));
        co_return true;
      }
      co_await on_message(std::move(polled->frame.ctl));
      co_return true;
    }
    case Finished: {
      if (running_ == 0) co_return false;
      auto response = results_rx_.try_recv();
      if (!response) co_return false;
      --running_;
      append(*response);
      co_return true;
    }
    case UpgradeOutcome: {
      if (!upgrade_ || frozen_) co_return false;
      co_return take_upgrade_outcome();
    }
    case Flush: {
      if (!flushing()) co_return false;
      size_t before = writer_.buffered().size();
      auto flushed = writer_.try_flush();
      if (!flushed) {
        ZLOG_DEBUG(kServerLog, "Client connection closed: {}", flushed.error());
        ended_ = true;
        co_return true;
      }
      co_return *flushed || writer_.buffered().size() != before;
    }
    case Control: {
      if (auto msg = reg_.control().try_recv()) {
        co_await on_control(std::move(*msg));
        co_return true;
      }
      if (reg_.control().is_closed()) {
        control_closed_ = true;
        co_return true;
      }
      co_return false;
    }
    case kSources:
      break;
  }
  co_return false;
}

void Connection::append(const CtlMsg& msg) {
  if (auto r = writer_.write_ctl_frame(msg); !r) {
    ZLOG_DEBUG(kServerLog, "Client connection closed: {}", r.error());
    ended_ = true;
  }
}

void Connection::start_request(protocol::RpcRequest request, uint64_t id) {
  ++running_;
  auto body = [](asio::awaitable<Response> handler, uint64_t id, rt::Sender<Response> tx) -> asio::awaitable<void> {
    auto response = co_await guarded_response(std::move(handler), id);
    // A connection that has ended no longer takes answers.
    tx.send(std::move(response));
  };
  auto handler = handle_request(std::move(request), shared_, id);
  rt::spawn_detached(shared_->tasks.ex, body(std::move(handler), id, results_tx_), "request");
}

asio::awaitable<void> Connection::collect_running() {
  while (running_ > 0 && !ended_) {
    auto response = co_await results_rx_.recv();
    if (!response) co_return;
    --running_;
    append(*response);
  }
}

asio::awaitable<void> Connection::on_message(CtlMsg msg) {
  if (!hello_) {
    const auto* hello = std::get_if<protocol::Hello>(&msg);
    if (!hello) {
      ZLOG_DEBUG(kServerLog, "Expected hello from client, got {}", protocol::debug_form(msg));
      closing_ = true;
      co_return;
    }
    auto answer = protocol::check_client_hello(*hello);
    if (auto* bye = std::get_if<protocol::Bye>(&answer)) {
      ZLOG_DEBUG(kServerLog, "Refusing client: {}", bye->message);
      append(*bye);
      closing_ = true;
      co_return;
    }
    hello_ = *hello;
    append(std::get<protocol::Hello>(answer));
    co_return;
  }
  auto* request = std::get_if<protocol::Request>(&msg);
  if (!request) {
    ZLOG_DEBUG(kServerLog, "Ignoring client message {}", protocol::debug_form(msg));
    co_return;
  }
  auto parsed = protocol::parse_request(request->method, request->params);
  if (!parsed) {
    append(Response::fail(request->id, std::move(parsed.error())));
    co_return;
  }
  auto& v = parsed->value;
  if (std::holds_alternative<protocol::AttachParams>(v)) {
    // The running requests are answered first; then the session owns the connection for good.
    co_await collect_running();
    attach_.emplace(request->id, std::get<protocol::AttachParams>(std::move(v)));
    co_return;
  }
  if (std::holds_alternative<protocol::UpgradeParams>(v)) {
    start_upgrade(std::get<protocol::UpgradeParams>(std::move(v)), request->id);
    co_return;
  }
  start_request(std::move(*parsed), request->id);
}

void Connection::start_upgrade(protocol::UpgradeParams params, uint64_t id) {
  if (upgrade_) {
    append(Response::fail(id, RpcError::make(protocol::code::kBusy, "an upgrade is in progress")));
    return;
  }
  // The runner's flag is taken here, before anything is pending: a refused request is answered
  // at once, never recorded, so no freeze can carry it across as if it had started the upgrade.
  const auto& context = shared_->context;
  bool expected = false;
  if (context && !context->upgrading.compare_exchange_strong(expected, true)) {
    append(Response::fail(id, RpcError::make(protocol::code::kBusy, "an upgrade or pause is in progress")));
    return;
  }
  auto [tx, rx] = rt::oneshot<RpcError>();
  upgrade_.emplace(id, std::move(rx));
  rt::spawn_detached(shared_->tasks.ex, handle_upgrade(std::move(params.binary), shared_, std::move(tx)), "upgrade");
}

bool Connection::take_upgrade_outcome() {
  if (!upgrade_) return false;
  auto& [id, outcome] = *upgrade_;
  if (auto error = outcome.try_recv()) {
    append(Response::fail(id, std::move(*error)));
  } else if (outcome.is_closed()) {
    append(Response::fail(id, RpcError::internal("upgrade task ended")));
  } else {
    return false;
  }
  upgrade_.reset();
  return true;
}

asio::awaitable<bool> Connection::on_control(ConnCtl msg) {
  if (std::holds_alternative<ConnCtl::Thaw>(msg.value)) {
    frozen_ = false;
    co_return true;
  }
  auto& freeze = std::get<ConnCtl::Freeze>(msg.value);
  // The answers of running requests go into the record's output, to be sent by the next process.
  co_await collect_running();
  // An earlier upgrade of this connection that failed has cleared the runner's flag and answered
  // in one step, so its answer is here: it goes out as a refusal, not carried as pending.
  take_upgrade_outcome();
  if (ended_) co_return true;  // the reply cell is dropped unanswered
  frozen_ = true;
  freeze.reply.send(record());
  co_return true;
}

asio::awaitable<void> Connection::drain() {
  co_await drain_connection(fd_, writer_, reg_.control(), reader_.buffered(), hello_, frozen_);
}

// --- accepting --------------------------------------------------------------------------------

enum class AcceptFault { Retry, Pause, Fatal };

AcceptFault classify_accept_error(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EAGAIN:
      return AcceptFault::Retry;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
      return AcceptFault::Fatal;
    default:
      // EMFILE, ENFILE, ENOBUFS, ENOMEM and whatever else the system may report for a moment.
      return AcceptFault::Pause;
  }
}

// Only the runner's own user may talk to it.
bool peer_is_owner(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    ZLOG_DEBUG(kServerLog, "Refusing client: cannot read its credentials: {}", Error::os(errno));
    return false;
  }
  if (cred.uid != ::geteuid()) {
    ZLOG_DEBUG(kServerLog, "Refusing client: it runs as uid {}, not uid {}", cred.uid, ::geteuid());
    return false;
  }
  return true;
}

void start_connection(int fd, const std::shared_ptr<ServerShared>& shared) {
  auto ex = shared->tasks.ex;
  stream::socket socket(ex);
  std::error_code ec;
  socket.assign(stream(), fd, ec);
  if (ec) {
    ::close(fd);
    ZLOG_DEBUG(kServerLog, "Server socket accept error: {}", os_error(ec));
    return;
  }
  auto halves = protocol::split_socket(std::move(socket));
  protocol::FrameReader reader(std::move(halves.read), {});
  reader.set_budget(shared->frame_budget);
  protocol::FrameWriter writer(std::move(halves.write), {});
  auto reg = register_connection(shared);
  rt::spawn_detached(ex, serve_client(std::move(reader), std::move(writer), fd, std::move(reg), shared),
                     "connection");
}

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  std::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// --- start-up ---------------------------------------------------------------------------------

// How a warning names a task that came back from the saved file.
std::string saved_task_name(const kernel::TaskAdd& item) {
  if (!item.reg.path) return fmt::format("<task:{}>", item.id.value);
  if (item.reg.space.str().empty()) return item.reg.path->str();
  return fmt::format("@{}/{}", item.reg.space.str(), item.reg.path->str());
}

// The tasks a `down` saved come back with the configured ones, in one message to the kernel; the
// file is removed once used. A refused configured task fails the start, a refused saved task is
// a warning.
asio::awaitable<Result<void>> restore_saved_tasks(const ServerShared& shared, std::vector<std::string>& warnings) {
  const auto& config = *shared.config;
  auto loaded = CO_TRY(upgrade::load_saved_tasks(*config.runner, warnings));
  if (!loaded.saved) {
    auto registered = co_await task::add_config_tasks(shared.tasks, config, shared.sender);
    CO_TRY(std::move(registered));
    if (loaded.exists) CO_TRY(upgrade::remove_saved_tasks(loaded.path));
    co_return Result<void>{};
  }
  ZLOG_INFO(kServerLog, "Restoring the saved tasks from {}", loaded.path.string());
  auto restored = CO_TRY(task::build_restored_tasks(shared.tasks, config, shared.sender, loaded.saved->tasks));
  std::set<std::string> configured;
  for (const auto& t : config.tasks) configured.insert(t.path);
  // Per item: its name in messages, and whether a configured task stands behind it (a configured
  // task and a saved one never share a path in the default space once merged).
  std::vector<std::pair<std::string, bool>> names;
  for (const auto& item : restored.items) {
    bool is_configured = item.reg.space.str().empty() && item.reg.path && configured.contains(item.reg.path->str());
    names.emplace_back(is_configured ? item.reg.path->str() : saved_task_name(item), is_configured);
  }
  auto rx = shared.sender.add_tasks(std::move(restored.items));
  auto results = co_await rx.recv();
  if (!results) co_return fail("the kernel has stopped");
  for (size_t i = 0; i < results->size() && i < names.size(); ++i) {
    const auto& r = (*results)[i];
    if (r) continue;
    if (names[i].second) co_return failf("Failed to register task '{}': {}", names[i].first, r.error().message());
    restored.warnings.push_back(fmt::format("saved task {} not restored: {}", names[i].first, r.error().message()));
  }
  CO_TRY(upgrade::remove_saved_tasks(loaded.path));
  warnings.insert(warnings.end(), restored.warnings.begin(), restored.warnings.end());
  co_return Result<void>{};
}

// The steps after the kernel loop runs; a failure here goes through the failure path.
asio::awaitable<Result<stream::acceptor>> register_and_listen(const std::shared_ptr<ServerShared>& shared,
                                                              const runner::RunnerLock& lock,
                                                              std::vector<std::string>& warnings) {
  const auto& config = *shared->config;
  // (A co_await inside CO_TRY's statement expression crashes g++ 12.)
  auto restored = co_await restore_saved_tasks(*shared, warnings);
  CO_TRY(std::move(restored));
  auto init = co_await command_exec::run_init_hook(shared->tasks, shared->sender, config);
  CO_TRY(std::move(init));
  auto fd = CO_TRY(bind_runner_socket(lock.paths.sock));
  stream::acceptor listener(shared->tasks.ex);
  std::error_code ec;
  listener.assign(stream(), fd.get(), ec);
  if (ec) co_return fail(os_error(ec));
  fd.release();
  CO_TRY(runner::write_runner_record(lock, *config.runner, warnings));
  co_return std::move(listener);
}

}  // namespace

// --- public -----------------------------------------------------------------------------------

Error exception_error(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return Error("out of memory");
  return Error(e.what());
}

ConnRegistration::~ConnRegistration() {
  if (!shared_) return;
  std::lock_guard lock(shared_->connections_mutex);
  shared_->connections.erase(id_);
}

ConnRegistration register_connection(const std::shared_ptr<ServerShared>& shared) {
  uint64_t id = shared->next_connection_id.fetch_add(1);
  auto [tx, rx] = rt::unbounded<ConnCtl>();
  {
    std::lock_guard lock(shared->connections_mutex);
    shared->connections.insert_or_assign(id, std::move(tx));
  }
  return ConnRegistration(id, std::move(rx), shared);
}

Result<rt::Fd> bind_runner_socket(const std::filesystem::path& path) {
  auto address = TRY(protocol::unix_address(path.string()));
  // The descriptor, or the errno of the step that failed.
  auto bind_once = [&]() -> std::expected<rt::Fd, int> {
    rt::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return std::unexpected(errno);
    if (::bind(fd.get(), static_cast<const sockaddr*>(address.data()), socklen_t(address.size())) != 0)
      return std::unexpected(errno);
    if (::listen(fd.get(), kListenBacklog) != 0) return std::unexpected(errno);
    return fd;
  };
  auto fd = bind_once();
  if (!fd && fd.error() == EADDRINUSE) {
    // A socket file left by a runner that died: this runner holds the lock, so nobody serves it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::os(errno));
    fd = bind_once();
  }
  if (!fd) return fail(Error::os(fd.error()));
  if (::chmod(path.c_str(), 0600) != 0) return fail(Error::os(errno));
  return std::move(*fd);
}

std::optional<upgrade::Connection> frozen_connection(std::optional<int> fd, const std::optional<protocol::Hello>& hello,
                                                     std::string_view input, std::string_view output,
                                                     upgrade::ConnectionKind kind) {
  if (!fd) return std::nullopt;
  upgrade::Connection record;
  record.fd = *fd;
  record.hello = hello;
  record.buffered_input = std::string(input);
  record.buffered_output = std::string(output);
  record.kind = std::move(kind);
  return record;
}

asio::awaitable<void> drain_connection(std::optional<int> fd, protocol::FrameWriter& writer,
                                       rt::Receiver<ConnCtl>& control, std::string_view input,
                                       const std::optional<protocol::Hello>& hello, bool frozen) {
  // Flushes until the buffer is empty. A freeze holds the flushing back, and the socket open,
  // until its thaw: the record handed to the upgrade names this descriptor, which must still be
  // this connection's when the next process takes it over.
  while (!writer.empty() || frozen) {
    if (!frozen) {
      auto flushed = writer.try_flush();
      if (!flushed || *flushed) co_return;
    }
    auto flush = frozen ? rt::never() : ignore(writer.wait_writable());
    co_await (std::move(flush) || control.wait());
    while (auto msg = control.try_recv()) {
      if (auto* freeze = std::get_if<ConnCtl::Freeze>(&msg->value)) {
        frozen = true;
        freeze->reply.send(frozen_connection(fd, hello, input, writer.buffered(), upgrade::RpcConnection{}));
      } else {
        frozen = false;
      }
    }
    if (control.is_closed()) co_return;
  }
}

asio::awaitable<void> serve_client(protocol::FrameReader reader, protocol::FrameWriter writer, std::optional<int> fd,
                                   ConnRegistration reg, std::shared_ptr<ServerShared> shared,
                                   std::optional<CarriedRpc> carried) {
  Connection conn(std::move(reader), std::move(writer), fd, std::move(reg), std::move(shared));
  co_await conn.run(std::move(carried));
}

namespace {

// A carried attach connection's job: the session's state lives in this frame.
asio::awaitable<void> resume_session(protocol::FrameReader reader, protocol::FrameWriter writer, int fd,
                                     ConnRegistration reg, std::shared_ptr<ServerShared> shared,
                                     std::optional<protocol::Hello> hello, upgrade::AttachConnection carried) {
  attach::SessionConn session{reader, writer, reg.control(), fd, hello};
  co_await attach::resume_attach(session, shared->sender, carried);
}

}  // namespace

Result<asio::awaitable<void>> carried_connection(const std::shared_ptr<ServerShared>& shared,
                                                 upgrade::Connection record) {
  int fd = record.fd;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(Error::os(errno));
  stream::socket socket(shared->tasks.ex);
  std::error_code ec;
  socket.assign(stream(), fd, ec);
  if (ec) return fail(os_error(ec));
  auto halves = protocol::split_socket(std::move(socket));
  protocol::FrameReader reader(std::move(halves.read), record.buffered_input);
  reader.set_budget(shared->frame_budget);
  protocol::FrameWriter writer(std::move(halves.write), record.buffered_output);
  auto reg = register_connection(shared);
  if (auto* attach = std::get_if<upgrade::AttachConnection>(&record.kind))
    return resume_session(std::move(reader), std::move(writer), fd, std::move(reg), shared, std::move(record.hello),
                          *attach);
  std::optional<CarriedRpc> carried;
  if (record.hello)
    carried = CarriedRpc{std::move(*record.hello), std::get<upgrade::RpcConnection>(record.kind).pending_upgrade};
  return serve_client(std::move(reader), std::move(writer), fd, std::move(reg), shared, std::move(carried));
}

asio::awaitable<void> accept_loop(stream::acceptor listener, rt::Receiver<AcceptCtl> control,
                                  std::shared_ptr<ServerShared> shared) {
  ZLOG_DEBUG(kServerLog, "Waiting for clients...");
  std::minstd_rand rotate(std::random_device{}());
  bool paused = false;
  for (;;) {
    // Control first or listener first, at random.
    bool control_first = rotate() % 2 == 0;
    bool took = false;
    for (int i = 0; i < 2 && !took; ++i) {
      if ((i == 0) == control_first) {
        if (auto msg = control.try_recv()) {
          if (auto* p = std::get_if<AcceptCtl::Pause>(&msg->value)) {
            paused = true;
            p->ack.send(true);
          } else {
            paused = false;
          }
          took = true;
        } else if (control.is_closed()) {
          co_return;
        }
        continue;
      }
      if (paused) continue;
      int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        took = true;
        if (peer_is_owner(fd))
          start_connection(fd, shared);
        else
          ::close(fd);
        continue;
      }
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) continue;
      ZLOG_DEBUG(kServerLog, "Server socket accept error: {}", Error::os(err));
      switch (classify_accept_error(err)) {
        case AcceptFault::Retry:
          took = true;
          break;
        case AcceptFault::Pause:
          co_await pause_for(std::chrono::duration_cast<std::chrono::milliseconds>(kAcceptExhaustedPause));
          took = true;
          break;
        case AcceptFault::Fatal:
          co_return;
      }
    }
    if (took) continue;
    std::error_code ec;
    if (paused)
      co_await control.wait();
    else
      co_await (control.wait() ||
                listener.async_wait(stream::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec)));
  }
}

// The kernel loop as a task whose end can be awaited; the flag tells whether it ended normally.
rt::Receiver<bool> spawn_kernel_loop(asio::any_io_executor ex, kernel::Kernel kernel) {
  auto [tx, rx] = rt::oneshot<bool>();
  asio::co_spawn(ex, kernel::Kernel::run(std::move(kernel)),
                 [tx = std::make_shared<rt::ReplySender<bool>>(std::move(tx))](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       ZLOG_ERROR(kServerLog, "Kernel loop failed: {}", x.what());
                     } catch (...) {
                     }
                   }
                   tx->send(e == nullptr);
                 });
  return std::move(rx);
}

asio::awaitable<Result<void>> serve(stream::acceptor listener, std::shared_ptr<ServerShared> shared,
                                    rt::Receiver<bool> kernel_done, std::vector<asio::awaitable<void>> carried) {
  auto [tx, rx] = rt::unbounded<AcceptCtl>();
  {
    std::lock_guard lock(shared->accept_mutex);
    shared->accept_control = std::move(tx);
  }
  rt::spawn_detached(shared->tasks.ex, accept_loop(std::move(listener), std::move(rx), shared), "accept loop");
  for (auto& job : carried) rt::spawn_detached(shared->tasks.ex, std::move(job), "connection");
  auto normal = co_await kernel_done.recv();
  auto deadline = std::chrono::steady_clock::now() + kLastAnswersBound;
  while (shared->busy_connections.load() > 0 && std::chrono::steady_clock::now() < deadline)
    co_await pause_for(std::chrono::duration_cast<std::chrono::milliseconds>(kLastAnswersPoll));
  co_await end_descendants();
  if (!normal || !*normal) co_return fail("the kernel loop did not end normally");
  co_return process::UnixProcessWaiter::uninit();
}

asio::awaitable<Result<void>> server_main(config::RunnerIdentity identity, const runner::RunnerLock& lock,
                                          std::optional<std::string> log_level) {
  auto ex = co_await asio::this_coro::executor;
  auto loaded = CO_TRY(config::load_config(identity.root));
  loaded.runner = identity;
  auto config = std::make_shared<const config::Config>(std::move(loaded));
  // Held for the runner's life: dropping it closes the log.
  auto log = CO_TRY(cli::init_zurno_logging(*config, log_level, identity.root));
  cli::print_warnings(config->warnings);
  ZLOG_INFO(kServerLog, "Lock file created for directory: {}", identity.root.string());
  CO_TRY(process::UnixProcessWaiter::init_running(ex));
  if (auto r = become_subreaper(); !r) ZLOG_WARN(kServerLog, "{}", r.error());

  kernel::Kernel kernel;
  kernel.set_saver(upgrade::task_saver(identity));
  auto sender = kernel.sender();
  task::ProcessTaskEnv tasks{ex};
  auto console_id = sender.next_id();
  auto console = console_task_registration(console_id, tasks, config);
  if (auto r = kernel.register_task(console_id, std::move(console.reg), std::move(console.spawner)); !r) {
    CO_TRY(process::UnixProcessWaiter::uninit());
    co_return failf("Failed to register console task: {}", r.error().message());
  }
  auto kernel_done = spawn_kernel_loop(ex, std::move(kernel));
  // From here on a stop signal has a kernel to stop; before, it ends the process as it would.
  auto signal_watch = watch_stop_signals(ex, sender);
  if (!signal_watch) ZLOG_WARN(kServerLog, "{}", signal_watch.error());

  auto context = std::make_shared<RunnerContext>(identity, lock, -1, log_level);
  auto shared = std::make_shared<ServerShared>(context, sender, config, tasks);
  command_exec::spawn_config_idle_hook(tasks, sender, *config, sender.task_sender(console_id));

  std::vector<std::string> warnings = config->warnings;
  Result<stream::acceptor> listening = fail("the start-up did not finish");
  // From here on the kernel runs tasks: a failure, a failed allocation among them, goes through
  // the failure path that stops them.
  try {
    listening = co_await register_and_listen(shared, lock, warnings);
  } catch (const std::exception& e) {
    listening = fail(exception_error(e));
  }
  if (!listening) {
    sender.send(kernel::KernelMsg::Down{});
    (void)co_await kernel_done.recv();
    co_await end_descendants();
    CO_TRY(process::UnixProcessWaiter::uninit());
    co_return std::unexpected(std::move(listening.error()));
  }
  ZLOG_INFO(kServerLog, "Server is listening.");
  context->listener_fd = listening->native_handle();
  co_return co_await serve(std::move(*listening), std::move(shared), std::move(kernel_done), {});
}

}  // namespace zurno::server
