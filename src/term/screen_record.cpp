/*
 * Converts a Screen to a JSON snapshot and back, and checks a snapshot without building a Screen.
 * Writing goes from screen_to_snapshot to grid_to_snapshot, where RowRuns turns each history and
 * visible row into a row record: the joined text, run-length cell lengths in scalars, and
 * run-length indexes into an AttrsTable that both grids share and that is written last. Reading
 * goes from screen_from_snapshot to open_screen, which reads that table first, and then to
 * grid_from_snapshot, which fetches each row through GridRows and rebuilds it at the grid's width
 * with packed_from_record. Rows arrive either as JSON records or as a binary blob that pack_row or
 * pack_row_text filled during parsing, and PackedRows reads that blob strictly in order.
 * check_screen_snapshot repeats the readers' checks, with every row checked at width 0.
 */
#include "term/screen_record.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <optional>
#include <span>

#include <openssl/evp.h>

namespace zurno::term {

namespace {

// The names listed in an unknown-variant error for a colour, matching the three forms write_color
// emits.
constexpr std::array<std::string_view, 3> kColorForms = {"default", "idx", "rgb"};

// Packs the colour kind and three channel bytes of foreground and background, plus the mode, into
// one 64-bit key for AttrsTable's buckets.
std::uint64_t attrs_key(const Attrs& a) {
  auto color = [](const Color& c) {
    return std::uint64_t{static_cast<std::uint8_t>(c.kind)} << 24 | std::uint64_t{c.r} << 16 |
           std::uint64_t{c.g} << 8 | c.b;
  };
  return color(a.fg) << 34 | color(a.bg) << 8 | a.mode;
}

// Scrambles the key with xor-shifts and a multiply, so that masking its low bits spreads keys over
// the power-of-two bucket table.
std::uint64_t mix(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  return k;
}

// Reads a JSON array of exactly two unsigned 64-bit numbers. It serves positions, which are stored
// as [y, x], and each run of a row record; errors name the shape that was expected.
Result<std::pair<std::uint64_t, std::uint64_t>> read_pair(const Json& v) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence of 2 numbers"));
  if (v.size() != 2) return fail(json::invalid_length(v.size(), "2 numbers"));
  auto a = TRY(json::read<std::uint64_t>(v[0]));
  auto b = TRY(json::read<std::uint64_t>(v[1]));
  return std::pair{a, b};
}

// Saturates instead of wrapping, so 70000 becomes 65535 rather than 4464.
std::uint16_t clamp16(std::uint64_t v) { return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, 65535)); }

void write_pair(json::Writer& w, std::uint64_t a, std::uint64_t b) { w.begin_array().value(a).value(b).end_array(); }

// Writes an indexed colour as {"idx": n} and an RGB colour as {"rgb": [r, g, b]}. Any other kind
// becomes the bare string "default", which color_from_json reads back as a default Color.
void write_color(json::Writer& w, const Color& c) {
  switch (c.kind) {
    case Color::Kind::Idx:
      w.begin_object().member("idx", c.index()).end_object();
      break;
    case Color::Kind::Rgb:
      w.begin_object().key("rgb").begin_array().value(c.r).value(c.g).value(c.b).end_array().end_object();
      break;
    default:
      w.value("default");
  }
}

// Run-length pairs as a row record holds them: a value equal to the last run's extends that run.
class Runs {
 public:
  void clear() { runs_.clear(); }
  // A zero count adds nothing. Equal neighbouring values merge, so add(3,1), add(3,1), add(5,2)
  // leaves [[3,2],[5,2]].
  void add(std::uint64_t value, std::uint64_t count) {
    if (count == 0) return;
    if (!runs_.empty() && runs_.back().first == value) {
      runs_.back().second += count;
    } else {
      runs_.emplace_back(value, count);
    }
  }
  void write(json::Writer& w) const {
    w.begin_array();
    for (auto [value, count] : runs_) write_pair(w, value, count);
    w.end_array();
  }

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs_;
};

// What one row record is made of, gathered left to right: the cells' texts joined, run-length
// text lengths (in scalars) and attribute indexes. Scratch space kept across rows.
class RowRuns {
 public:
  explicit RowRuns(AttrsTable& table) : table_(table) {}

  // Each cell adds its text, a run entry of its scalar count and one of its attribute's table
  // index; Runs merges repeats, so a row of identical cells shrinks to one pair each.
  void cells(std::span<const Cell> cells) {
    for (const Cell& c : cells) {
      text_ += c.text();
      cells_.add(count_scalars(c.text()), 1);
      attrs_.add(table_.index_of(c.attrs), 1);
    }
  }
  // A history row as it unpacks at the width: its stored cells, cut to the width, from their runs.
  void packed(const PackedRow& row, std::uint16_t width) {
    std::string_view text = row.stored_text();
    std::size_t col = 0;
    std::size_t pos = 0;
    row.for_each_length_run([&](std::uint8_t bytes, std::uint16_t count) {
      // Cuts each run so the total never passes the width: at width 4, a run of 6 one-byte cells
      // keeps 4, and the bytes of the dropped cells are never appended.
      std::size_t n = std::min<std::size_t>(count, width - col);
      if (bytes <= 1) {
        cells_.add(bytes, n);  // a one-byte text is one scalar
      } else {
        // A cell of several bytes may hold more than one scalar, so each cell is counted
        // separately and not once for the whole run.
        for (std::size_t k = 0; k < n; ++k) cells_.add(count_scalars(text.substr(pos + k * bytes, bytes)), 1);
      }
      text_ += text.substr(pos, n * bytes);
      pos += n * bytes;
      col += n;
    });
    // Attribute runs restart from column 0 and are cut at the width the same way; runs that start
    // past the width add nothing.
    col = 0;
    row.for_each_attrs_run([&](const Attrs& a, std::uint16_t count) {
      std::size_t n = std::min<std::size_t>(count, width - col);
      if (n > 0) attrs_.add(table_.index_of(a), n);
      col += n;
    });
  }
  // Blank default cells: the rest of a row up to the width (all of an unwritten row).
  void blanks(std::size_t n) {
    // Blank cells are recorded with scalar count 0 and the index of default Attrs, and they add no
    // text.
    if (n == 0) return;
    cells_.add(0, n);
    attrs_.add(table_.index_of(Attrs{}), n);
  }

