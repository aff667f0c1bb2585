#include "term/event.hpp"

#include <array>
#include <span>
#include <string_view>

#include <utf8proc.h>

#include "json/strict_json.hpp"

namespace zurno::term {

namespace {

constexpr std::array<std::string_view, 8> kMouseKindNames = {
    "Down", "Up", "Drag", "Moved", "ScrollDown", "ScrollUp", "ScrollLeft", "ScrollRight",
};
constexpr std::array<std::string_view, 3> kButtonNames = {"Left", "Right", "Middle"};
constexpr std::array<std::string_view, 6> kTermEventNames = {
    "FocusGained", "FocusLost", "Key", "Mouse", "Paste", "Resize",
};

template <class T>
std::unexpected<Error> err(const Result<T>& r) {
  return std::unexpected(r.error());
}

// An externally tagged enum value: a bare string names a variant without data; an object with a
// single key names a variant and holds its data.
struct Tagged {
  std::string_view name;
  const Json* data = nullptr;  // null for the bare-string form
};

Result<Tagged> read_tagged(const Json& value, std::string_view what) {
  if (value.is_string()) return Tagged{value.get_ref<const std::string&>(), nullptr};
  if (value.is_object()) {
    if (value.size() != 1) return fail(json::invalid_length(value.size(), "a map with a single variant key"));
    auto it = value.begin();
    return Tagged{it.key(), &it.value()};
  }
  return fail(json::invalid_type(value, fmt::format("enum {}", what)));
}

Result<size_t> variant_index(std::string_view name, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return fail(json::unknown_variant(name, names));
}

// A variant without data may be written bare or with null data.
Result<void> expect_unit(const Tagged& t) {
  if (t.data && !t.data->is_null()) return fail(json::invalid_type(*t.data, "unit variant"));
  return {};
}

Result<const Json*> expect_data(const Tagged& t) {
  if (!t.data) return fail("invalid type: unit variant, expected newtype variant");
  return t.data;
}

// A unit-only enum, read by name.
Result<size_t> read_unit_enum(const Json& value, std::span<const std::string_view> names, std::string_view what) {
  auto t = read_tagged(value, what);
  if (!t) return err(t);
  auto i = variant_index(t->name, names);
  if (!i) return i;
  if (auto u = expect_unit(*t); !u) return err(u);
  return *i;
}

// A record given either as an object (other keys ignored) or as an array of its fields in order.
class Fields {
 public:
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
    auto v = get(i);
    if (!v) return err(v);
    return read(**v);
  }

 private:
  Result<const Json*> get(size_t i) const {
    if (value_->is_array()) return &(*value_)[i];
    auto it = value_->find(names_[i]);
    if (it == value_->end()) return fail(json::missing_field(names_[i]));
    return &*it;
  }

  Fields(const Json& v, std::span<const std::string_view> names) : value_(&v), names_(names) {}
  const Json* value_;
  std::span<const std::string_view> names_;
};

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
  auto t = read_tagged(value, "KeyCode");
  if (!t) return err(t);
  auto i = variant_index(t->name, key_code_kind_names());
  if (!i) return err(i);
  auto kind = static_cast<KeyCode::Kind>(*i);
  if (kind != KeyCode::F && kind != KeyCode::Char && kind != KeyCode::Media && kind != KeyCode::Modifier) {
    if (auto u = expect_unit(*t); !u) return err(u);
    return KeyCode(kind);
  }
  auto data = expect_data(*t);
  if (!data) return err(data);
  switch (kind) {
    case KeyCode::F: {
      auto n = json::read<uint8_t>(**data);
      if (!n) return err(n);
      return KeyCode::function(*n);
    }
    case KeyCode::Char: {
      auto c = read_char(**data);
      if (!c) return err(c);
      return KeyCode::character(*c);
    }
    case KeyCode::Media: {
      auto m = read_unit_enum(**data, media_key_names(), "MediaKeyCode");
      if (!m) return err(m);
      return KeyCode::media_key(static_cast<MediaKeyCode>(*m));
    }
    default: {
      auto m = read_unit_enum(**data, modifier_key_names(), "ModifierKeyCode");
      if (!m) return err(m);
      return KeyCode::modifier_key(static_cast<ModifierKeyCode>(*m));
    }
  }
}

template <class Flags>
Result<Flags> read_flags(const Json& value) {
  auto s = json::read<std::string>(value);
  if (!s) return err(s);
  return Flags::parse(*s);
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
    default: return Json(name);
  }
}

