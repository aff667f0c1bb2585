#pragma once
// The user's own terminal while a client is attached. `TermDriver::create` puts the terminal into
// raw mode, switches on the alternate screen, mouse reporting and bracketed paste, asks for the
// kitty keyboard flags and the device attributes, and starts the input thread. Destroying the driver restores the terminal exactly: the protocol it negotiated is popped
// (modifyOtherKeys is turned off whenever it was ever turned on), the modes are reset, the input
// thread is woken and joined, and the saved terminal settings are applied again. A `create` that
// fails halfway undoes what it had done before returning the error.
//
// The descriptors are borrowed (standard input and output by default) and never made
// non-blocking, so the shell that follows finds them as it left them. The output may be a
// non-blocking handle of the caller's own: a write to it then waits at most kWriteTimeLimit.
//
// Threads: the driver belongs to the client's asynchronous side; only its input thread reads the
// terminal, and it shares nothing with the driver but the event channel and the wake pipe.
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <termios.h>

#include "error/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "term/event.hpp"
#include "term_driver/input.hpp"

namespace zurno::term_driver {

enum class KeyboardMode : uint8_t {
  None = 0,             // nothing negotiated yet
  ModifyOtherKeys = 1,  // xterm modifyOtherKeys level 2 in force
  Kitty = 2,            // kitty keyboard protocol, flags 15 pushed
};

// How long set-up waits for the terminal's answers before falling back to modifyOtherKeys.
inline constexpr std::chrono::milliseconds kAnswerTimeLimit{200};
// How long one write of control sequences waits for a non-blocking output that is full.
inline constexpr std::chrono::seconds kWriteTimeLimit{2};

// Appends ESC [ > 4 ; level m.
void write_modify_other_keys(std::string& out, int level);
// The bytes written at set-up, and at restore for a given negotiation outcome.
std::string setup_sequence();
std::string restore_sequence(bool kitty_pushed, bool modify_other_keys_set);

struct TtyFds {
  int in = 0;   // must be a terminal
  int out = 1;  // where control sequences go
};

class TermDriver {
 public:
  static Result<std::unique_ptr<TermDriver>> create(TtyFds fds = {});
  ~TermDriver();
  TermDriver(const TermDriver&) = delete;
  TermDriver& operator=(const TermDriver&) = delete;

  // The decoded input; an input error arrives as the last item before the channel closes.
  rt::Receiver<Result<InputEvent>>& events() { return events_; }

  // What an input event means for the runner: keys, mouse, paste and focus pass through; the
  // terminal's answers are consumed here and drive the keyboard protocol negotiation. Fails only
  // when writing to the terminal fails.
  Result<std::optional<term::TermEvent>> filter_event(InputEvent event);

  // Falls back to modifyOtherKeys level 2 unless a protocol is already negotiated. The client
  // calls it when the answer timer fires.
  Result<void> use_modify_other_keys();

  // When the answer timer fires, if it is still armed (a device-attributes answer disarms it).
  std::optional<rt::Instant> timer_deadline() const { return timer_; }

  KeyboardMode mode() const { return mode_; }

 private:
  explicit TermDriver(TtyFds fds) : fds_(fds) {}
  Result<void> set_up();
  Result<void> write_out(std::string_view bytes);

  TtyFds fds_;
  termios saved_{};
  bool raw_ = false;            // saved_ holds settings to apply again
  bool sequences_sent_ = false;  // the set-up bytes were (perhaps partly) written
  bool kitty_pushed_ = false;
  bool modify_other_keys_set_ = false;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread thread_;
  rt::Receiver<Result<InputEvent>> events_;
  std::optional<rt::Instant> timer_;
  KeyboardMode mode_ = KeyboardMode::None;
};

}  // namespace zurno::term_driver
