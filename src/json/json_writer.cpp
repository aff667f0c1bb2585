/*
 * Writes JSON text by appending to a caller's string: runs of string bytes that need no escape are
 * copied in one append each, and DOM values go through nlohmann's dump with settings that keep
 * both paths byte-for-byte alike.
 */
#include "json/json_writer.hpp"

#include "json/string_scan.hpp"

namespace zurno::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

Writer& Writer::value(const Json& j) {
  separate();
  // Indent -1 gives compact output without blanks or line breaks, and the replace handler
  // substitutes invalid UTF-8 as write_string does.
  out_ += j.dump(-1, ' ', false, Json::error_handler_t::replace);
  need_comma_ = true;
  return *this;
}

void Writer::write_string(std::string_view s) {
  out_ += '"';
  std::size_t plain = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while ((i = plain_run_end(s, i)) < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t bad = 0;
      // A nonzero length is a valid multibyte sequence, which stays in the pending run; otherwise
      // `bad` bytes are replaced.
      if (std::size_t len = utf8_sequence(s, i, bad)) {
        i += len;
        continue;
      }
      // Flushes the pending run before the replacement, then skips the `bad` bytes that
      // utf8_sequence reported.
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
    // Restarts the pending run just after the escaped byte.
    plain = ++i;
  }
  out_.append(s.substr(plain));
  out_ += '"';
}

}  // namespace zurno::json