  // Writes the record and starts the next row.
  void write(json::Writer& w, bool wrapped, std::uint16_t size) {
    // The size is written as given and is not bounded by the width; the reader clamps it.
    w.begin_object().member("text", text_).key("cells");
    cells_.write(w);
    w.key("attrs");
    attrs_.write(w);
    w.member("wrapped", wrapped).member("size", size).end_object();
    // Clearing the buffers lets one RowRuns serve every row of both grids while keeping its
    // allocations.
    text_.clear();
    cells_.clear();
    attrs_.clear();
  }

 private:
  AttrsTable& table_;
  std::string text_;
  Runs cells_;
  Runs attrs_;
};

// Accepts the string "default", or an object with exactly one key, "idx" with a byte or "rgb" with
// three bytes; any other string or key fails as an unknown variant.
Result<Color> color_from_json(const Json& v) {
  if (v.is_string()) {
    if (v.get<std::string>() == "default") return Color{};
    return fail(json::unknown_variant(v.get<std::string>(), kColorForms));
  }
  if (!v.is_object() || v.size() != 1) return fail(json::invalid_type(v, "a colour"));
  auto it = v.begin();
  const std::string& key = it.key();
  const Json& value = it.value();
  if (key == "idx") {
    return Color::idx(TRY(json::read<std::uint8_t>(value)));
  }
  if (key == "rgb") {
    if (!value.is_array() || value.size() != 3) return fail(json::invalid_type(value, "a sequence of 3 numbers"));
    std::array<std::uint8_t, 3> rgb{};
    for (std::size_t i = 0; i < 3; ++i) rgb[i] = TRY(json::read<std::uint8_t>(value[i]));
    return Color::rgb(rgb[0], rgb[1], rgb[2]);
  }
  return fail(json::unknown_variant(key, kColorForms));
}

template <class T>
Result<T> field(const json::ObjectReader& r, std::string_view key) {
  // Adds the key as error context, so a failure names the field it came from.
  return with_context(r.field<T>(key), std::string(key));
}

// Each element must fit in a byte. When more than Screen::kMaxFlagStack remain, the oldest (front)
// ones are dropped, so a list two longer than the limit keeps its last kMaxFlagStack.
Result<std::vector<std::uint8_t>> read_flags(const Json& v) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  std::vector<std::uint8_t> out;
  for (const auto& e : v) out.push_back(TRY(json::read<std::uint8_t>(e)));
  // Only the newest entries fit the stack.
  if (out.size() > Screen::kMaxFlagStack) out.erase(out.begin(), out.end() - Screen::kMaxFlagStack);
  return out;
}

// Takes `n` scalars from text at pos; false when the text runs out.
bool take_scalars(std::string_view text, std::size_t& pos, std::uint64_t n) {
  // A scalar is a lead byte plus any continuation bytes (10xxxxxx) after it; the text is not
  // otherwise checked as UTF-8. pos advances in place, so on false it sits at the end of the text.
  for (std::uint64_t k = 0; k < n; ++k) {
    if (pos >= text.size()) return false;
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return true;
}

// Rebuilds one row at the grid's width: cells past the width are checked but not kept.
// A row record as read, before the attribute table (which follows the grids) is known.
struct RowRecord {
  std::string text;
  // Pairs of (scalars per cell, number of cells); a scalar count of 0 marks blank cells, which
  // contribute no text.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cells;
  // Pairs of (index into the attribute table, number of cells).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> attrs;
  bool wrapped = false;
  // The size as written; rebuilding clamps it to 16 bits and then to the grid's width.
  std::uint64_t size = 0;
};

Result<void> read_runs(const Json& v, std::vector<std::pair<std::uint64_t, std::uint64_t>>& out) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  // The buffer is cleared first because RowRecord buffers are reused from row to row.
  out.clear();
  for (const auto& run : v) out.push_back(TRY(read_pair(run)));
  return {};
}

