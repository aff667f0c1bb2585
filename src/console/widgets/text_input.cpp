/*
 * A one-line text editor for the modals, holding its text as decoded code points with a cursor
 * index between them. handle_key maps a key to a TextEdit through key_to_edit, with emacs-style
 * Ctrl and Meta bindings alongside the arrow and delete keys. apply then carries the edit out and
 * reports whether the text changed. render draws a single row, scrolled so the cursor stays in
 * view, and returns where the caller should place the terminal cursor; text re-encodes the code
 * points as UTF-8.
 */
#include "console/widgets/text_input.hpp"

#include <algorithm>

#include <utf8proc.h>

#include "console/draw.hpp"
#include "term/cell.hpp"

namespace zurno::console {

namespace {

using term::KeyCode;
using term::KeyModifiers;
using Kind = TextEdit::Kind;

// Words are runs of letters and digits; everything else separates them.
bool is_word_char(char32_t c) {
  // Underscore counts as a word character too; beyond ASCII, the utf8proc categories from Lu
  // through No count, which covers letters, marks and numbers.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_NO;
}

std::u32string decode(const std::string& s) {
  std::u32string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t i = 0, n = static_cast<utf8proc_ssize_t>(s.size());
  while (i < n) {
    utf8proc_int32_t c = 0;
    auto l = utf8proc_iterate(p + i, n - i, &c);
    // Decoding stops at the first invalid sequence, dropping the rest of the string.
    if (l <= 0) break;
    out.push_back(static_cast<char32_t>(c));
    i += l;
  }
  return out;
}

}  // namespace

// The cursor starts after the last character, ready to append.
TextInput::TextInput(std::string text) : chars_(decode(text)), cursor_(chars_.size()) {}

std::string TextInput::text() const {
  std::string out;
  for (char32_t c : chars_) term::append_utf8(out, c);
  return out;
}

std::optional<TextEdit> TextInput::key_to_edit(const term::Key& key) {
  const auto m = key.mods;
  const bool none = m.empty();
  const bool ctrl = m == KeyModifiers::CONTROL;
  const bool meta = m == KeyModifiers::META;
  const bool alt = m == KeyModifiers::ALT;
  auto edit = [](Kind k) { return std::optional<TextEdit>(TextEdit{k, 0}); };
  switch (key.code.kind) {
    case KeyCode::Char: {
      char32_t c = key.code.ch();
      // Shift with a character inserts it just like no modifier.
      if (none || m == KeyModifiers::SHIFT) return TextEdit{Kind::Insert, c};
      if (ctrl) {
        switch (c) {
          case 'b': return edit(Kind::Left);
          case 'f': return edit(Kind::Right);
          case 'a': return edit(Kind::Home);
          case 'e': return edit(Kind::End);
          case 'h': return edit(Kind::DeleteBack);
          case 'w': return edit(Kind::DeleteWordBack);
          case 'u': return edit(Kind::Clear);
          case 'k': return edit(Kind::KillToEnd);
          default: return std::nullopt;
        }
      }
      if (meta) {
        switch (c) {
          case 'b': return edit(Kind::WordLeft);
          case 'f': return edit(Kind::WordRight);
          case 'd': return edit(Kind::DeleteWordBack);
          default: return std::nullopt;
        }
      }
      // Any other modifier with a character, Alt included, is no edit.
      return std::nullopt;
    }
    case KeyCode::Left:
      if (none) return edit(Kind::Left);
      if (ctrl) return edit(Kind::WordLeft);
      return std::nullopt;
    case KeyCode::Right:
      if (none) return edit(Kind::Right);
      if (ctrl) return edit(Kind::WordRight);
      return std::nullopt;
    case KeyCode::Home: return none ? edit(Kind::Home) : std::nullopt;
    case KeyCode::End: return none ? edit(Kind::End) : std::nullopt;
    case KeyCode::Backspace:
      if (none) return edit(Kind::DeleteBack);
      if (alt || meta) return edit(Kind::DeleteWordBack);
      return std::nullopt;
    case KeyCode::Delete:
      if (none) return edit(Kind::DeleteForward);
      if (ctrl) return edit(Kind::DeleteWordForward);
      return std::nullopt;
    // None means the key is not an edit and leaves the input untouched.
    default: return std::nullopt;
  }
}

// Skips the separators left of `at`, then the word before them: in "foo  bar", starting from 8
// gives 5 and starting from 5 gives 0.
std::size_t TextInput::word_start_before(std::size_t at) const {
  std::size_t i = at;
  while (i > 0 && !is_word_char(chars_[i - 1])) --i;
  while (i > 0 && is_word_char(chars_[i - 1])) --i;
  return i;
}

// Skips the rest of the current word, then the separators after it: in "foo bar", starting from 0
// gives 4.
std::size_t TextInput::word_start_after(std::size_t at) const {
  std::size_t i = at, n = chars_.size();
  while (i < n && is_word_char(chars_[i])) ++i;
  while (i < n && !is_word_char(chars_[i])) ++i;
  return i;
}

void TextInput::erase(std::size_t from, std::size_t to) {
  chars_.erase(from, to - from);
  // The cursor lands where the removed range began.
  cursor_ = from;
}

// True only when the text changed; cursor moves return false even when the cursor moved.
bool TextInput::apply(const TextEdit& e) {
  const std::size_t n = chars_.size();
  switch (e.kind) {
    case Kind::Insert: chars_.insert(chars_.begin() + static_cast<std::ptrdiff_t>(cursor_), e.ch); ++cursor_; return true;
    // At 0 the cursor stays put.
    case Kind::Left: cursor_ = cursor_ ? cursor_ - 1 : 0; return false;
    case Kind::Right: cursor_ = std::min(n, cursor_ + 1); return false;
    case Kind::WordLeft: cursor_ = word_start_before(cursor_); return false;
    case Kind::WordRight: cursor_ = word_start_after(cursor_); return false;
    case Kind::Home: cursor_ = 0; return false;
    case Kind::End: cursor_ = n; return false;
    case Kind::DeleteBack:
      if (cursor_ == 0) return false;
      erase(cursor_ - 1, cursor_);
      return true;
    case Kind::DeleteForward:
      if (cursor_ >= n) return false;
      erase(cursor_, cursor_ + 1);
      return true;
    case Kind::DeleteWordBack: {
      std::size_t from = word_start_before(cursor_);
      if (from == cursor_) return false;
      erase(from, cursor_);
      return true;
    }
    case Kind::DeleteWordForward: {
      // Up to the end of the next word, so that the cursor's own word goes first.
      std::size_t i = cursor_;
      while (i < n && !is_word_char(chars_[i])) ++i;
      while (i < n && is_word_char(chars_[i])) ++i;
      if (i == cursor_) return false;
      std::size_t at = cursor_;
      erase(at, i);
      return true;
    }
    case Kind::Clear:
      if (n == 0) return false;
      chars_.clear();
      cursor_ = 0;
      return true;
    case Kind::KillToEnd:
      if (cursor_ >= n) return false;
      // The cursor stays where it was, which is now the end.
      chars_.erase(cursor_);
      return true;
  }
  return false;
}

bool TextInput::handle_key(const term::Key& key) {
  auto e = key_to_edit(key);
  // False both for keys that are not edits and for edits that change nothing.
  return e && apply(*e);
}

term::Pos TextInput::render(term::Grid& grid, term::Rect rect) const {
  // Only the first row of the rect is used.
  term::Rect row{rect.x, rect.y, rect.width, std::min<std::uint16_t>(rect.height, 1)};
  clear(grid, row, term::Attrs{});
  // Leading characters are skipped to bring the cursor into the row: width 10 with cursor 15 skips
  // 5, placing the cursor at column x+10.
  std::size_t skip = cursor_ > rect.width ? cursor_ - rect.width : 0;
  // Skipping counts grapheme clusters; a cluster is a base character with its combining marks.
  std::size_t at = 0, skipped = 0;
  while (skipped < skip && at < chars_.size()) {
    ++at;
    while (at < chars_.size() && term::char_width(chars_[at]) == 0) ++at;
    ++skipped;
  }
  std::string rest;
  for (std::size_t i = at; i < chars_.size(); ++i) term::append_utf8(rest, chars_[i]);
  put_text(grid, row, rest, term::Attrs{});
  // The column is the cursor index less the number of clusters skipped.
  return term::Pos{static_cast<std::uint16_t>(rect.x + (cursor_ - skipped)), rect.y};
}

}  // namespace zurno::console
