/*
 * Tests how input reaches a child. It checks the bytes encode_key gives for keys under kitty flags
 * and application cursor mode, and encode_paste with and without bracketing. It also runs
 * write_input_events against /bin/sh on a real pty. The fixture spawns the shell at 24 by 80,
 * reads its output until a marker appears, and delivers a list of ChildInput items, which the
 * writer empties. The pty tests check that the window size follows the viewers, that keys and
 * pastes follow modes set in the screen, and that items for an absent child are dropped.
 */
#include "task/child_input.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <string>
#include <vector>

#include "process/process_fixture.hpp"

namespace zurno::task {
namespace {

using kernel::ChildInput;
using term::Key;
using term::KeyCode;
using term::KeyModifiers;

// One-letter modifier names keep the table rows short, and N is no modifier at all.
constexpr auto S = KeyModifiers::SHIFT;
constexpr auto C = KeyModifiers::CONTROL;
constexpr auto A = KeyModifiers::ALT;
constexpr KeyModifiers N{};

// Each row gives a key, a kitty flags byte and the DECCKM state, and SCOPED_TRACE names the row
// that fails.
TEST(EncodeKey, Table) {
  struct Case {
    const char* name;
    Key key;
    std::uint8_t kitty = 0;
    bool app_cursor = false;
    std::string want;
  };
  // k, c and f build a named key, a character key and a function key, with no modifier unless
  // given.
  auto k = [](KeyCode code, KeyModifiers mods = N) { return Key{code, mods}; };
  auto c = [](char32_t ch, KeyModifiers mods = N) { return Key{KeyCode::character(ch), mods}; };
  auto f = [](std::uint8_t n, KeyModifiers mods = N) { return Key{KeyCode::function(n), mods}; };
  // Modifiers override DECCKM for Up, and flag 1 gives Alt, Ctrl, Esc and Tab combinations a
  // u-terminated form. Keys past F20 and keys such as Null and CapsLock send nothing. Shift on a
  // character is carried by the character itself. Alt with é sends its UTF-8 bytes without an
  // escape prefix.
  const Case cases[] = {
      {"Up", k(KeyCode::Up), 0, false, "\x1b[A"},
      {"Up after DECCKM", k(KeyCode::Up), 0, true, "\x1bOA"},
      {"Ctrl+Up", k(KeyCode::Up, C), 0, false, "\x1b[1;5A"},
      {"Ctrl+Up ignores DECCKM", k(KeyCode::Up, C), 0, true, "\x1b[1;5A"},
      {"Shift+Alt+End", k(KeyCode::End, S | A), 0, false, "\x1b[1;4F"},
      {"Home", k(KeyCode::Home), 0, false, "\x1b[H"},
      {"PageUp", k(KeyCode::PageUp), 0, false, "\x1b[5~"},
      {"Ctrl+Delete", k(KeyCode::Delete, C), 0, false, "\x1b[3;5~"},
      {"Insert", k(KeyCode::Insert), 0, false, "\x1b[2~"},
      {"F1", f(1), 0, false, "\x1bOP"},
      {"F4", f(4), 0, false, "\x1bOS"},
      {"Shift+F1", f(1, S), 0, false, "\x1b[11;2~"},
      {"F5", f(5), 0, false, "\x1b[15~"},
      {"F6", f(6), 0, false, "\x1b[17~"},
      {"F11", f(11), 0, false, "\x1b[23~"},
      {"F13", f(13), 0, false, "\x1b[25~"},
      {"F15", f(15), 0, false, "\x1b[28~"},
      {"F20", f(20), 0, false, "\x1b[34~"},
      {"F21 sends nothing", f(21), 0, false, ""},
      {"Enter", k(KeyCode::Enter), 0, false, "\r"},
      {"Alt+Enter", k(KeyCode::Enter, A), 0, false, "\x1b\r"},
      {"Alt+Enter disambiguated", k(KeyCode::Enter, A), 1, false, "\x1b[13;3u"},
      {"Backspace", k(KeyCode::Backspace), 0, false, "\x7f"},
      {"Ctrl+Backspace disambiguated", k(KeyCode::Backspace, C), 1, false, "\x1b[127;5u"},
      {"Esc", k(KeyCode::Esc), 0, false, "\x1b"},
      {"Esc disambiguated", k(KeyCode::Esc), 1, false, "\x1b[27;1u"},
      {"Tab", k(KeyCode::Tab), 0, false, "\t"},
      {"Shift+Tab", k(KeyCode::Tab, S), 0, false, "\x1b[Z"},
      {"Ctrl+Tab", k(KeyCode::Tab, C), 0, false, "\x1b[9;5u"},
      {"Ctrl+Shift+Tab", k(KeyCode::Tab, S | C), 0, false, "\x1b[1;5Z"},
      {"Alt+Tab", k(KeyCode::Tab, A), 0, false, "\x1b\t"},
      {"Alt+Tab disambiguated", k(KeyCode::Tab, A), 1, false, "\x1b[9;3u"},
      {"a", c(U'a'), 0, false, "a"},
      {"Shift+A carries its shift in the character", c(U'A', S), 0, false, "A"},
      {"Shift+! likewise", c(U'!', S), 0, false, "!"},
      {"Ctrl+a", c(U'a', C), 0, false, "\x01"},
      {"Ctrl+A goes the legacy way", c(U'A', C), 0, false, "\x01"},
      {"Ctrl+Alt+a", c(U'a', C | A), 0, false, "\x1b\x01"},
      {"Ctrl+a disambiguated", c(U'a', C), 1, false, "\x1b[97;5u"},
      {"Alt+x", c(U'x', A), 0, false, "\x1bx"},
      {"Alt+x disambiguated", c(U'x', A), 1, false, "\x1b[120;3u"},
      {"a wide character", c(U'\u4e2d'), 0, false, "\xe4\xb8\xad"},
      {"Alt+é", c(U'\u00e9', A), 0, false, "\xc3\xa9"},
      {"the backspace character", c(U'\b'), 0, false, "\x1b[3~"},
      {"Ctrl and the backspace character", c(U'\b', C), 0, false, "\x1b[3;5~"},
      {"DEL as a character", c(U'\x7f'), 0, false, "\x7f"},
      {"Null sends nothing", k(KeyCode::Null), 0, false, ""},
      {"CapsLock sends nothing", k(KeyCode::CapsLock), 0, false, ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(encode_key(t.key, t.kitty, t.app_cursor), t.want);
  }
}

TEST(EncodePaste, BracketedOrNot) {
  // With bracketing on, the text is wrapped unchanged, newline included.
  EXPECT_EQ(encode_paste("a\nb", true), "\x1b[200~a\nb\x1b[201~");
  EXPECT_EQ(encode_paste("a\nb", false), "a\nb");
}

// ---- Writing to a real child. ----

class ChildInputTest : public process::testing::ReaperTest {
 protected:
  // 24 rows by 80 columns, the size spawn gives the pty.
  kernel::ScreenHandle screen = kernel::SharedScreen::make(24, 80, 100);

  process::PtyChild spawn(const std::string& script) {
    auto spec = process::ProcessSpec::from_argv({"/bin/sh", "-c", script});
    // The exit callback does nothing, because these tests watch the child's output rather than its
    // exit.
    auto child = process::spawn_pty(ex(), spec, 24, 80, [](const kernel::ExitInfo&) {});
    EXPECT_TRUE(child.has_value()) << child.error().full();
    return std::move(*child);
  }

  // Reads the child's output until it holds `want` (or the output ends); returns what was read.
  std::string read_until(process::PtyChild& child, std::string want) {
    // A nullopt from run means the read did not finish, and it becomes the text "(timed out)" so
    // the callers' find checks fail.
    auto got = run([](process::PtyChild& c, std::string w) -> asio::awaitable<std::string> {
      std::string seen;
      char buf[4096];
      while (seen.find(w) == std::string::npos) {
        auto n = co_await c.read(buf);
        // A failed read or a read of 0 bytes means the output ended, so the loop returns what it
        // has.
        if (!n || *n == 0) break;
        seen.append(buf, *n);
      }
      co_return seen;
    }(child, std::move(want)));
    return got.value_or("(timed out)");
  }

  // write_input_events consumes the items it writes, and the tests check that the list ends empty.
  void deliver(process::PtyChild* child, std::vector<ChildInput>& items) {
    ASSERT_TRUE(run([](process::PtyChild* c, const kernel::SharedScreen& s,
                       std::vector<ChildInput>& i) -> asio::awaitable<bool> {
                  co_await write_input_events(c, s, i);
                  co_return true;
                }(child, *screen, items)));
  }

  static std::pair<int, int> window_size(const process::PtyChild& child) {
    winsize ws{};
    ::ioctl(child.master_fd(), TIOCGWINSZ, &ws);
    return {ws.ws_row, ws.ws_col};
  }
};

TEST_F(ChildInputTest, TheChildSeesTheSizeItsViewersAgreeOn) {
  auto child = spawn("echo ready; read x; stty size; read y; stty size; read z");
  ASSERT_NE(read_until(child, "ready").find("ready"), std::string::npos);

  kernel::TaskScreen ts(screen, kernel::TaskId{1}, 1);
  std::vector<ChildInput> out;
  auto [tx1, rx1] = rt::unbounded<kernel::ViewerMsg>();
  auto [tx2, rx2] = rt::unbounded<kernel::ViewerMsg>();
  // Viewers of 100 by 40 and 80 by 50 agree on 40 rows and 80 columns, the smaller value of each.
  ts.handle_input(kernel::ScreenInput{kernel::ScreenInput::AddViewer{kernel::Viewer{tx1, 1, {100, 40}}}}, out);
  ts.handle_input(kernel::ScreenInput{kernel::ScreenInput::AddViewer{kernel::Viewer{tx2, 2, {80, 50}}}}, out);
  // handle_input appends the items it produces to out; the newline goes after them, so stty size
  // runs only once the new size is written.
  out.push_back(ChildInput{ChildInput::Bytes{"\n"}});
  deliver(&child, out);
  EXPECT_TRUE(out.empty());
  EXPECT_NE(read_until(child, "40 80").find("40 80"), std::string::npos);

  // Removing the 80-column viewer leaves only 100 by 40, so the child should next see 40 100.
  ts.handle_input(kernel::ScreenInput{kernel::ScreenInput::RemoveViewer{2}}, out);
  out.push_back(ChildInput{ChildInput::Bytes{"\n"}});
  deliver(&child, out);
  EXPECT_NE(read_until(child, "40 100").find("40 100"), std::string::npos);
  EXPECT_EQ(window_size(child), (std::pair{40, 100}));
}

TEST_F(ChildInputTest, KeysAndPastesArriveInTheModesTheChildSet) {
  // The child reads 17 bytes raw and prints them in hex.
  auto child = spawn("stty raw -echo; echo ready; head -c 17 | od -An -tx1 -v; echo done");
  ASSERT_NE(read_until(child, "ready").find("ready"), std::string::npos);
  {
    auto s = screen->write();
    std::vector<term::ScreenReply> r;
    // write_input_events takes its modes from the screen it is given, so they are set there and
    // not in the child.
    s->feed("\x1b[?2004h\x1b[?1h", r);  // bracketed paste, application cursor keys
  }
  // A resize, a paste, a key release and a key press, delivered in that order in one call.
  std::vector<ChildInput> items = {
      ChildInput{ChildInput::Resize{120, 40}},
      ChildInput{ChildInput::Paste{"hi"}},
      ChildInput{ChildInput::Key{Key{KeyCode::character(U'x'), N, term::KeyEventKind::Release}}},
      ChildInput{ChildInput::Key{Key{KeyCode::Up}}},
  };
  deliver(&child, items);
  EXPECT_TRUE(items.empty());
  // Resize{120, 40} ends as 40 rows by 120 columns.
  EXPECT_EQ(window_size(child), (std::pair{40, 120}));
  std::string seen = read_until(child, "done");
  std::string hex;
  // Only hex digits of od's output are kept, which drops its spacing and line breaks before
  // comparing.
  for (char ch : seen.substr(0, seen.find("done")))
    if (std::isxdigit(static_cast<unsigned char>(ch))) hex += ch;
  EXPECT_EQ(hex, "1b5b3230307e68691b5b3230317e1b4f41");
}

TEST_F(ChildInputTest, WithoutAChildItemsAreDropped) {
  // With a null child the items are still consumed rather than left for a later delivery.
  std::vector<ChildInput> items = {ChildInput{ChildInput::Bytes{"x"}}, ChildInput{ChildInput::Resize{1, 1}}};
  deliver(nullptr, items);
  EXPECT_TRUE(items.empty());
}

}  // namespace
}  // namespace zurno::task