// Checks the row record's keys and types into `out` (whose buffers are reused across rows).
Result<void> read_row(const Json& v, RowRecord& out) {
  // Opens the object with the five keys a record may have and checks text, wrapped, size and both
  // run lists before copying the text. A failure can leave `out` partly overwritten, so callers
  // use it only when this returns success.
  auto r = TRY(json::ObjectReader::open(v, {"text", "cells", "attrs", "wrapped", "size"}));
  const Json& text_v = *TRY(r.require("text"));
  if (!text_v.is_string()) return fail(Error(json::invalid_type(text_v, "a string")).context("text"));
  const Json& cells_v = *TRY(r.require("cells"));
  const Json& attrs_v = *TRY(r.require("attrs"));
  out.wrapped = TRY(field<bool>(r, "wrapped"));
  out.size = TRY(field<std::uint64_t>(r, "size"));
  TRY(read_runs(cells_v, out.cells));
  TRY(read_runs(attrs_v, out.attrs));
  out.text = text_v.get_ref<const std::string&>();
  return {};
}

// Both helpers saturate at UINT64_MAX, so huge counts from the input cannot wrap into small
// numbers that would pass the length checks.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// Rebuilds one row record at the grid's width as the packed row its cells would pack into, without
// the cells: each kept cell's text as a printed cell keeps it, cells past the width checked but not
// kept, and a wide cell that cannot show whole (in the last column, or with text in the next cell)
// blank with its attributes. Rows of plain text take their one-byte cells in one step.
Result<PackedRow> packed_from_record(const RowRecord& rec, std::uint16_t width, const std::vector<Attrs>& table,
                                     PackedRow::Builder& b) {
  // Resets the builder that is reused across rows.
  b.clear();
  std::string_view t = rec.text;
  std::size_t pos = 0;
  std::uint64_t ncells = 0;
  // A kept wide cell waits for the next one: it stays wide only when that cell is blank.
  std::array<char, Cell::kMaxText> wide{};
  std::size_t wide_len = 0;
  // Resolves a held wide cell once its neighbour is known. It is stored whole only if the next
  // cell is blank; otherwise it becomes one blank cell, because its right half would be
  // overwritten.
  auto settle_wide = [&](bool next_blank) {
    if (wide_len == 0) return;
    if (next_blank) {
      b.cells({wide.data(), wide_len}, static_cast<std::uint8_t>(wide_len), 1);
    } else {
      b.cells({}, 0, 1);
    }
    wide_len = 0;
  };
  Cell cell;
  for (auto [chars, count] : rec.cells) {
    // The number of this run's cells that still fit. At width 80 with 78 cells already seen, a run
    // of 5 keeps 2, and the other 3 are only checked.
    const std::uint64_t kept = ncells < width ? std::min<std::uint64_t>(count, width - ncells) : 0;
    if (chars == 0) {
      if (kept > 0) {
        settle_wide(true);
        // A blank run lets a held wide cell keep its width before the blanks are stored.
        b.cells({}, 0, static_cast<std::uint16_t>(kept));
      }
    } else if (kept > 0 && chars == 1 && t.size() - pos >= kept &&
               std::all_of(t.begin() + static_cast<std::ptrdiff_t>(pos), t.begin() + static_cast<std::ptrdiff_t>(pos + kept),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      settle_wide(false);
      b.cells(t.substr(pos, kept), 1, static_cast<std::uint16_t>(kept));
      pos += kept;
    } else {
      // General path, one cell at a time. set_text decides the cell's width and what text it
      // keeps, and that kept text, not the raw slice, is what gets stored.
      for (std::uint64_t k = 0; k < kept; ++k) {
        std::size_t start = pos;
        if (!take_scalars(t, pos, chars)) return fail("row text is shorter than its cells");
        cell.set_text(t.substr(start, pos - start), Attrs{});
        settle_wide(false);
        std::string_view kept_text = cell.text();
        if (cell.width != 2) {
          b.cells(kept_text, static_cast<std::uint8_t>(kept_text.size()), 1);
        } else if (ncells + k + 1 >= width) {
          b.cells({}, 0, 1);
        } else {
          std::copy(kept_text.begin(), kept_text.end(), wide.begin());
          wide_len = kept_text.size();
        }
      }
    }
    // Consumes the text of the cells cut off past the width without storing it, so the text-length
    // checks below still cover the whole record.
    if (chars != 0 && !take_scalars(t, pos, sat_mul(chars, count - kept))) {
      return fail("row text is shorter than its cells");
    }
    // ncells counts every cell of the record, including those cut off, so the attribute runs are
    // checked against the full length.
    ncells = sat_add(ncells, count);
  }
  // Prevents a wide cell from being lost at the row's end; settle_wide does nothing when no wide
  // cell is held.
  settle_wide(true);  // the cell after it is a blank one the record leaves out
  // Together with the checks inside the loop, this requires the text to match the cell runs
  // exactly.
  if (pos < t.size()) return fail("row text is longer than its cells");
  if (ncells == 0) return fail("row has no cells");

  std::uint64_t covered = 0;
  // Attribute runs must index the table and cover exactly ncells, and only the part inside the
  // width reaches the builder. With ncells 100 and width 80, a run (2, 90) stores 80 cells, and a
  // following run (0, 10) is checked but stores nothing.
  for (auto [index, count] : rec.attrs) {
    if (covered >= ncells) return fail("row attrs cover more cells");
    if (index >= table.size()) return fail("row attrs index out of range");
    if (count > ncells - covered) return fail("row attrs cover more cells");
    if (covered < width) b.attrs(table[index], static_cast<std::uint16_t>(std::min<std::uint64_t>(count, width - covered)));
    covered += count;
  }
  if (covered < ncells) return fail("row attrs cover fewer cells");
  // The size is capped at 16 bits and then at the width.
  return b.finish(std::min(clamp16(rec.size), width), rec.wrapped);
}

// --- packed rows: each entry is its byte length, then a flag (1 a row record, 0 the error its
// reading gave), then the record's fields or the error's chain ---------------------------------

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  // Stored in native byte order, since get_u64 reads it back with a memcpy of the same layout.
  auto at = out.size();
  out.resize(at + sizeof v);
  std::memcpy(out.data() + at, &v, sizeof v);
}
void put_str(std::vector<std::uint8_t>& out, std::string_view s) {
  put_u64(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}
// Has no bound of its own; callers depend on the layout that pack_entry wrote.
std::uint64_t get_u64(std::span<const std::uint8_t> in, std::size_t& pos) {
  std::uint64_t v = 0;
  std::memcpy(&v, in.data() + pos, sizeof v);
  pos += sizeof v;
  return v;
}
std::string_view get_str(std::span<const std::uint8_t> in, std::size_t& pos) {
  auto n = get_u64(in, pos);
  std::string_view s(reinterpret_cast<const char*>(in.data() + pos), n);
  pos += n;
  return s;
}

// The packed entries of one grid's rows, in order.
class PackedRows {
 public:
  explicit PackedRows(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // Walks the length words, since each entry is its length word followed by that many bytes. It
  // does not move the reading position.
  std::size_t count() const {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < bytes_.size(); ++n) pos += sizeof(std::uint64_t) + get_u64_at(pos);
    return n;
  }
  // The next row record into `out`, or the error its reading gave.
  Result<void> next(RowRecord& out) {
    // The length word gives the entry's end, and pos_ is set to it at the end, so the next call
    // always starts at the following entry.
    std::size_t len = get_u64(bytes_, pos_);
    std::size_t end = pos_ + len;
    bool ok = bytes_[pos_++] != 0;
    if (!ok) {
      std::vector<std::string> chain;
      // Rebuilds the stored error. The last message becomes the innermost error and earlier ones
      // wrap it as context, so a chain [a, b, c] becomes c, then b around it, then a outermost.
      for (auto n = get_u64(bytes_, pos_); n > 0; --n) chain.emplace_back(get_str(bytes_, pos_));
      pos_ = end;
      Error e(chain.back());
      for (std::size_t i = chain.size() - 1; i-- > 0;) e = std::move(e).context(chain[i]);
      return fail(std::move(e));
    }
    out.text = get_str(bytes_, pos_);
    for (auto* runs : {&out.cells, &out.attrs}) {
      runs->resize(get_u64(bytes_, pos_));
      for (auto& [a, b] : *runs) {
        a = get_u64(bytes_, pos_);
        b = get_u64(bytes_, pos_);
      }
    }
    out.wrapped = bytes_[pos_++] != 0;
    out.size = get_u64(bytes_, pos_);
    pos_ = end;
    return {};
  }

 private:
  std::uint64_t get_u64_at(std::size_t pos) const { return get_u64(bytes_, pos); }
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// A grid's rows as records, or packed while the document was parsed (`pack_row`).
class GridRows {
 public:
  // A binary value means the rows were packed during parsing, and an array holds plain records;
  // any other type fails.
  static Result<GridRows> open(const Json& rows) {
    if (rows.is_binary()) return GridRows(rows, PackedRows(rows.get_binary()));
    if (!rows.is_array()) return fail(json::invalid_type(rows, "a sequence"));
    return GridRows(rows, std::nullopt);
  }
  std::size_t count() const { return packed_ ? packed_->count() : rows_->size(); }
  // Row `i` into `out`; rows are taken in order.
  Result<void> next(std::size_t i, RowRecord& out) { return packed_ ? packed_->next(out) : read_row((*rows_)[i], out); }

 private:
  GridRows(const Json& rows, std::optional<PackedRows> packed) : rows_(&rows), packed_(std::move(packed)) {}
  const Json* rows_;
  std::optional<PackedRows> packed_;
};

}  // namespace

namespace {

// One packed entry: the record, or the error its reading gave.
void pack_entry(const Result<void>& read, const RowRecord& rec, std::vector<std::uint8_t>& packed) {
  constexpr std::size_t kWord = sizeof(std::uint64_t);
  auto at = packed.size();
  if (!read) {
    // Reserves the length word and fills it in after the messages are written, since their total
    // size is not known beforehand.
    put_u64(packed, 0);  // the entry's length, filled in below
    packed.push_back(0);
    put_u64(packed, read.error().chain().size());
    for (const auto& m : read.error().chain()) put_str(packed, m);
    std::uint64_t len = packed.size() - at - kWord;
    std::memcpy(packed.data() + at, &len, sizeof len);
    return;
  }
  // Sized once and written in place: this runs for every row of every history.
  std::uint64_t len = 1 + (kWord + rec.text.size()) + (kWord + 2 * kWord * rec.cells.size()) +
                      (kWord + 2 * kWord * rec.attrs.size()) + 1 + kWord;
  packed.resize(at + kWord + len);
  std::uint8_t* p = packed.data() + at;
  auto word = [&p](std::uint64_t v) {
    std::memcpy(p, &v, sizeof v);
    p += sizeof v;
  };
  word(len);
  *p++ = 1;
  word(rec.text.size());
  std::memcpy(p, rec.text.data(), rec.text.size());
  p += rec.text.size();
  for (const auto* runs : {&rec.cells, &rec.attrs}) {
    word(runs->size());
    for (auto [a, b] : *runs) {
      word(a);
      word(b);
    }
  }
  *p++ = rec.wrapped ? 1 : 0;
  word(rec.size);
}

// Parses [[a, b], ...] directly from the text, accepting an empty list. Any other shape returns
// false, and `out` is cleared first.
bool runs_text(json::TextReader& in, std::vector<std::pair<std::uint64_t, std::uint64_t>>& out) {
  out.clear();
  if (!in.consume('[')) return false;
  if (in.consume(']')) return true;
  do {
    auto& [a, b] = out.emplace_back();
    if (!in.consume('[') || !in.unsigned_integer(a) || !in.consume(',') || !in.unsigned_integer(b) || !in.consume(']'))
      return false;
  } while (in.consume(','));
  return in.consume(']');
}

}  // namespace

// The thread_local record keeps its buffers between rows on each thread; a reading error is packed
// into the entry instead of stopping the parse.
void pack_row(Json&& record, std::vector<std::uint8_t>& packed) {
  static thread_local RowRecord rec;
  pack_entry(read_row(record, rec), rec, packed);
}

// Reads a row object straight from the text in any key order. Each of the five keys must appear
// exactly once; an unknown key, a duplicate or a bad value returns false before anything is
// appended to `packed`.
bool pack_row_text(json::TextReader& in, std::vector<std::uint8_t>& packed) {
  static thread_local RowRecord rec;
  static thread_local std::string key;
  // One bit per key, so after the object `seen` must equal kAll (31).
  enum : unsigned { kText = 1, kCells = 2, kAttrs = 4, kWrapped = 8, kSize = 16, kAll = 31 };
  unsigned seen = 0;
  if (!in.consume('{')) return false;
  do {
    if (!in.string(key) || !in.consume(':')) return false;
    unsigned field = 0;
    bool read = false;
    if (key == "text") {
      field = kText;
      read = in.string(rec.text);
    } else if (key == "cells") {
      field = kCells;
      read = runs_text(in, rec.cells);
    } else if (key == "attrs") {
      field = kAttrs;
      read = runs_text(in, rec.attrs);
    } else if (key == "wrapped") {
      field = kWrapped;
      read = in.boolean(rec.wrapped);
    } else if (key == "size") {
      field = kSize;
      read = in.unsigned_integer(rec.size);
    }
    // An unknown key leaves `read` false. A repeated key finds its bit already set in `seen`.
    if (!read || (seen & field) != 0) return false;
    seen |= field;
  } while (in.consume(','));
  if (!in.consume('}') || seen != kAll) return false;
  pack_entry({}, rec, packed);
  return true;
}

std::size_t AttrsTable::index_of(const Attrs& a) {
  // last_ caches the previous answer, so the long runs of equal attributes in a row skip hashing.
  if (last_ != SIZE_MAX && entries_[last_] == a) return last_;
  // Grows before probing so that at most half the buckets are in use, starting at 16 and doubling.
  // With 8 entries and 16 buckets, 16 < 18, so the table grows to 32 even if this lookup then
  // finds an existing entry.
  if (buckets_.size() < 2 * (entries_.size() + 1)) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> bigger(std::max<std::size_t>(16, buckets_.size() * 2));
    for (const auto& b : buckets_) {
      if (b.second == 0) continue;
      // Reinserts each bucket from its stored key; its entry index does not change.
      std::size_t i = mix(b.first) & (bigger.size() - 1);
      while (bigger[i].second != 0) i = (i + 1) & (bigger.size() - 1);
      bigger[i] = b;
    }
    buckets_ = std::move(bigger);
  }
  std::uint64_t key = attrs_key(a);
  std::size_t i = mix(key) & (buckets_.size() - 1);
  // Linear probing. A bucket's second field holds the entry index plus 1, so 0 marks an empty
  // bucket.
  while (buckets_[i].second != 0) {
    if (buckets_[i].first == key) return last_ = buckets_[i].second - 1;
    i = (i + 1) & (buckets_.size() - 1);
  }
  entries_.push_back(a);
  buckets_[i] = {key, static_cast<std::uint32_t>(entries_.size())};
  return last_ = entries_.size() - 1;
}

