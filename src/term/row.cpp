/*
 * Row edits keep the two halves of a wide character consistent, while PackedRow turns a Row's
 * cells into one heap block of attribute runs, then length runs, then joined text, dropping
 * trailing default blanks. `pack` tries a single-run fast path for one-byte text under one set of
 * attributes, else gathers runs in thread-local scratch; `plain` and `Builder` produce the same
 * block from text or runs without cells. `unpack_cells` rebuilds cells in two passes: text first
 * with default attributes, then attributes laid over the same columns.
 */
#include "term/row.hpp"

#include <algorithm>
#include <cstring>

#include <emmintrin.h>

namespace zurno::term {

void Row::erase_cell(std::size_t i, const Attrs& attrs) {
  if (i >= cells.size()) return;
  std::size_t last = cells.size() - 1;
  bool wide = cells[i].width == 2;
  if (wide && i + 1 < cells.size()) {
    cells[i + 1].reset(cells[i + 1].attrs);
  } else if (is_continuation(i)) {
    cells[i - 1].reset(cells[i - 1].attrs);
  }
  cells[i].reset(attrs);
  // A wide cell at 78 in an 80-column row covers 79, so erasing it reaches the last column and the
  // row no longer continues onto the next one.
  if ((!wide && i == last) || (wide && i + 1 == last)) wrapped = false;
}

void Row::fix_wide_at(std::size_t x) {
  if (x >= cells.size()) return;
  if (cells[x].width == 2 && x + 1 < cells.size()) {
    cells[x + 1].reset(cells[x + 1].attrs);
  } else if (is_continuation(x)) {
    cells[x - 1].reset(cells[x - 1].attrs);
  }
}

void Row::clear(const Attrs& attrs) {
  if (attrs.is_default()) {
    // A default blank cell is all zero bytes.
    if (!cells.empty()) std::memset(static_cast<void*>(cells.data()), 0, cells.size() * sizeof(Cell));
  } else {
    for (auto& c : cells) c.reset(attrs);
  }
  size = 0;
  wrapped = false;
}

bool Row::holds_nothing() const {
  return size == 0 && std::ranges::all_of(cells, [](const Cell& c) { return c.is_default_blank(); });
}

void Row::reset(std::uint16_t width) {
  // A width of 0 still gets one cell, as the constructor does.
  cells.assign(width == 0 ? 1 : width, Cell{});
  size = 0;
  wrapped = false;
}

PackedRow::PackedRow(const PackedRow& o)
    : size(o.size),
      wrapped(o.wrapped),
      text_len_(o.text_len_),
      n_attrs_(o.n_attrs_),
      n_lens_(o.n_lens_),
      ncells_(o.ncells_) {
  // A source without a block (no stored cells) leaves this one without a block too; the
  // uninitialised allocation is fully overwritten by the copy.
  if (o.blob_) {
    blob_ = std::make_unique_for_overwrite<std::byte[]>(o.blob_bytes());
    std::memcpy(blob_.get(), o.blob_.get(), o.blob_bytes());
  }
}

PackedRow& PackedRow::operator=(const PackedRow& o) {
  // Copies into a temporary, then move-assigns it, so the old block is released only after the
  // copy has succeeded.
  if (this != &o) *this = PackedRow(o);
  return *this;
}

// Most rows scrolled into history are one-byte text under one set of attributes (log lines). They
// pack in one pass, gathered on the stack and copied once into their block; any other row is left
// to the general path, and `p` is untouched then.
bool PackedRow::pack_plain(const Cell* c, std::size_t n, PackedRow& p) {
  constexpr std::size_t kMaxPlain = 1024;
  // The limit bounds the stack buffer; a longer row takes the general path.
  if (n > kMaxPlain) return false;
  char text[kMaxPlain];
  const Attrs a = c[0].attrs;
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view t = c[i].text();
    // Every cell is compared with the first cell's attributes, and the function returns before `p`
    // is written.
    if (t.size() != 1 || !(c[i].attrs == a)) return false;
    text[i] = t[0];
  }
  p.set_plain(text, n, a);
  return true;
}

void PackedRow::set_plain(const char* text, std::size_t n, const Attrs& attrs) {
  // One attribute run and one length run of n one-byte cells; for n = 5 the block is both run
  // structs followed by 5 text bytes.
  const AttrRun attr{attrs, 0, static_cast<std::uint16_t>(n)};
  const LenRun len{static_cast<std::uint16_t>(n), 1, 0};
  blob_ = std::make_unique_for_overwrite<std::byte[]>(sizeof attr + sizeof len + n);
  std::memcpy(blob_.get(), &attr, sizeof attr);
  std::memcpy(blob_.get() + sizeof attr, &len, sizeof len);
  std::memcpy(blob_.get() + sizeof attr + sizeof len, text, n);
  text_len_ = static_cast<std::uint32_t>(n);
  n_attrs_ = 1;
  n_lens_ = 1;
  ncells_ = static_cast<std::uint16_t>(n);
}

