/*
 * Converts terminal input events to and from JSON in an externally tagged form: a variant without
 * data is a bare string, and a variant with data is an object with one key. Every reader goes
 * through read_tagged, then variant_index, then expect_unit or expect_data. The record types Key
 * and MouseEvent are read through Fields, which accepts an object with named fields or an array in
 * field order. The name tables turn indexes into enum values by cast, so their order must follow
 * the enums. The first failing TRY ends a read with that error.
 */
#include "term/event.hpp"

#include <array>
#include <span>
#include <string_view>

#include <utf8proc.h>

#include "json/strict_json.hpp"

namespace zurno::term {

namespace {

// An index in this table is cast to MouseEventKind::Kind, so the order must match that enum;
// mouse_kind_to_json indexes it the other way with .at.
constexpr std::array<std::string_view, 8> kMouseKindNames = {
    "Down", "Up", "Drag", "Moved", "ScrollDown", "ScrollUp", "ScrollLeft", "ScrollRight",
};
// Indexes are cast to MouseButton, so the order must be Left, Right, Middle as in that enum.
constexpr std::array<std::string_view, 3> kButtonNames = {"Left", "Right", "Middle"};
// Order of the TermEvent alternatives; term_event_from_json branches on the index: 0 and 1 carry
// no data, 2 is Key, 3 Mouse, 4 Paste, and anything else is Resize.
constexpr std::array<std::string_view, 6> kTermEventNames = {
    "FocusGained", "FocusLost", "Key", "Mouse", "Paste", "Resize",
};

// An externally tagged enum value: a bare string names a variant without data; an object with a
// single key names a variant and holds its data.
struct Tagged {
  // Views the string or key inside the Json value, so it is valid only while that value lives.
  std::string_view name;
  const Json* data = nullptr;  // null for the bare-string form
};

Result<Tagged> read_tagged(const Json& value, std::string_view what) {
  if (value.is_string()) return Tagged{value.get_ref<const std::string&>(), nullptr};
  if (value.is_object()) {
    // An empty object or an object with two or more keys is refused; for example {} fails with
    // length 0.
    if (value.size() != 1) return fail(json::invalid_length(value.size(), "a map with a single variant key"));
    auto it = value.begin();
    return Tagged{it.key(), &it.value()};
  }
  // Numbers, arrays, booleans and null are all refused here.
  return fail(json::invalid_type(value, fmt::format("enum {}", what)));
}

// Linear search; returns the first matching index, and an unknown name fails with the whole list
// of names.
Result<size_t> variant_index(std::string_view name, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return fail(json::unknown_variant(name, names));
}

// A variant without data may be written bare or with null data.
Result<void> expect_unit(const Tagged& t) {
  // {"FocusGained": null} is read like the bare "FocusGained"; any other data is refused.
  if (t.data && !t.data->is_null()) return fail(json::invalid_type(*t.data, "unit variant"));
  return {};
}

Result<const Json*> expect_data(const Tagged& t) {
  // A bare string was given for a variant that needs data.
  if (!t.data) return fail("invalid type: unit variant, expected newtype variant");
  return t.data;
}

// A unit-only enum, read by name.
Result<size_t> read_unit_enum(const Json& value, std::span<const std::string_view> names, std::string_view what) {
  // The name is checked before the data, so an unknown name is reported even when the data is also
  // wrong.
  auto t = TRY(read_tagged(value, what));
  auto i = TRY(variant_index(t.name, names));
  TRY(expect_unit(t));
  return i;
}

// A record given either as an object (other keys ignored) or as an array of its fields in order.
class Fields {
 public:
  // The array form must have exactly one element per name. The object form is not checked here; a
  // missing key is reported only when that field is read.
  static Result<Fields> open(const Json& value, std::span<const std::string_view> names, std::string_view what) {
    if (value.is_array()) {
      if (value.size() != names.size())
        return fail(json::invalid_length(value.size(), fmt::format("struct {} with {} elements", what, names.size())));
    } else if (!value.is_object()) {
      return fail(json::invalid_type(value, fmt::format("struct {}", what)));
    }
    return Fields(value, names);
  }
  // Reads field i with `read` (a callable from Json to Result<T>).
  template <class F>
  auto read(size_t i, F read) const -> decltype(read(std::declval<const Json&>())) {
    // TRY returns get's error early; otherwise `read` gets the field and its result is returned
    // unchanged.
    return read(*TRY(get(i)));
  }