void attrs_to_json(json::Writer& w, const Attrs& a) {
  w.begin_object().key("fg");
  write_color(w, a.fg);
  w.key("bg");
  write_color(w, a.bg);
  w.member("mode", a.mode).end_object();
}

// Needs fg, bg and mode; a colour error carries "fg" or "bg" as context.
Result<Attrs> attrs_from_json(const Json& value) {
  auto r = TRY(json::ObjectReader::open(value, {"fg", "bg", "mode"}));
  Attrs a;
  for (auto [key, out] : {std::pair{"fg", &a.fg}, std::pair{"bg", &a.bg}}) {
    *out = TRY_CONTEXT(color_from_json(*TRY(r.require(key))), key);
  }
  a.mode = TRY(field<std::uint8_t>(r, "mode"));
  return a;
}

// Writes positions as [y, x], then history rows followed by visible rows, each padded with blanks
// to the width, so the record holds scrollback_rows() + height() rows. The table collects every
// attribute the rows use, and cursor_pos is written only when set.
void grid_to_snapshot(json::Writer& w, const Grid& grid, AttrsTable& table) {
  w.begin_object().member("width", grid.width()).member("height", grid.height()).key("pos");
  write_pair(w, grid.pos.y, grid.pos.x);
  w.key("saved_pos");
  write_pair(w, grid.saved_pos.y, grid.saved_pos.x);
  w.member("scroll_top", grid.scroll_top).member("scroll_bottom", grid.scroll_bottom).key("rows").begin_array();
  // History rows from their packed runs, visible rows from their cells; an unwritten row is all blanks.
  RowRuns runs(table);
  for (std::size_t i = 0; i < grid.scrollback_rows(); ++i) {
    const PackedRow& row = grid.history_row(i);
    runs.packed(row, grid.width());
    // A history row may store fewer cells than the width, and the missing cells are written as
    // blanks.
    runs.blanks(grid.width() - std::min<std::size_t>(row.stored_cells(), grid.width()));
    runs.write(w, row.wrapped, row.size);
  }
  for (std::uint16_t y = 0; y < grid.height(); ++y) {
    const Row& row = grid.row(y);
    runs.cells(row.cells);
    runs.blanks(grid.width() - std::min<std::size_t>(row.cells.size(), grid.width()));
    runs.write(w, row.wrapped, row.size);
  }
  w.end_array()
      .member("used_rows", grid.used_rows)
      .member("origin_mode", grid.origin_mode)
      .member("saved_origin_mode", grid.saved_origin_mode)
      .member("scrollback_len", grid.scrollback_len())
      .member("scrollback_offset", grid.scrollback_offset);
  if (grid.cursor_pos) {
    w.key("cursor_pos");
    write_pair(w, grid.cursor_pos->y, grid.cursor_pos->x);
  }
  w.member("cursor_style", grid.cursor_style).end_object();
}

