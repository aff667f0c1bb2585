#include "attach_client/attach_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

// g++ 12 misreads asio's coroutine frame allocator inside awaitable_operators (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "logging/logging.hpp"
#include "protocol/rpc.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signal_stream.hpp"
#include "term/event.hpp"
#include "term_driver/term_driver.hpp"

namespace zurno::attach_client {

namespace {

using namespace asio::experimental::awaitable_operators;
using protocol::Bye;
using protocol::CtlMsg;
using protocol::Event;
using protocol::FramePoll;

asio::awaitable<void> frames_readable(protocol::FrameReader& reader) { (void)co_await reader.wait_readable(); }

// Hands signal deliveries (SIGWINCH and the stop signals) to the session as channel items, so
// that the session's waits stay pure (a signal caught while another source won the race is not
// lost).
asio::awaitable<void> forward_signals(std::shared_ptr<rt::SignalStream> signals, rt::Sender<int> tx) {
  try {
    for (;;)
      if (!tx.send(co_await signals->next())) co_return;
  } catch (const std::system_error&) {
    // Cancelled at the end of the session.
  }
}

bool ignored_at_start(int sig) {
  struct sigaction action {};
  return ::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

bool is_stop_signal(int sig) {
  return std::find(std::begin(kStopSignals), std::end(kStopSignals), sig) != std::end(kStopSignals);
}

// The first stop signal among the deliveries not taken yet, if any.
std::optional<int> take_stop_signal(rt::Receiver<int>& signals) {
  while (auto sig = signals.try_recv())
    if (is_stop_signal(*sig)) return *sig;
  return std::nullopt;
}

class Client {
 public:
  Client(protocol::FrameReader& reader, protocol::FrameWriter& writer, TermOut& out, term_driver::TermDriver& driver,
         rt::Receiver<int>& signals, int tty_in)
      : reader_(reader), writer_(writer), out_(out), driver_(driver), signals_(signals), tty_in_(tty_in),
        rotate_(std::random_device{}()) {}

  // The session loop; on its end `screen` holds the final screen of a `task_exited` bye.
  asio::awaitable<Result<AttachOutcome>> run();

  // Frame bytes taken from the runner and not yet written to the terminal.
  std::string_view unwritten() const { return std::string_view(pending_).substr(pending_off_); }
  const std::optional<std::string>& final_screen() const { return final_screen_; }
  // Waits (up to the driver's answer time limit) for the terminal's answers to the set-up
  // queries, so that they do not reach the shell once the terminal is restored.
  asio::awaitable<void> await_answers();

 private:
  enum Source { Frames, Output, Input, Signal, Answer, kSources };

  // Frames are read ahead of a terminal that is slow to take them only up to a limit.
  bool reading() const { return unwritten().size() < kReadAheadLimit; }

  asio::awaitable<void> wait_any();
  // Takes from one source without blocking; false when it had nothing.
  asio::awaitable<bool> take(Source s);
  asio::awaitable<void> on_frame(protocol::Frame frame);
  asio::awaitable<void> send_input(term::TermEvent event);
  Result<void> write_pending();
  void end(Result<AttachOutcome> outcome) {
    if (!outcome_) outcome_ = std::move(outcome);
  }

  protocol::FrameReader& reader_;
  protocol::FrameWriter& writer_;
  TermOut& out_;
  term_driver::TermDriver& driver_;
  rt::Receiver<int>& signals_;
  int tty_in_;
  std::string pending_;
  size_t pending_off_ = 0;
  std::optional<Result<AttachOutcome>> outcome_;
  std::optional<std::string> final_screen_;
  std::minstd_rand rotate_;
};

asio::awaitable<Result<AttachOutcome>> Client::run() {
  while (!outcome_) {
    // Pure waits first, then takes, from a rotating start: neither side starves the other.
    bool took = false;
    auto first = static_cast<int>(rotate_() % kSources);
    for (int i = 0; i < kSources && !took && !outcome_; ++i) took = co_await take(static_cast<Source>((first + i) % kSources));
    if (!took && !outcome_) co_await wait_any();
  }
  co_return std::move(*outcome_);
}

asio::awaitable<void> Client::wait_any() {
  bool writing = !unwritten().empty();
  auto frames = reading() ? frames_readable(reader_) : rt::never();
  auto output = writing ? out_.wait_writable() : rt::never();
  auto input = driver_.events().wait();
  auto signal = signals_.wait();
  auto deadline = driver_.timer_deadline();
  auto answer = deadline ? rt::system_clock()->sleep_until(*deadline) : rt::never();
  co_await (std::move(frames) || std::move(output) || std::move(input) || std::move(signal) || std::move(answer));
}

asio::awaitable<bool> Client::take(Source s) {
  switch (s) {
    case Frames: {
      if (!reading()) co_return false;
      auto polled = reader_.poll_frame();
      if (!polled) {
        end(std::unexpected(std::move(polled).error()));
        co_return true;
      }
      if (polled->kind == FramePoll::Kind::Pending) co_return false;
      if (polled->kind == FramePoll::Kind::End) {
        end(AttachOutcome(Ended{}));
        co_return true;
      }
      co_await on_frame(std::move(polled->frame));
      co_return true;
    }
    case Output: {
      if (unwritten().empty()) co_return false;
      size_t before = pending_off_;
      if (auto w = write_pending(); !w) {
        end(std::unexpected(std::move(w).error()));
        co_return true;
      }
      co_return pending_off_ != before;
    }
    case Input: {
      auto item = driver_.events().try_recv();
      if (!item) {
        if (!driver_.events().is_closed()) co_return false;
        end(AttachOutcome(Ended{}));
        co_return true;
      }
      if (!*item) {
        end(std::unexpected(std::move(*item).error()));
        co_return true;
      }
      auto event = driver_.filter_event(std::move(**item));
      if (!event) {
        end(std::unexpected(std::move(event).error()));
        co_return true;
      }
      if (!*event) co_return true;
      if (auto* key = std::get_if<term::Key>(&**event); key && key->kind == term::KeyEventKind::Release) co_return true;
      co_await send_input(std::move(**event));
      co_return true;
    }
    case Signal: {
      auto sig = signals_.try_recv();
      if (!sig) co_return false;
      if (is_stop_signal(*sig)) {
        // As when the terminal goes away: the session ends and the terminal is restored.
        end(AttachOutcome(Interrupted{*sig}));
        co_return true;
      }
      auto size = terminal_size(tty_in_);
      if (!size) {
        end(std::unexpected(std::move(size).error()));
        co_return true;
      }
      term::TermEvent resize = term::Resize{size->first, size->second};
      co_await send_input(std::move(resize));
      co_return true;
    }
    case Answer: {
      auto deadline = driver_.timer_deadline();
      if (!deadline || rt::system_clock()->now() < *deadline) co_return false;
      if (auto r = driver_.use_modify_other_keys(); !r) end(std::unexpected(std::move(r).error()));
      co_return true;
    }
    case kSources:
      break;
  }
  co_return false;
}

asio::awaitable<void> Client::on_frame(protocol::Frame frame) {
  if (frame.kind == protocol::FrameKind::Out) {
    // The view lives in the reader's buffer only until its next read.
    if (pending_off_ > 0 && pending_off_ == pending_.size()) {
      pending_.clear();
      pending_off_ = 0;
    }
    pending_.append(frame.out);
    if (auto w = write_pending(); !w) end(std::unexpected(std::move(w).error()));
    co_return;
  }
  CtlMsg& msg = frame.ctl;
  if (auto* response = std::get_if<protocol::Response>(&msg)) {
    if (response->error) end(failf("attach failed: {}", response->error->text()));
    co_return;
  }
  if (auto* bye = std::get_if<Bye>(&msg)) {
    if (bye->code == protocol::bye_code::kQuit) {
      end(AttachOutcome(Ended{}));
    } else if (bye->code == protocol::bye_code::kTaskExited) {
      final_screen_ = bye->screen;
      end(AttachOutcome(TaskExited{bye->state}));
    } else {
      end(failf("runner closed the session: {}", bye->code));
    }
    co_return;
  }
  ZLOG_DEBUG(kAttachClientLog, "ignoring runner message {}", protocol::debug_form(msg));
}

asio::awaitable<void> Client::send_input(term::TermEvent event) {
  Event input{std::string(protocol::event_name::kInput), term::term_event_to_json(event)};
  CtlMsg msg(std::move(input));
  auto sent = co_await protocol::send_ctl(writer_, msg);
  if (!sent) end(std::unexpected(std::move(sent).error()));
}

asio::awaitable<void> Client::await_answers() {
  while (auto deadline = driver_.timer_deadline()) {
    if (rt::system_clock()->now() >= *deadline || driver_.events().is_closed()) co_return;
    auto input = driver_.events().wait();
    auto timeout = rt::system_clock()->sleep_until(*deadline);
    co_await (std::move(input) || std::move(timeout));
    while (auto item = driver_.events().try_recv())
      if (*item) (void)driver_.filter_event(std::move(**item));
  }
}

Result<void> Client::write_pending() {
  while (pending_off_ < pending_.size()) {
    size_t n = TRY(out_.try_write(unwritten()));
    if (n == 0) break;
    pending_off_ += n;
  }
  if (pending_off_ < pending_.size()) {
    if (pending_off_ >= kReadAheadLimit) {
      pending_.erase(0, pending_off_);
      pending_off_ = 0;
    }
    return {};
  }
  pending_.clear();
  pending_off_ = 0;
  return {};
}

}  // namespace

// --- TermOut ------------------------------------------------------------------------------------

Result<TermOut> TermOut::open(asio::any_io_executor ex, int fd) {
  TermOut out;
  std::string path = fmt::format("/proc/self/fd/{}", fd);
  int own = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (own < 0) {
    // No path to reopen (a socket, say): a blocking duplicate, written in place.
    own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return fail(Error::from_errno("duplicating standard output"));
    out.fd_ = own;
    return out;
  }
  out.fd_ = own;
  try {
    out.watch_.emplace(ex, own);
  } catch (const std::system_error&) {
    // A regular file can't be watched; writes to it never wait anyway.
    out.watch_.reset();
  }
  return out;
}

TermOut::~TermOut() {
  if (watch_) return;  // the descriptor object closes it
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> TermOut::try_write(std::string_view bytes) {
  for (;;) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return size_t{0};
    return fail(Error::from_errno("writing to standard output"));
  }
}

asio::awaitable<void> TermOut::wait_writable() {
  if (!watch_) co_return;
  co_await watch_->async_wait(asio::posix::stream_descriptor::wait_write, asio::use_awaitable);
}

asio::awaitable<Result<void>> TermOut::write_all(std::string_view bytes, rt::Duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!bytes.empty()) {
    size_t n = CO_TRY(try_write(bytes));
    bytes.remove_prefix(n);
    if (n > 0 || bytes.empty()) continue;
    if (std::chrono::steady_clock::now() >= deadline) co_return fail("standard output does not take the output");
    auto wake = wait_writable();
    auto timeout = rt::system_clock()->sleep_until(deadline);
    co_await (std::move(wake) || std::move(timeout));
  }
  co_return Result<void>{};
}

Result<std::pair<uint16_t, uint16_t>> terminal_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return fail(Error::from_errno("reading the terminal size"));
  return std::pair<uint16_t, uint16_t>{ws.ws_col, ws.ws_row};
}