 private:
  Result<const Json*> get(size_t i) const {
    // In range for i below names_.size(), because open checked that the array has exactly that
    // many elements.
    if (value_->is_array()) return &(*value_)[i];
    // Looked up by name, so keys that are not in names_ are never looked at.
    auto it = value_->find(names_[i]);
    if (it == value_->end()) return fail(json::missing_field(names_[i]));
    return &*it;
  }

  // Keeps only pointers to the value and the names; both must outlive the Fields.
  Fields(const Json& v, std::span<const std::string_view> names) : value_(&v), names_(names) {}
  const Json* value_;
  std::span<const std::string_view> names_;
};

// Accepts exactly one scalar: the bytes decoded for the first scalar must cover the whole string.
// "a" passes; "ab" fails because 1 != 2; an empty string or invalid UTF-8 fails too.
Result<char32_t> read_char(const Json& value) {
  if (!value.is_string()) return fail(json::invalid_type(value, "a character"));
  const auto& s = value.get_ref<const std::string&>();
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(s.size()), &cp);
  if (n <= 0 || static_cast<size_t>(n) != s.size()) return fail(json::invalid_value(value, "a character"));
  return static_cast<char32_t>(cp);
}

Result<KeyCode> read_key_code(const Json& value) {
  auto t = TRY(read_tagged(value, "KeyCode"));
  // The index is cast to KeyCode::Kind, so key_code_kind_names() must list names in that enum's
  // order.
  auto kind = static_cast<KeyCode::Kind>(TRY(variant_index(t.name, key_code_kind_names())));
  // Only F, Char, Media and Modifier carry data; every other kind must be bare or have null data.
  if (kind != KeyCode::F && kind != KeyCode::Char && kind != KeyCode::Media && kind != KeyCode::Modifier) {
    TRY(expect_unit(t));
    return KeyCode(kind);
  }
  const Json& data = *TRY(expect_data(t));
  switch (kind) {
    case KeyCode::F: return KeyCode::function(TRY(json::read<uint8_t>(data)));
    case KeyCode::Char: return KeyCode::character(TRY(read_char(data)));
    case KeyCode::Media:
      return KeyCode::media_key(
          static_cast<MediaKeyCode>(TRY(read_unit_enum(data, media_key_names(), "MediaKeyCode"))));
    // Only Modifier can reach here, since the if above returned for all kinds without data.
    default:
      return KeyCode::modifier_key(
          static_cast<ModifierKeyCode>(TRY(read_unit_enum(data, modifier_key_names(), "ModifierKeyCode"))));
  }
}

template <class Flags>
Result<Flags> read_flags(const Json& value) {
  // The flags travel as a string, written with fmt() by the writers below.
  return Flags::parse(TRY(json::read<std::string>(value)));
}

Json key_code_to_json(KeyCode code) {
  std::string_view name = key_code_kind_name(code.kind);
  switch (code.kind) {
    case KeyCode::F: return Json::object({{name, code.f()}});
    case KeyCode::Char: {
      std::string s;
      push_char_utf8(s, code.ch());
      return Json::object({{name, s}});
    }
    case KeyCode::Media: return Json::object({{name, media_key_name(code.media())}});
    case KeyCode::Modifier:
      return Json::object({{name, modifier_key_name(code.modifier())}});
    // Kinds without data are written bare, matching the unit form read_key_code expects.
    default: return Json(name);
  }
}

Json mouse_kind_to_json(MouseEventKind k) {
  std::string_view name = kMouseKindNames.at(k.kind);
  if (!MouseEventKind::has_button(k.kind)) return Json(name);
  // The button is written as a bare name, for example {"Down": "Left"}, which read_unit_enum
  // accepts.
  return Json::object({{name, kButtonNames.at(static_cast<size_t>(k.button))}});
}

Result<MouseEventKind> read_mouse_kind(const Json& value) {
  auto t = TRY(read_tagged(value, "MouseEventKind"));
  auto kind = static_cast<MouseEventKind::Kind>(TRY(variant_index(t.name, kMouseKindNames)));
  if (!MouseEventKind::has_button(kind)) {
    TRY(expect_unit(t));
    return MouseEventKind(kind);
  }
  // The data is itself a unit enum, so {"Drag": "Middle"} gives Drag with the Middle button.
  auto b = TRY(read_unit_enum(*TRY(expect_data(t)), kButtonNames, "MouseButton"));
  return MouseEventKind(kind, static_cast<MouseButton>(b));
}

// Field order for the array form; the index passed to Fields::read refers to these positions.
constexpr std::array<std::string_view, 4> kKeyFields = {"code", "mods", "kind", "state"};
constexpr std::array<std::string_view, 4> kMouseFields = {"kind", "x", "y", "mods"};

}  // namespace