// Of all rows, the last height() are visible, up to scrollback_len() before them become history,
// and older ones are checked and dropped. With 10 rows, height 3 and history 4: rows 0 to 2 are
// dropped, 3 to 6 are history and 7 to 9 are on screen.
Result<Grid> grid_from_snapshot(const Json& record, const std::vector<Attrs>& table) {
  auto r = TRY(json::ObjectReader::open(record, {"width", "height", "pos", "saved_pos", "scroll_top", "scroll_bottom",
                                                 "rows", "used_rows", "origin_mode", "saved_origin_mode",
                                                 "scrollback_len", "scrollback_offset", "cursor_pos", "cursor_style"}));
  auto width = TRY(field<std::uint16_t>(r, "width"));
  auto height = TRY(field<std::uint16_t>(r, "height"));
  auto scrollback_len = TRY(field<std::uint64_t>(r, "scrollback_len"));
  Grid g(height, width, scrollback_len);

  auto rows = TRY(GridRows::open(*TRY(r.require("rows"))));
  std::size_t nrows = rows.count();
  // Every row is checked; only those that fit the history and the screen are kept.
  std::size_t keep = g.scrollback_len() + g.height();
  std::size_t first_kept = nrows > keep ? nrows - keep : 0;
  std::size_t first_visible = nrows > g.height() ? nrows - g.height() : 0;
  std::vector<PackedRow> history;
  history.reserve(first_visible - first_kept);
  std::vector<Row> screen;
  screen.reserve(nrows - first_visible);
  RowRecord rec;
  PackedRow::Builder builder;
  for (std::size_t i = 0; i < nrows; ++i) {
    // A reading or rebuilding error gets "rows[i]" as context.
    auto built = [&]() -> Result<PackedRow> {
      TRY(rows.next(i, rec));
      return packed_from_record(rec, g.width(), table, builder);
    }();
    PackedRow row = TRY_CONTEXT(std::move(built), fmt::format("rows[{}]", i));
    if (i >= first_visible) {
      // A row that holds nothing stays unwritten, as in a new grid: no cells.
      if (row.stored_cells() == 0 && row.size == 0) {
        screen.push_back(Row::unwritten(row.wrapped));
      } else {
        row.unpack(screen.emplace_back(), g.width());
      }
    } else if (i >= first_kept) {
      history.push_back(std::move(row));
    }
  }
  // Tested after the loop, so a broken row is reported before a short grid.
  if (nrows < g.height()) return fail("grid has fewer rows than its height");

  // The fields below are all read and checked before the grid is changed, so any failure returns
  // without a partly assigned grid.
  auto pair_field = [&](std::string_view key) -> Result<std::pair<std::uint64_t, std::uint64_t>> {
    return TRY_CONTEXT(read_pair(*TRY(r.require(key))), std::string(key));
  };
  auto pos = TRY(pair_field("pos"));
  auto saved = TRY(pair_field("saved_pos"));
  std::optional<std::pair<std::uint64_t, std::uint64_t>> cursor_pos;
  if (const Json* v = r.get("cursor_pos"); v != nullptr && !v->is_null()) {
    cursor_pos = TRY_CONTEXT(read_pair(*v), "cursor_pos");
  }
  std::array<std::uint64_t, 5> nums{};
  constexpr std::array<std::string_view, 5> kNums = {"scroll_top", "scroll_bottom", "used_rows", "scrollback_offset",
                                                     "cursor_style"};
  for (std::size_t i = 0; i < kNums.size(); ++i) nums[i] = TRY(field<std::uint64_t>(r, kNums[i]));
  auto origin = TRY(field<bool>(r, "origin_mode"));
  auto saved_origin = TRY(field<bool>(r, "saved_origin_mode"));

  g.assign_rows(std::move(history), std::move(screen));
  // The pairs are stored as [y, x], so each Pos is built from second then first.
  g.pos = Pos{clamp16(pos.second), clamp16(pos.first)};
  g.saved_pos = Pos{clamp16(saved.second), clamp16(saved.first)};
  if (cursor_pos) g.cursor_pos = Pos{clamp16(cursor_pos->second), clamp16(cursor_pos->first)};
  g.scroll_top = clamp16(nums[0]);
  g.scroll_bottom = clamp16(nums[1]);
  g.used_rows = clamp16(nums[2]);
  g.scrollback_offset = static_cast<std::size_t>(nums[3]);
  // A cursor style above 6 falls back to 0.
  g.cursor_style = nums[4] < 7 ? static_cast<std::uint8_t>(nums[4]) : 0;
  g.origin_mode = origin;
  g.saved_origin_mode = saved_origin;
  g.normalize();
  return g;
}

