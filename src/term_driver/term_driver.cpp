#include "term_driver/term_driver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "error/os_error.hpp"
#include "logging/logging.hpp"

namespace zurno::term_driver {

namespace {

// Mouse reporting (press, drag, any motion; rxvt and SGR encodings) and bracketed paste, in the
// order they are switched on; they are switched off in the reverse order.
constexpr int kModes[] = {1000, 1002, 1003, 1015, 1006, 2004};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

void write_modify_other_keys(std::string& out, int level) { out += fmt::format("\x1b[>4;{}m", level); }

std::string setup_sequence() {
  std::string out = "\x1b" "7" "\x1b[?1049h" "\x1b[2J";
  for (int m : kModes) out += fmt::format("\x1b[?{}h", m);
  out += "\x1b[?u" "\x1b[c";
  return out;
}

std::string restore_sequence(bool kitty_pushed, bool modify_other_keys_set) {
  std::string out;
  if (kitty_pushed) out += "\x1b[<1u";
  if (modify_other_keys_set) write_modify_other_keys(out, 0);
  for (auto it = std::rbegin(kModes); it != std::rend(kModes); ++it) out += fmt::format("\x1b[?{}l", *it);
  out += "\x1b[?1049l" "\x1b[?25h" "\x1b" "8";
  return out;
}

Result<std::unique_ptr<TermDriver>> TermDriver::create(TtyFds fds) {
  std::unique_ptr<TermDriver> driver(new TermDriver(fds));
  // On failure the driver is destroyed here, which undoes whatever set-up had done.
  TRY(driver->set_up());
  return driver;
}

Result<void> TermDriver::set_up() {
  if (!::isatty(fds_.in)) return fail("Stdin is not a tty.");
  if (::tcgetattr(fds_.in, &saved_) != 0) return fail(Error::from_errno("reading the terminal settings"));
  termios raw = saved_;
  ::cfmakeraw(&raw);
  raw_ = true;
  if (::tcsetattr(fds_.in, TCSANOW, &raw) != 0) return fail(Error::from_errno("making the terminal raw"));

  sequences_sent_ = true;
  if (auto r = write_out(setup_sequence()); !r) return r;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(Error::from_errno("creating the wake pipe"));
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];

  auto [tx, rx] = rt::unbounded<Result<InputEvent>>();
  events_ = std::move(rx);
  try {
    thread_ = std::thread(run_input_loop, fds_.in, wake_read_, std::move(tx));
  } catch (const std::system_error& e) {
    return fail(os_error(e.code()).context("failed to spawn thread"));
  }
  timer_ = std::chrono::steady_clock::now() + kAnswerTimeLimit;
  mode_ = KeyboardMode::None;
  return {};
}

TermDriver::~TermDriver() {
  if (sequences_sent_) log_err(write_out(restore_sequence(kitty_pushed_, modify_other_keys_set_)));
  if (wake_write_ >= 0) {
    char zero = 0;
    ssize_t n;
    do n = ::write(wake_write_, &zero, 1);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      log_err(Error::from_errno("waking the terminal input thread"));
      // A closed write end wakes the poll as well.
      ::close(wake_write_);
      wake_write_ = -1;
    }
  }
  if (thread_.joinable()) thread_.join();
  if (raw_ && ::tcsetattr(fds_.in, TCSANOW, &saved_) != 0)
    log_err(Error::from_errno("restoring the terminal settings"));
  if (wake_write_ >= 0) ::close(wake_write_);
  if (wake_read_ >= 0) ::close(wake_read_);
}

Result<void> TermDriver::write_out(std::string_view bytes) {
  auto deadline = std::chrono::steady_clock::now() + kWriteTimeLimit;
  while (!bytes.empty()) {
    ssize_t n = ::write(fds_.out, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // A non-blocking output: wait for room, but a terminal that stopped reading (XOFF, a
      // stopped pager) must not hold the client, least of all its restore, for ever.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("writing to the terminal: it does not take output");
      pollfd p{fds_.out, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      continue;
    }
    return fail(Error::from_errno("writing to the terminal"));
  }
  return {};
}

Result<std::optional<term::TermEvent>> TermDriver::filter_event(InputEvent event) {
  using Out = Result<std::optional<term::TermEvent>>;
  auto pass = [](auto e) -> Out { return std::optional<term::TermEvent>(std::move(e)); };
  return std::visit(
      Overloaded{
          [&](Key& k) { return pass(k); },
          [&](MouseEvent& m) { return pass(m); },
          [&](Paste& p) { return pass(std::move(p)); },
          [&](FocusGained& f) { return pass(f); },
          [&](FocusLost& f) { return pass(f); },
          [](CursorPosition&) -> Out { return std::nullopt; },
          [&](PrimaryDeviceAttributes&) -> Out {
            timer_.reset();
            TRY(use_modify_other_keys());
            return std::nullopt;
          },
          [&](KeyboardFlags&) -> Out {
            mode_ = KeyboardMode::Kitty;
            // One push only, so that the single pop at exit leaves the terminal's flags as found.
            if (kitty_pushed_) return std::nullopt;
            kitty_pushed_ = true;
            TRY(write_out("\x1b[>15u"));
            return std::nullopt;
          },
      },
      event);
}

Result<void> TermDriver::use_modify_other_keys() {
  // The answer timer has done its work either way; left armed, a client would wake for it forever.
  timer_.reset();
  if (mode_ != KeyboardMode::None) return {};
  mode_ = KeyboardMode::ModifyOtherKeys;
  modify_other_keys_set_ = true;
  std::string out;
  write_modify_other_keys(out, 2);
  return write_out(out);
}

}  // namespace zurno::term_driver