// --- the client -----------------------------------------------------------------------------------

int session_status(const AttachOutcome& outcome) {
  if (auto* interrupted = std::get_if<Interrupted>(&outcome)) return 128 + interrupted->signal;
  return 0;
}

namespace {

// The session proper, from the terminal's set-up to its restore, which happens on every path
// before this returns. `final_screen` receives the final screen of a `task_exited` bye.
asio::awaitable<Result<AttachOutcome>> run_session(protocol::FrameReader& reader, protocol::FrameWriter& writer,
                                                   kernel::Target target, bool until_exit, Stdio stdio, TermOut& out,
                                                   rt::Receiver<int>& signals,
                                                   std::optional<std::string>& final_screen) {
  auto driver = CO_TRY(term_driver::TermDriver::create({stdio.in, out.fd()}));
  Client client(reader, writer, out, *driver, signals, stdio.in);
  Result<AttachOutcome> outcome = AttachOutcome(Ended{});
  auto size = terminal_size(stdio.in);
  if (!size) {
    outcome = std::unexpected(std::move(size).error());
  } else {
    protocol::AttachParams params{std::move(target), size->first, size->second, until_exit};
    protocol::Request request = protocol::Request::from_rpc(protocol::RpcRequest{std::move(params)});
    request.id = 1;
    CtlMsg msg(std::move(request));
    auto sent = co_await protocol::send_ctl(writer, msg);
    if (!sent)
      outcome = std::unexpected(std::move(sent).error());
    else
      outcome = co_await client.run();
  }
  // What the runner sent last (a final paint) still reaches the terminal, within a bound.
  if (!client.unwritten().empty()) {
    std::string rest(client.unwritten());
    auto flushed = co_await out.write_all(rest, kEndWriteLimit);
    // A terminal that stopped reading, or is gone, loses the rest; the session's end stands.
    log_err(flushed);
  }
  co_await client.await_answers();
  final_screen = client.final_screen();
  // The driver's end, as the frame goes, restores the terminal.
  co_return outcome;
}

}  // namespace