namespace {

// A screen record's keys checked, and its attribute table, which the grids' rows index.
Result<std::pair<json::ObjectReader, std::vector<Attrs>>> open_screen(const Json& record) {
  auto r = TRY(json::ObjectReader::open(record, {"grid", "alt_grid", "attrs", "saved_attrs", "modes", "mouse_mode",
                                                 "mouse_encoding", "g0", "g1", "shift_out", "insert", "kitty_flags",
                                                 "alt_kitty_flags", "title", "pending_input", "attrs_table"}));
  const Json& table_v = *TRY(r.require("attrs_table"));
  if (!table_v.is_array()) return fail(json::invalid_type(table_v, "a sequence"));
  std::vector<Attrs> table;
  for (const auto& e : table_v) table.push_back(TRY_CONTEXT(attrs_from_json(e), "attrs_table"));
  return std::pair{r, std::move(table)};
}

}  // namespace

void screen_to_snapshot(json::Writer& w, const Screen& s) {
  // One table serves both grids and is written at the end, once both have added their attributes;
  // the screen's own attrs are written inline.
  AttrsTable table;
  w.begin_object().key("grid");
  grid_to_snapshot(w, s.grid, table);
  w.key("alt_grid");
  grid_to_snapshot(w, s.alt_grid, table);
  w.key("attrs");
  attrs_to_json(w, s.attrs);
  w.key("saved_attrs");
  attrs_to_json(w, s.saved_attrs);
  w.member("modes", s.modes)
      .member("mouse_mode", mouse_mode_name(s.mouse_mode))
      .member("mouse_encoding", mouse_encoding_name(s.mouse_encoding))
      .member("g0", charset_name(s.g0))
      .member("g1", charset_name(s.g1))
      .member("shift_out", s.shift_out)
      .member("insert", s.insert);
  for (auto [key, flags] : {std::pair{"kitty_flags", &s.kitty_flags}, std::pair{"alt_kitty_flags", &s.alt_kitty_flags}}) {
    w.key(key).begin_array();
    for (auto f : *flags) w.value(f);
    w.end_array();
  }
  w.member("title", s.title);
  // Pending scanner input is raw bytes, so it is written as base64, and only when non-empty.
  if (std::string pending = s.scanner.pending_input(); !pending.empty()) w.member("pending_input", base64_encode(pending));
  w.key("attrs_table").begin_array();
  for (const auto& a : table.entries()) attrs_to_json(w, a);
  w.end_array().end_object();
}