PackedRow PackedRow::plain(std::string_view text, const Attrs& attrs, bool wrapped) {
  PackedRow p;
  p.size = static_cast<std::uint16_t>(text.size());
  p.wrapped = wrapped;
  // Empty text leaves no block and no stored cells, matching what `pack` makes of a row with
  // nothing in it.
  if (!text.empty()) p.set_plain(text.data(), text.size(), attrs);
  return p;
}

namespace {

// Whether two cells are all zero bytes, which makes each a default blank (a row cleared with default
// attributes is zeroed whole): three 16-byte loads and one test, where the exact test of each cell
// takes three loads and three branches. (SSE2 is part of every x86-64, the one target.)
bool two_zero_cells(const Cell* c) {
  // Two cells occupy exactly three 16-byte vectors, so each Cell is 24 bytes and the unaligned
  // loads never read past the pair.
  static_assert(2 * sizeof(Cell) == 3 * sizeof(__m128i));
  const auto* p = reinterpret_cast<const __m128i*>(c);
  const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)), _mm_loadu_si128(p + 2));
  // OR-ing the three loads is zero in every byte only if all 48 bytes are zero, and then the
  // compare mask is 0xFFFF.
  return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF;
}

}  // namespace

PackedRow PackedRow::pack(const Row& row) {
  PackedRow p;
  p.size = row.size;
  p.wrapped = row.wrapped;
  const Cell* c = row.cells.data();
  std::size_t n = row.cells.size();
  // Trailing blanks, most of a short line's row: zeroed pairs first, then each exactly.
  while (n >= 2 && two_zero_cells(c + n - 2)) n -= 2;
  while (n > 0 && c[n - 1].is_default_blank()) --n;
  // With text in cells 0..8 of 80, the pair loop stops at pair (8,9) with n = 10, and the
  // single-cell loop then drops cell 9, leaving n = 9.
  p.ncells_ = static_cast<std::uint16_t>(n);
  if (n == 0) return p;
  if (pack_plain(c, n, p)) return p;

  // The scratch vectors keep their capacity per thread across calls; text is sized for the worst
  // case, so writes through `t` stay in bounds.
  thread_local std::vector<AttrRun> attrs;
  thread_local std::vector<LenRun> lens;
  thread_local std::vector<char> text;
  attrs.clear();
  lens.clear();
  text.resize(n * Cell::kMaxText);
  for (std::size_t i = 0; i < n;) {
    const Attrs a = c[i].attrs;
    std::size_t j = i + 1;
    while (j < n && c[j].attrs == a) ++j;
    // Each attribute run covers a maximal stretch of equal attributes.
    attrs.push_back({a, 0, static_cast<std::uint16_t>(j - i)});
    i = j;
  }
  char* t = text.data();
  // Length runs group neighbouring cells whose texts have the same byte count: cells "a", "b", "é"
  // give runs (2, 1 byte) and (1, 2 bytes) and 4 text bytes. Blank cells form runs of 0 bytes that
  // add no text.
  for (std::size_t i = 0; i < n;) {
    std::size_t len = c[i].text().size();
    std::size_t j = i;
    if (len == 1) {
      // The common case: a run of one-byte cells.
      while (j < n && c[j].text().size() == 1) *t++ = c[j++].text()[0];
    } else {
      while (j < n && c[j].text().size() == len) {
        const char* src = c[j++].text().data();
        for (std::size_t k = 0; k < len; ++k) *t++ = src[k];
      }
    }
    lens.push_back({static_cast<std::uint16_t>(j - i), static_cast<std::uint8_t>(len), 0});
    i = j;
  }
  // Only the bytes actually written are stored, not the worst-case scratch size.
  p.assemble(attrs.data(), attrs.size(), lens.data(), lens.size(), text.data(), static_cast<std::size_t>(t - text.data()));
  return p;
}

void PackedRow::assemble(const AttrRun* attrs, std::size_t n_attrs, const LenRun* lens, std::size_t n_lens,
                         const char* text, std::size_t text_len) {
  text_len_ = static_cast<std::uint32_t>(text_len);
  n_attrs_ = static_cast<std::uint16_t>(n_attrs);
  n_lens_ = static_cast<std::uint16_t>(n_lens);
  std::size_t a_bytes = n_attrs * sizeof(AttrRun);
  std::size_t l_bytes = n_lens * sizeof(LenRun);
  blob_ = std::make_unique_for_overwrite<std::byte[]>(a_bytes + l_bytes + text_len);
  std::memcpy(blob_.get(), attrs, a_bytes);
  std::memcpy(blob_.get() + a_bytes, lens, l_bytes);
  std::memcpy(blob_.get() + a_bytes + l_bytes, text, text_len);
}

