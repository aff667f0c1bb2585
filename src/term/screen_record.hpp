#pragma once
// Screen snapshot records: a whole `Screen` (both grids with history, modes, attributes, title and
// the scanner's unfinished sequence) as a JSON record, and back. Rows are stored compactly: the
// cells' texts as one string, run-length cell lengths (in scalars), and run-length indexes into
// one deduplicated attribute table per screen.
//
// Reading validates every row and brings every other value into range (sizes, cursor, saved
// cursor, region, view offset, cursor shape, rows of the wrong length, a wide cell in the last
// column), so a restored screen is safe for every operation. Rows are rebuilt as the packed rows
// their cells would pack into, without building the cells: history rows stay packed, and a visible
// row that holds nothing stays unwritten, as in a new grid. History rows are written from their
// packed runs, and unwritten rows without cells.
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "json/json_writer.hpp"
#include "json/strict_json.hpp"
#include "term/screen.hpp"

namespace zurno::term {

using json::Json;

void screen_to_snapshot(json::Writer& w, const Screen& screen);
Result<Screen> screen_from_snapshot(const Json& record);
// Makes every check `screen_from_snapshot` makes, with the same errors, and builds nothing: for a
// reader that only has to know the record would restore.
Result<void> check_screen_snapshot(const Json& record);

// Attribute table shared by the grids of one screen record, in order of first use.
class AttrsTable {
 public:
  std::size_t index_of(const Attrs& a);
  const std::vector<Attrs>& entries() const { return entries_; }

 private:
  std::vector<Attrs> entries_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> buckets_;  // open addressing: key hash, index + 1
  std::size_t last_ = SIZE_MAX;
};

void grid_to_snapshot(json::Writer& w, const Grid& grid, AttrsTable& table);
// Reads one row record of a grid's `rows` as the document is parsed and packs it (or the error its
// reading gives) into bytes that the grid's reader takes in place of the array (see
// `json::PackedArrays`): a long history never exists as a DOM.
void pack_row(Json&& record, std::vector<std::uint8_t>& packed);
// The same for a row record read straight from the text, for a well-formed record in its usual
// form; false for any other, which is then read as a tree by `pack_row` (see `json::PackedArrays`).
bool pack_row_text(json::TextReader& text, std::vector<std::uint8_t>& packed);
Result<Grid> grid_from_snapshot(const Json& record, const std::vector<Attrs>& table);

void attrs_to_json(json::Writer& w, const Attrs& a);
Result<Attrs> attrs_from_json(const Json& value);

// Standard base64 (RFC 4648 alphabet, '=' padding).
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

}  // namespace zurno::term
