#include "term/screen_record.hpp"

#include <gtest/gtest.h>

#include "term/heap_counter.hpp"
#include "term/screen_fixture.hpp"

namespace zurno::term {
namespace {

using testing::all_rows;
using testing::feed;

Json reparse(const Json& j) {
  auto r = json::parse_strict(j.dump());
  EXPECT_TRUE(r.has_value());
  return r ? *r : Json{};
}

std::string text_of(const Screen& s) { return json::written(screen_to_snapshot, s); }

Json record_of(const Screen& s) {
  auto r = json::parse_strict(text_of(s));
  EXPECT_TRUE(r.has_value());
  return r ? *r : Json{};
}

Screen busy_screen() {
  Screen s(4, 10, 20);
  feed(s, "\x1b]2;title\x07\x1b[1;31mred\x1b[m \xE4\xB8\xAD\xE6\x96\x87 e\xCC\x81\r\n");
  feed(s, "\x1b[38;2;1;2;3;48;5;200mrgb\x1b[m long line that wraps around\r\n");
  for (int i = 0; i < 8; ++i) feed(s, "history " + std::to_string(i) + "\r\n");
  feed(s, "\x1b[2;3r\x1b[?2004h\x1b[?1000h\x1b[?1006h\x1b(0\x1b)A\x0e\x1b[4h\x1b[>5u\x1b[3 q\x1b[2;4H\x1b" "7");
  feed(s, "\x1b[?1049h\x1b[>1u\x1b[44malt \xF0\x9F\x98\x80\x1b[m\x1b[2;5H");
  s.grid.cursor_pos = Pos{3, 1};
  s.grid.scrollback_offset = 2;
  feed(s, "\x1b[38;5");  // unfinished
  return s;
}

TEST(ScreenRecord, RoundTripsAWholeScreen) {
  Screen s = busy_screen();
  Json rec = record_of(s);
  ASSERT_TRUE(rec.contains("pending_input"));
  EXPECT_EQ(rec["pending_input"], base64_encode("\x1b[38;5"));
  EXPECT_EQ(rec.size(), 16u);
  EXPECT_EQ(rec["grid"].size(), 14u);

  auto back = screen_from_snapshot(reparse(rec));
  ASSERT_TRUE(back.has_value()) << back.error().full();
  EXPECT_EQ(text_of(*back), rec.dump());
  EXPECT_EQ(all_rows(back->grid), all_rows(s.grid));
  EXPECT_EQ(all_rows(back->alt_grid), all_rows(s.alt_grid));
  EXPECT_EQ(back->grid.scrollback_rows(), s.grid.scrollback_rows());
  EXPECT_GT(back->grid.scrollback_rows(), 0u);

  // The cut sequence goes on with the next output in both.
  feed(s, ";1mX");
  feed(*back, ";1mX");
  EXPECT_EQ(back->attrs, s.attrs);
  EXPECT_EQ(back->attrs.fg, Color::idx(1));
  EXPECT_EQ(text_of(*back), text_of(s));
}

// Tasks that never ran are saved and restored by the thousand (`down`, then `up`): a blank row must
// come back without cells, as it was, or every restored screen costs two full grids.
TEST(ScreenRecord, BlankRowsComeBackWithoutCells) {
  struct Case {
    const char* name;
    std::string output;
    std::size_t written;  // rows that hold something
  };
  const Case cases[] = {
      {"nothing written", "", 0},
      {"two rows written", "hello\x1b[5;3Hx", 2},
      {"a row erased to a background colour", "\x1b[3;1H\x1b[44m\x1b[2K\x1b[m", 1},
      {"a long line wraps onto a second row", std::string(100, 'w'), 2},
      {"the alternate screen", "\x1b[?1049hin alt", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s(24, 80, 1000);
    feed(s, c.output);
    Json rec = record_of(s);
    std::size_t before = zurno::testing::live_heap_bytes();
    auto back = screen_from_snapshot(rec);
    ASSERT_TRUE(back.has_value()) << back.error().full();
    std::size_t held = zurno::testing::live_heap_bytes() - before;
    EXPECT_EQ(back->grid.written_rows() + back->alt_grid.written_rows(), c.written);
    // A row of 80 cells alone is 1,920 bytes; the list of rows comes with the first written one.
    EXPECT_LE(held, 512u + (c.written == 0 ? 0 : 24 * sizeof(Row) + c.written * 80 * sizeof(Cell)));
    EXPECT_EQ(all_rows(back->grid), all_rows(s.grid));
    EXPECT_EQ(all_rows(back->alt_grid), all_rows(s.alt_grid));
    EXPECT_EQ(text_of(*back), text_of(s));
    // It is written to as a new screen would be.
    feed(s, "\x1b[24;1Hafter\r\n");
    feed(*back, "\x1b[24;1Hafter\r\n");
    EXPECT_EQ(text_of(*back), text_of(s));
  }
}

TEST(ScreenRecord, CompactRows) {
  Screen s(2, 80, 0);
  feed(s, "h\xC3\xA9llo");
  Json rec = record_of(s);
  EXPECT_EQ(rec["attrs_table"].size(), 1u);
  const Json& row = rec["grid"]["rows"][0];
  EXPECT_EQ(row["text"], "h\xC3\xA9llo");
  EXPECT_EQ(row["cells"].dump(), "[[1,5],[0,75]]");
  EXPECT_EQ(row["attrs"].dump(), "[[0,80]]");
  EXPECT_EQ(row["size"], 5);
  EXPECT_EQ(rec["attrs_table"][0].dump(), R"({"fg":"default","bg":"default","mode":0})");
  EXPECT_FALSE(rec.contains("pending_input"));
  EXPECT_FALSE(rec["grid"].contains("cursor_pos"));

  Screen w(1, 6, 0);
  feed(w, "e\xCC\x81\xE4\xB8\xAD\x1b[31;48;2;1;2;3mx");
  Json wr = record_of(w);
  EXPECT_EQ(wr["grid"]["rows"][0]["cells"].dump(), "[[2,1],[1,1],[0,1],[1,1],[0,2]]");
  EXPECT_EQ(wr["grid"]["rows"][0]["attrs"].dump(), "[[0,3],[1,1],[0,2]]");
  EXPECT_EQ(wr["attrs_table"][1].dump(), R"({"fg":{"idx":1},"bg":{"rgb":[1,2,3]},"mode":0})");
}

// A small valid record to break in the tests below.
Json small_record() {
  Screen s(2, 3, 5);
  feed(s, "ab\r\n\x1b[31mc");
  return record_of(s);
}

TEST(ScreenRecord, RefusesBrokenRows) {
  struct C {
    const char* name;
    void (*edit)(Json&);
    const char* want;
  };
  const std::vector<C> cases = {
      {"text shorter", [](Json& j) { j["grid"]["rows"][0]["text"] = "a"; }, "row text is shorter than its cells"},
      {"text longer", [](Json& j) { j["grid"]["rows"][0]["text"] = "abc"; }, "row text is longer than its cells"},
      {"attrs fewer", [](Json& j) { j["grid"]["rows"][0]["attrs"] = Json::parse("[[0,2]]"); },
       "row attrs cover fewer cells"},
      {"attrs more", [](Json& j) { j["grid"]["rows"][0]["attrs"] = Json::parse("[[0,3],[0,1]]"); },
       "row attrs cover more cells"},
      {"attrs run too long", [](Json& j) { j["grid"]["rows"][0]["attrs"] = Json::parse("[[0,4000000000]]"); },
       "row attrs cover more cells"},
      {"index out of range", [](Json& j) { j["attrs_table"].erase(1); }, "row attrs index out of range"},
      {"no cells",
       [](Json& j) {
         j["grid"]["rows"][0]["text"] = "";
         j["grid"]["rows"][0]["cells"] = Json::array();
         j["grid"]["rows"][0]["attrs"] = Json::array();
       },
       "row has no cells"},
      {"fewer rows than height", [](Json& j) { j["grid"]["rows"].erase(1); }, "grid has fewer rows than its height"},
      {"unknown key", [](Json& j) { j["grid"]["extra"] = 1; }, "unknown field `extra`"},
      {"missing key", [](Json& j) { j["grid"].erase("rows"); }, "missing field `rows`"},
      {"bad base64", [](Json& j) { j["pending_input"] = "!!!!"; }, "invalid base64 byte at 0"},
  };
  for (const auto& c : cases) {
    Json j = small_record();
    c.edit(j);
    auto r = screen_from_snapshot(j);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().full().find(c.want), std::string::npos) << c.name << ": " << r.error().full();
  }
}

TEST(ScreenRecord, ClampsOutOfRangeValues) {
  Json j = small_record();
  Json& g = j["grid"];
  g["pos"] = Json::parse("[30, 5]");
  g["saved_pos"] = Json::parse("[9, 99]");
  g["cursor_pos"] = Json::parse("[7, 7]");
  g["cursor_style"] = 9;
  g["scroll_top"] = 5;
  g["scroll_bottom"] = 0;
  g["used_rows"] = 40;
  g["scrollback_offset"] = 1000;
  // A row longer than the width, one shorter, and a wide cell in the last column.
  g["rows"][0] = Json::parse(R"({"text":"abcdef","cells":[[1,6]],"attrs":[[0,6]],"wrapped":true,"size":6})");
  g["rows"][1] = Json::parse(R"({"text":"ab\u4e2d","cells":[[1,3],[0,1]],"attrs":[[0,4]],"wrapped":false,"size":4})");
  g["rows"].push_back(Json::parse(R"({"text":"","cells":[[0,4000000000]],"attrs":[[0,4000000000]],"wrapped":false,"size":0})"));
  auto r = screen_from_snapshot(j);
  ASSERT_TRUE(r.has_value()) << r.error().full();
  const Grid& grid = r->grid;
  EXPECT_EQ(grid.pos, (Pos{3, 1}));
  EXPECT_EQ(grid.saved_pos, (Pos{3, 1}));
  EXPECT_EQ(grid.cursor_pos, (Pos{2, 1}));
  EXPECT_EQ(grid.cursor_style, 0);
  EXPECT_EQ(grid.scroll_top, 0);
  EXPECT_EQ(grid.scroll_bottom, 1);
  EXPECT_EQ(grid.used_rows, 2);
  EXPECT_EQ(grid.scrollback_offset, grid.scrollback_rows());
  EXPECT_EQ(all_rows(grid), (std::vector<std::string>{"abc", "ab", ""}));
  EXPECT_EQ(grid.scrollback_rows(), 1u);
  for (std::size_t i = 0; i < grid.row_count(); ++i) {
    std::vector<Cell> scratch;
    EXPECT_EQ(grid.row_cells(i, scratch).size(), 3u);
  }
  // And it keeps working.
  feed(*r, "\x1b[2;3H\xE4\xB8\xAD\xE4\xB8\xAD\x1b[6n");
}

TEST(ScreenRecord, NamesAndBase64) {
  EXPECT_EQ(charset_from_name("uk"), Charset::Uk);
  EXPECT_EQ(charset_from_name("dec"), Charset::Dec);
  EXPECT_EQ(charset_from_name("klingon"), Charset::Ascii);
  EXPECT_EQ(mouse_mode_from_name("any_motion"), MouseMode::AnyMotion);
  EXPECT_EQ(mouse_mode_from_name("x"), MouseMode::None);
  EXPECT_EQ(mouse_encoding_from_name("sgr"), MouseEncoding::Sgr);
  for (std::string_view s : {"", "a", "ab", "abc", "\x1b[?1;2", "\xff\x00\x9c"}) {
    auto enc = base64_encode(s);
    auto dec = base64_decode(enc);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, s);
  }
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_FALSE(base64_decode("YWI").has_value());
  EXPECT_FALSE(base64_decode("Y=WI").has_value());
}

}  // namespace
}  // namespace zurno::term
