#pragma once
// Colours, attributes and cells of an emulated screen, and the display-width rules (utf8proc).
// Plain values; a `Cell` keeps its grapheme cluster inline (at most kMaxText bytes, cut at a
// scalar boundary) so that rows are flat arrays that copy and compare cheaply.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace zurno::term {

struct Color {
  enum class Kind : std::uint8_t { Default = 0, Idx = 1, Rgb = 2 };
  Kind kind = Kind::Default;
  std::uint8_t r = 0;  // the palette index for Idx
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  static constexpr Color idx(std::uint8_t n) { return Color{Kind::Idx, n, 0, 0}; }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Color{Kind::Rgb, r, g, b}; }
  constexpr std::uint8_t index() const { return r; }
  constexpr bool operator==(const Color&) const = default;
};

struct Attrs {
  static constexpr std::uint8_t kBold = 1;
  static constexpr std::uint8_t kItalic = 2;
  static constexpr std::uint8_t kUnderline = 4;
  static constexpr std::uint8_t kInverse = 8;

  Color fg;
  Color bg;
  std::uint8_t mode = 0;

  // Default attributes are all zero bytes; read as two loads, not a compare with a built temporary
  // (this runs for every trailing blank of every row scrolled into history).
  bool is_default() const {
    std::uint64_t head = 0;
    std::memcpy(&head, this, sizeof head);
    return head == 0 && mode == 0;
  }
  // Compared as plain bytes: the struct has no padding.
  bool operator==(const Attrs& o) const { return std::memcmp(this, &o, sizeof(Attrs)) == 0; }
};

// Display width of one scalar: 1 for printable ASCII, else utf8proc's width (0, 1 or 2).
int char_width(char32_t c);
// Width of a grapheme cluster: the largest width of its scalars, at most 2 (0 for "").
int cluster_width(std::string_view text);
// Display columns of a text: the widths of its grapheme clusters added up (valid UTF-8 up to the
// first invalid byte).
int text_width(std::string_view text);
// Appends the UTF-8 form of c.
void append_utf8(std::string& out, char32_t c);
// Number of Unicode scalars in valid UTF-8.
std::size_t count_scalars(std::string_view text);

class Cell {
 public:
  static constexpr std::size_t kMaxText = 13;

  Attrs attrs;       // placed first so that the text buffer packs behind it
  std::uint8_t width = 0;  // 0 blank or continuation, 1, 2

  constexpr Cell() = default;

  std::string_view text() const { return {text_, len_}; }
  bool is_blank() const { return len_ == 0; }
  // What a row is filled with before anything is written to it.
  bool is_default_blank() const { return len_ == 0 && width == 0 && attrs.is_default(); }

  void reset(const Attrs& a) {
    len_ = 0;
    width = 0;
    attrs = a;
  }
  void set_ascii(char c, const Attrs& a) {
    text_[0] = c;
    len_ = 1;
    width = 1;
    attrs = a;
  }
  // Text c with width w (the caller's width rule) and attrs a.
  void set_char(char32_t c, int w, const Attrs& a);
  void set_char(char32_t c, const Attrs& a) { set_char(c, char_width(c), a); }
  // A cluster as a whole; its width is computed from the text. Over-long clusters are cut.
  void set_text(std::string_view text, const Attrs& a);
  // Appends a zero-width scalar; a blank cell first becomes a space. Dropped when the cluster is full.
  void push_combining(char32_t c);

  // Equal when texts and attrs are equal.
  bool operator==(const Cell& o) const {
    return len_ == o.len_ && attrs == o.attrs && std::memcmp(text_, o.text_, len_) == 0;
  }

 private:
  char text_[kMaxText] = {};
  std::uint8_t len_ = 0;
};

}  // namespace zurno::term

static_assert(sizeof(zurno::term::Attrs) == 9, "Attrs compares as bytes and must have no padding");
static_assert(offsetof(zurno::term::Attrs, mode) == 8, "Attrs::is_default reads the colours as one word");
static_assert(sizeof(zurno::term::Cell) == 24);
static_assert(std::is_trivially_copyable_v<zurno::term::Cell>);
