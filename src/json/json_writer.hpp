#pragma once
// A compact JSON writer that appends straight to a text: no blank or line break between tokens,
// strings escaped as nlohmann's `dump()` escapes them, so records written here and values dumped
// from a DOM read the same byte for byte. Large records (snapshots with long screen histories)
// are written without building a DOM first.
//
// Commas are placed by the writer; the caller only opens, closes and names. Invalid UTF-8 in a
// string is written as U+FFFD, one per maximal invalid subsequence, never refused: a record of
// what a child printed must always be writable.
#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/strict_json.hpp"

namespace zurno::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object() { return open('{'); }
  Writer& end_object() { return close('}'); }
  Writer& begin_array() { return open('['); }
  Writer& end_array() { return close(']'); }

  // The key of the next value in the open object.
  Writer& key(std::string_view name) {
    separate();
    write_string(name);
    out_ += ':';
    need_comma_ = false;
    return *this;
  }

  Writer& value(std::string_view s) {
    separate();
    write_string(s);
    need_comma_ = true;
    return *this;
  }
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(bool b) {
    separate();
    out_ += b ? "true" : "false";
    need_comma_ = true;
    return *this;
  }
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Writer& value(T n) {
    separate();
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out_.append(buf, end);
    need_comma_ = true;
    return *this;
  }
  Writer& null() {
    separate();
    out_ += "null";
    need_comma_ = true;
    return *this;
  }
  // A small value built as a DOM elsewhere, written in place.
  Writer& value(const Json& j);

  template <class T>
  Writer& member(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  std::string& text() { return out_; }

 private:
  Writer& open(char c) {
    separate();
    out_ += c;
    need_comma_ = false;
    return *this;
  }
  Writer& close(char c) {
    out_ += c;
    need_comma_ = true;
    return *this;
  }
  void separate() {
    if (need_comma_) out_ += ',';
  }
  void write_string(std::string_view s);

  std::string& out_;
  bool need_comma_ = false;
};

// The text of whatever `write` puts into a fresh writer.
template <class F>
std::string write_text(F&& write) {
  std::string out;
  Writer w(out);
  write(w);
  return out;
}

// The text of one record: `written(write_task, task)`.
template <class R>
std::string written(void (*write)(Writer&, const R&), const std::type_identity_t<R>& record) {
  return write_text([&](Writer& w) { write(w, record); });
}

}  // namespace zurno::json