Result<Screen> screen_from_snapshot(const Json& record) {
  auto [r, table] = TRY(open_screen(record));
  auto grid = TRY_CONTEXT(grid_from_snapshot(*TRY(r.require("grid")), table), "grid");
  auto alt = TRY_CONTEXT(grid_from_snapshot(*TRY(r.require("alt_grid")), table), "alt_grid");

  // The Screen is built at the primary grid's size, and its grids are then replaced by the ones
  // read.
  Screen s(grid.height(), grid.width(), grid.scrollback_len());
  s.grid = std::move(grid);
  s.alt_grid = std::move(alt);
  // The alternate grid keeps no history and always has the primary grid's size.
  s.alt_grid.set_scrollback_len(0);
  s.alt_grid.resize(s.grid.height(), s.grid.width());

  for (auto [key, out] : {std::pair{"attrs", &s.attrs}, std::pair{"saved_attrs", &s.saved_attrs}}) {
    *out = TRY_CONTEXT(attrs_from_json(*TRY(r.require(key))), key);
  }
  s.modes = TRY(field<std::uint8_t>(r, "modes"));
  std::array<std::string, 4> names;
  constexpr std::array<std::string_view, 4> kNames = {"mouse_mode", "mouse_encoding", "g0", "g1"};
  for (std::size_t i = 0; i < kNames.size(); ++i) names[i] = TRY(field<std::string>(r, kNames[i]));
  s.mouse_mode = mouse_mode_from_name(names[0]);
  s.mouse_encoding = mouse_encoding_from_name(names[1]);
  s.g0 = charset_from_name(names[2]);
  s.g1 = charset_from_name(names[3]);
  s.shift_out = TRY(field<bool>(r, "shift_out"));
  s.insert = TRY(field<bool>(r, "insert"));
  for (auto [key, out] : {std::pair{"kitty_flags", &s.kitty_flags}, std::pair{"alt_kitty_flags", &s.alt_kitty_flags}}) {
    *out = TRY_CONTEXT(read_flags(*TRY(r.require(key))), key);
  }
  s.title = TRY(field<std::string>(r, "title"));
  if (auto pending = TRY(r.optional<std::string>("pending_input"))) {
    auto bytes = TRY_CONTEXT(base64_decode(*pending), "pending_input");
    std::vector<ScreenReply> discarded;
    // Feeding the pending bytes back restores the scanner's partial input; any replies it produces
    // are dropped.
    s.feed(bytes, discarded);
  }
  return s;
}

