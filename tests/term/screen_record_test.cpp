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

// The record as the snapshot reader hands it over: each grid's rows packed as they were parsed.
Json with_packed_rows(Json rec) {
  for (const char* grid : {"grid", "alt_grid"}) {
    std::vector<std::uint8_t> bytes;
    for (const Json& row : rec[grid]["rows"]) pack_row(Json(row), bytes);
    rec[grid]["rows"] = Json::binary(std::move(bytes));
  }
  return rec;
}

// Both forms a record reaches the reader in: its rows as parsed, or packed while parsed.
struct Form {
  const char* name;
  Json (*make)(Json);
};
const Form kForms[] = {{"rows as records", [](Json j) { return j; }}, {"packed rows", with_packed_rows}};

// Every row, history first, cell for cell (text, width, attributes), with its size and wrap flag.
void expect_same_rows(const Grid& got, const Grid& want) {
  ASSERT_EQ(got.width(), want.width());
  ASSERT_EQ(got.scrollback_rows(), want.scrollback_rows());
  ASSERT_EQ(got.row_count(), want.row_count());
  std::vector<Cell> got_scratch;
  std::vector<Cell> want_scratch;
  for (std::size_t i = 0; i < want.row_count(); ++i) {
    SCOPED_TRACE(fmt::format("row {}", i));
    auto g = got.row_cells(i, got_scratch);
    auto w = want.row_cells(i, want_scratch);
    ASSERT_EQ(g.size(), w.size());
    for (std::size_t c = 0; c < w.size(); ++c) {
      EXPECT_TRUE(g[c] == w[c]) << "cell " << c << ": " << g[c].text() << " for " << w[c].text();
      EXPECT_EQ(g[c].width, w[c].width) << "cell " << c;
    }
    EXPECT_EQ(got.row_size(i), want.row_size(i));
    EXPECT_EQ(got.row_wrapped(i), want.row_wrapped(i));
  }
  // Only rows that hold something keep cells.
  std::size_t holding = 0;
  for (std::uint16_t y = 0; y < want.height(); ++y) holding += !want.row(y).is_unwritten() && !want.row(y).holds_nothing();
  EXPECT_EQ(got.written_rows(), holding);
}