// Writes the same keys, in the same order, as kKeyFields; output always uses the object form.
Json key_to_json(const Key& key) {
  return Json::object({
      {"code", key_code_to_json(key.code)},
      {"mods", key.mods.fmt()},
      {"kind", key_event_kind_name(key.kind)},
      {"state", key.state.fmt()},
  });
}

Result<Key> key_from_json(const Json& value) {
  auto f = TRY(Fields::open(value, kKeyFields, "Key"));
  Key key;
  // Fields are read in kKeyFields order, so the first bad field is the one reported.
  key.code = TRY(f.read(0, [](const Json& v) { return read_key_code(v); }));
  key.mods = TRY(f.read(1, [](const Json& v) { return read_flags<KeyModifiers>(v); }));
  key.kind = static_cast<KeyEventKind>(
      TRY(f.read(2, [](const Json& v) { return read_unit_enum(v, key_event_kind_names(), "KeyEventKind"); })));
  key.state = TRY(f.read(3, [](const Json& v) { return read_flags<KeyEventState>(v); }));
  return key;
}

Json mouse_event_to_json(const MouseEvent& e) {
  return Json::object({
      {"kind", mouse_kind_to_json(e.kind)},
      {"x", e.x},
      {"y", e.y},
      {"mods", e.mods.fmt()},
  });
}

Result<MouseEvent> mouse_event_from_json(const Json& value) {
  auto f = TRY(Fields::open(value, kMouseFields, "MouseEvent"));
  MouseEvent e;
  e.kind = TRY(f.read(0, [](const Json& v) { return read_mouse_kind(v); }));
  // The coordinates are read as uint16_t, the types of MouseEvent::x and y.
  e.x = TRY(f.read(1, [](const Json& v) { return json::read<uint16_t>(v); }));
  e.y = TRY(f.read(2, [](const Json& v) { return json::read<uint16_t>(v); }));
  e.mods = TRY(f.read(3, [](const Json& v) { return read_flags<KeyModifiers>(v); }));
  return e;
}

// Variants without data are written as bare strings; Resize is written as the array [cols, rows].
Json term_event_to_json(const TermEvent& event) {
  struct Visitor {
    Json operator()(const FocusGained&) const { return "FocusGained"; }
    Json operator()(const FocusLost&) const { return "FocusLost"; }
    Json operator()(const Key& k) const { return Json::object({{"Key", key_to_json(k)}}); }
    Json operator()(const MouseEvent& m) const { return Json::object({{"Mouse", mouse_event_to_json(m)}}); }
    Json operator()(const Paste& p) const { return Json::object({{"Paste", p.text}}); }
    Json operator()(const Resize& r) const { return Json::object({{"Resize", Json::array({r.cols, r.rows})}}); }
  };
  return std::visit(Visitor{}, event);
}

Result<TermEvent> term_event_from_json(const Json& value) {
  auto t = TRY(read_tagged(value, "TermEvent"));
  auto i = TRY(variant_index(t.name, kTermEventNames));
  // Indexes 0 and 1 are FocusGained and FocusLost, the two variants without data.
  if (i <= 1) {
    TRY(expect_unit(t));
    if (i == 0) return FocusGained{};
    return FocusLost{};
  }
  const Json& d = *TRY(expect_data(t));
  switch (i) {
    case 2: return TRY(key_from_json(d));
    case 3: return TRY(mouse_event_from_json(d));
    // Paste data must be a string.
    case 4: return Paste{TRY(json::read<std::string>(d))};
    default: {
      // Resize data must be a two-element array, for example {"Resize": [80, 24]} gives cols 80
      // and rows 24.
      if (!d.is_array()) return fail(json::invalid_type(d, "tuple variant TermEvent::Resize"));
      if (d.size() != 2)
        return fail(json::invalid_length(d.size(), "tuple variant TermEvent::Resize with 2 elements"));
      // cols is read first, so an error in d[0] is reported before d[1] is looked at.
      auto cols = TRY(json::read<uint16_t>(d[0]));
      return Resize{cols, TRY(json::read<uint16_t>(d[1]))};
    }
  }
}

}  // namespace zurno::term
