/*
 * Tests the terminal input decoder and the input loop that runs it on a thread. The decoder is fed
 * byte chunks, each with the time of its read, and appends the events it decodes to a caller's
 * vector. A lone ESC stays pending until `expire_escape` is called at or after `escape_deadline`.
 * One table of byte sequences is checked three ways: in a single read, split into two reads at
 * every point, and one byte per read. The loop tests start `run_input_loop` on a pipe that stands
 * in for the terminal, plus a second pipe that wakes it. They read `Result<InputEvent>` items from
 * a channel that closes when the loop ends.
 */
#include "term_driver/input.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "logging/logging.hpp"

namespace zurno::term_driver {
namespace {

using term::KeyCode;
using term::KeyEventKind;
using term::KeyEventState;
using term::MouseButton;
using term::MouseEventKind;
using M = term::KeyModifiers;
using namespace std::chrono_literals;

// Events are compared by this text form rather than by equality; keys and mice go through their
// JSON encoders, and the rest through fixed names or formatted fields.
std::string text(const InputEvent& e) {
  struct V {
    std::string operator()(const Key& k) const { return "Key " + term::key_to_json(k).dump(); }
    std::string operator()(const MouseEvent& m) const { return "Mouse " + term::mouse_event_to_json(m).dump(); }
    std::string operator()(const Paste& p) const { return "Paste " + term::Json(p.text).dump(); }
    std::string operator()(const FocusGained&) const { return "FocusGained"; }
    std::string operator()(const FocusLost&) const { return "FocusLost"; }
    std::string operator()(const CursorPosition& c) const { return fmt::format("CursorPosition({}, {})", c.col, c.row); }
    std::string operator()(const PrimaryDeviceAttributes&) const { return "PrimaryDeviceAttributes"; }
    std::string operator()(const KeyboardFlags& f) const { return fmt::format("KeyboardFlags({})", f.flags); }
  };
  return std::visit(V{}, e);
}

// Ends each event with a newline, so a missing, extra or reordered event changes the string.
std::string all_text(const std::vector<InputEvent>& events) {
  std::string out;
  for (const auto& e : events) out += text(e) + "\n";
  return out;
}

// Defaults give a plain press with no modifiers and an empty state, which most table rows expect.
Key key(KeyCode code, M mods = {}, KeyEventKind kind = KeyEventKind::Press, KeyEventState state = {}) {
  return Key{code, mods, kind, state};
}
Key ch(char32_t c, M mods = {}) { return key(KeyCode::character(c), mods); }
MouseEvent mouse(MouseEventKind kind, uint16_t x, uint16_t y, M mods = {}) { return MouseEvent{kind, x, y, mods}; }
constexpr MouseEventKind down_left{MouseEventKind::Down, MouseButton::Left};

// Only offsets from this instant matter, so its default value is never relied on.
const rt::Instant t0{};

// A fresh decoder is fed every chunk at `t0` and is never expired, so an ESC left pending at the
// end produces nothing.
std::vector<InputEvent> decode_chunks(std::initializer_list<std::string_view> chunks) {
  InputDecoder d;
  std::vector<InputEvent> out;
  for (auto c : chunks) d.feed(c, t0, out);
  return out;
}

// One table row: the input bytes and the exact list of events they must decode to.
struct Case {
  std::string_view bytes;
  std::vector<InputEvent> want;
};

// Byte sequences and the events they decode to; every one also holds when the bytes are cut
// into two reads at any point, and when they arrive one byte per read.
const std::vector<Case>& cases() {
  // A function-local static, built once on first use and shared by both table tests.
  static const std::vector<Case> table = {
      // Plain text and control bytes.
      {"a", {ch('a')}},
      {"aB", {ch('a'), ch('B')}},
      {"é€", {ch(U'é'), ch(U'€')}},
      {"\x08", {ch('h', M::CONTROL)}},
      {"\x7f", {key(KeyCode::Backspace)}},
      {"\t", {key(KeyCode::Tab)}},
      {"\r\n", {key(KeyCode::Enter), key(KeyCode::Enter)}},
      {std::string_view("\0", 1), {ch(' ', M::CONTROL)}},
      {"\x01\x1a", {ch('a', M::CONTROL), ch('z', M::CONTROL)}},
      {"\x1c\x1f", {ch('4', M::CONTROL), ch('7', M::CONTROL)}},
      // ESC and Alt.
      {"\x1b\x1b", {key(KeyCode::Esc)}},
      {"\x1bx", {ch('x', M::ALT)}},
      {"\x1b\x01", {ch('a', M::CONTROL | M::ALT)}},
      {"\x1b\x7f", {key(KeyCode::Backspace, M::ALT)}},
      {"\x1b\xc3\xa9", {ch(U'é', M::ALT)}},
      // SS3.
      {"\x1bOP", {key(KeyCode::function(1))}},
      {"\x1bOR", {key(KeyCode::function(3))}},
      {"\x1bOS", {key(KeyCode::function(4))}},
      {"\x1bOA\x1bOH", {key(KeyCode::Up), key(KeyCode::Home)}},
      // CSI cursor and function keys with modifiers and event types.
      {"\x1b[A", {key(KeyCode::Up)}},
      {"\x1b[1;5A", {key(KeyCode::Up, M::CONTROL)}},
      {"\x1b[1;5:3A", {key(KeyCode::Up, M::CONTROL, KeyEventKind::Release)}},
      {"\x1b[1;3:2D", {key(KeyCode::Left, M::ALT, KeyEventKind::Repeat)}},
      {"\x1b[1;2P", {key(KeyCode::function(1), M::SHIFT)}},
      {"\x1b[1;64F", {key(KeyCode::End, M::from_bits(63))}},
      {"\x1b[Z", {key(KeyCode::Tab, M::SHIFT)}},
      // CSI ~ numbered keys and modifyOtherKeys.
      {"\x1b[5;3~", {key(KeyCode::PageUp, M::ALT)}},
      {"\x1b[2~\x1b[7~", {key(KeyCode::Insert), key(KeyCode::Home)}},
      {"\x1b[15~\x1b[17~\x1b[24~\x1b[34~",
       {key(KeyCode::function(5)), key(KeyCode::function(6)), key(KeyCode::function(12)),
        key(KeyCode::function(20))}},
      {"\x1b[3;193~", {key(KeyCode::Delete, {}, KeyEventKind::Press,
                           KeyEventState::CAPS_LOCK | KeyEventState::NUM_LOCK)}},
      {"\x1b[27;5;9~", {key(KeyCode::Tab, M::CONTROL)}},
      {"\x1b[27;2;13~\x1b[27;6;8~", {key(KeyCode::Enter, M::SHIFT), key(KeyCode::Backspace, M::SHIFT | M::CONTROL)}},
      {"\x1b[27;5;233~", {ch(U'é', M::CONTROL)}},
      // Kitty keys.
      {"\x1b[97;5u", {ch('a', M::CONTROL)}},
      {"\x1b[97:65;2u", {ch('A')}},
      {"\x1b[97:65:97;2:2u", {key(KeyCode::character('A'), {}, KeyEventKind::Repeat)}},
      {"\x1b[97;1:3u", {key(KeyCode::character('a'), {}, KeyEventKind::Release)}},
      {"\x1b[97;65u", {key(KeyCode::character('a'), {}, KeyEventKind::Press, KeyEventState::CAPS_LOCK)}},
      {"\x1b[57399u", {key(KeyCode::character('0'), {}, KeyEventKind::Press, KeyEventState::KEYPAD)}},
      {"\x1b[57414;5u", {key(KeyCode::Enter, M::CONTROL, KeyEventKind::Press, KeyEventState::KEYPAD)}},
      {"\x1b[57427u", {key(KeyCode::KeypadBegin, {}, KeyEventKind::Press, KeyEventState::KEYPAD)}},
      {"\x1b[57441;2u", {key(KeyCode::modifier_key(term::ModifierKeyCode::LeftShift), M::SHIFT)}},
      {"\x1b[57450u", {key(KeyCode::modifier_key(term::ModifierKeyCode::RightSuper), M::SUPER)}},
      {"\x1b[57358u\x1b[57363u", {key(KeyCode::CapsLock), key(KeyCode::Menu)}},
      {"\x1b[57376u\x1b[57398u", {key(KeyCode::function(13)), key(KeyCode::function(35))}},
      {"\x1b[57428u\x1b[57440u",
       {key(KeyCode::media_key(term::MediaKeyCode::Play)), key(KeyCode::media_key(term::MediaKeyCode::VolumeMute))}},
      {"\x1b[9u\x1b[13u\x1b[27u\x1b[127u",
       {key(KeyCode::Tab), key(KeyCode::Enter), key(KeyCode::Esc), key(KeyCode::Backspace)}},
      {"\x1b[99;3;99u", {ch('c', M::ALT)}},
      // Mouse: SGR, rxvt, X10.
      {"\x1b[<0;10;5M", {mouse(down_left, 9, 4)}},
      {"\x1b[<0;10;5m", {mouse({MouseEventKind::Up, MouseButton::Left}, 9, 4)}},
      {"\x1b[<2;1;1M\x1b[<1;1;1m",
       {mouse({MouseEventKind::Down, MouseButton::Right}, 0, 0),
        mouse({MouseEventKind::Up, MouseButton::Middle}, 0, 0)}},
      {"\x1b[<64;1;1M", {mouse(MouseEventKind::ScrollUp, 0, 0)}},
      {"\x1b[<65;1;1M\x1b[<66;1;1M\x1b[<67;1;1M",
       {mouse(MouseEventKind::ScrollDown, 0, 0), mouse(MouseEventKind::ScrollLeft, 0, 0),
        mouse(MouseEventKind::ScrollRight, 0, 0)}},
      {"\x1b[<35;3;3M", {mouse(MouseEventKind::Moved, 2, 2)}},
      {"\x1b[<32;4;4M", {mouse({MouseEventKind::Drag, MouseButton::Left}, 3, 3)}},
      {"\x1b[<28;1;1M", {mouse(down_left, 0, 0, M::SHIFT | M::ALT | M::CONTROL)}},
      {"\x1b[<0;0;0M", {mouse(down_left, 0, 0)}},
      {"\x1b[32;10;5M", {mouse(down_left, 9, 4)}},
      {"\x1b[35;1;1M", {mouse({MouseEventKind::Up, MouseButton::Left}, 0, 0)}},
      {"\x1b[M\x20\x21\x21", {mouse(down_left, 0, 0)}},
      {"\x1b[M\x60\x2a\x25", {mouse(MouseEventKind::ScrollUp, 9, 4)}},
      {"\x1b[M\x10\x10\x10", {mouse(down_left, 0, 0)}},
      // Focus and the terminal's answers.
      {"\x1b[I\x1b[O", {FocusGained{}, FocusLost{}}},
      {"\x1b[5;10R", {CursorPosition{9, 4}}},
      {"\x1b[0;0R", {CursorPosition{0, 0}}},
      {"\x1b[?62;22c", {PrimaryDeviceAttributes{}}},
      {"\x1b[?0u", {KeyboardFlags{0}}},
      {"\x1b[?u", {KeyboardFlags{0}}},
      {"\x1b[?15u", {KeyboardFlags{15}}},
      {"\x1b[?999u", {KeyboardFlags{255}}},
      // Bracketed paste.
      {"\x1b[200~a\r\nb\x1b[201~", {Paste{"a\nb"}}},
      {"\x1b[200~a\n\nb\r\rc\x1b[201~", {Paste{"a\n\nb\n\nc"}}},
      {"\x1b[200~\tx\x01\x1b[A\x1bqy\x1b[200~z\x1b[201~", {Paste{"\txyz"}}},
      {"\x1b[200~é\x1b[201~q", {Paste{"é"}, ch('q')}},
      {"\x1b[200~\x1b[201~", {Paste{""}}},
      // Malformed or unknown: dropped, decoding goes on.
      {"\x1b[99~x", {ch('x')}},
      {"\x1b[~x", {ch('x')}},
      {"\x1b[27;5~x", {ch('x')}},
      {"\x1b[27;1;55296~x", {ch('x')}},
      {"\x1b[1114112ux", {ch('x')}},
      {"\x1b[57364ux", {ch('x')}},
      {"\x1b[1?hx", {ch('x')}},
      {"\x1b[>1ux", {ch('x')}},
      {"\x1b[?1;2xx", {ch('x')}},
      {"\x1b[<0;1Mx", {ch('x')}},
      {"\x1b[<200;1;1Mx", {ch('x')}},
      {"\x1b[<98;1;1Mx", {ch('x')}},
      {"\x1b[1Mx", {ch('x')}},
      {"\x1b[M\xff\x21\x21x", {ch('x')}},
      {"\x1bOzx", {ch('x')}},
      {"\x80\xc1\x8dx", {ch('x')}},
      {"\xe2\x82X", {ch('X')}},
      {"\x1b[12;\x1b[Ax", {key(KeyCode::Up), ch('x')}},
  };
  return table;
}

// Each row is decoded in one read; the failure message prints the bytes as a JSON string so
// control bytes stay readable.
TEST(InputDecoder, DecodesTheTable) {
  for (const auto& c : cases()) {
    auto got = decode_chunks({c.bytes});
    EXPECT_EQ(all_text(got), all_text(c.want)) << "bytes: " << term::Json(std::string(c.bytes)).dump();
  }
}

TEST(InputDecoder, SplitReadsGiveTheSameEvents) {
  for (const auto& c : cases()) {
    std::string want = all_text(c.want);
    // Cuts run from 1 to size-1 so neither part is empty; "\x1b[A" is tried as "\x1b" + "[A" and
    // "\x1b[" + "A". Both reads share `t0`, so an ESC left at the end of the first part never
    // times out.
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
      auto got = decode_chunks({c.bytes.substr(0, cut), c.bytes.substr(cut)});
      EXPECT_EQ(all_text(got), want) << "cut at " << cut << " of " << term::Json(std::string(c.bytes)).dump();
    }
    InputDecoder d;
    std::vector<InputEvent> got;
    // One decoder sees every single-byte read, so all partial-sequence state must carry across
    // calls.
    for (char b : c.bytes) d.feed(std::string_view(&b, 1), t0, got);
    EXPECT_EQ(all_text(got), want) << "byte by byte: " << term::Json(std::string(c.bytes)).dump();
  }
}

TEST(InputDecoder, LoneEscapeWaitsForTheTimeLimit) {
  InputDecoder d;
  std::vector<InputEvent> out;
  d.feed("\x1b", t0, out);
  // The deadline is the read's time plus `kEscapeTimeLimit`, set as soon as the ESC is left
  // pending.
  ASSERT_EQ(d.escape_deadline(), t0 + kEscapeTimeLimit);
  // One millisecond early: nothing is emitted.
  d.expire_escape(t0 + kEscapeTimeLimit - 1ms, out);
  EXPECT_TRUE(out.empty());
  // Exactly at the deadline the ESC is released, so the boundary is inclusive.
  d.expire_escape(t0 + kEscapeTimeLimit, out);
  EXPECT_EQ(all_text(out), all_text({key(KeyCode::Esc)}));
  EXPECT_FALSE(d.escape_deadline().has_value());

  // Within the limit the next byte makes it Alt+x; nothing is left waiting.
  out.clear();
  d.feed("\x1b", t0, out);
  // At 24 ms the byte still joins the ESC as Alt+x. Together with the 30 ms expiry below, this
  // needs the limit to be above 24 ms and at most 30 ms.
  d.feed("x", t0 + 24ms, out);
  EXPECT_FALSE(d.escape_deadline().has_value());
  // Expiring with nothing pending adds nothing.
  d.expire_escape(t0 + 1s, out);
  EXPECT_EQ(all_text(out), all_text({ch('x', M::ALT)}));

  // After the limit the next byte is a key of its own.
  out.clear();
  d.feed("abc\x1b", t0, out);
  // The ESC is released here, so the later "[A" decodes as two plain characters, not a cursor key.
  d.expire_escape(t0 + 30ms, out);
  d.feed("[A", t0 + 40ms, out);
  EXPECT_EQ(all_text(out), all_text({ch('a'), ch('b'), ch('c'), key(KeyCode::Esc), ch('['), ch('A')}));

  // The limit runs from the read that left the ESC waiting.
  out.clear();
  d.feed("q\x1b", t0 + 100ms, out);
  EXPECT_EQ(d.escape_deadline(), t0 + 100ms + kEscapeTimeLimit);
  // An ESC that abandons a CSI waits as well.
  out.clear();
  // A separate decoder, so no state from `d` carries over. The second ESC drops the unfinished
  // "\x1b[1;" without an event and is then held like any lone ESC.
  InputDecoder d2;
  d2.feed("\x1b[1;\x1b", t0, out);
  d2.expire_escape(t0 + kEscapeTimeLimit, out);
  EXPECT_EQ(all_text(out), all_text({key(KeyCode::Esc)}));
}

TEST(InputDecoder, LoneEscapeInsideAPasteIsDropped) {
  InputDecoder d;
  std::vector<InputEvent> out;
  // Opens a paste, adds "a", a CR and a trailing ESC that could start the paste's end marker.
  d.feed("\x1b[200~a\r\x1b", t0, out);
  EXPECT_TRUE(d.in_paste());
  // A timed-out ESC inside a paste becomes no key and is not added to the text.
  d.expire_escape(t0 + kEscapeTimeLimit, out);
  EXPECT_TRUE(out.empty());
  // The CR flag was cleared by the time-out, so this LF counts.
  d.feed("\nb\x1b[201~", t0 + 50ms, out);
  // The first CR became "\n"; because its flag was reset, the LF adds a second one rather than
  // being merged.
  EXPECT_EQ(all_text(out), all_text({Paste{"a\n\nb"}}));
}

TEST(InputDecoder, PasteIsBounded) {
  InputDecoder d;
  std::vector<InputEvent> out;
  d.feed("\x1b[200~", t0, out);
  std::string chunk(1000, 'x');
  size_t fed = 0;
  // Feeds at least 5000 bytes past `kMaxPaste`, in whole 1000-byte text tokens.
  while (fed < kMaxPaste + 5000) {
    d.feed(chunk, t0, out);
    fed += chunk.size();
  }
  // Line breaks after the limit are dropped too.
  for (int i = 0; i < 3000; ++i) d.feed("\r\n\t", t0, out);
  d.feed("\x1b[201~", t0, out);
  // The oversized paste still ends as a single Paste event once the end marker arrives.
  ASSERT_EQ(out.size(), 1u);
  const auto& p = std::get<Paste>(out[0]);
  // Cut at the first text token that found the buffer full: whole tokens only.
  EXPECT_GE(p.text.size(), kMaxPaste);
  EXPECT_LT(p.text.size(), kMaxPaste + chunk.size());
  EXPECT_EQ(p.text.size() % chunk.size(), 0u);
  // Every CR, LF and tab came after the limit was reached, so none of them reached the text.
  EXPECT_EQ(p.text.find('\n'), std::string::npos);
}

TEST(InputDecoder, LogsWhatItDrops) {
  logging::Capture log(logging::Level::Debug);
  // All chunks go through one decoder in order, so each malformed sequence must leave the decoder
  // ready for the next.
  decode_chunks({"\x1b[99~", "\x1bOz", "\x1b[<0;1M", "\x1b[<200;1;1M", "\x1b[M\xff!!", "\x1b[27;5~", "\x1b[~",
                 "\x1b[1114112u", "\x1b[1q", "\x1b[1;200M", "\x1b[200;1;1M"});
  for (std::string_view line : {
           "DEBUG [lib::term_driver::input] Wrong key param (99) in CSI ~",
           "DEBUG [lib::term_driver::input] Unknown SS3 final: 0x7a",
           "DEBUG [lib::term_driver::input] Unknown SGR mouse button: 200",
           "DEBUG [lib::term_driver::input] Unknown X10 mouse button: 0xff",
           "DEBUG [lib::term_driver::input] Empty code in modifyOtherKeys",
           "DEBUG [lib::term_driver::input] No key param in CSI ~",
           "DEBUG [lib::term_driver::input] Unknown rxvt mouse button: 200",
       })
    EXPECT_TRUE(log.contains(line)) << line;
  auto lines = log.lines();
  // Counts lines that begin with a prefix; the lines with a `Params` dump are matched on their
  // start only, and each must appear exactly once.
  auto starts = [&](std::string_view prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_EQ(starts("DEBUG [lib::term_driver::input] Incomplete SGR mouse report: Params {"), 1);
  EXPECT_EQ(starts("DEBUG [lib::term_driver::input] Incomplete rxvt mouse report: Params {"), 1);
  EXPECT_EQ(starts("DEBUG [lib::term_driver::input] Unhandled CSI-u: Params {"), 1);
  EXPECT_EQ(starts("DEBUG [lib::term_driver::input] Unknown CSI on input: Params {"), 1);
}

TEST(InputDecoder, NeverFailsOnRandomInput) {
  // A fixed seed makes every run feed the same bytes, so a failure can be reproduced.
  std::mt19937 rng(12345);
  // Bytes biased towards the ones that start and shape sequences.
  const std::string_view interesting = "\x1b[O;:<?~uMmRcABZ0123456789\r\n\t\x7f\xc3\xa9\xe2";
  InputDecoder d;
  std::vector<InputEvent> out;
  rt::Instant now = t0;
  for (int round = 0; round < 2000; ++round) {
    // Chunks are 1 to 64 bytes long.
    std::string chunk(rng() % 64 + 1, '\0');
    for (auto& b : chunk)
      b = rng() % 3 == 0 ? static_cast<char>(rng() % 256) : interesting[rng() % interesting.size()];
    d.feed(chunk, now, out);
    // Time moves 0 to 39 ms per round, so a pending ESC sometimes expires and sometimes joins the
    // next chunk.
    now += std::chrono::milliseconds(rng() % 40);
    d.expire_escape(now, out);
    // Events are discarded; this loop only checks that decoding keeps going without failing.
    out.clear();
  }
  // Still decoding normally afterwards: finish whatever sequence or paste is open.
  d.feed("zzz\x1b[201~", now, out);
  out.clear();
  d.feed("\x1b[1;5A", now, out);
  EXPECT_EQ(all_text(out), all_text({key(KeyCode::Up, M::CONTROL)}));
}

// The input loop on a pipe standing in for the terminal.
class InputLoop : public ::testing::Test {
 protected:
  // `tty_` plays the terminal and `wake_` is the stop signal; both are close-on-exec.
  void SetUp() override {
    ASSERT_EQ(::pipe2(tty_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(wake_, O_CLOEXEC), 0);
    // The sender moves into the loop thread, and the fixture keeps the receiver.
    auto [tx, rx] = rt::unbounded<Result<InputEvent>>();
    rx_ = std::move(rx);
    thread_ = std::thread(run_input_loop, tty_[0], wake_[0], std::move(tx));
  }
  void TearDown() override {
    // -1 means the pipe was never opened, so there is nothing to write to. One byte on the wake
    // pipe makes the loop return so `join` can finish.
    if (wake_[1] >= 0) {
      char zero = 0;
      ASSERT_EQ(::write(wake_[1], &zero, 1), 1);
    }
    thread_.join();
    // Skips descriptors a test already closed and set to -1.
    for (int fd : {tty_[0], tty_[1], wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }
  // Asserts that the whole write went through, so a short write fails the test at once.
  void type(std::string_view bytes) { ASSERT_EQ(::write(tty_[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Gives up after 5 s and returns an empty optional, on timeout or once the channel has closed.
  std::optional<Result<InputEvent>> next() { return rx_.recv_blocking(5s); }
  // Waits until the loop has ended and the channel closed (bounded).
  bool closed() {
    // Polls in 100 ms steps for at most 5 s; any item that still arrives means the loop has not
    // ended.
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      if (rx_.recv_blocking(100ms)) return false;
      if (rx_.is_closed()) return true;
    }
    return false;
  }

  // -1 until `SetUp` opens them, so `TearDown` closes only real descriptors.
  int tty_[2] = {-1, -1};
  int wake_[2] = {-1, -1};
  rt::Receiver<Result<InputEvent>> rx_;
  std::thread thread_;
};

TEST_F(InputLoop, SendsDecodedEventsAndALoneEscapeAfterTheLimit) {
  // The CSI arrives in two writes; the loop may read them separately, and its decoder must join
  // them.
  type("\x1b[1;5");
  type("A");
  auto e = next();
  ASSERT_TRUE(e && e->has_value());
  EXPECT_EQ(text(**e), text(key(KeyCode::Up, M::CONTROL)));

  // No further byte follows, so the loop itself must notice the deadline and send Esc.
  type("\x1b");
  e = next();
  ASSERT_TRUE(e && e->has_value());
  EXPECT_EQ(text(**e), text(key(KeyCode::Esc)));
  // The descriptor keeps its blocking mode.
  EXPECT_EQ(::fcntl(tty_[0], F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(InputLoop, EndsWhenWoken) {
  char zero = 0;
  // The wake byte alone, with no terminal input, must end the loop.
  ASSERT_EQ(::write(wake_[1], &zero, 1), 1);
  EXPECT_TRUE(closed());
}

TEST_F(InputLoop, EndsAtEndOfInput) {
  type("z");
  ::close(tty_[1]);
  // Marks the end as closed so `TearDown` does not close it again.
  tty_[1] = -1;
  auto e = next();
  ASSERT_TRUE(e && e->has_value());
  // Input read before end of input is still sent before the channel closes.
  EXPECT_EQ(text(**e), text(ch('z')));
  EXPECT_TRUE(closed());
}

TEST(InputLoopErrors, AReadErrorIsTheLastItem) {
  // A directory polls readable and fails to read.
  int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  int wake[2];
  ASSERT_EQ(::pipe2(wake, O_CLOEXEC), 0);
  auto [tx, rx] = rt::unbounded<Result<InputEvent>>();
  std::thread t(run_input_loop, dir, wake[0], std::move(tx));
  auto e = rx.recv_blocking(5s);
  ASSERT_TRUE(e.has_value());
  // The first item is an error rather than an event.
  ASSERT_FALSE(e->has_value());
  // `message` holds only the context; `full` appends the OS reason, here `EISDIR`.
  EXPECT_EQ(e->error().message(), "reading the terminal");
  EXPECT_EQ(e->error().full(), "reading the terminal: " + Error::os(EISDIR).message());
  // Joined without a wake byte, since the read error ends the loop by itself.
  t.join();
  // After the error the sender is gone, so the channel reports closed.
  EXPECT_TRUE(rx.is_closed());
  for (int fd : {dir, wake[0], wake[1]}) ::close(fd);
}

}  // namespace
}  // namespace zurno::term_driver