// A screen comes back as it was, cell for cell with its history, in either form of the record:
// one nothing was written on, one partly written, and long histories of every kind of cell.
TEST(ScreenRecord, ScreensComeBackCellForCell) {
  struct Case {
    const char* name;
    std::uint16_t rows;
    std::uint16_t cols;
    std::string output;
    std::uint16_t resize_rows = 0;  // then resized to this, when set
    std::uint16_t resize_cols = 0;
  };
  std::string long_log;
  for (int i = 0; i < 300; ++i) {
    long_log += fmt::format("\x1b[3{}mline {}\x1b[m {} \xE4\xB8\xAD e\xCC\x81{}\r\n", i % 8, i, std::string(i % 90, '.'),
                            i % 7 == 0 ? "\x1b[44m\x1b[K\x1b[m" : "");
  }
  std::string over_long = "a";
  for (int i = 0; i < 10; ++i) over_long += "\xCC\x81";  // a combining accent
  const Case cases[] = {
      {"nothing written", 24, 80, ""},
      {"partly written", 24, 80, "first\r\n\x1b[5;10H\x1b[1;32mgreen\x1b[m \xF0\x9F\x98\x80\x1b[8;1H\x1b[45m\x1b[2K"},
      {"long history", 24, 80, long_log},
      {"wide characters at the right edge", 4, 9, std::string(20, 'x') + "\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\r\n" + long_log},
      {"over-long clusters", 3, 10, over_long + "\r\n\r\n\r\n\r\n"},
      {"the alternate screen in use", 5, 20, long_log + "\x1b[?1049h\x1b[2;2Halt \xE4\xB8\xAD"},
      {"history reflowed to a narrower width", 24, 80, long_log, 20, 33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s(c.rows, c.cols, 1000);
    feed(s, c.output);
    if (c.resize_rows != 0) s.resize(c.resize_rows, c.resize_cols);
    const std::string text = text_of(s);
    for (const auto& form : kForms) {
      SCOPED_TRACE(form.name);
      auto back = screen_from_snapshot(form.make(record_of(s)));
      ASSERT_TRUE(back.has_value()) << back.error().full();
      expect_same_rows(back->grid, s.grid);
      expect_same_rows(back->alt_grid, s.alt_grid);
      EXPECT_EQ(text_of(*back), text);
    }
  }
}

// A row is written the same whether it is on the screen or has scrolled into the history (where
// it is kept packed and written from its runs).
TEST(ScreenRecord, AHistoryRowIsWrittenAsItWasOnTheScreen) {
  const std::string rows[] = {
      "",
      "plain text",
      "0123456789012",  // wraps: the first row is full
      "\xE4\xB8\xAD\xE6\x96\x87 e\xCC\x81 \xF0\x9F\x98\x80",
      "\x1b[31mred\x1b[m and \x1b[1;44mbold on blue\x1b[m",
      "\x1b[41m  \x1b[m after two coloured blanks",
      "\x1b[46m\x1b[2K\x1b[m",
      "\x1b[8C\xE4\xB8\xAD",  // a wide character in the last two columns
      "\x1b[9C\xE4\xB8\xAD",  // one that does not fit there and wraps
  };
  for (const auto& output : rows) {
    SCOPED_TRACE(output);
    Screen s(3, 10, 10);
    feed(s, output);
    Json on_screen = record_of(s);
    feed(s, "\x1b[3;1H\n\n\n");
    Json in_history = record_of(s);
    ASSERT_EQ(s.grid.scrollback_rows(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(in_history["grid"]["rows"][i].dump(), on_screen["grid"]["rows"][i].dump());
    EXPECT_EQ(in_history["attrs_table"].dump(), on_screen["attrs_table"].dump());
  }
}

// Rows as a record may give them are read by the rule for cells whether they land in the history
// (kept packed) or on the screen: each cell's text as a printed cell keeps it, the width cutting
// and extending, and a wide cell that cannot show whole blanked with its attributes.
TEST(ScreenRecord, RecordRowsAreReadAsCellsWhereverTheyLand) {
  struct Case {
    const char* name;
    const char* row;
  };
  const Case cases[] = {
      {"a wide character and its continuation", R"({"text":"ab中","cells":[[1,3],[0,1]],"attrs":[[0,4]],"wrapped":false,"size":4})"},
      {"a wide character whose continuation the record leaves out", R"({"text":"ab中","cells":[[1,3]],"attrs":[[0,3]],"wrapped":false,"size":3})"},
      {"a wide character in the last column", R"({"text":"abc中","cells":[[1,4]],"attrs":[[0,2],[1,2]],"wrapped":true,"size":4})"},
      {"a wide character with text after it", R"({"text":"中xy","cells":[[1,3],[0,1]],"attrs":[[1,4]],"wrapped":false,"size":3})"},
      {"a wide character before a coloured blank", R"({"text":"中","cells":[[1,1],[0,3]],"attrs":[[0,1],[1,3]],"wrapped":false,"size":1})"},
      {"two wide characters side by side", R"({"text":"中文","cells":[[1,2],[0,2]],"attrs":[[0,4]],"wrapped":false,"size":2})"},
      {"longer than the width, not plain past it", R"({"text":"abcdé中","cells":[[1,6]],"attrs":[[0,6]],"wrapped":false,"size":6})"},
      {"blank past the width", R"({"text":"ab","cells":[[1,2],[0,4000000000]],"attrs":[[1,4000000002]],"wrapped":false,"size":2})"},
      {"shorter than the width", R"({"text":"a","cells":[[1,1]],"attrs":[[1,1]],"wrapped":false,"size":1})"},
      {"coloured blanks only", R"({"text":"","cells":[[0,4]],"attrs":[[1,4]],"wrapped":false,"size":0})"},
      {"nothing, but wrapped", R"({"text":"","cells":[[0,4]],"attrs":[[0,4]],"wrapped":true,"size":0})"},
      {"an over-long cluster", "{\"text\":\"e\\u0301\\u0301\\u0301\\u0301\\u0301\\u0301\\u0301b\",\"cells\":[[8,1],[1,1]],\"attrs\":[[0,2]],\"wrapped\":false,\"size\":2}"},
      {"combining marks and plain text mixed", R"({"text":"xéyz","cells":[[1,1],[2,1],[1,2]],"attrs":[[0,1],[1,3]],"wrapped":false,"size":4})"},
      {"a size past the width", R"({"text":"ab","cells":[[1,2],[0,2]],"attrs":[[0,4]],"wrapped":false,"size":60000})"},
  };
  Screen blank(1, 4, 1);
  Json base = record_of(blank);
  Attrs red;
  red.bg = Color::idx(1);
  base["attrs_table"].push_back(json::parse_strict(json::write_text([&](json::Writer& w) { attrs_to_json(w, red); })).value());
  const std::vector<Attrs> table = {Attrs{}, red};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = json::parse_strict(c.row);
    ASSERT_TRUE(row.has_value()) << row.error().full();
    // The row by the rule for cells: each cell's text set as a printed cell's, then fitted.
    Grid fit(1, 4, 0);
    Row want(4);
    std::string_view text = (*row)["text"].get_ref<const std::string&>();
    std::size_t col = 0;
    for (const auto& run : (*row)["cells"]) {
      for (std::uint64_t k = 0; k < run[1].get<std::uint64_t>() && col < 4; ++k, ++col) {
        std::size_t len = 0;
        for (std::uint64_t n = 0; n < run[0].get<std::uint64_t>(); ++n) {
          do ++len;
          while (len < text.size() && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80);
        }
        want.cells[col].set_text(text.substr(0, len), Attrs{});
        text.remove_prefix(len);
      }
    }
    col = 0;
    for (const auto& run : (*row)["attrs"]) {
      for (std::uint64_t k = 0; k < run[1].get<std::uint64_t>() && col < 4; ++k, ++col) {
        want.cells[col].attrs = table[run[0].get<std::size_t>()];
      }
    }
    want.size = static_cast<std::uint16_t>(std::min<std::uint64_t>((*row)["size"].get<std::uint64_t>(), 65535));
    want.wrapped = (*row)["wrapped"].get<bool>();
    fit.fit_row(want);

    // One row in the history, the same row on the screen.
    Json rec = base;
    rec["grid"]["rows"] = Json::array({*row, *row});
    for (const auto& form : kForms) {
      SCOPED_TRACE(form.name);
      auto back = screen_from_snapshot(form.make(rec));
      ASSERT_TRUE(back.has_value()) << back.error().full();
      ASSERT_EQ(back->grid.scrollback_rows(), 1u);
      for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "in the history" : "on the screen");
        std::vector<Cell> scratch;
        auto cells = back->grid.row_cells(i, scratch);
        ASSERT_EQ(cells.size(), 4u);
        for (std::size_t x = 0; x < 4; ++x) {
          EXPECT_TRUE(cells[x] == want.cells[x]) << "cell " << x << ": " << cells[x].text() << " for " << want.cells[x].text();
          EXPECT_EQ(cells[x].width, want.cells[x].width) << "cell " << x;
        }
        EXPECT_EQ(back->grid.row_size(i), want.size);
        EXPECT_EQ(back->grid.row_wrapped(i), want.wrapped);
      }
      EXPECT_EQ(back->grid.written_rows(), want.holds_nothing() ? 0u : 1u);
    }
  }
}