namespace {

// The checks of `grid_from_snapshot` in its order; rows are checked at width 0, which keeps no cell.
Result<void> check_grid(const Json& record, const std::vector<Attrs>& table) {
  auto r = TRY(json::ObjectReader::open(record, {"width", "height", "pos", "saved_pos", "scroll_top", "scroll_bottom",
                                                 "rows", "used_rows", "origin_mode", "saved_origin_mode",
                                                 "scrollback_len", "scrollback_offset", "cursor_pos", "cursor_style"}));
  TRY(field<std::uint16_t>(r, "width"));
  auto height = TRY(field<std::uint16_t>(r, "height"));
  TRY(field<std::uint64_t>(r, "scrollback_len"));
  auto rows = TRY(GridRows::open(*TRY(r.require("rows"))));
  std::size_t nrows = rows.count();
  RowRecord rec;
  PackedRow::Builder builder;
  for (std::size_t i = 0; i < nrows; ++i) {
    auto checked = [&]() -> Result<void> {
      TRY(rows.next(i, rec));
      TRY(packed_from_record(rec, 0, table, builder));
      return {};
    }();
    TRY_CONTEXT(std::move(checked), fmt::format("rows[{}]", i));
  }
  if (nrows < height) return fail("grid has fewer rows than its height");
  for (std::string_view key : {"pos", "saved_pos"}) TRY_CONTEXT(read_pair(*TRY(r.require(key))), std::string(key));
  if (const Json* v = r.get("cursor_pos"); v != nullptr && !v->is_null()) TRY_CONTEXT(read_pair(*v), "cursor_pos");
  for (std::string_view key : {"scroll_top", "scroll_bottom", "used_rows", "scrollback_offset", "cursor_style"})
    TRY(field<std::uint64_t>(r, key));
  TRY(field<bool>(r, "origin_mode"));
  TRY(field<bool>(r, "saved_origin_mode"));
  return {};
}

}  // namespace

// Runs the checks of screen_from_snapshot in the same order without building a Screen. Grids are
// checked at width 0, and pending input is decoded but not fed.
Result<void> check_screen_snapshot(const Json& record) {
  auto [r, table] = TRY(open_screen(record));
  TRY_CONTEXT(check_grid(*TRY(r.require("grid")), table), "grid");
  TRY_CONTEXT(check_grid(*TRY(r.require("alt_grid")), table), "alt_grid");
  for (std::string_view key : {"attrs", "saved_attrs"}) TRY_CONTEXT(attrs_from_json(*TRY(r.require(key))), std::string(key));
  TRY(field<std::uint8_t>(r, "modes"));
  for (std::string_view key : {"mouse_mode", "mouse_encoding", "g0", "g1"}) TRY(field<std::string>(r, key));
  TRY(field<bool>(r, "shift_out"));
  TRY(field<bool>(r, "insert"));
  for (std::string_view key : {"kitty_flags", "alt_kitty_flags"}) TRY_CONTEXT(read_flags(*TRY(r.require(key))), std::string(key));
  TRY(field<std::string>(r, "title"));
  if (auto pending = TRY(r.optional<std::string>("pending_input"))) TRY_CONTEXT(base64_decode(*pending), "pending_input");
  return {};
}

std::string base64_encode(std::string_view bytes) {
  // Four output characters for every three input bytes or part of them, so 5 bytes need 8. n is
  // the count actually written.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t pad = 0;
  // The checks come first: the length must be a multiple of 4, every character must be in the
  // alphabet, and '=' may appear only in the last two places with nothing but '=' after it.
  if (text.size() % 4 != 0) return fail("invalid base64 length");
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // At position size-3 or earlier, i + 2 is still inside the text, so '=' there fails.
      if (i + 2 < text.size()) return fail("invalid base64 padding");
      ++pad;
    } else if (pad > 0 || kAlphabet.find(c) == std::string_view::npos) {
      return fail(fmt::format("invalid base64 byte at {}", i));
    }
  }
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return fail("invalid base64");
  // EVP_DecodeBlock counts padded positions as zero bytes, so pad is subtracted. For "TQ==" it
  // returns 3 and the result is 1 byte; empty text decodes to an empty string.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace zurno::term
