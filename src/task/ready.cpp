/*
 * Decides when a process task counts as ready, in one of two ways. For output, scan_ready_line
 * rebuilds plain text lines from the terminal stream and looks for the configured text. For probes
 * (a TCP connect, an HTTP status, a command's exit status or a file's existence), ready_loop
 * repeats ready_try every interval until one passes. The tcp, http and command tries are each
 * bounded by a time-out of at least one second. ReadyLoop runs that loop as a detached coroutine,
 * sends true on its channel when the check passes, and cancels the loop when it is destroyed.
 */
#include "task/ready.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

// g++ 12 misreads asio's coroutine frame allocator inside awaitable_operators (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/ranges.h>

#include "logging/logging.hpp"
#include "process/unix_process.hpp"
#include "process/unix_processes_waiter.hpp"
#include "runtime/blocking_pool.hpp"

namespace zurno::task {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// A try gets at least a second even when the interval is shorter; for example, a 200 ms interval
// still allows a try one second.
constexpr rt::Duration kMinTryTimeout = std::chrono::seconds(1);
// Only the start of the response is read, enough for the status line.
constexpr size_t kHttpHeadMax = 256;

// ---- log check ----

void append_capped(std::string& line, std::string_view text) {
  // If the line is 10 bytes short of kReadyLineMax and the text is 30 bytes, only the first 10 are
  // kept.
  if (line.size() >= kReadyLineMax) return;
  line.append(text.substr(0, kReadyLineMax - line.size()));
}

// ---- connections ----

// Waits for ever (until cancelled): the branch of a race that has nothing to say yet.
asio::awaitable<void> park() {
  // A timer set to the latest time point never fires on its own, so only cancellation ends this
  // wait.
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
}

// localhost is raced over both loopback addresses: a server bound to only one of them passes,
// and the first address to fail does not decide while the other may still connect.
asio::awaitable<std::optional<tcp::socket>> connect_localhost(uint16_t port) {
  // Counts the failed attempts across both branches, shared because each branch runs as its own
  // coroutine.
  auto failed = std::make_shared<int>(0);
  auto one = [failed, port](asio::ip::address addr) -> asio::awaitable<std::optional<tcp::socket>> {
    tcp::socket s(co_await asio::this_coro::executor);
    std::error_code ec;
    co_await s.async_connect(tcp::endpoint(addr, port), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return std::move(s);
    // The second failure ends the race with no socket. The first failure parks instead of
    // returning, because a finished branch would end the race while the other address might still
    // connect.
    if (++*failed == 2) co_return std::nullopt;
    co_await park();
    co_return std::nullopt;
  };
  auto r = co_await (one(asio::ip::address_v4::loopback()) || one(asio::ip::address_v6::loopback()));
  // Both alternatives have the same type, so either winner is moved out as it is.
  co_return std::visit([](auto& s) { return std::move(s); }, r);
}

asio::awaitable<std::optional<tcp::socket>> connect_host(const std::optional<std::string>& host, uint16_t port) {
  // A missing host and the name localhost both try the two loopback addresses.
  if (!host || *host == "localhost") {
    auto s = co_await connect_localhost(port);
    co_return s;
  }
  auto ex = co_await asio::this_coro::executor;
  std::error_code ec;
  tcp::socket s(ex);
  auto addr = asio::ip::make_address(*host, ec);
  // A literal address is connected to directly, without a lookup.
  if (!ec) {
    co_await s.async_connect(tcp::endpoint(addr, port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    co_return std::move(s);
  }
  // The lookup runs on its own and is awaited through a channel: a pure wait, so the try's
  // time-out cuts a lookup that hangs instead of waiting for it.
  auto channel = rt::unbounded<tcp::resolver::results_type>();
  // The lambda captures nothing and takes its inputs by value, so they live in the detached
  // coroutine's own frame even after this try is cut off.
  auto lookup = [](std::string host, uint16_t port, rt::Sender<tcp::resolver::results_type> tx) -> asio::awaitable<void> {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    std::error_code ec;
    auto results =
        co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    // A failed lookup sends nothing, so try_recv finds nothing below and the try fails.
    if (!ec) tx.send(std::move(results));
  };
  asio::co_spawn(ex, lookup(*host, port, std::move(channel.first)), asio::detached);
  co_await channel.second.wait();
  auto results = channel.second.try_recv();
  if (!results) co_return std::nullopt;
  // Tries each resolved endpoint in turn until one connects.
  co_await asio::async_connect(s, *results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return std::move(s);
}

asio::awaitable<bool> tcp_try(const config::ReadyTcp& check) {
  auto s = co_await connect_host(check.host, check.port);
  // Only the connect matters. The socket is dropped right away, which closes it.
  bool connected = s.has_value();
  co_return connected;
}

asio::awaitable<bool> http_try(const config::ReadyHttp& check) {
  const auto& url = check.url;
  auto s = co_await connect_host(url.host, url.port);
  if (!s) co_return false;
  // Connection: close asks the server to end the response instead of keeping the connection open.
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: zurno\r\nConnection: close\r\n\r\n",
                                    url.path, url.authority);
  std::error_code ec;
  co_await asio::async_write(*s, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  std::array<char, kHttpHeadMax> buf;
  size_t got = 0;
  // Reads until a newline arrives, the buffer is full or the read fails. Bytes that came with an
  // error still count toward the status check.
  while (got < buf.size()) {
    size_t n = co_await s->async_read_some(asio::buffer(buf.data() + got, buf.size() - got),
                                           asio::redirect_error(asio::use_awaitable, ec));
    got += n;
    if (ec || std::string_view(buf.data(), got).find('\n') != std::string_view::npos) break;
  }
  co_return http_status_passes(std::string_view(buf.data(), got));
}

// Kills a ready command's group if it is dropped before its exit was reaped; the reaper refuses
// once the pid is no longer registered, so a reused pid is never hit.
struct CommandGuard {
  pid_t pid;
  ~CommandGuard() { process::UnixProcessWaiter::kill_registered(pid, true); }
};

asio::awaitable<ReadyTry> cmd_try(const config::ReadyCmd& check, rt::Duration try_timeout,
                                  const process::ProcessSpec& spec, rt::Clock& clock) {
  // Not a structured binding: g++ 12 mishandles those across co_await.
  auto channel = rt::unbounded<kernel::ExitInfo>();
  auto& rx = channel.second;
  // A spawn waits for the child's exec, which a slow file system can hold up: not on the loop.
  auto pid = co_await rt::blocking_pool().run([&] {
    return process::spawn_plain(check.argv, spec, process::exit_channel_listener(std::move(channel.first)));
  });
  // A failed spawn carries its error, so ready_loop can warn about it.
  if (!pid) co_return ReadyTry{false, pid.error()};
  // The guard is destroyed on every return and on cancellation, so an unreaped command is never
  // left running.
  CommandGuard guard{*pid};
  auto deadline = clock.now() + try_timeout;
  bool killed = false;
  for (;;) {
    if (auto exit = rx.try_recv()) {
      // Exit 0 passes. Exit 127 gets an error so that a missing program is warned about. Any other
      // code fails quietly and is tried again.
      if (exit->code == 0) co_return ReadyTry{true, {}};
      if (exit->code == 127) co_return ReadyTry{false, Error("exited with 127 (not found or not executable)")};
      co_return ReadyTry{};
    }
    if (rx.is_closed()) co_return ReadyTry{};
    // After the kill, this waits for the exit report with no deadline, so the try ends only once
    // the command's exit is in.
    if (killed) {
      co_await rx.wait();
      continue;
    }
    // Index 1 means the deadline came first; the command is killed and the loop keeps waiting for
    // its exit.
    auto r = co_await (rx.wait() || clock.sleep_until(deadline));
    if (r.index() == 1) {
      process::UnixProcessWaiter::kill_registered(*pid, true);
      killed = true;
    }
  }
}

asio::awaitable<bool> file_try(const config::ReadyFile& check, const process::ProcessSpec& spec) {
  std::filesystem::path path = check.path;
  // A relative path is taken from the task's working directory when one is set. Otherwise it
  // resolves against this process's own working directory.
  if (!check.path.starts_with('/') && spec.cwd) path = std::filesystem::path(*spec.cwd) / path;
  // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
  auto exists = [path] {
    std::error_code ec;
    // An error while checking counts as not found.
    return std::filesystem::exists(path, ec) && !ec;
  };
  bool found = co_await rt::blocking_pool().run(std::move(exists));
  co_return found;
}

}  // namespace

void ReadyLine::reset() {
  scanner.reset();
  line.clear();
  searched = 0;
  found = false;
}

// The partial line so far plus whatever the scanner holds but has not yet turned into tokens.
std::string ReadyLine::pending_bytes() const { return line + scanner.pending_input(); }

bool log_text_matches(std::string_view line, size_t& searched, std::string_view text) {
  // An empty text never matches; the line is only marked as searched.
  if (text.empty()) {
    searched = line.size();
    return false;
  }
  size_t back = text.size() - 1;
  // Steps back text.size()-1 bytes so that a match straddling the old end is still found. For
  // example, text "ready" with searched 10 on a 14-byte line searches from byte 6.
  size_t from = searched > back ? searched - back : 0;
  searched = line.size();
  return from < line.size() && line.substr(from).find(text) != std::string_view::npos;
}

bool scan_ready_line(ReadyLine& st, const std::optional<config::ReadySpec>& ready, std::string_view chunk) {
  // Reports a match only once: after a find, st.found stays set and later calls return false until
  // reset.
  if (!ready || st.found) return false;
  const auto* log = std::get_if<config::ReadyLog>(&ready->kind);
  if (!log) return false;
  const std::string& text = log->text;
  st.scanner.scan(chunk, [&](const term::vt::ScanToken& t) {
    if (st.found) return;
    if (t.kind == term::vt::TokenKind::Text) {
      append_capped(st.line, t.bytes);
    } else if (t.kind == term::vt::TokenKind::Control) {
      if (t.byte == '\t') {
        append_capped(st.line, "\t");
      } else if (t.byte == '\r' || t.byte == '\n') {
        // Each ended line is checked and then cleared, and its search position starts over.
        st.found = log_text_matches(st.line, st.searched, text);
        st.line.clear();
        st.searched = 0;
      }
    }
  });
  // The unfinished line is checked too, so a prompt printed without a newline can pass.
  if (!st.found) st.found = log_text_matches(st.line, st.searched, text);
  if (!st.found) return false;
  // Clears the scan state after a match so that nothing is carried into a later scan.
  st.scanner.reset();
  st.line.clear();
  st.searched = 0;
  return true;
}

// fmt's range formatting prints the argv as a bracketed list.
std::string argv_text(const std::vector<std::string>& argv) { return fmt::format("{}", argv); }

bool http_status_passes(std::string_view head) {
  // Invalid UTF-8 cannot change where the ASCII whitespace lies, so the bytes are split as they are.
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  std::array<std::string_view, 2> pieces;
  size_t count = 0, i = 0;
  // Takes the first two whitespace-separated pieces, the protocol and the status code.
  while (count < 2 && i < head.size()) {
    while (i < head.size() && is_space(head[i])) ++i;
    size_t start = i;
    while (i < head.size() && !is_space(head[i])) ++i;
    if (i > start) pieces[count++] = head.substr(start, i - start);
  }
  if (count < 2 || !pieces[0].starts_with("HTTP/")) return false;
  auto status = pieces[1];
  // At most five digits, so the sum cannot overflow. "HTTP/1.0 301 Moved" passes with 301, and
  // "HTTP/1.1 404" fails.
  if (status.empty() || status.size() > 5) return false;
  uint32_t v = 0;
  for (char c : status) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v <= 65535 && v >= 200 && v <= 399;
}

asio::awaitable<ReadyTry> ready_try(const config::ReadyCheck& check, rt::Duration try_timeout,
                                    const process::ProcessSpec& spec, std::shared_ptr<rt::Clock> clock) {
  ReadyTry out;
  if (const auto* file = std::get_if<config::ReadyFile>(&check.value)) {
    // The file try is not raced against a time-out.
    out.passed = co_await file_try(*file, spec);
  } else if (const auto* cmd = std::get_if<config::ReadyCmd>(&check.value)) {
    // The command try handles its own deadline, because an overrunning command must be killed and
    // reaped.
    out = co_await cmd_try(*cmd, try_timeout, spec, *clock);
  } else {
    const auto* tcp = std::get_if<config::ReadyTcp>(&check.value);
    auto body = tcp ? tcp_try(*tcp) : http_try(std::get<config::ReadyHttp>(check.value));
    // When the time-out wins, index 1 is reported, the try fails and the connect is cancelled.
    auto r = co_await (std::move(body) || clock->sleep_for(try_timeout));
    out.passed = r.index() == 0 && std::get<0>(r);
  }
  co_return out;
}

asio::awaitable<void> ready_loop(config::ReadyCheck check, rt::Duration interval, process::ProcessSpec spec,
                                 std::shared_ptr<rt::Clock> clock) {
  auto try_timeout = std::max(interval, kMinTryTimeout);
  bool warned = false;
  for (;;) {
    auto r = co_await ready_try(check, try_timeout, spec, clock);
    if (r.passed) co_return;
    // Only a command try carries an error, and it is logged once per loop however often it
    // repeats.
    if (r.error && !warned) {
      const auto* cmd = std::get_if<config::ReadyCmd>(&check.value);
      ZLOG_WARN(kReadyLog, "Ready command {} cannot run: {}", argv_text(cmd ? cmd->argv : std::vector<std::string>{}),
                *r.error);
      warned = true;
    }
    // The interval is waited out after each failed try, in addition to the time the try itself
    // took.
    co_await clock->sleep_for(interval);
  }
}

struct ReadyLoop::Cancel {
  asio::cancellation_signal signal;
  // Set before the signal is emitted, so the completion handler can tell a requested cancellation
  // from a failure.
  bool requested = false;  // a loop that ends through its cancellation has nothing to report
};

ReadyLoop::ReadyLoop(asio::any_io_executor ex, config::ReadyCheck check, rt::Duration interval,
                     process::ProcessSpec spec, std::shared_ptr<rt::Clock> clock)
    : cancel_(std::make_shared<Cancel>()) {
  // done_ receives true once the check passes. A loop that is cancelled sends nothing.
  auto [tx, rx] = rt::unbounded<bool>();
  done_ = std::move(rx);
  // Captures nothing and takes every input by value, so the spawned coroutine owns them all in its
  // frame.
  auto body = [](config::ReadyCheck check, rt::Duration interval, process::ProcessSpec spec,
                 std::shared_ptr<rt::Clock> clock, rt::Sender<bool> tx) -> asio::awaitable<void> {
    co_await ready_loop(std::move(check), interval, std::move(spec), std::move(clock));
    tx.send(true);
  };
  // The completion handler keeps the signal alive for as long as the loop may still look at it.
  asio::co_spawn(ex, body(std::move(check), interval, std::move(spec), std::move(clock), std::move(tx)),
                 asio::bind_cancellation_slot(cancel_->signal.slot(), [keep = cancel_](std::exception_ptr e) {
                   // A clean end, or an exception after cancellation was requested, is not logged.
                   // Any other exception is logged as a failure.
                   if (!e || keep->requested) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& err) {
                     ZLOG_ERROR(kReadyLog, "Ready loop failed: {}", err.what());
                   }
                 }));
}

ReadyLoop::~ReadyLoop() {
  // The flag is set before emitting, so the exception that the cancellation raises in the loop is
  // not logged as a failure.
  cancel_->requested = true;
  cancel_->signal.emit(asio::cancellation_type::terminal);
}

}  // namespace zurno::task