// The reader takes the full form in which every earlier version wrote rows (each blank cell
// counted to the width), and writing it back gives the same text.
TEST(ScreenRecord, ReadsTheFullFormEarlierVersionsWrote) {
  const std::string old_text =
      R"({"grid":{"width":6,"height":2,"pos":[1,2],"saved_pos":[0,0],"scroll_top":0,"scroll_bottom":1,"rows":[)"
      R"({"text":"one","cells":[[1,3],[0,3]],"attrs":[[0,6]],"wrapped":false,"size":3},)"
      R"({"text":"t中w","cells":[[1,2],[0,1],[1,1],[0,2]],"attrs":[[1,1],[0,5]],"wrapped":false,"size":4},)"
      R"({"text":"","cells":[[0,6]],"attrs":[[0,6]],"wrapped":false,"size":0},)"
      R"({"text":"ab","cells":[[1,2],[0,4]],"attrs":[[0,2],[1,4]],"wrapped":false,"size":2}],)"
      R"("used_rows":2,"origin_mode":false,"saved_origin_mode":false,"scrollback_len":100,"scrollback_offset":0,"cursor_style":0},)"
      R"("alt_grid":{"width":6,"height":2,"pos":[0,0],"saved_pos":[0,0],"scroll_top":0,"scroll_bottom":1,"rows":[)"
      R"({"text":"","cells":[[0,6]],"attrs":[[0,6]],"wrapped":false,"size":0},)"
      R"({"text":"","cells":[[0,6]],"attrs":[[0,6]],"wrapped":false,"size":0}],)"
      R"("used_rows":0,"origin_mode":false,"saved_origin_mode":false,"scrollback_len":0,"scrollback_offset":0,"cursor_style":0},)"
      R"("attrs":{"fg":"default","bg":"default","mode":0},"saved_attrs":{"fg":"default","bg":"default","mode":0},)"
      R"("modes":0,"mouse_mode":"none","mouse_encoding":"default","g0":"ascii","g1":"ascii","shift_out":false,)"
      R"("insert":false,"kitty_flags":[],"alt_kitty_flags":[],"title":"",)"
      R"("attrs_table":[{"fg":"default","bg":"default","mode":0},{"fg":{"idx":2},"bg":"default","mode":1}]})";
  auto rec = json::parse_strict(old_text);
  ASSERT_TRUE(rec.has_value()) << rec.error().full();
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    auto back = screen_from_snapshot(form.make(*rec));
    ASSERT_TRUE(back.has_value()) << back.error().full();
    EXPECT_EQ(all_rows(back->grid), (std::vector<std::string>{"one", "t\xE4\xB8\xADw", "", "ab"}));
    EXPECT_EQ(back->grid.scrollback_rows(), 2u);
    EXPECT_EQ(back->grid.written_rows(), 1u);  // the blank row on the screen holds nothing
    EXPECT_EQ(back->alt_grid.written_rows(), 0u);
    std::vector<Cell> scratch;
    auto wide_row = back->grid.row_cells(1, scratch);
    EXPECT_EQ(wide_row[1].width, 2);
    EXPECT_EQ(wide_row[0].attrs.fg, Color::idx(2));
    EXPECT_TRUE(wide_row[1].attrs.is_default());
    auto bottom = back->grid.row_cells(3, scratch);
    EXPECT_EQ(bottom[5].attrs.mode, Attrs::kBold);
    EXPECT_EQ(text_of(*back), old_text);
  }
}

