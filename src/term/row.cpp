#include "term/row.hpp"

#include <algorithm>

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
  for (auto& c : cells) c.reset(attrs);
  size = 0;
  wrapped = false;
}

void Row::reset(std::uint16_t width) {
  cells.assign(width == 0 ? 1 : width, Cell{});
  size = 0;
  wrapped = false;
}

PackedRow PackedRow::pack(const Row& row) {
  PackedRow p;
  p.size = row.size;
  p.wrapped = row.wrapped;
  const Cell* c = row.cells.data();
  std::size_t n = row.cells.size();
  while (n > 0 && c[n - 1].is_blank() && c[n - 1].attrs.is_default() && c[n - 1].width == 0) --n;
  p.ncells_ = static_cast<std::uint16_t>(n);
  if (n == 0) return p;

  std::size_t bytes = 0;
  for (std::size_t i = 0; i < n; ++i) bytes += c[i].text().size();
  p.text_.reserve(bytes);
  for (std::size_t i = 0; i < n;) {
    const Cell& first = c[i];
    auto len = static_cast<std::uint8_t>(first.text().size());
    std::size_t j = i;
    if (len == 1) {
      // The common case: a run of one-byte cells.
      while (j < n && c[j].text().size() == 1) p.text_.push_back(c[j++].text()[0]);
    } else {
      while (j < n && c[j].text().size() == len) {
        p.text_.append(c[j].text());
        ++j;
      }
    }
    p.lens_.push_back({static_cast<std::uint16_t>(j - i), len});
    i = j;
  }
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && c[j].attrs == c[i].attrs) ++j;
    p.attrs_.push_back({c[i].attrs, static_cast<std::uint16_t>(j - i)});
    i = j;
  }
  p.lens_.shrink_to_fit();
  p.attrs_.shrink_to_fit();
  return p;
}

void PackedRow::unpack_cells(Cell* out, std::size_t n) const {
  std::size_t pos = 0;
  std::size_t col = 0;
  for (const auto& run : lens_) {
    for (std::uint16_t k = 0; k < run.count; ++k, ++col) {
      if (col >= n) return;
      Cell& cell = out[col];
      if (run.bytes == 0) {
        cell.reset(Attrs{});
      } else if (run.bytes == 1 && static_cast<unsigned char>(text_[pos]) < 0x80) {
        cell.set_ascii(text_[pos], Attrs{});
      } else {
        cell.set_text(std::string_view(text_).substr(pos, run.bytes), Attrs{});
      }
      pos += run.bytes;
    }
  }
  col = 0;
  for (const auto& run : attrs_) {
    for (std::uint16_t k = 0; k < run.count && col < n; ++k, ++col) out[col].attrs = run.attrs;
  }
}

void PackedRow::unpack(Row& out, std::uint16_t width) const {
  out.reset(width);
  unpack_cells(out.cells.data(), out.cells.size());
  out.size = size;
  out.wrapped = wrapped;
}

std::size_t PackedRow::memory_bytes() const {
  auto heap = [](std::size_t n) { return n == 0 ? 0 : std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16); };
  std::size_t total = sizeof(PackedRow);
  if (text_.capacity() > 15) total += heap(text_.capacity() + 1);
  total += heap(lens_.capacity() * sizeof(LenRun));
  total += heap(attrs_.capacity() * sizeof(AttrRun));
  return total;
}

}  // namespace zurno::term
