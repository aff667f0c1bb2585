#pragma once
// Decoding of the user's terminal input: bytes in, `InputEvent`s out (keys in the legacy, kitty
// CSI u and modifyOtherKeys forms, SGR/rxvt/X10 mouse, bracketed paste, focus, and the terminal's
// answers to our queries). The decoder never fails: input it does not understand is logged at
// debug level and dropped.
//
// Time is passed in, never read: a lone ESC becomes the Esc key only once the caller says the
// escape time limit has passed (`escape_deadline`, `expire_escape`), so tests need no sleeping.
//
// `run_input_loop` is the body of the terminal input thread: it blocks in poll on the terminal
// and a wake pipe and sends every event on a channel; nothing else is shared with other threads.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "term/event.hpp"
#include "term/key.hpp"
#include "term/vt/scan.hpp"

namespace zurno::term_driver {

using term::FocusGained;
using term::FocusLost;
using term::Key;
using term::MouseEvent;
using term::Paste;

// The terminal answered CSI 6 n (0-based).
struct CursorPosition {
  uint16_t col = 0;
  uint16_t row = 0;
  bool operator==(const CursorPosition&) const = default;
};
// The terminal answered CSI c.
struct PrimaryDeviceAttributes {
  bool operator==(const PrimaryDeviceAttributes&) const = default;
};
// The terminal answered CSI ? u with its kitty keyboard flags.
struct KeyboardFlags {
  uint8_t flags = 0;
  bool operator==(const KeyboardFlags&) const = default;
};

using InputEvent =
    std::variant<Key, MouseEvent, Paste, FocusGained, FocusLost, CursorPosition, PrimaryDeviceAttributes, KeyboardFlags>;

// How long a lone ESC waits for the rest of a sequence.
inline constexpr std::chrono::milliseconds kEscapeTimeLimit{25};
// A bracketed paste keeps at most this much; the rest is discarded.
inline constexpr size_t kMaxPaste = 1 << 20;

// The key a single byte or character stands for, or none (ESC, other C0 bytes, 0x8D).
std::optional<Key> key_from_char(char32_t c);
// The key of a CSI/SS3 final byte (A B C D F H P Q S), or none.
std::optional<term::KeyCode> key_for_final(uint8_t f);
// The xterm modifier parameter (1 + bits) as modifiers and lock state.
term::KeyModifiers decode_modifiers(uint32_t m);
term::KeyEventState decode_lock_state(uint32_t m);
// A mouse button code with the 32 offset removed: the event kind and modifiers, or none.
std::optional<std::pair<term::MouseEventKind, term::KeyModifiers>> decode_mouse_button(uint32_t b);

class InputDecoder {
 public:
  InputDecoder() : scanner_(true) {}

  // Scans one chunk read at `now`, appending the events it completes.
  void feed(std::string_view bytes, rt::Instant now, std::vector<InputEvent>& out);
  // When a lone ESC is waiting, the instant it becomes the Esc key.
  std::optional<rt::Instant> escape_deadline() const;
  // Turns a waiting ESC into the Esc key once `now` has reached its deadline (nothing during a
  // paste); a no-op otherwise.
  void expire_escape(rt::Instant now, std::vector<InputEvent>& out);

  bool in_paste() const { return paste_.has_value(); }

 private:
  void decode_input_token(const term::vt::ScanToken& t, std::vector<InputEvent>& out);
  void decode_paste_token(const term::vt::ScanToken& t, std::vector<InputEvent>& out);
  void decode_csi(const term::vt::Params& p, std::vector<InputEvent>& out);

  term::vt::Scanner scanner_;
  std::optional<std::string> paste_;  // present while a bracketed paste is in progress
  bool paste_cr_ = false;             // the last pasted control byte was CR
  std::optional<rt::Instant> escape_since_;
};

// The input thread's loop: reads `tty` (at most 1024 bytes at a time) until the wake pipe's read
// end becomes readable, the input ends, or an error occurs; an error is sent as the last item.
// Never changes the descriptors' flags (they stay blocking for the shell that follows).
void run_input_loop(int tty, int wake, rt::Sender<Result<InputEvent>> events);

}  // namespace zurno::term_driver