asio::awaitable<Result<AttachOutcome>> run_attach_client(protocol::FrameReader reader, protocol::FrameWriter writer,
                                                         kernel::Target target, bool until_exit, Stdio stdio) {
  auto hello = co_await protocol::client_hello(reader, writer);
  CO_TRY(std::move(hello));
  auto ex = co_await asio::this_coro::executor;
  TermOut out = CO_TRY(TermOut::open(ex, stdio.out));
  // Checked before anything is written, so a refused terminal is left exactly as it was.
  if (!::isatty(stdio.in)) co_return fail("Stdin is not a tty.");

  // Caught from before the set-up until after the restore: a stop signal in between ends the
  // session, never the process with the terminal raw. Returned rather than aborting, so that
  // nothing is left half done.
  // One the client was started with ignored (`nohup`, a shell's background job) stays ignored.
  std::vector<int> caught{SIGWINCH};
  for (int sig : kStopSignals)
    if (!ignored_at_start(sig)) caught.push_back(sig);
  auto registered = rt::SignalStream::create(ex, caught);
  if (!registered) co_return fail("Failed to register SIGWINCH handler");
  auto signals = std::make_shared<rt::SignalStream>(std::move(*registered));
  auto [signal_tx, signal_rx] = rt::unbounded<int>();
  rt::spawn_detached(ex, forward_signals(signals, std::move(signal_tx)), "attach client signals");

  std::optional<std::string> final_screen;
  auto outcome = co_await run_session(reader, writer, std::move(target), until_exit, stdio, out, signal_rx, final_screen);
  // A stop signal the loop did not take (it came during the set-up or the end) still decides how
  // the client ends, over an error its lost terminal caused; a task's end already seen stands.
  if (auto stop = take_stop_signal(signal_rx); stop && !(outcome && std::holds_alternative<TaskExited>(*outcome)))
    outcome = AttachOutcome(Interrupted{*stop});
  // The forwarding ends, and with the signal set its handlers go: from then on the stop signals
  // act as they do on any command.
  signals->cancel();

  if (outcome && final_screen) {
    std::string text = *final_screen + "\n";
    log_err(co_await out.write_all(text, kEndWriteLimit));
  }
  co_return outcome;
}

}  // namespace zurno::attach_client
