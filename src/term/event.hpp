#pragma once
// What an attached client says about its user's terminal (keys, mouse, paste, focus, size), and
// the JSON form these take on the wire and in snapshots (stop keys use the `Key` form). Plain
// values; reading refuses unknown variant names and wrong types with a message naming the problem.
#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "term/key.hpp"

namespace zurno::term {

enum class MouseButton : uint8_t { Left, Right, Middle };

struct MouseEventKind {
  enum Kind : uint8_t { Down, Up, Drag, Moved, ScrollDown, ScrollUp, ScrollLeft, ScrollRight };
  Kind kind = Moved;
  MouseButton button = MouseButton::Left;  // meaningful for Down, Up and Drag only

  constexpr MouseEventKind() = default;
  constexpr MouseEventKind(Kind k, MouseButton b = MouseButton::Left)  // NOLINT: implicit on purpose
      : kind(k), button(has_button(k) ? b : MouseButton::Left) {}
  static constexpr bool has_button(Kind k) { return k == Down || k == Up || k == Drag; }
  constexpr bool operator==(const MouseEventKind&) const = default;
};

struct MouseEvent {
  MouseEventKind kind;
  uint16_t x = 0;  // 0-based column of the cell
  uint16_t y = 0;  // 0-based row
  KeyModifiers mods{};
  bool operator==(const MouseEvent&) const = default;
};

struct FocusGained {
  bool operator==(const FocusGained&) const = default;
};
struct FocusLost {
  bool operator==(const FocusLost&) const = default;
};
struct Paste {
  std::string text;
  bool operator==(const Paste&) const = default;
};
struct Resize {
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool operator==(const Resize&) const = default;
};

// In wire order: FocusGained, FocusLost, Key, Mouse, Paste, Resize.
using TermEvent = std::variant<FocusGained, FocusLost, Key, MouseEvent, Paste, Resize>;

using Json = nlohmann::ordered_json;

Json key_to_json(const Key& key);
Result<Key> key_from_json(const Json& value);
Json mouse_event_to_json(const MouseEvent& event);
Result<MouseEvent> mouse_event_from_json(const Json& value);
Json term_event_to_json(const TermEvent& event);
Result<TermEvent> term_event_from_json(const Json& value);

// For nlohmann's conversions (`Json j = key;`).
inline void to_json(Json& j, const Key& key) { j = key_to_json(key); }
inline void to_json(Json& j, const MouseEvent& e) { j = mouse_event_to_json(e); }

}  // namespace zurno::term
