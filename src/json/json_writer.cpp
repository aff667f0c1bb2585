#include "json/json_writer.hpp"

namespace zurno::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there are not one.
// Overlong forms, surrogates and scalars above U+10FFFF are invalid. `bad_at` receives how many
// bytes belong to the invalid prefix (at least 1), which one replacement character stands for.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad_at) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = b(i);
  std::size_t len;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    bad_at = 1;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    bool ok = i + k < s.size() && b(i + k) >= (k == 1 ? lo : 0x80) && b(i + k) <= (k == 1 ? hi : 0xBF);
    if (!ok) {
      bad_at = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

Writer& Writer::value(const Json& j) {
  separate();
  out_ += j.dump(-1, ' ', false, Json::error_handler_t::replace);
  need_comma_ = true;
  return *this;
}

void Writer::write_string(std::string_view s) {
  out_ += '"';
  std::size_t plain = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t bad = 0;
      if (std::size_t len = utf8_sequence(s, i, bad)) {
        i += len;
        continue;
      }
      out_.append(s.substr(plain, i - plain));
      out_ += kReplacement;
      i += bad;
      plain = i;
      continue;
    }
    out_.append(s.substr(plain, i - plain));
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\t': out_ += "\\t"; break;
      case '\n': out_ += "\\n"; break;
      case '\f': out_ += "\\f"; break;
      case '\r': out_ += "\\r"; break;
      default: {
        char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out_.append(esc, sizeof esc);
      }
    }
    plain = ++i;
  }
  out_.append(s.substr(plain));
  out_ += '"';
}

}  // namespace zurno::json
