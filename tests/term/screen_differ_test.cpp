#include "term/screen_differ.hpp"

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "term/ansi.hpp"
#include "term/screen.hpp"
#include "term/screen_fixture.hpp"

namespace zurno::term {
namespace {

using testing::feed;

// What a viewer can tell apart: the text (a blank shows as a space), width and attrs of each viewed
// cell, the cursor where it is shown, its shape, and the title.
void expect_same_view(const Screen& a, const Screen& b, const std::string& context) {
  ASSERT_EQ(a.size(), b.size()) << context;
  auto [rows, cols] = a.size();
  std::vector<Cell> sa;
  std::vector<Cell> sb;
  for (std::uint16_t r = 0; r < rows; ++r) {
    auto ra = a.view_row(r, sa);
    auto rb = b.view_row(r, sb);
    for (std::uint16_t c = 0; c < cols; ++c) {
      const Cell& x = ra[c];
      const Cell& y = rb[c];
      auto shown = [](const Cell& cell) { return cell.is_blank() ? std::string_view(" ") : cell.text(); };
      bool continuation = c > 0 && ra[c - 1].width == 2;
      if (!continuation) {
        ASSERT_EQ(shown(x), shown(y)) << context << " at " << r << "," << c;
        ASSERT_EQ(std::max<int>(x.width, 1), std::max<int>(y.width, 1)) << context << " at " << r << "," << c;
      }
      ASSERT_EQ(x.attrs, y.attrs) << context << " at " << r << "," << c;
    }
  }
  bool hidden = a.modes & modes::kHideCursor;
  ASSERT_EQ(hidden, (b.modes & modes::kHideCursor) != 0) << context;
  if (!hidden) {
    auto [ay, ax] = a.cursor_position();
    auto [by, bx] = b.cursor_position();
    // A cursor in the pending-wrap column shows in the last column.
    ASSERT_EQ(ay, by) << context;
    ASSERT_EQ(std::min<int>(ax, cols - 1), std::min<int>(bx, cols - 1)) << context;
  }
  ASSERT_EQ(a.grid.cursor_style, b.grid.cursor_style) << context;
  // Controls in a title are not passed on.
  std::string title;
  push_printable(title, a.title);
  ASSERT_EQ(title, b.title) << context;
}

// A viewer: a differ feeding a screen of the same size.
struct Viewer {
  ScreenDiffer differ;
  std::string title_sent;
  Screen seen;
  explicit Viewer(const Screen& live) : seen(live.size().first, live.size().second, 0) {}

