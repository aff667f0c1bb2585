#pragma once
// A cursor over JSON text that reads tokens straight into the caller's variables, for the strict
// reader's fast path and for hot records that are not worth a document tree. Every read skips
// the whitespace before its token and accepts only what `parse_strict` accepts for that token;
// anything else (including forms the strict reader takes but this reader leaves to it: a byte
// order mark, integers beyond 64 bits, lone surrogate escapes) is a plain `false`, with no
// message: the caller reads the text again with the strict reader, which names the fault.
//
// The reader borrows the text; it holds no other state than its position.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zurno::json {

class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }
  std::size_t size() const { return text_.size(); }
  void seek(std::size_t pos) { pos_ = pos; }
  // Only whitespace is left.
  bool at_end() {
    skip_space();
    return pos_ == text_.size();
  }

  // The next token's first byte, or '\0' at the end of the text (never consumed).
  char peek() {
    skip_space();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  // Consumes `c` when it is the next token's first byte.
  bool consume(char c) {
    skip_space();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // A string token, decoded (escapes resolved, UTF-8 checked) into `out`.
  bool string(std::string& out);
  // A number written without sign, fraction or exponent that fits 64 bits: what the strict reader
  // keeps as an unsigned integer.
  bool unsigned_integer(std::uint64_t& out);
  bool boolean(bool& out);

  // A whole number token of any form, as the strict reader classifies it: `negative` and `out`
  // for integers, `is_float` and `real` otherwise.
  struct Number {
    bool is_float = false;
    bool negative = false;
    std::uint64_t magnitude = 0;
    double real = 0;
  };
  bool number(Number& out);
  // One of the literals true, false, null (the third read as `is_null`).
  bool literal(bool& is_null, bool& value);

  // The array at the next token, passed over by its structure alone (strings skipped, brackets
  // counted), its elements' texts (the spaces around each included) appended to `elements`. The
  // elements are not checked: each is for a reader to read whole. False when the array does not
  // close.
  bool array_elements(std::vector<std::string_view>& elements);

 private:
  // Compact text has none: the first test ends it.
  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }
  static bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace zurno::json
