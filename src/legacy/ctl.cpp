/*
 * Serves and sends legacy remote-control commands over TCP. `bind_ctl_server` turns the address
 * text into endpoints: a literal IP is used as is, and any other host goes through the resolver.
 * It keeps the first endpoint that opens, binds and listens. `run_ctl_server` then accepts on that
 * listener and gives each socket to a detached task, which reads until the peer closes, parses one
 * `AppEvent` and sends its action to the console task. `send_ctl_event` is the blocking client
 * side: it parses the event, connects with plain sockets, writes the re-serialized event and
 * closes, and that close is what ends the server's read.
 */
#include "legacy/ctl.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cfg/cfg.hpp"
#include "cli/output.hpp"
#include "error/os_error.hpp"
#include "legacy/app_event.hpp"
#include "legacy/yaml_val.hpp"
#include "logging/logging.hpp"
#include "runtime/runtime.hpp"

// g++ 12 misreads asio's coroutine frame allocator in awaitable functions (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zurno::legacy {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// The address split at its last colon (brackets around an IPv6 host).
Result<cfg::HostPort> host_port(std::string_view address) {
  // Splitting fails only when `split_host_port` finds no host and port, for example text without a
  // colon.
  auto hp = cfg::split_host_port(address);
  if (!hp) return fail("invalid socket address");
  return *hp;
}

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  const auto v6 = a.to_v6();
  return v6.is_loopback() || (v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback());
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(std::string_view address) {
  auto hp = CO_TRY(host_port(address));
  std::error_code ec;
  auto ip = asio::ip::make_address(hp.host, ec);
  if (!ec) {
    unsigned long port = 0;
    auto [end, perr] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
    if (perr != std::errc() || end != hp.port.data() + hp.port.size() || port > 65535)
      co_return fail("invalid port value");
    co_return std::vector<tcp::endpoint>{tcp::endpoint(ip, static_cast<uint16_t>(port))};
  }
  // Any other host, such as a name, is resolved asynchronously, and the port may then be a service
  // name.
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto results = co_await resolver.async_resolve(hp.host, hp.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(os_error(ec));
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  co_return out;
}

asio::awaitable<Result<std::shared_ptr<tcp::acceptor>>> bind_first(std::string_view address) {
  auto endpoints = co_await resolve(address);
  auto eps = CO_TRY(std::move(endpoints));
  if (eps.empty()) co_return fail("could not resolve to any address");
  auto ex = co_await asio::this_coro::executor;
  Error last("could not resolve to any address");
  // Endpoints are tried in resolver order, and each failure replaces `last`, so only the final
  // endpoint's error is reported.
  for (const auto& ep : eps) {
    auto acceptor = std::make_shared<tcp::acceptor>(ex);
    std::error_code ec;
    acceptor->open(ep.protocol(), ec);
    // Each step runs only if the previous one left `ec` clear, so the first failing step's error
    // is the one kept.
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      if (!is_loopback(ep.address()))
        ZLOG_WARN(kCtlLog,
                  "The remote control listens on {}, which other hosts can reach: anyone who can connect "
                  "drives the console, without authentication",
                  address);
      co_return acceptor;
    }
    last = os_error(ec);
  }
  co_return fail(std::move(last));
}

// The whole content of one connection, up to the limit, within the time-out.
asio::awaitable<Result<std::string>> read_payload(tcp::socket& socket) {
  // The timer starts once, before the loop, so the time-out covers the whole read, not each wait:
  // a client that trickles a byte every second is still cut off after `kCtlReadTimeout`.
  asio::steady_timer deadline(socket.get_executor(), kCtlReadTimeout);
  // Non-blocking reads drain whatever is already buffered without suspending; the task waits only
  // when the socket reports it would block.
  socket.non_blocking(true);
  std::string payload;
  char buf[16384];
  for (;;) {
    std::error_code ec;
    size_t n = socket.read_some(asio::buffer(buf), ec);
    // The command's end is the peer closing its side, so a client that never closes runs into the
    // time-out.
    if (ec == asio::error::eof) co_return payload;
    if (!ec) {
      payload.append(buf, n);
      // The check runs after appending, so up to one buffer beyond the limit is read before the
      // read fails.
      if (payload.size() > kCtlPayloadLimit) co_return failf("the command is larger than {} bytes", kCtlPayloadLimit);
      continue;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return fail(os_error(ec));
    // Both are pure waits: whichever loses takes nothing with it.
    std::error_code wait_ec, timer_ec;
    // Index 0 means the socket became readable, and the loop reads again; index 1 means the
    // deadline fired first.
    auto which = co_await (socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, wait_ec)) ||
                           deadline.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
    if (which.index() == 1) co_return failf("no complete command within {} seconds", kCtlReadTimeout.count());
  }
}