void PackedRow::Builder::cells(std::string_view text, std::uint8_t bytes, std::uint16_t count) {
  if (count == 0) return;
  // A run of the same byte count is extended instead of starting a new one, so repeated calls give
  // the same runs that `pack` would.
  if (!lens_.empty() && lens_.back().bytes == bytes) {
    lens_.back().count = static_cast<std::uint16_t>(lens_.back().count + count);
  } else {
    lens_.push_back({count, bytes, 0});
  }
  text_ += text;
}

void PackedRow::Builder::attrs(const Attrs& attrs, std::uint16_t count) {
  if (count == 0) return;
  if (!attrs_.empty() && attrs_.back().attrs == attrs) {
    attrs_.back().count = static_cast<std::uint16_t>(attrs_.back().count + count);
  } else {
    attrs_.push_back({attrs, 0, count});
  }
}

PackedRow PackedRow::Builder::finish(std::uint16_t size, bool wrapped) {
  PackedRow p;
  p.size = size;
  p.wrapped = wrapped;
  // The stored cells end with the last one that holds text or other than default attributes.
  std::size_t n = 0;
  std::size_t at = 0;
  for (const LenRun& r : lens_) {
    at += r.count;
    // With lens (5 cells, 1 byte), (10 cells, 0 bytes) and attrs (default, 5), (red, 3), (default,
    // 7), n ends as 8: three blank red cells are kept.
    if (r.bytes != 0) n = at;
  }
  at = 0;
  for (const AttrRun& r : attrs_) {
    at += r.count;
    if (!r.attrs.is_default()) n = std::max(n, at);
  }
  // Both run lists cut at n.
  std::size_t text_len = 0;
  // Runs are clamped so their counts sum to at most n, and the runs after that are dropped;
  // `on_kept` sees each kept run after clamping.
  auto cut = [n](auto& runs, auto&& on_kept) {
    std::size_t kept = 0;
    std::size_t i = 0;
    for (; i < runs.size() && kept < n; ++i) {
      runs[i].count = static_cast<std::uint16_t>(std::min<std::size_t>(runs[i].count, n - kept));
      kept += runs[i].count;
      on_kept(runs[i]);
    }
    runs.resize(i);
  };
  // Texts are joined in cell order, so the kept text is the first `text_len` bytes of `text_`.
  cut(lens_, [&](const LenRun& r) { text_len += std::size_t{r.bytes} * r.count; });
  cut(attrs_, [](const AttrRun&) {});
  p.ncells_ = static_cast<std::uint16_t>(n);
  if (n > 0) p.assemble(attrs_.data(), attrs_.size(), lens_.data(), lens_.size(), text_.data(), text_len);
  // Resets the builder for the next row; the vectors keep their capacity.
  clear();
  return p;
}

void PackedRow::Builder::clear() {
  lens_.clear();
  attrs_.clear();
  text_.clear();
}

void PackedRow::unpack_cells(Cell* out, std::size_t n) const {
  const char* t = text();
  std::size_t col = 0;
  const LenRun* lens = len_runs();
  for (std::size_t r = 0; r < n_lens_; ++r) {
    for (std::uint16_t k = 0; k < lens[r].count; ++k, ++col) {
      std::uint8_t bytes = lens[r].bytes;
      // Cells beyond n are skipped even if the row stores more of them.
      if (col >= n) return;
      Cell& cell = out[col];
      if (bytes == 0) {
        cell.reset(Attrs{});
      } else if (bytes == 1 && static_cast<unsigned char>(*t) < 0x80) {
        cell.set_ascii(*t, Attrs{});
      } else {
        cell.set_text(std::string_view(t, bytes), Attrs{});
      }
      t += bytes;
    }
  }
  col = 0;
  const AttrRun* attrs = attr_runs();
  for (std::size_t r = 0; r < n_attrs_; ++r) {
    for (std::uint16_t k = 0; k < attrs[r].count && col < n; ++k, ++col) out[col].attrs = attrs[r].attrs;
  }
}

void PackedRow::unpack(Row& out, std::uint16_t width) const {
  // `reset` gives `width` default blank cells, so columns past the stored ones stay blank.
  out.reset(width);
  unpack_cells(out.cells.data(), out.cells.size());
  out.size = size;
  out.wrapped = wrapped;
}

std::size_t PackedRow::memory_bytes() const {
  std::size_t block = blob_bytes();
  // The block plus 8 bytes, rounded up to 16 with at least 32: a 40-byte block counts as 48, a
  // 10-byte block as 32; a row with no block counts only its own size.
  return sizeof(PackedRow) + (block == 0 ? 0 : std::max<std::size_t>(32, (block + 8 + 15) / 16 * 16));
}

}  // namespace zurno::term