  std::string update(const Screen& live, const Screen* shown = nullptr) {
    std::string out;
    differ.diff(live, shown, title_sent, out);
    feed(seen, out);
    return out;
  }
};

TEST(ScreenDiffer, FirstCallDrawsEveryCell) {
  Screen s(2, 3, 0);
  Viewer v(s);
  EXPECT_EQ(v.update(s), "\x1b[1;1H   \x1b[2;1H   \x1b[1;1H");
  Screen hidden(1, 2, 0);
  feed(hidden, "\x1b[?25l\x1b[1mab");
  Viewer h(hidden);
  EXPECT_EQ(h.update(hidden), "\x1b[1m\x1b[1;1Hab\x1b[?25l");
}

TEST(ScreenDiffer, SendsOnlyWhatChanged) {
  Screen s(6, 10, 0);
  Viewer v(s);
  std::string first = v.update(s);
  EXPECT_EQ(first.substr(0, 6), "\x1b[1;1H");
  EXPECT_EQ(v.update(s), "");

  feed(s, "\x1b[4;6Hx\x1b[1;1H");
  EXPECT_EQ(v.update(s), "\x1b[4;6Hx\x1b[1;1H");
  feed(s, "\x1b[4;6Hy");
  EXPECT_EQ(v.update(s), "\x1b[4;6Hy");

  feed(s, "\x1b]2;build\x07");
  EXPECT_EQ(v.update(s), "\x1b]2;build\x07");
  feed(s, "\x1b[?25l");
  EXPECT_EQ(v.update(s), "\x1b[?25l");
  feed(s, "\x1b[?25h\x1b[5 q");
  EXPECT_EQ(v.update(s), "\x1b[?25h\x1b[5 q");

  // A wide character is written once, its continuation costs nothing; runs need one move.
  feed(s, "\x1b[2;1H\x1b[31m\xE4\xB8\xAD" "ab");
  EXPECT_EQ(v.update(s), "\x1b[38;5;1m\x1b[2;1H\xE4\xB8\xAD" "ab");
  EXPECT_EQ(v.update(s), "");

  // A new viewer size clears the terminal with default attributes, then redraws every cell,
  // including blanks, and places the cursor first: the viewer's terminal may have moved it while
  // it was resized.
  feed(s, "\x1b[H");
  v.update(s);
  s.resize(3, 4);
  std::string redraw = v.update(s);
  std::size_t spaces = std::count(redraw.begin(), redraw.end(), ' ');
  EXPECT_GE(spaces, 3u * 4 - 4);
  EXPECT_EQ(redraw.substr(0, 14), "\x1b[0m\x1b[2J\x1b[1;1H");
}

// A screen shared with a smaller viewer shrinks: a terminal of the old, larger size keeps nothing
// of the old frame beyond the new size.
TEST(ScreenDiffer, AShrunkScreenLeavesNothingOfTheLargerFrame) {
  Screen s(6, 10, 0);
  feed(s, "\x1b[44m");
  for (int r = 0; r < 6; ++r) feed(s, fmt::format("\x1b[{};1Hrow{}-abcde", r + 1, r));
  Viewer v(s);  // its terminal stays 6 x 10
  v.update(s);
  EXPECT_EQ(testing::row_text(v.seen, 5), "row5-abcde");
  s.resize(3, 4);
  v.update(s);
  for (std::uint16_t r = 0; r < 6; ++r) {
    for (std::uint16_t c = 0; c < 10; ++c) {
      if (r < 3 && c < 4) continue;
      auto cell = v.seen.view_cell(r, c);
      EXPECT_TRUE(cell->is_blank() && cell->attrs.is_default()) << "left at " << r << "," << c;
    }
  }
  // The first frame never clears: the viewer's terminal has shown nothing of this screen yet.
  Viewer fresh(s);
  EXPECT_EQ(fresh.update(s).find("\x1b[2J"), std::string::npos);
}

TEST(ScreenDiffer, StaysExactWhereANaiveFrameWouldDrift) {
  // With the cursor hidden the viewer is left in the pending-wrap column after the last cell; a
  // second write there must move first instead of wrapping the viewer's line.
  Screen a(3, 4, 0);
  feed(a, "\x1b[?25l\x1b[1;4Hx");
  Viewer v(a);
  v.update(a);
  feed(a, "\x1b[1;4Hy");
  EXPECT_EQ(v.update(a), "\x1b[1;4Hy");
  expect_same_view(a, v.seen, "last column");

  // Writing a wide character over the first half of another blanks the viewer's cell after it with
  // the current attributes, as the emulator did; the frame must know.
  Screen b(2, 6, 0);
  feed(b, "\x1b[1;2H\xE4\xB8\xAD");
  Viewer w(b);
  w.update(b);
  feed(b, "\x1b[2J\x1b[1;1H\x1b[41m\xE4\xB8\xAD\x1b[m");
  w.update(b);
  expect_same_view(b, w.seen, "wide over wide");

  // Same number of cells, different shape: a full redraw.
  Screen c(2, 6, 0);
  feed(c, "abcdef");
  Viewer x(c);
  x.update(c);
  c.resize(3, 4);
  x.seen.resize(3, 4);
  x.update(c);
  expect_same_view(c, x.seen, "reshaped");
}

TEST(ScreenDiffer, ShownScreenAndScrolledViews) {
  Screen live(3, 8, 10);
  feed(live, "one\r\ntwo\r\nthree\r\nfour\r\nfive");
  Viewer v(live);
  v.update(live);
  expect_same_view(live, v.seen, "live");

  live.scroll_view_up(2);
  v.update(live);
  expect_same_view(live, v.seen, "scrolled");
  EXPECT_EQ(testing::row_text(v.seen, 0), "one");

  // A copy-mode rendering is shown instead of the live cells; the title still comes from live.
  Screen copy(3, 8, 0);
  feed(copy, "\x1b[30;46mcopy\x1b[m");
  feed(live, "\x1b]0;t\x07");
  v.update(live, &copy);
  EXPECT_EQ(testing::row_text(v.seen, 0), "copy");
  EXPECT_EQ(v.seen.title, "t");
}

TEST(ScreenDiffer, ProgramTextNeverReachesTheViewerAsControls) {
  // A title holding ESC or a C1 control, and cells holding controls (a drawing or a saved record
  // may put any text in a cell), would otherwise hand the program the viewer's terminal.
  Screen s(2, 6, 0);
  feed(s, "\x1b]2;a\x1b[2J\xC2\x9C" "b\x07");
  ASSERT_EQ(s.title, "a\x1b[2J\xC2\x9C" "b");
  s.grid.put_str(Rect{0, 1, 6, 1}, "ok\x1b", Attrs{});
  ASSERT_EQ(s.grid.cell(2, 1)->text(), "\x1b");
  s.grid.cell_mut(4, 1)->set_text("x\x07\xC2\x85", Attrs{});

  Viewer v(s);
  std::string out = v.update(s);
  std::vector<std::string> odd;
  std::string osc;
  vt::Scanner scan;
  scan.scan(out, [&](const vt::ScanToken& t) {
    if (t.kind == vt::TokenKind::Osc) {
      osc = t.bytes;
    } else if (t.kind != vt::TokenKind::Text && t.kind != vt::TokenKind::Csi) {
      odd.push_back(fmt::format("kind {} byte {:#x}", static_cast<int>(t.kind), t.byte));
    }
  });
  EXPECT_EQ(osc, "2;a[2Jb");
  EXPECT_EQ(odd, std::vector<std::string>{});
  EXPECT_EQ(testing::row_text(v.seen, 1), "ok  x");
  EXPECT_EQ(s.to_ansi(), "\r\nok  x");
}

// Streams from real programs in miniature.
const std::vector<std::string>& recorded_streams() {
  static const std::vector<std::string> streams = {
      // a shell session with colours and a long wrapped line
      "$ ls --color\r\n\x1b[0m\x1b[01;34mbin\x1b[0m  \x1b[01;32mrun.sh\x1b[0m  notes.txt\r\n$ " +
          std::string(70, 'w') + "\r\n\x1b]0;user@host: ~\x07$ ",
      // a full-screen program: alternate screen, scroll region, status line, hidden cursor
      "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J\x1b[1;22r\x1b[7m status \x1b[27m\x1b[23;1H\x1b[44m-- INSERT --\x1b[K"
      "\x1b[m\x1b[2;1Hline\r\n\x1b[1;22r\x1b[22;1H\n\n\x1b[2;3H\x1b[2 q\x1b[?25h",
      // wide, combining and emoji text at the margins
      "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97 e\xCC\x81 \xF0\x9F\x98\x80\xF0\x9F\x91\x8D\r\n0123456\xE4\xB8\xAD\xE4\xB8\xAD"
      "\x1b[1;2H\xE4\xB8\xAD\x1b[2;1Hxyz\x1b[38;2;10;20;30;48;5;200mrgb\x1b[m",
      // editing in place: insert, delete, erase with colours
      "abcdefghij\x1b[1;3H\x1b[3@\x1b[2P\x1b[41m\x1b[2X\x1b[m\r\n\x1b[42mline\x1b[K\x1b[m\x1b[2;2H\x1b[1K\x1b[3;1H"
      "\x1b[L\x1b[M\x1b[S\x1b[1T",
  };
  return streams;
}

TEST(ScreenDiffer, ReproducesRecordedStreams) {
  for (std::uint16_t cols : {7, 20, 80}) {
    for (const auto& stream : recorded_streams()) {
      Screen a(24, cols, 50);
      Viewer v(a);
      // Update after every few bytes so that the viewer sees many intermediate states.
      for (std::size_t i = 0; i < stream.size(); i += 5) {
        feed(a, std::string_view(stream).substr(i, 5));
        v.update(a);
        ASSERT_NO_FATAL_FAILURE(expect_same_view(a, v.seen, stream.substr(0, i + 5)));
      }
      EXPECT_EQ(v.update(a), "");
      // A fresh viewer gets the whole screen at once.
      Viewer fresh(a);
      fresh.update(a);
      ASSERT_NO_FATAL_FAILURE(expect_same_view(a, fresh.seen, "fresh"));
    }
  }
}

TEST(ScreenDiffer, ReproducesRandomStreams) {
  std::mt19937_64 rng(77);
  static const std::vector<std::string> fragments = {
      "\x1b[", ";", "1", "2", "3", "7", "38;5;", "48;2;1;2;", "m", "H", "J", "K", "L", "M", "P", "@", "X",
      "S", "T", "r", "A", "C", " q", "?25l", "?25h", "?1049h", "?1049l", "\r", "\n", "\b", "\t", "\x1bM",
      "\xE4\xB8\xAD", "\xE6\x96\x87", "\xCC\x81", "\xF0\x9F\x98\x80", "abc", "xy", " ", "\x1b]2;", "\x07",
      "\x1b" "7", "\x1b" "8", "\x1b[4h", "\x1b[4l",
  };
  for (int round = 0; round < 60; ++round) {
    Screen a(static_cast<std::uint16_t>(2 + rng() % 8), static_cast<std::uint16_t>(2 + rng() % 12), 5);
    Viewer v(a);
    std::string all;
    for (int step = 0; step < 80; ++step) {
      std::string chunk;
      for (int k = 0, n = static_cast<int>(rng() % 12); k < n; ++k) chunk += fragments[rng() % fragments.size()];
      all += chunk;
      feed(a, chunk);
      if (rng() % 8 == 0) a.scroll_view_up(rng() % 3);
      if (rng() % 8 == 0) a.scroll_view_down(rng() % 3);
      v.update(a);
      ASSERT_NO_FATAL_FAILURE(expect_same_view(a, v.seen, "round " + std::to_string(round)));
    }
    EXPECT_EQ(v.update(a), "");
  }
}

}  // namespace
}  // namespace zurno::term
