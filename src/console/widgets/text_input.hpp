#pragma once
// A one-line text field: the text, a cursor counted in characters, the edits its keys make and
// its drawing into one row (scrolled so that the cursor stays in view). Plain value.
#include <cstddef>
#include <optional>
#include <string>

#include "term/grid.hpp"
#include "term/key.hpp"

namespace zurno::console {

struct TextEdit {
  enum class Kind {
    Insert, Left, Right, WordLeft, WordRight, Home, End, DeleteBack, DeleteForward, DeleteWordBack,
    DeleteWordForward, Clear, KillToEnd,
  };
  Kind kind = Kind::Insert;
  char32_t ch = 0;  // Insert
};

class TextInput {
 public:
  TextInput() = default;
  // The cursor starts at the end.
  explicit TextInput(std::string text);

  static std::optional<TextEdit> key_to_edit(const term::Key& key);
  // True when the text changed.
  bool apply(const TextEdit& edit);
  // key_to_edit, then apply; false when the key maps to no edit or changed nothing.
  bool handle_key(const term::Key& key);

  // Draws into the first row of `rect`; returns the cursor's cell (x may be just right of it).
  term::Pos render(term::Grid& grid, term::Rect rect) const;

  std::string text() const;
  std::size_t cursor() const { return cursor_; }

 private:
  std::size_t word_start_before(std::size_t at) const;
  std::size_t word_start_after(std::size_t at) const;
  void erase(std::size_t from, std::size_t to);

  std::u32string chars_;
  std::size_t cursor_ = 0;
};

}  // namespace zurno::console
