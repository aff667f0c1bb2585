/*
 * Tests the terminal screen by feeding it byte strings through the fixture's `feed` and checking
 * the visible rows as text, the cursor, modes, replies and log lines. Table tests run a fresh
 * screen per case, so no state carries between cases. The model tests cover grid limits, history
 * and the scrolled view, copies, drawing rectangles and reflow on resize. Randomised tests feed
 * fragment soup and check grid invariants after each chunk. Other tests compare a screen fed whole
 * reads against one fed a byte at a time, using the snapshot record text, so any fast path for
 * plain lines must leave the same state.
 */
#include "term/screen.hpp"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logging.hpp"
#include "term/screen_fixture.hpp"
#include "term/screen_record.hpp"

namespace zurno::term {
namespace {

using testing::all_rows;
using testing::feed;
using testing::row_text;
using testing::screen_text;
using Rows = std::vector<std::string>;
using YX = std::pair<std::uint16_t, std::uint16_t>;

// One table case. `want` holds each visible row as `row_text` gives it, with trailing spaces cut.
// `cursor` is `cursor_position()` as (y, x), where x may equal `cols` when a wrap is pending: on
// width 10, "CUP clamps to the screen" ends at {2, 10} after printing in the last column.
struct TextCase {
  const char* name;
  std::uint16_t rows;
  std::uint16_t cols;
  std::string input;
  Rows want;
  std::pair<std::uint16_t, std::uint16_t> cursor;  // (y, x)
};

// Each case gets its own screen with a history of 100, so cases cannot affect one another. The
// case name goes into each failure message to show which row of the table failed.
void run_cases(const std::vector<TextCase>& cases) {
  for (const auto& c : cases) {
    Screen s(c.rows, c.cols, 100);
    feed(s, c.input);
    EXPECT_EQ(screen_text(s), c.want) << c.name;
    EXPECT_EQ(s.cursor_position(), c.cursor) << c.name;
  }
}

// Most cases print 'x' after the motion, so the expected x is the landed column plus one. For
// "\x1b[3;4Hx", CUP is 1-based: row 3, column 4 is (2, 3), 'x' is drawn there as "   x", and the
// cursor moves on to (2, 4).
TEST(ScreenControl, CursorMotion) {
  run_cases({
      {"CUP", 5, 10, "\x1b[3;4Hx", {"", "", "   x", "", ""}, {2, 4}},
      {"CUP zero counts as one", 3, 10, "\x1b[0;0Hx", {"x", "", ""}, {0, 1}},
      {"CUP clamps to the screen", 3, 10, "\x1b[99;99Hx", {"", "", "         x"}, {2, 10}},
      {"CUU 0 moves one row", 3, 10, "\n\n\x1b[0Ax", {"", "x", ""}, {1, 1}},
      {"CUU stops at the region top", 5, 10, "\x1b[2;4r\x1b[4H\x1b[9Ax", {"", "x", "", "", ""}, {1, 1}},
      {"CUD stops at the region bottom", 5, 10, "\x1b[2;3r\x1b[2H\x1b[9Bx", {"", "", "x", "", ""}, {2, 1}},
      {"CUF stops at the last column", 2, 10, "\x1b[99Cx", {"         x", ""}, {0, 10}},
      {"CUB", 2, 10, "abc\x1b[2Dx", {"axc", ""}, {0, 2}},
      {"CNL and CPL", 4, 10, "ab\x1b[2Ex\x1b[1Fy", {"ab", "y", "x", ""}, {1, 1}},
      {"CHA and HPA", 2, 10, "abcdef\x1b[3Gx\x1b[6`y", {"abxdey", ""}, {0, 6}},
      {"VPA ignores origin mode", 4, 10, "\x1b[2;4r\x1b[?6h\x1b[1dx", {"x", "", "", ""}, {0, 1}},
      {"origin mode CUP", 4, 10, "\x1b[2;3r\x1b[?6h\x1b[1;1Hx\x1b[9;1Hy", {"", "x", "y", ""}, {2, 1}},
      {"tab stops", 2, 20, "a\tb\t\t\tc", {"a       b          c", ""}, {0, 20}},
      {"BS from the pending column", 2, 10, "0123456789\bx", {"012345678x", ""}, {0, 10}},
      {"CR LF", 3, 10, "ab\r\ncd\n", {"ab", "cd", ""}, {2, 2}},
      {"LF keeps the column", 3, 10, "ab\nc", {"ab", "  c", ""}, {1, 3}},
      {"DECSC and DECRC", 3, 10, "ab\x1b" "7\x1b[3;5Hx\x1b" "8y", {"aby", "", "    x"}, {0, 3}},
      {"CHA beyond the width", 2, 10, "\x1b[99Gx", {"         x", ""}, {0, 10}},
      {"CUB stops at column 0", 2, 10, "ab\x1b[9Dx", {"xb", ""}, {0, 1}},
      {"CUB from the pending column", 2, 10, "0123456789\x1b[Dx", {"012345678x", ""}, {0, 10}},
      {"HT stops at the last column", 2, 10, "\t\tx", {"         x", ""}, {0, 10}},
      {"VPA keeps the pending column", 3, 10, "0123456789\x1b[9d", {"0123456789", "", ""}, {2, 10}},
      {"DECSTBM puts the cursor on the region's top row", 5, 10, "ab\x1b[3;4rx", {"ab", "", "x", "", ""}, {2, 1}},
  });
}

// Erases and character edits leave the cursor where it was, which the expected cursors show: ECH
// at column 1 stays at x 0. Counts of 65535 check that huge parameters clear at most to the edge
// or the region instead of running past it.
TEST(ScreenControl, EraseAndEdit) {
  run_cases({
      {"EL to end", 2, 10, "abcdef\x1b[3G\x1b[K", {"ab", ""}, {0, 2}},
      {"EL to cursor", 2, 10, "abcdef\x1b[3G\x1b[1K", {"   def", ""}, {0, 2}},
      {"EL whole line", 2, 10, "abcdef\x1b[2K", {"", ""}, {0, 6}},
      {"ED below", 3, 10, "aaa\r\nbbb\r\nccc\x1b[2;2H\x1b[J", {"aaa", "b", ""}, {1, 1}},
      {"ED above", 3, 10, "aaa\r\nbbb\r\nccc\x1b[2;2H\x1b[1J", {"", "  b", "ccc"}, {1, 1}},
      {"ED all", 3, 10, "aaa\r\nbbb\x1b[2J", {"", "", ""}, {1, 3}},
      {"ED 3 is not handled", 2, 10, "aaa\x1b[3J", {"aaa", ""}, {0, 3}},
      {"ECH", 2, 10, "abcdef\x1b[1G\x1b[2X", {"  cdef", ""}, {0, 0}},
      {"ICH", 2, 10, "abcdef\x1b[2G\x1b[2@", {"a  bcdef", ""}, {0, 1}},
      {"ICH pushes cells off", 2, 6, "abcdef\x1b[1G\x1b[2@", {"  abcd", ""}, {0, 0}},
      {"ICH 0 inserts nothing", 2, 10, "abc\x1b[1G\x1b[0@", {"abc", ""}, {0, 0}},
      {"ICH huge count", 2, 10, "abc\x1b[2G\x1b[65535@", {"a", ""}, {0, 1}},
      {"DCH", 2, 10, "abcdef\x1b[2G\x1b[2P", {"adef", ""}, {0, 1}},
      {"DCH huge count", 2, 10, "abcdef\x1b[2G\x1b[65535P", {"a", ""}, {0, 1}},
      {"IL", 3, 10, "aaa\r\nbbb\r\nccc\x1b[2H\x1b[L", {"aaa", "", "bbb"}, {1, 0}},
      {"IL huge count", 3, 10, "aaa\r\nbbb\r\nccc\x1b[2H\x1b[65535L", {"aaa", "", ""}, {1, 0}},
      {"DL", 3, 10, "aaa\r\nbbb\r\nccc\x1b[1H\x1b[M", {"bbb", "ccc", ""}, {0, 0}},
      {"DL inside a region", 4, 10, "a\r\nb\r\nc\r\nd\x1b[1;3r\x1b[2H\x1b[M", {"a", "c", "", "d"}, {1, 0}},
      // Below the region: IL takes the region's last row out and opens a row at the cursor; DL
      // opens a row below the region and takes out the row that then stands at the cursor.
      {"IL below the region", 5, 10, "0\r\n1\r\n2\r\n3\r\n4\x1b[1;2r\x1b[4H\x1b[L", {"0", "2", "3", "", "4"}, {3, 0}},
      {"DL below the region", 5, 10, "0\r\n1\r\n2\r\n3\r\n4\x1b[1;2r\x1b[5H\x1b[M", {"0", "1", "", "2", "4"}, {4, 0}},
      {"DL right below the region", 5, 10, "0\r\n1\r\n2\r\n3\r\n4\x1b[1;2r\x1b[3H\x1b[M", {"0", "1", "2", "3", "4"}, {2, 0}},
      {"insert mode", 2, 10, "abc\x1b[1G\x1b[4hX\x1b[4lY", {"XYbc", ""}, {0, 2}},
  });
}

// A region set with DECSTBM limits LF, RI and the scroll commands. A cursor outside the region
// neither scrolls nor moves past the screen. The two RI cases at the end show that the UTF-8
// encoding of U+008D leaves the rows alone while a raw 0x8D byte acts as RI.
TEST(ScreenControl, ScrollRegions) {
  run_cases({
      {"LF at region bottom scrolls the region", 5, 10, "1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[4H\n",
       {"1", "3", "4", "", "5"}, {3, 0}},
      {"LF below the region does not scroll", 4, 10, "1\r\n2\r\n3\r\n4\x1b[1;2r\x1b[4H\nx", {"1", "2", "3", "x"}, {3, 1}},
      {"DECSTBM homes the cursor to the region top", 5, 10, "\x1b[3;4r", {"", "", "", "", ""}, {2, 0}},
      {"DECSTBM 5;1 is the whole screen", 5, 10, "\x1b[3;4r\x1b[5;1rx", {"x", "", "", "", ""}, {0, 1}},
      {"SU", 3, 10, "1\r\n2\r\n3\x1b[S", {"2", "3", ""}, {2, 1}},
      {"SU huge count", 3, 10, "1\r\n2\r\n3\x1b[65535S", {"", "", ""}, {2, 1}},
      {"SD", 3, 10, "1\r\n2\r\n3\x1b[1T", {"", "1", "2"}, {2, 1}},
      {"SD huge count", 3, 10, "1\r\n2\r\n3\x1b[65535T", {"", "", ""}, {2, 1}},
      {"SD 0 scrolls nothing", 3, 10, "1\r\n2\r\n3\x1b[0T", {"1", "2", "3"}, {2, 1}},
      {"SD without parameter is not implemented", 3, 10, "1\r\n2\r\n3\x1b[T", {"1", "2", "3"}, {2, 1}},
      {"RI at the top scrolls down", 3, 10, "1\r\n2\x1b[H\x1bM", {"", "1", "2"}, {0, 0}},
      {"RI on row 0 scrolls a lower region", 5, 10, "0\r\n1\r\n2\r\n3\r\n4\x1b[3;5r\x1b[H\x1bM",
       {"0", "1", "", "2", "3"}, {0, 0}},
      {"RI at region top", 4, 10, "0\r\n1\r\n2\r\n3\x1b[2;3r\x1b[2H\x1bM", {"0", "", "1", "3"}, {1, 0}},
      {"C1 RI", 3, 10, "1\r\n2\x1b[H\xC2\x8D", {"1", "2", ""}, {0, 0}},
      {"raw 0x8D is RI", 3, 10, "1\r\n2\x1b[H\x8D", {"", "1", "2"}, {0, 0}},
  });
}

// A cursor x equal to the width marks a pending wrap: the row is full but the next printable has
// not yet moved down. Wide characters take two cells and move to the next row when only the last
// column is free. Combining marks attach to the cell before the cursor, even across a wrap, but
// not across an LF.
TEST(ScreenControl, WrapAndWideCharacters) {
  run_cases({
      {"exactly the width leaves a pending wrap", 2, 5, "abcde", {"abcde", ""}, {0, 5}},
      {"one more wraps", 2, 5, "abcdef", {"abcde", "f"}, {1, 1}},
      {"wrap at the bottom scrolls", 2, 5, "\n" "abcdef", {"abcde", "f"}, {1, 1}},
      {"wide at the last column moves down", 2, 5, "abcd\xE4\xB8\xAD", {"abcd", "\xE4\xB8\xAD"}, {1, 2}},
      {"wide fits exactly", 2, 6, "abcd\xE4\xB8\xAD", {"abcd\xE4\xB8\xAD", ""}, {0, 6}},
      {"combining joins the wide cell", 2, 6, "\xE4\xB8\xAD\xCC\x81", {"\xE4\xB8\xAD\xCC\x81", ""}, {0, 2}},
      {"combining at column 0 joins a wrapped row", 2, 3, "abc\xCC\x81", {"abc\xCC\x81", ""}, {0, 3}},
      {"combining after a wrap joins the row above", 2, 3, "abcd\r\xCC\x81", {"abc\xCC\x81", "d"}, {1, 0}},
      {"combining after LF is dropped", 2, 3, "ab\r\n\xCC\x81", {"ab", ""}, {1, 0}},
      {"overwriting half a wide char", 2, 6, "\xE4\xB8\xAD\xE4\xB8\xAD\x1b[2Gx", {" x\xE4\xB8\xAD", ""}, {0, 2}},
      {"narrow over the wide half", 2, 6, "\xE4\xB8\xAD\x1b[1Gx", {"x", ""}, {0, 1}},
      {"C1 text is skipped", 2, 6, "a\xC2\x85" "b", {"ab", ""}, {0, 2}},
      {"emoji is wide", 2, 6, "\xF0\x9F\x98\x80!", {"\xF0\x9F\x98\x80!", ""}, {0, 3}},
  });
}

// 81 characters on 80 columns set the first row's wrap flag and leave one character on row 1.
// Exactly 80 leave the flag clear with the cursor pending at x 80.
TEST(ScreenControl, WrapFlags) {
  Screen s(3, 80, 10);
  feed(s, std::string(81, 'x'));
  EXPECT_TRUE(s.grid.row(0).wrapped);
  EXPECT_EQ(s.cursor_position(), (YX{1, 1}));
  EXPECT_EQ(row_text(s, 1), "x");

  Screen exact(3, 80, 10);
  feed(exact, std::string(80, 'x'));
  EXPECT_FALSE(exact.grid.row(0).wrapped);
  EXPECT_EQ(exact.grid.pos.x, 80);

  // A wide character that cannot fit leaves its row unwrapped when the last cell is blank.
  Screen wide(3, 5, 10);
  // 'd' fills column 3 of 5, the wide character cannot start in column 4, and it goes to row 1
  // while row 0 stays unwrapped.
  feed(wide, "abcd\xE4\xB8\xAD");
  EXPECT_FALSE(wide.grid.row(0).wrapped);

  // Erasing either half of a wide character blanks both.
  for (const char* seq : {"\x1b[1G\x1b[X", "\x1b[2G\x1b[X"}) {
    // History 0 keeps the check to the single row that was written on.
    Screen e(2, 6, 0);
    feed(e, "\xE4\xB8\xAD" "a");
    feed(e, seq);
    EXPECT_EQ(row_text(e, 0), "  a") << seq;
    // A width of 0 on cell 0 shows the wide cell itself was cleared, not only its continuation.
    EXPECT_EQ(e.grid.row(0).cells[0].width, 0) << seq;
  }
}

// 1049 switches to the alternate grid and back. The main grid's text and the cursor it had before
// the switch, (0, 4) after "main", come back on return.
TEST(ScreenControl, AlternateScreen) {
  Screen s(3, 10, 10);
  feed(s, "main\x1b[?1049hALT");
  EXPECT_TRUE(s.alt_active());
  EXPECT_EQ(screen_text(s), (Rows{"ALT", "", ""}));
  feed(s, "\x1b[?1049l");
  EXPECT_FALSE(s.alt_active());
  EXPECT_EQ(screen_text(s), (Rows{"main", "", ""}));
  EXPECT_EQ(s.cursor_position(), (YX{0, 4}));

  // 1049 clears the alternate grid; 47 keeps what it held.
  feed(s, "\x1b[?47h");
  // The "ALT" still shown proves that leaving with 1049l did not clear the alternate grid. Only
  // entering with 1049 does.
  EXPECT_EQ(screen_text(s), (Rows{"ALT", "", ""}));
  feed(s, "\x1b[?47l\x1b[?1049h");
  EXPECT_EQ(screen_text(s), (Rows{"", "", ""}));

  // Keyboard flags belong to each screen.
  feed(s, "\x1b[>1u");
  // The keyboard flag pushed on the alternate screen is dropped from view on return, and a query
  // from the main screen then reports 0.
  EXPECT_EQ(s.kitty_flags, (std::vector<std::uint8_t>{1}));
  feed(s, "\x1b[?1049l");
  EXPECT_TRUE(s.kitty_flags.empty());
  EXPECT_EQ(feed(s, "\x1b[?u"), (std::vector<ScreenReply>{ScreenReply::keyboard_flags(0)}));

  // The alternate grid keeps no history.
  Screen h(2, 10, 10);
  feed(h, "\x1b[?1049h1\r\n2\r\n3\r\n4");
  // Four lines on a two-row alternate grid scroll rows away. Neither grid's history gains a row.
  EXPECT_EQ(h.alt_grid.scrollback_rows(), 0u);
  EXPECT_EQ(h.grid.scrollback_rows(), 0u);
}

// Each sequence is applied to a fresh screen. Worked clamps: an index of 999 becomes 255, an RGB
// part of 300 becomes 255, and a bare 38 gives rgb(0, 0, 0). The four flags from 1;3;4;7 make mode
// 15, and 58 is dropped on its own so that "58;5;3" still sets italic from the 3.
TEST(ScreenControl, Sgr) {
  struct C {
    const char* seq;
    Attrs want;
  };
  // Builds the expected attrs from a foreground alone, with a default background and no mode bits.
  auto fg = [](Color c) { return Attrs{c, Color{}, 0}; };
  const std::vector<C> cases = {
      {"\x1b[31m", fg(Color::idx(1))},
      {"\x1b[97m", fg(Color::idx(15))},
      {"\x1b[42m", Attrs{Color{}, Color::idx(2), 0}},
      {"\x1b[102m", Attrs{Color{}, Color::idx(10), 0}},
      {"\x1b[38;5;200m", fg(Color::idx(200))},
      {"\x1b[38:5:999m", fg(Color::idx(255))},
      {"\x1b[38;2;1;2;3m", fg(Color::rgb(1, 2, 3))},
      {"\x1b[38:2::10:20:30m", fg(Color::rgb(10, 20, 30))},
      {"\x1b[38:2:10:20:30m", fg(Color::rgb(10, 20, 30))},
      {"\x1b[48;2;300;2;3m", Attrs{Color{}, Color::rgb(255, 2, 3), 0}},
      {"\x1b[38m", fg(Color::rgb(0, 0, 0))},
      {"\x1b[38;1m", fg(Color{})},
      {"\x1b[38;5;9;1m", Attrs{Color::idx(9), Color{}, Attrs::kBold}},
      {"\x1b[1;3;4;7m", Attrs{Color{}, Color{}, 15}},
      {"\x1b[1;3;4;7;22;23;24;27m", Attrs{}},
      {"\x1b[1;2m", Attrs{}},
      {"\x1b[21m", Attrs{Color{}, Color{}, Attrs::kUnderline}},
      {"\x1b[31;5;6;9;25;29m", fg(Color::idx(1))},
      {"\x1b[31m\x1b[m", Attrs{}},
      {"\x1b[31m\x1b[;1m", Attrs{Color{}, Color{}, Attrs::kBold}},
      {"\x1b[31;39;41;49m", Attrs{}},
      {"\x1b[58;5;3m", Attrs{Color{}, Color{}, Attrs::kItalic}},
  };
  for (const auto& c : cases) {
    Screen s(2, 10, 0);
    feed(s, c.seq);
    // `c.seq + 1` skips the ESC byte so the failure message prints readably.
    EXPECT_EQ(s.attrs, c.want) << c.seq + 1;
  }
  // Captures debug lines from this point on, so the ignored SGR 58 can be found in the log.
  logging::Capture log(logging::Level::Debug);
  Screen s(2, 10, 0);
  feed(s, "\x1b[58;5;3mA\x1b[2J");
  // The log names only 58. The 5 and 3 after it were taken as parameters of their own.
  EXPECT_TRUE(log.contains("DEBUG [lib::term::screen] Ignored SGR: 58"));
  // Printing and erasing use the whole current attrs.
  EXPECT_EQ(s.grid.row(0).cells[0].attrs.mode, Attrs::kItalic);
}

// After each unhandled sequence, "ok" must print at column 0 of row 0. This shows the scanner went
// back to plain text and moved nothing.
TEST(ScreenControl, UnhandledSequencesAreLoggedAndIgnored) {
  struct C {
    const char* input;
    const char* line;
  };
  const std::vector<C> cases = {
      {"\x1bZ", "Unhandled ESC Z (0x5a)"},
      {"\x1b#8", "Ignored nF: ESC # 8"},
      {"\x1b[3J", "Unhandled ED mode: 3"},
      {"\x1b[5K", "unhandled EL mode: 5"},
      {"\x1b[5n", "Ignored DSR: Some(5)"},
      {"\x1b[n", "Ignored DSR: None"},
      {"\x1b]52;c;eA==\x07", "Unhandled OSC: 52"},
      {"\x1b[>1c",
       "CSI not implemented: Params { prefix: 62, inter: 0, final_: 99, values: [1], given: 0x1, subs: 0x0, len: 1, "
       "invalid: false }"},
      {"\x1b[?12345h",
       "CSI not implemented: Params { prefix: 63, inter: 0, final_: 104, values: [12345], given: 0x1, subs: 0x0, "
       "len: 1, invalid: false }"},
  };
  for (const auto& c : cases) {
    logging::Capture log(logging::Level::Debug);
    Screen s(2, 10, 0);
    feed(s, std::string(c.input) + "ok");
    // Every expected line carries the screen's logger prefix at debug level.
    EXPECT_TRUE(log.contains(std::string("DEBUG [lib::term::screen] ") + c.line)) << c.input + 1;
    EXPECT_EQ(row_text(s, 0), "ok") << c.input + 1;
  }
}

// Designations and shift-out are stored, but text is not translated: 'q' under DEC graphics still
// shows as 'q'.
TEST(ScreenControl, CharsetsAreRecordedOnly) {
  Screen s(2, 10, 0);
  feed(s, "\x1b(0\x1b)Aq\x0e" "x");
  EXPECT_EQ(s.g0, Charset::Dec);
  EXPECT_EQ(s.g1, Charset::Uk);
  EXPECT_TRUE(s.shift_out);
  EXPECT_EQ(row_text(s, 0), "qx");
  // ESC ( B puts G0 back to ASCII and SI ends shift-out.
  feed(s, "\x1b(B\x0f\x1b*0");
  EXPECT_EQ(s.g0, Charset::Ascii);
  EXPECT_FALSE(s.shift_out);
}

// Each case runs on a fresh screen with history 0 and compares the replies in order. The last part
// pushes 17 keyboard flag sets on one screen.
TEST(ScreenControl, Replies) {
  struct C {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  // A bell reply carries no bytes of its own, so it is shown as "BELL" for comparison.
  auto bytes = [](const std::vector<ScreenReply>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.kind == ScreenReply::Kind::Bell ? "BELL" : r.bytes());
    return out;
  };
  std::string seventeen;
  // 17 pushes of the values 1 to 17.
  for (int i = 1; i <= 17; ++i) seventeen += "\x1b[>" + std::to_string(i) + "u";
  const std::vector<C> cases = {
      {"device attributes", "\x1b[c\x1b[0c", {"\x1b[?65;6;22;52c", "\x1b[?65;6;22;52c"}},
      {"cursor position", "\x1b[3;7H\x1b[6n", {"\x1b[3;7R"}},
      {"cursor position at the pending column", "0123456789\x1b[6n", {"\x1b[1;11R"}},
      {"other DSR ignored", "\x1b[5n\x1b[n", {}},
      {"bell", "\x07", {"BELL"}},
      {"flags empty", "\x1b[?u", {"\x1b[?0u"}},
      {"flags pushed", "\x1b[>1u\x1b[?u", {"\x1b[?1u"}},
      {"only bit 1 is reported", "\x1b[>15u\x1b[?u\x1b[>14u\x1b[?u", {"\x1b[?1u", "\x1b[?0u"}},
      {"pop", "\x1b[>1u\x1b[>0u\x1b[<u\x1b[?u\x1b[<5u\x1b[?u", {"\x1b[?1u", "\x1b[?0u"}},
      {"set on empty stack", "\x1b[=1u\x1b[?u\x1b[=1;3u\x1b[?u\x1b[=1;2u\x1b[?u", {"\x1b[?1u", "\x1b[?0u", "\x1b[?1u"}},
  };
  for (const auto& c : cases) {
    Screen s(5, 10, 0);
    EXPECT_EQ(bytes(feed(s, c.input)), c.want) << c.name;
  }
  Screen s(5, 10, 0);
  feed(s, seventeen);
  // The stack keeps at most 16 entries, and the oldest is dropped first: the front is 2, not 1.
  ASSERT_EQ(s.kitty_flags.size(), 16u);
  EXPECT_EQ(s.kitty_flags.front(), 2);
  EXPECT_EQ(s.kitty_flags.back(), 17);
  // Mode 2 ORs into the top entry: 17 (10001b) | 6 (00110b) = 23 (10111b).
  feed(s, "\x1b[=6;2u");
  EXPECT_EQ(s.kitty_flags.back(), 23);
}

// Sets and clears private modes, mouse modes, the cursor style and the title, then checks that RIS
// keeps a sequence the scanner has only partly read.
TEST(ScreenControl, ModesAndTitle) {
  Screen s(3, 10, 0);
  // ?1 and ?2004 set their bits, ESC = sets the keypad bit, and ?25 (show cursor) adds no bit.
  // ?1000 and ?1006 pick the mouse mode and encoding.
  feed(s, "\x1b[?1;25;2004h\x1b=\x1b[?1000h\x1b[?1006h");
  EXPECT_EQ(s.modes, modes::kAppCursor | modes::kBracketedPaste | modes::kAppKeypad);
  EXPECT_EQ(s.mouse_mode, MouseMode::PressRelease);
  EXPECT_EQ(s.mouse_encoding, MouseEncoding::Sgr);
  // ?1002l and ?1005l name modes other than the ones in force, so neither changes. ?25l sets the
  // hide-cursor bit, and ESC > clears the keypad bit.
  feed(s, "\x1b[?1002l\x1b[?25l\x1b>\x1b[?1005l");
  EXPECT_EQ(s.mouse_mode, MouseMode::PressRelease);  // reset only the mode that is set
  EXPECT_EQ(s.mouse_encoding, MouseEncoding::Sgr);
  EXPECT_EQ(s.modes, modes::kAppCursor | modes::kBracketedPaste | modes::kHideCursor);
  // One reset list clears both mouse settings and skips the unknown 12345. ?9 then selects
  // press-only reporting.
  feed(s, "\x1b[?1000;1006;12345l\x1b[?9h");
  EXPECT_EQ(s.mouse_mode, MouseMode::Press);
  EXPECT_EQ(s.mouse_encoding, MouseEncoding::Default);
  feed(s, "\x1b[4 q");
  EXPECT_EQ(s.grid.cursor_style, 4);
  // Style 9 is outside the known styles and falls back to 0.
  feed(s, "\x1b[9 q");
  EXPECT_EQ(s.grid.cursor_style, 0);

  // Only the first ';' separates the OSC number. The rest of the text, ';' included, is the title.
  feed(s, "\x1b]0;a;b\x07");
  EXPECT_EQ(s.title, "a;b");
  // OSC 0 without a text, an icon name, a clipboard request and a title that is not valid UTF-8
  // all leave the title as it was.
  feed(s, "\x1b]0\x07\x1b]1;icon\x07\x1b]52;c;eA==\x07\x1b]2;\xFF\x07");
  EXPECT_EQ(s.title, "a;b");
  feed(s, "\x1b]2;\xC5\x9C\x1b\\");
  EXPECT_EQ(s.title, "\xC5\x9C");

  // RIS resets everything but keeps the size, the history length and the scanner's own state.
  feed(s, "abc\x1b" "c\x1b[3");
  // RIS in the middle of a read does not drop the partial CSI that follows it.
  EXPECT_EQ(s.scanner.pending_input(), "\x1b[3");
  // "1m" completes the kept "\x1b[3" as SGR 31, and "\x1b[m" resets it again.
  feed(s, "1m\x1b[m");
  EXPECT_EQ(s.title, "");
  EXPECT_EQ(s.modes, 0);
  EXPECT_EQ(screen_text(s), (Rows{"", "", ""}));
}

// Zero sizes are raised to 1, and sizes or history lengths over the grid's limits are cut to them.
TEST(ScreenModel, GridBasics) {
  Grid g(0, 0, 5);
  EXPECT_EQ(g.width(), 1);
  EXPECT_EQ(g.height(), 1);
  Grid huge(65535, 65535, SIZE_MAX);
  EXPECT_EQ(huge.width(), Grid::kMaxWidth);
  EXPECT_EQ(huge.height(), Grid::kMaxHeight);
  EXPECT_EQ(huge.scrollback_len(), Grid::kMaxScrollback);
}

// With history 2, six lines on two rows scroll four rows out and keep only the newest two, 3 and
// 4.
TEST(ScreenModel, ScrollbackAndView) {
  Screen s(2, 10, 2);
  feed(s, "1\r\n2\r\n3\r\n4\r\n5\r\n6");
  EXPECT_EQ(all_rows(s.grid), (Rows{"3", "4", "5", "6"}));

  Screen v(2, 10, 10);
  feed(v, "1\r\n2\r\n3\r\n4\r\n5\r\n6");
  // From the bottom, the history holds 1 to 4 and the screen 5 and 6, so an offset of 3 starts the
  // view at history row 1, "2".
  v.scroll_view_up(3);
  EXPECT_EQ(v.grid.scrollback_offset, 3u);
  EXPECT_EQ(screen_text(v), (Rows{"2", "3"}));
  EXPECT_EQ(v.view_cell(0, 0)->text(), "2");
  // Row 2 is past the height of 2, so there is no cell to return.
  EXPECT_EQ(v.view_cell(2, 0), std::nullopt);
  feed(v, "\r\n7");
  // A new line pushes one more row into the history. The offset grows by one so the view still
  // shows 2 and 3.
  EXPECT_EQ(v.grid.scrollback_offset, 4u);
  EXPECT_EQ(screen_text(v), (Rows{"2", "3"}));
  v.scroll_view_up(100);
  // Scrolling up is capped at the 5 history rows there are.
  EXPECT_EQ(v.grid.scrollback_offset, 5u);
  v.scroll_view_down(100);
  EXPECT_EQ(screen_text(v), (Rows{"6", "7"}));

  // With a full history the oldest row goes, and the viewer still reads the same rows.
  Screen full(2, 10, 3);
  feed(full, "1\r\n2\r\n3\r\n4\r\n5\r\n6");
  full.scroll_view_up(2);
  ASSERT_EQ(screen_text(full), (Rows{"3", "4"}));
  feed(full, "\r\n7");
  EXPECT_EQ(full.grid.scrollback_offset, 3u);
  EXPECT_EQ(screen_text(full), (Rows{"3", "4"}));
  feed(full, "\r\n8");  // the rows seen are gone: the view stays on the oldest history row
  EXPECT_EQ(full.grid.scrollback_offset, 3u);
  EXPECT_EQ(screen_text(full), (Rows{"4", "5"}));

  Screen empty(2, 10, 10);
  empty.scroll_view_up(10);
  // With no history there is nothing to scroll into, and the offset stays 0.
  EXPECT_EQ(empty.grid.scrollback_offset, 0u);
}

// A copy keeps its own rows and history while the original is cleared and written again, and a
// copy assignment catches it up.
TEST(ScreenModel, CopiesAreIndependent) {
  Screen s(2, 10, 10);
  feed(s, "1\r\n2\r\n3\r\n4");
  Screen copy = s;
  feed(s, "\x1b[2J\r\n5\r\n6");
  EXPECT_EQ(all_rows(copy.grid), (Rows{"1", "2", "3", "4"}));
  copy = s;
  EXPECT_EQ(all_rows(copy.grid), all_rows(s.grid));
}

TEST(ScreenModel, DrawingForTheConsole) {
  // `take_top` cuts rows off the top and moves the rest down. Asking for more rows than remain
  // takes all of them and leaves height 0.
  Rect r{2, 1, 10, 5};
  EXPECT_EQ(r.take_top(2), (Rect{2, 1, 10, 2}));
  EXPECT_EQ(r, (Rect{2, 3, 10, 3}));
  EXPECT_EQ(r.take_top(9), (Rect{2, 3, 10, 3}));
  EXPECT_EQ(r, (Rect{2, 6, 10, 0}));
  Rect w{0, 0, 10, 4};
  // `split_right` takes columns from the right. Asking for more than remain takes the whole width
  // and leaves width 0.
  EXPECT_EQ(w.split_right(3), (Rect{7, 0, 3, 4}));
  EXPECT_EQ(w, (Rect{0, 0, 7, 4}));
  EXPECT_EQ(w.split_right(20), (Rect{0, 0, 7, 4}));
  EXPECT_EQ(w.width, 0);

  // History 0 and a bold attribute make it easy to tell drawn cells from blank ones.
  Screen s(3, 8, 0);
  Attrs bold{Color{}, Color{}, Attrs::kBold};
  // Clusters stay whole (a flag, an accented letter); the walk stops at the rectangle's edge.
  Rect covered = s.grid.put_str(Rect{1, 0, 5, 1}, "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7" "e\xCC\x81\xE4\xB8\xAD\xE4\xB8\xAD", bold);
  EXPECT_EQ(s.grid.cell(1, 0)->text(), "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7");
  EXPECT_EQ(s.grid.cell(1, 0)->attrs, bold);
  int flag = cluster_width("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7");
  EXPECT_EQ(s.grid.cell(static_cast<std::uint16_t>(1 + flag), 0)->text(), "e\xCC\x81");
  EXPECT_EQ(s.grid.cell(static_cast<std::uint16_t>(2 + flag), 0)->text(), "\xE4\xB8\xAD");
  // The covered rectangle spans the flag's width plus one cell for the accented letter and two for
  // the one wide character that fits: 1 + flag + 1 + 2 stays within the 5 columns.
  EXPECT_EQ(covered, (Rect{1, 0, static_cast<std::uint16_t>(flag + 3), 1}));
  // Drawing marks the first row as used.
  EXPECT_EQ(s.grid.used_rows, 1);
  // Outside the grid nothing is drawn.
  EXPECT_EQ(s.grid.put_str(Rect{9, 0, 5, 1}, "abc", bold).width, 0);
  EXPECT_EQ(s.grid.put_str(Rect{0, 7, 5, 1}, "abc", bold).width, 0);
}

// Wrapped rows are joined back into lines and split again at each new width.
TEST(ScreenModel, ResizeReflows) {
  Screen s(3, 6, 10);
  feed(s, "0123456789");
  ASSERT_EQ(screen_text(s), (Rows{"012345", "6789", ""}));
  // At width 10 the wrapped "012345" and "6789" join into one unwrapped row of size 10.
  s.resize(3, 10);
  EXPECT_EQ(screen_text(s), (Rows{"0123456789", "", ""}));
  EXPECT_FALSE(s.grid.row(0).wrapped);
  EXPECT_EQ(s.grid.row(0).size, 10);
  // At width 4 the line splits into three rows. Only the last one is left without the wrap flag.
  s.resize(3, 4);
  EXPECT_EQ(all_rows(s.grid), (Rows{"0123", "4567", "89"}));
  EXPECT_TRUE(s.grid.row(0).wrapped);
  EXPECT_TRUE(s.grid.row(1).wrapped);
  EXPECT_FALSE(s.grid.row(2).wrapped);

  // A wide character that would start in the last column moves to the next row.
  Screen w(2, 6, 10);
  // At width 4 the wide character would start in column 3, the last one, so it moves down and row
  // 0 stays wrapped.
  feed(w, "abc\xE4\xB8\xAD");
  w.resize(2, 4);
  EXPECT_EQ(screen_text(w), (Rows{"abc", "\xE4\xB8\xAD"}));
  EXPECT_TRUE(w.grid.row(0).wrapped);

  // Rows below the last written row are not carried; history rows come back when it grows.
  Screen h(4, 10, 10);
  // The cursor is at home before shrinking. Rows a, b and c go into the history and come back when
  // the grid grows to 6 rows, with 5 rows used.
  feed(h, "a\r\nb\r\nc\r\nd\r\ne\x1b[H");
  h.resize(2, 10);
  EXPECT_EQ(all_rows(h.grid), (Rows{"a", "b", "c", "d", "e"}));
  h.resize(6, 10);
  EXPECT_EQ(screen_text(h), (Rows{"a", "b", "c", "d", "e", ""}));
  EXPECT_EQ(h.grid.used_rows, 5);

  // The cursor follows the first row of its line; a cursor below the text stays below it.
  Screen c(4, 6, 10);
  // "abcdefgh" wraps on 6 columns and "xy" sits on row 2. At width 10 the first line fits one row,
  // so the cursor moves to (1, 2).
  feed(c, "abcdefgh\r\nxy");
  c.resize(4, 10);
  EXPECT_EQ(c.cursor_position(), (YX{1, 2}));
  Screen below(5, 10, 0);
  feed(below, "ab\r\n\r\n\r\n");
  below.resize(5, 8);
  // The cursor was three rows below "ab" and stays on row 3 after reflow.
  EXPECT_EQ(below.cursor_position(), (YX{3, 0}));

  // A saved cursor is brought inside a smaller grid.
  Screen sv(10, 10, 0);
  // The cursor saved at (8, 2) lies outside a 4x4 grid. It is pulled in to row 3, and 'x' lands at
  // column 2 there.
  feed(sv, "\x1b[9;3H\x1b" "7");
  sv.resize(4, 4);
  feed(sv, "\x1b" "8x");
  EXPECT_EQ(row_text(sv, 3), "  x");
}

// Every grid invariant the other operations rely on.
void check_invariants(const Screen& s) {
  // Checked on both grids, whether the alternate one is in use or not.
  for (const Grid* g : {&s.grid, &s.alt_grid}) {
    // x may equal the width: that is the pending-wrap column.
    ASSERT_LE(g->pos.x, g->width());
    ASSERT_LT(g->pos.y, g->height());
    ASSERT_LE(g->scroll_top, g->scroll_bottom);
    ASSERT_LT(g->scroll_bottom, g->height());
    ASSERT_LE(g->used_rows, g->height());
    ASSERT_LE(g->scrollback_rows(), g->scrollback_len());
    for (std::uint16_t y = 0; y < g->height(); ++y) {
      const Row& r = g->row(y);
      // A row without cells is one nothing was written on: blank.
      if (r.is_unwritten()) {
        ASSERT_EQ(r.size, 0);
        ASSERT_FALSE(r.wrapped);
        continue;
      }
      // A written row holds exactly one cell per column.
      ASSERT_EQ(r.cells.size(), g->width());
      // A wide cell never sits in the last column: it needs a blank continuation cell after it.
      ASSERT_NE(r.cells.back().width, 2);
      for (std::size_t x = 0; x + 1 < r.cells.size(); ++x) {
        if (r.cells[x].width == 2) {
          ASSERT_TRUE(r.cells[x + 1].is_blank()) << "row " << y << " col " << x;
        }
      }
    }
  }
  // Bounds the keyboard flag stack, whatever pushes the input made.
  ASSERT_LE(s.kitty_flags.size(), Screen::kMaxFlagStack);
}

// A fixed seed keeps any failure reproducible. Sizes run from 1x1 to 12x20, with histories of 0 to
// 19 rows.
TEST(ScreenModel, RandomInputNeverBreaksTheScreen) {
  std::mt19937_64 rng(20261212);
  static const std::vector<std::string> fragments = {
      "\x1b[", "\x1b]", "\x1bP", "\x1b", ";", ":", "?", ">", "<", "=", "1", "2", "9", "65535", "m", "H",
      "J", "K", "L", "M", "P", "@", "S", "T", "X", "r", "h", "l", "u", "q", " ", "\x07", "\r", "\n", "\b",
      "\t", "\x8d", "\xE4\xB8\xAD", "\xCC\x81", "\xF0\x9F\x98\x80", "\xE2\x82", "abc", "1049", "47", "6",
      "\x1b" "c", "\x1b" "7", "\x1b" "8", "\x1bM", "\x1b[?6h", "\x1b[4h", "\x1b[2;5r",
  };
  std::vector<ScreenReply> replies;
  std::size_t fed = 0;
  for (int round = 0; round < 40; ++round) {
    Screen s(static_cast<std::uint16_t>(1 + rng() % 12), static_cast<std::uint16_t>(1 + rng() % 20), rng() % 20);
    for (int chunk = 0; chunk < 50; ++chunk) {
      std::string bytes;
      std::size_t len = rng() % 4096;
      // About one piece in three is a random byte. The rest are sequence fragments, so broken and
      // half-finished sequences are common.
      while (bytes.size() < len) {
        if (rng() % 3 == 0) {
          bytes.push_back(static_cast<char>(rng()));
        } else {
          bytes += fragments[rng() % fragments.size()];
        }
      }
      // Truncated sequences: cut at a random point, feed the halves separately.
      std::size_t cut = bytes.empty() ? 0 : rng() % bytes.size();
      s.feed(std::string_view(bytes).substr(0, cut), replies);
      s.feed(std::string_view(bytes).substr(cut), replies);
      fed += bytes.size();
      replies.clear();
      // Resizes may ask for 0 rows or columns, which the grid raises to 1.
      if (rng() % 10 == 0) s.resize(static_cast<std::uint16_t>(rng() % 15), static_cast<std::uint16_t>(rng() % 25));
      // Checks after each chunk, so a failure points near the input that caused it.
      ASSERT_NO_FATAL_FAILURE(check_invariants(s));
    }
  }
  // 2,000 chunks average about 2,048 bytes each, near 4 MB in all, so this shows the loops ran at
  // full size.
  EXPECT_GT(fed, 3'000'000u);
}

// Lines of plain text of the given lengths, each ended as a terminal driver ends it (CR LF).
std::string plain_lines(std::initializer_list<std::size_t> lengths, std::size_t times = 1) {
  // Characters cycle through the 90 printable ASCII codes from '!', offset by the line count `n`,
  // so lines of the same length still differ.
  std::string out;
  std::size_t n = 0;
  for (std::size_t t = 0; t < times; ++t) {
    for (std::size_t len : lengths) {
      for (std::size_t i = 0; i < len; ++i) out += static_cast<char>('!' + (n + i) % 90);
      out += "\r\n";
      ++n;
    }
  }
  return out;
}

// The full snapshot text, so a comparison covers every field the record holds.
std::string record_text(const Screen& s) { return json::written(screen_to_snapshot, s); }

// Feeds `chunk` whole to `fast` and byte by byte to `slow` (too little at a time for a line to
// scroll through unseen, so every row is written as cells first), then compares the two records:
// cells, history, wrap flags, cursor, used rows and view offset alike.
void expect_same_as_byte_by_byte(Screen& fast, Screen& slow, std::string_view chunk) {
  // One call with the whole chunk, which lets the screen handle runs of lines at once.
  feed(fast, chunk);
  std::vector<ScreenReply> replies;
  for (char c : chunk) slow.feed(std::string_view(&c, 1), replies);
  // Equal record text means equal cells, history, wrap flags, cursor, used rows and view offset.
  ASSERT_EQ(record_text(fast), record_text(slow));
}

// Whole lines of plain text that scroll through the screen within one read go into the history
// without being written as cells first; the screen must end exactly as if each byte had come alone.
TEST(ScreenModel, LinesScrolledThroughInOneReadEndAsIfFedByteByByte) {
  struct Case {
    const char* name;
    std::uint16_t rows;
    std::uint16_t cols;
    std::size_t history;
    std::string before;                   // fed to both, byte by byte
    std::vector<std::string> chunks;      // each fed whole to one screen
    std::function<void(Screen&)> setup = [](Screen&) {};
  };
  // Lengths 79, 80 and 81 on 80 columns hit just short of, exactly and one past the width. 160,
  // 161 and 245 span two and more rows, and 0 gives empty lines.
  const std::string around_width = plain_lines({0, 1, 79, 80, 81, 160, 161, 245, 7}, 12);
  const std::string full = plain_lines({12}, 30);
  const std::string stream = plain_lines({3, 0, 17, 9, 40, 8}, 40);
  std::vector<std::string> cut_anywhere;
  // Each piece starts where the last one ended, with lengths from 1 to 97, so the pieces cover the
  // whole stream in order and cut it at many points.
  for (std::size_t at = 0; at < stream.size(); at += 1 + at % 97) cut_anywhere.push_back(stream.substr(at, 1 + at % 97));
  const Case cases[] = {
      {"lines of every length around the width", 24, 80, 1000, full, {around_width}},
      {"a fresh screen fills first", 24, 80, 1000, "", {around_width}},
      {"a history shorter than one read", 5, 7, 4, "", {stream}},
      {"one row", 1, 7, 20, "", {stream}},
      {"one column", 3, 1, 10, "", {plain_lines({0, 1, 2, 5}, 10)}},
      {"one cell", 1, 1, 5, "", {plain_lines({0, 1, 3}, 10)}},
      {"under colours set before", 6, 10, 100, "\x1b[31;1;44m", {stream}},
      {"a viewer reading the history", 6, 10, 50, stream, {stream}, [](Screen& s) { s.set_view_offset(7); }},
      {"reads cut anywhere, also between CR and LF", 6, 10, 300, "", cut_anywhere},
      {"lines broken by other output", 6, 10, 500, full,
       {stream + "\x1b[32mgreen\x1b[0m\r\n" + stream + "bare\n" + stream + "\r\r\n" + stream +
        "\xE4\xB8\xAD wide\r\n" + stream + "\x1b[3;4H" + stream + "\x1b[2K" + stream + "partial"}},
      {"the bottom row holds text under the cursor", 6, 10, 1000, full + "\x1b[6;1Hkept\r", {stream}},
      {"no history", 6, 10, 0, full, {stream}},
      {"a scroll region", 6, 10, 100, "\x1b[2;5r", {stream}},
      {"insert mode", 6, 10, 100, "\x1b[4h", {stream}},
      {"the alternate screen, then back", 6, 10, 100, "\x1b[?1049h", {stream + "\x1b[?1049l" + stream}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen fast(c.rows, c.cols, c.history);
    std::vector<ScreenReply> replies;
    // `before` goes in byte by byte so no fast path is taken for it. `slow` is then copied from
    // `fast`, so both start equal.
    for (char b : c.before) fast.feed(std::string_view(&b, 1), replies);
    c.setup(fast);
    Screen slow = fast;
    // Stops at the first chunk whose records differ, since later chunks would start from different
    // states.
    for (const auto& chunk : c.chunks) ASSERT_NO_FATAL_FAILURE(expect_same_as_byte_by_byte(fast, slow, chunk));
  }
}

// A fixed seed gives reproducible random screens of up to 10 rows, 30 columns and 59 history rows,
// with a copy fed byte by byte next to the original.
TEST(ScreenModel, RandomLinesAndSequencesEndAsIfFedByteByByte) {
  std::mt19937_64 rng(20261213);
  static const std::vector<std::string> others = {
      "\r\n", "\n", "\r", "\x1b[1;33m", "\x1b[0m", "\x1b[H", "\x1b[2J", "\x1b[K", "\x1b[4h", "\x1b[4l", "\x1b[2;4r",
      "\x1b[r", "\x1b[?1049h", "\x1b[?1049l", "\x1b", "\x1b[", "\x1b]0;t", "\x07", "\xE4\xB8\xAD", "\xCC\x81", "\t",
      "\b", "\x1bM", "\x1b[3S", "\x1b[2L",
  };
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const auto cols = static_cast<std::uint16_t>(1 + rng() % 30);
    Screen fast(static_cast<std::uint16_t>(1 + rng() % 10), cols, rng() % 60);
    Screen slow = fast;
    for (int chunk = 0; chunk < 8; ++chunk) {
      std::string bytes;
      const std::size_t len = rng() % 6000;
      while (bytes.size() < len) {
        // About seven pieces in eight are whole plain lines. The others are control and escape
        // sequences, some left unfinished.
        if (rng() % 8 != 0) {
          // Mostly whole plain lines, so that reads hold runs of them.
          bytes += std::string(rng() % (3u * cols + 2), static_cast<char>('a' + rng() % 26)) + "\r\n";
        } else {
          bytes += others[rng() % others.size()];
        }
      }
      ASSERT_NO_FATAL_FAILURE(expect_same_as_byte_by_byte(fast, slow, bytes));
    }
  }
}

}  // namespace
}  // namespace zurno::term
