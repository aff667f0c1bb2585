/*
 * Implements the cursor's token reads over borrowed text: strings decoded with their escapes and
 * UTF-8 checked, numbers classified as the strict reader classifies them, the three literals, and
 * an array split into element texts by structure alone. unsigned_integer and boolean put the
 * position back on failure. string, number, literal and array_elements may leave it moved; a false
 * sends the caller back to the strict reader anyway.
 */
#include "json/text_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "json/string_scan.hpp"

namespace zurno::json {

namespace {

// This is 2^63. A negative integer with a larger magnitude does not fit int64 and is refused
// below.
constexpr std::uint64_t kMaxNegativeMagnitude = std::uint64_t{1} << 63;  // of the smallest int64

// Returns -1 for any byte that is not a hex digit, which hex4 treats as failure.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one scalar value as one to four UTF-8 bytes; callers pass at most U+10FFFF. Example:
// U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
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

}  // namespace

bool TextReader::string(std::string& out) {
  if (!consume('"')) return false;
  out.clear();
  const std::size_t n = text_.size();
  for (;;) {
    std::size_t start = pos_;
    // Copies the whole plain run in one append; the byte that ended it is handled below, one per
    // turn of the loop.
    pos_ = plain_run_end(text_, pos_);
    out.append(text_.data() + start, pos_ - start);
    // The text ended before the closing quote.
    if (pos_ >= n) return false;
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    // A raw control byte is not allowed inside a JSON string.
    if (c < 0x20) return false;
    // Non-ASCII bytes are copied unchanged once they form one valid UTF-8 sequence; an invalid
    // sequence fails instead of being replaced.
    if (c >= 0x80) {
      std::size_t bad = 0;
      std::size_t len = utf8_sequence(text_, pos_, bad);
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
        // A lone low surrogate is left to the strict reader.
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

// Follows the JSON number grammar. A leading 0 ends the integer part, so "01" reads as 0 and
// leaves "1" for the caller. The position moves past the token only on success.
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
      // Flags when magnitude * 10 + d would exceed 2^64 - 1. With magnitude 1844674407370955161, d
      // = 5 still fits (giving the maximum) but d = 6 overflows. The wrapped magnitude is then
      // never used.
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
  // A token with a fraction or exponent is converted from its whole text; out-of-range or infinite
  // results such as 1e400 fail.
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
  // Restores the position so the caller may try another read at the same place.
  if (!number(num) || num.is_float || num.negative) {
    pos_ = at;
    return false;
  }
  out = num.magnitude;
  return true;
}

// Matches a prefix only: "truex" consumes "true" and leaves "x" for the caller.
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

bool TextReader::array_elements(std::vector<std::string_view>& elements) {
  if (!consume('[')) return false;
  // An empty array yields no elements.
  if (consume(']')) return true;
  const std::size_t n = text_.size();
  std::size_t start = pos_;
  std::size_t depth = 0;  // the containers open inside the current element
  for (std::size_t p = pos_; p < n; ++p) {
    switch (text_[p]) {
      case '"':
        // Most of a snapshot's bytes are string bytes: passed over eight at a time, an escape
        // with the byte it escapes.
        for (++p;; p += 2) {
          // After an opening quote, jumps to the next quote or backslash. A backslash is skipped
          // together with the byte after it (p += 2), so an escaped quote does not end the string.
          p = find_any<'"', '\\'>(text_, p);
          if (p >= n) return false;
          if (text_[p] == '"') break;
        }
        break;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        // Both bracket kinds share one count, so a mismatch inside an element passes here; only
        // the array's own closer is checked.
        if (depth > 0) {
          --depth;
          break;
        }
        if (text_[p] != ']') return false;
        // The last element's text runs up to the closing bracket, spaces included. For example,
        // [1, {"a":[2,3]}] yields "1" and " {"a":[2,3]}".
        elements.push_back(text_.substr(start, p - start));
        pos_ = p + 1;
        return true;
      case ',':
        if (depth == 0) {
          elements.push_back(text_.substr(start, p - start));
          start = p + 1;
        }
        break;
      default:
        break;
    }
  }
  // The text ran out before the array closed.
  return false;
}

}  // namespace zurno::json