// A screen nothing was written on (a task that never ran, saved by the hundred thousand on `down`)
// is saved and restored as what it is: no row of cells is built on the way, either way.
TEST(ScreenRecord, ANeverWrittenScreenIsSavedAndRestoredWithoutRowsOfCells) {
  constexpr std::uint16_t kWidth = 400;
  const std::size_t row_of_cells = kWidth * sizeof(Cell);
  const Screen s(24, kWidth, 1000);
  std::string text;
  text.reserve(1 << 20);  // the output's own growth is not the writer's
  json::Writer w(text);
  zurno::testing::reset_heap_peak();
  std::size_t before = zurno::testing::live_heap_bytes();
  screen_to_snapshot(w, s);
  EXPECT_LT(zurno::testing::peak_heap_bytes() - before, row_of_cells) << "writing";
  EXPECT_EQ(text, text_of(s));

  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    Json rec = form.make(record_of(s));
    zurno::testing::reset_heap_peak();
    before = zurno::testing::live_heap_bytes();
    auto back = screen_from_snapshot(rec);
    EXPECT_LT(zurno::testing::peak_heap_bytes() - before, row_of_cells) << "reading";
    ASSERT_TRUE(back.has_value()) << back.error().full();
    EXPECT_EQ(back->grid.written_rows() + back->alt_grid.written_rows(), 0u);
    EXPECT_EQ(text_of(*back), text);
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