// One connection, read by a task of its own: its event goes to the console as soon as its text is
// complete, whatever the connections accepted before it are doing.
asio::awaitable<void> serve_ctl_connection(tcp::socket socket, kernel::TaskSender console) {
  // Any failure is only logged and the connection dropped; the client gets no reply either way.
  auto payload = co_await read_payload(socket);
  if (!payload) {
    ZLOG_WARN(kCtlLog, "Ctl server failed to read a command: {}", payload.error().full());
    co_return;
  }
  auto event = AppEvent::from_yaml_text(*payload);
  if (!event) {
    ZLOG_WARN(kCtlLog, "Ctl server received a bad command: {}", event.error());
    co_return;
  }
  // The event reaches the console only as an action, converted here.
  console.send(app_event_to_action(*event));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<tcp::acceptor>>> bind_ctl_server(std::string address) {
  auto bound = co_await bind_first(address);
  if (!bound) co_return failf("[server] failed to listen on {}: {}", address, bound.error().full());
  co_return std::move(*bound);
}

asio::awaitable<void> run_ctl_server(std::shared_ptr<tcp::acceptor> listener, kernel::TaskSender console) {
  // Closing the listener stops the loop; that close also makes the pending accept fail, which the
  // check below turns into a clean exit.
  while (listener->is_open()) {
    std::error_code ec;
    tcp::socket socket = co_await listener->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!listener->is_open()) break;
      ZLOG_WARN(kCtlLog, "Ctl server failed to accept a connection: {}", os_error(ec));
      continue;
    }
    auto ex = socket.get_executor();
    // Detaching lets the accept loop take the next connection at once, without waiting for this
    // one's read.
    rt::spawn_detached(ex, serve_ctl_connection(std::move(socket), console), "ctl connection");
  }
}

Result<void> send_ctl_event(std::string_view text, const std::optional<std::string>& server) {
  auto event = parse_app_event(text);
  if (!event) {
    // A text that is YAML but not an event has the reader's view printed to standard output before
    // the parse error is returned, so the user sees what was understood.
    if (auto doc = cfg::parse_yaml(text))
      TRY(cli::print_out(fmt::format("Remote command parsed as:\n{}\n", write_yaml(*doc))));
    return fail(event.error());
  }
  if (!server) return fail("Server address is not defined.");
  // The `--server` value reaches here through the plan, which puts it over the configuration's
  // address.
  auto hp = TRY(host_port(*server));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &found); rc != 0)
    return fail(::gai_strerror(rc));
  // The list is freed on every return below, whether or not a connection was made.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  if (!found) return fail("could not resolve to any addresses");
  int fd = -1;
  Error last("could not resolve to any addresses");
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error::os(errno);
      continue;
    }
    int rc;
    // A `connect` interrupted by a signal is retried on the same socket.
    do rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) break;
    last = Error::os(errno);
    ::close(fd);
    fd = -1;
  }
  // `fd` is still -1 only when every address failed; `last` then holds the final error.
  if (fd < 0) return fail(std::move(last));
  // The event is sent in its serialized form, not the user's text, so the server reads the same
  // fields the client parsed.
  std::string payload = event->serialize();
  std::string_view rest = payload;
  while (!rest.empty()) {
    // `MSG_NOSIGNAL` makes a peer that has already closed come back as an error from `send`
    // instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = Error::os(errno);
      ::close(fd);
      return fail(std::move(e));
    }
    // A short send moves `rest` forward and the loop sends the remainder.
    rest.remove_prefix(size_t(n));
  }
  ::close(fd);
  return {};
}

}  // namespace zurno::legacy
