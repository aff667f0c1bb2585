/*
 * Measures and stores the text of terminal cells. Display widths come from utf8proc, and scalars
 * in the first two planes are cached. Valid UTF-8 is walked scalar by scalar, and widths are
 * summed per grapheme cluster. A `Cell` holds at most kMaxText bytes of one cluster together with
 * its width and attributes.
 */
#include "term/cell.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include <utf8proc.h>

#include "term/vt/scan.hpp"

namespace zurno::term {

namespace {
// utf8proc's answers for the first two planes, width + 1, filled in as characters are met (0: not yet).
constexpr std::size_t kWidthCache = 0x20000;
// A table shared by every thread. A slot holds width + 1 so that 0 can mean "not yet asked"; all
// slots start at 0.
std::array<std::atomic<std::uint8_t>, kWidthCache> g_width_cache{};
// Widths are limited to 0..2, so negative answers become 0. Cached values are therefore 1..3 and
// never collide with the "unset" 0.
int utf8proc_width(char32_t c) { return std::clamp(utf8proc_charwidth(static_cast<utf8proc_int32_t>(c)), 0, 2); }
}  // namespace

int char_width(char32_t c) {
  // Printable ASCII is always width 1 and skips both the table and the library call.
  if (c >= 0x20 && c < 0x7F) return 1;
  if (c >= kWidthCache) return utf8proc_width(c);
  auto& slot = g_width_cache[c];
  // With relaxed order two threads may both miss and both store. They store the same value, so
  // either store gives the same result.
  std::uint8_t w = slot.load(std::memory_order_relaxed);
  if (w == 0) {
    w = static_cast<std::uint8_t>(utf8proc_width(c) + 1);
    slot.store(w, std::memory_order_relaxed);
  }
  return w - 1;
}

namespace {
// Calls f(scalar, byte length) for each scalar of valid UTF-8; stops at the first invalid byte.
template <class F>
void for_each_scalar(std::string_view text, F&& f) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      f(static_cast<char32_t>(p[i]), 1);
      ++i;
      continue;
    }
    int l = vt::utf8_seq_len(p[i]);
    // A bad lead byte, a sequence cut off by the end of the text or an invalid sequence ends the
    // walk. The scalars before it are still reported.
    if (l == 0 || i + l > n || !vt::utf8_valid(p + i, l)) return;
    f(vt::utf8_decode(p + i, l), l);
    i += static_cast<std::size_t>(l);
  }
}
}  // namespace

int cluster_width(std::string_view text) {
  int w = 0;
  // A cluster is as wide as its widest scalar: a base letter plus a zero-width mark gives max(1,
  // 0) = 1, and empty text gives 0.
  for_each_scalar(text, [&](char32_t c, int) { w = std::max(w, char_width(c)); });
  return w;
}

int text_width(std::string_view text) {
  int total = 0;
  int cluster = 0;
  utf8proc_int32_t state = 0;
  char32_t prev = 0;
  bool first = true;
  for_each_scalar(text, [&](char32_t c, int) {
    // The first scalar is never compared with anything. Each later one asks utf8proc whether a
    // cluster boundary falls before it, and on a boundary the finished cluster's width is added to
    // the total.
    if (!first && utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                                   static_cast<utf8proc_int32_t>(c), &state)) {
      total += cluster;
      cluster = 0;
    }
    // Each cluster counts at most 2 columns. For example, "a", a zero-width mark and then a wide
    // CJK character form two clusters of width 1 and 2, giving 3.
    cluster = std::max(cluster, std::min(2, char_width(c)));
    prev = c;
    first = false;
  });
  return total + cluster;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx), so "é" (C3 A9) counts once. The
  // bytes are not checked for valid UTF-8.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {
// Writes 1 to 4 bytes, so `out` needs room for at least 4, and returns how many it wrote.
int encode(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}
}  // namespace

// The width comes from the caller and is not measured here; ASCII just skips the encoder.
void Cell::set_char(char32_t c, int w, const Attrs& a) {
  if (c < 0x80) {
    text_[0] = static_cast<char>(c);
    len_ = 1;
  } else {
    len_ = static_cast<std::uint8_t>(encode(c, text_));
  }
  width = static_cast<std::uint8_t>(w);
  attrs = a;
}

void Cell::set_text(std::string_view text, const Attrs& a) {
  std::size_t keep = 0;
  bool full = false;
  // Keeps the longest prefix made of whole scalars that fits in kMaxText. Once one scalar
  // overflows, `full` stops later, shorter scalars from being added after the gap.
  for_each_scalar(text, [&](char32_t, int l) {
    if (full || keep + static_cast<std::size_t>(l) > kMaxText) {
      full = true;
      return;
    }
    keep += static_cast<std::size_t>(l);
  });
  std::memcpy(text_, text.data(), keep);
  len_ = static_cast<std::uint8_t>(keep);
  // The width is measured from the stored bytes, which may be fewer than were passed in.
  width = static_cast<std::uint8_t>(cluster_width(this->text()));
  attrs = a;
}

void Cell::push_combining(char32_t c) {
  // A mark on an empty cell gets a space to sit on.
  if (len_ == 0) {
    text_[0] = ' ';
    len_ = 1;
  }
  char buf[4];
  int l = encode(c, buf);
  // A mark that would overflow the cell is dropped silently and leaves the width unchanged.
  if (len_ + l > static_cast<int>(kMaxText)) return;
  std::memcpy(text_ + len_, buf, static_cast<std::size_t>(l));
  len_ = static_cast<std::uint8_t>(len_ + l);
  // The width is at least 1 and grows if the added mark itself measures wider.
  width = static_cast<std::uint8_t>(std::max<int>({width, 1, char_width(c)}));
}

}  // namespace zurno::term