Json mouse_kind_to_json(MouseEventKind k) {
  std::string_view name = kMouseKindNames.at(k.kind);
  if (!MouseEventKind::has_button(k.kind)) return Json(name);
  return Json::object({{name, kButtonNames.at(static_cast<size_t>(k.button))}});
}

Result<MouseEventKind> read_mouse_kind(const Json& value) {
  auto t = read_tagged(value, "MouseEventKind");
  if (!t) return err(t);
  auto i = variant_index(t->name, kMouseKindNames);
  if (!i) return err(i);
  auto kind = static_cast<MouseEventKind::Kind>(*i);
  if (!MouseEventKind::has_button(kind)) {
    if (auto u = expect_unit(*t); !u) return err(u);
    return MouseEventKind(kind);
  }
  auto data = expect_data(*t);
  if (!data) return err(data);
  auto b = read_unit_enum(**data, kButtonNames, "MouseButton");
  if (!b) return err(b);
  return MouseEventKind(kind, static_cast<MouseButton>(*b));
}

constexpr std::array<std::string_view, 4> kKeyFields = {"code", "mods", "kind", "state"};
constexpr std::array<std::string_view, 4> kMouseFields = {"kind", "x", "y", "mods"};

}  // namespace

Json key_to_json(const Key& key) {
  return Json::object({
      {"code", key_code_to_json(key.code)},
      {"mods", key.mods.fmt()},
      {"kind", key_event_kind_name(key.kind)},
      {"state", key.state.fmt()},
  });
}

Result<Key> key_from_json(const Json& value) {
  auto f = Fields::open(value, kKeyFields, "Key");
  if (!f) return err(f);
  Key key;
  auto code = f->read(0, [](const Json& v) { return read_key_code(v); });
  if (!code) return err(code);
  key.code = *code;
  auto mods = f->read(1, [](const Json& v) { return read_flags<KeyModifiers>(v); });
  if (!mods) return err(mods);
  key.mods = *mods;
  auto kind = f->read(2, [](const Json& v) { return read_unit_enum(v, key_event_kind_names(), "KeyEventKind"); });
  if (!kind) return err(kind);
  key.kind = static_cast<KeyEventKind>(*kind);
  auto state = f->read(3, [](const Json& v) { return read_flags<KeyEventState>(v); });
  if (!state) return err(state);
  key.state = *state;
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
  auto f = Fields::open(value, kMouseFields, "MouseEvent");
  if (!f) return err(f);
  MouseEvent e;
  auto kind = f->read(0, [](const Json& v) { return read_mouse_kind(v); });
  if (!kind) return err(kind);
  e.kind = *kind;
  auto x = f->read(1, [](const Json& v) { return json::read<uint16_t>(v); });
  if (!x) return err(x);
  e.x = *x;
  auto y = f->read(2, [](const Json& v) { return json::read<uint16_t>(v); });
  if (!y) return err(y);
  e.y = *y;
  auto mods = f->read(3, [](const Json& v) { return read_flags<KeyModifiers>(v); });
  if (!mods) return err(mods);
  e.mods = *mods;
  return e;
}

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
  auto t = read_tagged(value, "TermEvent");
  if (!t) return err(t);
  auto i = variant_index(t->name, kTermEventNames);
  if (!i) return err(i);
  if (*i <= 1) {
    if (auto u = expect_unit(*t); !u) return err(u);
    if (*i == 0) return FocusGained{};
    return FocusLost{};
  }
  auto data = expect_data(*t);
  if (!data) return err(data);
  const Json& d = **data;
  switch (*i) {
    case 2: {
      auto k = key_from_json(d);
      if (!k) return err(k);
      return *k;
    }
    case 3: {
      auto m = mouse_event_from_json(d);
      if (!m) return err(m);
      return *m;
    }
    case 4: {
      auto s = json::read<std::string>(d);
      if (!s) return err(s);
      return Paste{std::move(*s)};
    }
    default: {
      if (!d.is_array()) return fail(json::invalid_type(d, "tuple variant TermEvent::Resize"));
      if (d.size() != 2)
        return fail(json::invalid_length(d.size(), "tuple variant TermEvent::Resize with 2 elements"));
      auto cols = json::read<uint16_t>(d[0]);
      if (!cols) return err(cols);
      auto rows = json::read<uint16_t>(d[1]);
      if (!rows) return err(rows);
      return Resize{*cols, *rows};
    }
  }
}

}  // namespace zurno::term
