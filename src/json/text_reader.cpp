#include "json/text_reader.hpp"

#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>

namespace zurno::json {

namespace {

constexpr std::uint64_t kMaxNegativeMagnitude = std::uint64_t{1} << 63;  // of the smallest int64

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence at `at` (Unicode's table of well-formed byte
// sequences: no overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) -> unsigned { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0; };
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  unsigned b0 = byte(0);
  std::size_t len = 0;
  unsigned lo = 0x80;
  unsigned hi = 0xBF;
  if (in(b0, 0xC2, 0xDF)) {
    len = 2;
  } else if (in(b0, 0xE0, 0xEF)) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (!in(byte(1), lo, hi)) return 0;
  for (std::size_t i = 2; i < len; ++i)
    if (!in(byte(i), 0x80, 0xBF)) return 0;
  return len;
}

// Where the run of bytes a string takes as they are (printable ASCII but the quote and the
// backslash) that starts at `at` ends, eight bytes at a time while they last.
std::size_t plain_run_end(std::string_view text, std::size_t at) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  while (at + 8 <= text.size()) {
    std::uint64_t v = 0;
    std::memcpy(&v, text.data() + at, sizeof v);
    // A byte below 0x20 or from 0x80, a quote or a backslash stops the run.
    std::uint64_t stop = ((v - kOnes * 0x20) | v | has_zero(v ^ (kOnes * '"')) | has_zero(v ^ (kOnes * '\\'))) & kHighs;
    if (stop != 0) break;
    at += 8;
  }
  return at;
}

}  // namespace

bool TextReader::string(std::string& out) {
  if (!consume('"')) return false;
  out.clear();
  const std::size_t n = text_.size();
  for (;;) {
    std::size_t start = pos_;
    pos_ = plain_run_end(text_, pos_);
    while (pos_ < n) {
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++pos_;
    }
    out.append(text_.data() + start, pos_ - start);
    if (pos_ >= n) return false;
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      std::size_t len = utf8_sequence(text_, pos_);
      if (len == 0) return false;
      out.append(text_.data() + pos_, len);
      pos_ += len;
      continue;
    }
    // An escape.
    if (++pos_ >= n) return false;
    char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&](std::uint32_t& v) {
          if (pos_ + 4 > n) return false;
          v = 0;
          for (int i = 0; i < 4; ++i) {
            int d = hex_digit(text_[pos_ + i]);
            if (d < 0) return false;
            v = v << 4 | static_cast<std::uint32_t>(d);
          }
          pos_ += 4;
          return true;
        };
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (pos_ + 2 > n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return false;
          pos_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return false;
    }
  }
}

bool TextReader::number(Number& out) {
  skip_space();
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  auto digit = [&](std::size_t i) { return i < n && text_[i] >= '0' && text_[i] <= '9'; };
  std::size_t p = pos_;
  out = Number{};
  if (p < n && text_[p] == '-') {
    out.negative = true;
    ++p;
  }
  if (!digit(p)) return false;
  bool overflow = false;
  if (text_[p] == '0') {
    ++p;
  } else {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    while (digit(p)) {
      auto d = static_cast<std::uint64_t>(text_[p] - '0');
      if (out.magnitude > (kMax - d) / 10) overflow = true;
      out.magnitude = out.magnitude * 10 + d;
      ++p;
    }
  }
  if (p < n && text_[p] == '.') {
    out.is_float = true;
    ++p;
    if (!digit(p)) return false;
    while (digit(p)) ++p;
  }
  if (p < n && (text_[p] == 'e' || text_[p] == 'E')) {
    out.is_float = true;
    ++p;
    if (p < n && (text_[p] == '+' || text_[p] == '-')) ++p;
    if (!digit(p)) return false;
    while (digit(p)) ++p;
  }
  if (out.is_float) {
    auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + p, out.real);
    if (ec != std::errc() || end != text_.data() + p || !std::isfinite(out.real)) return false;
  } else if (overflow || (out.negative && out.magnitude > kMaxNegativeMagnitude)) {
    return false;  // the strict reader keeps these as fractions
  }
  pos_ = p;
  return true;
}

bool TextReader::unsigned_integer(std::uint64_t& out) {
  std::size_t at = pos_;
  Number num;
  if (!number(num) || num.is_float || num.negative) {
    pos_ = at;
    return false;
  }
  out = num.magnitude;
  return true;
}

bool TextReader::literal(bool& is_null, bool& value) {
  skip_space();
  std::string_view rest = text_.substr(pos_);
  is_null = false;
  if (rest.starts_with("true")) {
    value = true;
    pos_ += 4;
  } else if (rest.starts_with("false")) {
    value = false;
    pos_ += 5;
  } else if (rest.starts_with("null")) {
    is_null = true;
    pos_ += 4;
  } else {
    return false;
  }
  return true;
}

bool TextReader::boolean(bool& out) {
  std::size_t at = pos_;
  bool is_null = false;
  if (!literal(is_null, out) || is_null) {
    pos_ = at;
    return false;
  }
  return true;
}

}  // namespace zurno::json
