/*
 * Checks the ANSI writers. write_sgr_diff emits only the SGR parameters that differ between two
 * Attrs, and the small sequence writers append to one string. push_printable drops control
 * characters, and Screen::to_ansi renders what a viewer sees as rows joined by CR LF. Each case
 * appends to a string and compares the exact bytes.
 */
#include "term/ansi.hpp"

#include <gtest/gtest.h>

#include "term/screen.hpp"
#include "term/screen_fixture.hpp"

namespace zurno::term {
namespace {

using testing::feed;

// Flags 15 are written as 1;3;4;7 and cleared as 22;23;24;27. In the last case the unchanged
// foreground writes nothing; the new background comes first, then bold off, then italic on.
TEST(Ansi, SgrDiffNamesOnlyWhatChanged) {
  struct C {
    Attrs from;
    Attrs to;
    const char* want;
  };
  const std::vector<C> cases = {
      {Attrs{}, Attrs{}, ""},
      {Attrs{}, Attrs{Color::idx(1), Color{}, 0}, "\x1b[38;5;1m"},
      {Attrs{Color::idx(1), Color{}, 0}, Attrs{}, "\x1b[39m"},
      {Attrs{}, Attrs{Color{}, Color::rgb(1, 2, 3), 0}, "\x1b[48;2;1;2;3m"},
      {Attrs{Color{}, Color::idx(200), 0}, Attrs{}, "\x1b[49m"},
      {Attrs{}, Attrs{Color{}, Color{}, 15}, "\x1b[1;3;4;7m"},
      {Attrs{Color{}, Color{}, 15}, Attrs{}, "\x1b[22;23;24;27m"},
      {Attrs{Color::idx(9), Color{}, Attrs::kBold}, Attrs{Color::idx(9), Color::idx(4), Attrs::kItalic},
       "\x1b[48;5;4;22;3m"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_sgr_diff(out, c.from, c.to);
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  // Row and column are zero-based here: (0, 0) becomes 1;1H.
  write_cup(out, 0, 0);
  write_decset(out, 2004);
  write_decrst(out, 25);
  write_cursor_style(out, 6);
  push_decimal(out, 4294967295u);
  EXPECT_EQ(out, "\x1b[1;1H\x1b[?2004h\x1b[?25l\x1b[6 q4294967295");
}

TEST(Ansi, PrintableTextLeavesOutControlsOnly) {
  struct C {
    std::string_view in;
    std::string_view want;
  };
  const std::vector<C> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"a\x1b]52;c;eA==\x07" "b", "a]52;c;eA==b"},
      {std::string_view("\x00\x1f\x7f" "x", 4), "x"},
      // C1 controls go; other two-byte characters, also those led by C2, stay.
      {"\xC2\x80\xC2\x9B" "1m\xC2\x9C", "1m"},
      {"\xC2\xA0\xC2\xA9\xC3\x80\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xC2\xA0\xC2\xA9\xC3\x80\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"end\xC2", "end\xC2"},
  };
  for (const auto& c : cases) {
    // The leading "<" shows that push_printable appends to what is already in the string.
    std::string out = "<";
    push_printable(out, c.in);
    std::string want = "<";
    want += c.want;
    EXPECT_EQ(out, want) << c.in;
  }
}

TEST(Ansi, ToAnsi) {
  Screen blank(3, 5, 0);
  EXPECT_EQ(blank.to_ansi(), "\r\n\r\n");

  Screen red(3, 5, 0);
  feed(red, "\x1b[31mab");
  EXPECT_EQ(red.to_ansi(), "\x1b[38;5;1mab\x1b[39m\r\n\r\n");

  // Coloured blanks keep their SGR but lose their spaces at the end of a row; the last row's
  // attributes are reset.
  Screen bg(2, 6, 0);
  feed(bg, "a b\x1b[41m\x1b[K\x1b[49m\r\n\xE4\xB8\xAD" "c");
  EXPECT_EQ(bg.to_ansi(), "a b\x1b[48;5;1m\r\n\x1b[49m\xE4\xB8\xAD c");
  Screen end(1, 4, 0);
  feed(end, "\x1b[1mxxxx");
  // The last row ends with SGR 0 because its attributes are still set when the text ends.
  EXPECT_EQ(end.to_ansi(), "\x1b[1mxxxx\x1b[0m");

  // A scrolled-back view renders what the viewer sees.
  Screen hist(2, 4, 10);
  feed(hist, "1\r\n2\r\n3");
  // With three lines on a two-row screen, "1" has gone into history; scrolling the view up one row
  // shows "1" and "2".
  hist.scroll_view_up(1);
  EXPECT_EQ(hist.to_ansi(), "1\r\n2");
}

}  // namespace
}  // namespace zurno::term
