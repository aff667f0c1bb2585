/*
 * Checks the JSON form of terminal events. Writing must give exact text, and that text must read
 * back to an equal event. Reading also takes looser forms: extra fields, a record as an array in
 * field order, "NONE" or a hex number among the modifier names, and null after a unit variant. Bad
 * input must fail with a non-empty message, checked word for word where one is given. Key also
 * converts to and from JSON on its own.
 */
#include "term/event.hpp"

#include <gtest/gtest.h>

#include "json/strict_json.hpp"

namespace zurno::term {
namespace {

using M = KeyModifiers;

// Parses with the strict parser and marks the test failed on invalid JSON. It still returns a
// default Json, so the caller gets something to read and reports its own error.
Json parse(std::string_view text) {
  auto j = json::parse_strict(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

// Parses the text and reads an event in one step, so most cases are a single call.
Result<TermEvent> read(std::string_view text) { return term_event_from_json(parse(text)); }

// Unit variants are bare strings and other variants are one-key objects. Modifier and state sets
// join with " | ", and an empty set is "". Resize is a two-element array.
TEST(TermEventJson, WritesTheWireForm) {
  const std::pair<TermEvent, std::string_view> cases[] = {
      {FocusGained{}, R"("FocusGained")"},
      {FocusLost{}, R"("FocusLost")"},
      {Key{KeyCode::character('c'), M::CONTROL},
       R"({"Key":{"code":{"Char":"c"},"mods":"CONTROL","kind":"Press","state":""}})"},
      {Key{KeyCode::function(5), M::SHIFT | M::SUPER, KeyEventKind::Release, KeyEventState::KEYPAD},
       R"({"Key":{"code":{"F":5},"mods":"SHIFT | SUPER","kind":"Release","state":"KEYPAD"}})"},
      {Key{KeyCode::PageUp}, R"({"Key":{"code":"PageUp","mods":"","kind":"Press","state":""}})"},
      {Key{KeyCode::media_key(MediaKeyCode::VolumeMute)},
       R"({"Key":{"code":{"Media":"VolumeMute"},"mods":"","kind":"Press","state":""}})"},
      {Key{KeyCode::modifier_key(ModifierKeyCode::LeftShift), M::SHIFT},
       R"({"Key":{"code":{"Modifier":"LeftShift"},"mods":"SHIFT","kind":"Press","state":""}})"},
      {MouseEvent{{MouseEventKind::Down, MouseButton::Middle}, 9, 4, M::ALT},
       R"({"Mouse":{"kind":{"Down":"Middle"},"x":9,"y":4,"mods":"ALT"}})"},
      {MouseEvent{MouseEventKind::ScrollUp, 0, 65535, M::NONE},
       R"({"Mouse":{"kind":"ScrollUp","x":0,"y":65535,"mods":""}})"},
      {Paste{"a\nb é"}, R"({"Paste":"a\nb é"})"},
      {Resize{120, 40}, R"({"Resize":[120,40]})"},
  };
  for (const auto& [event, text] : cases) {
    EXPECT_EQ(term_event_to_json(event).dump(), text);
    auto back = read(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message();
    // Reading the written text back gives an equal event, so the writer and reader agree on every
    // form here.
    EXPECT_EQ(*back, event) << text;
  }
}

// Each text is read and compared with an event built in code, none of them written back.
TEST(TermEventJson, ReadsTheLenientForms) {
  const std::pair<std::string_view, TermEvent> cases[] = {
      // Keys beside the four fields are ignored.
      {R"({"Key":{"code":"Enter","mods":"","kind":"Press","state":"","extra":[1]}})", Key{KeyCode::Enter}},
      // A record given as an array of its fields in order.
      {R"({"Key":[{"Char":"x"},"ALT","Repeat","CAPS_LOCK"]})",
       Key{KeyCode::character('x'), M::ALT, KeyEventKind::Repeat, KeyEventState::CAPS_LOCK}},
      {R"({"Mouse":[{"Up":"Right"},1,2,"NONE"]})", MouseEvent{{MouseEventKind::Up, MouseButton::Right}, 1, 2, {}}},
      {R"({"Key":{"code":"Tab","mods":"NONE","kind":"Press","state":""}})", Key{KeyCode::Tab}},
      {R"({"Key":{"code":"Tab","mods":"CONTROL | 0x08","kind":"Press","state":""}})",
       Key{KeyCode::Tab, M::CONTROL | M::SUPER}},
      {R"({"FocusLost":null})", FocusLost{}},
      {R"({"Key":{"code":{"Esc":null},"mods":"","kind":"Press","state":""}})", Key{KeyCode::Esc}},
  };
  for (const auto& [text, event] : cases) {
    auto got = read(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().message();
    EXPECT_EQ(*got, event) << text;
  }
}

// An empty expected message means only that reading must fail with some message. Those cases cover
// an F number of 256, an unknown media name, the unknown modifier name "CTRL", a negative x, a
// height of 70000, two variants in one object, a non-null payload after a unit variant and a bare
// number.
TEST(TermEventJson, RefusesWithAMessageNamingTheProblem) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("Focus")",
       "unknown variant `Focus`, expected one of `FocusGained`, `FocusLost`, `Key`, `Mouse`, `Paste`, `Resize`"},
      {R"({"Key":{"code":"Return","mods":"","kind":"Press","state":""}})",
       "unknown variant `Return`, expected one of `Backspace`, `Enter`, `Left`, `Right`, `Up`, `Down`, `Home`, "
       "`End`, `PageUp`, `PageDown`, `Tab`, `Delete`, `Insert`, `F`, `Char`, `Null`, `Esc`, `CapsLock`, "
       "`ScrollLock`, `NumLock`, `PrintScreen`, `Pause`, `Menu`, `KeypadBegin`, `Media`, `Modifier`"},
      {R"({"Key":{"mods":"","kind":"Press","state":""}})", "missing field `code`"},
      {R"({"Key":{"code":"Tab","mods":"","state":""}})", "missing field `kind`"},
      {R"({"Key":{"code":"Tab","mods":"","kind":"Pressed","state":""}})",
       "unknown variant `Pressed`, expected one of `Press`, `Repeat`, `Release`"},
      {R"({"Key":{"code":{"Char":"ab"},"mods":"","kind":"Press","state":""}})",
       "invalid value: string \"ab\", expected a character"},
      {R"({"Key":{"code":{"F":256},"mods":"","kind":"Press","state":""}})", ""},
      {R"({"Key":{"code":"F","mods":"","kind":"Press","state":""}})",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"Key":{"code":{"Media":"Louder"},"mods":"","kind":"Press","state":""}})", ""},
      {R"({"Key":{"code":"Tab","mods":"CTRL","kind":"Press","state":""}})", ""},
      {R"({"Key":{"code":"Tab","mods":5,"kind":"Press","state":""}})", "invalid type: integer `5`, expected a string"},
      {R"({"Key":["Tab","","Press"]})", "invalid length 3, expected struct Key with 4 elements"},
      {R"({"Mouse":{"kind":"Down","x":1,"y":1,"mods":""}})", "invalid type: unit variant, expected newtype variant"},
      {R"({"Mouse":{"kind":{"Moved":"Left"},"x":1,"y":1,"mods":""}})", ""},
      {R"({"Mouse":{"kind":"Moved","x":-1,"y":1,"mods":""}})", ""},
      {R"({"Mouse":{"kind":"Moved","x":1,"mods":""}})", "missing field `y`"},
      {R"({"Paste":5})", "invalid type: integer `5`, expected a string"},
      {R"({"Resize":[120]})", "invalid length 1, expected tuple variant TermEvent::Resize with 2 elements"},
      {R"({"Resize":[120,70000]})", ""},
      {R"({"Key":{"code":"Tab","mods":"","kind":"Press","state":""},"Paste":"x"})", ""},
      {R"({"FocusLost":1})", ""},
      {R"(5)", ""},
  };
  for (const auto& [text, msg] : cases) {
    auto got = read(text);
    ASSERT_FALSE(got.has_value()) << text;
    // The check for a non-empty message applies to every case, also those without an expected
    // text.
    EXPECT_FALSE(got.error().message().empty()) << text;
    if (!msg.empty()) {
      EXPECT_EQ(got.error().message(), msg) << text;
    }
  }
}

// Json j = k converts implicitly, and the result has no TermEvent wrapper around it.
TEST(KeyJson, StandsAloneForStopKeys) {
  Key k{KeyCode::character('d'), M::CONTROL};
  Json j = k;
  EXPECT_EQ(j.dump(), R"({"code":{"Char":"d"},"mods":"CONTROL","kind":"Press","state":""})");
  EXPECT_EQ(*key_from_json(j), k);
  // Every key code kind survives the trip through its JSON form.
  for (int i = 0; i < KeyCode::kKindCount; ++i) {
    // A KeyCode is built from each bare kind. The kinds that carry data are then given a sample: F
    // 35, a character beyond the Basic Multilingual Plane, a media key and a modifier key.
    KeyCode code = static_cast<KeyCode::Kind>(i);
    if (code.kind == KeyCode::F) code = KeyCode::function(35);
    if (code.kind == KeyCode::Char) code = KeyCode::character(U'😀');
    if (code.kind == KeyCode::Media) code = KeyCode::media_key(MediaKeyCode::Rewind);
    if (code.kind == KeyCode::Modifier) code = KeyCode::modifier_key(ModifierKeyCode::RightHyper);
    // All eight modifier and state bits and the Repeat kind give the longest strings each field
    // can take.
    Key key{code, M::from_bits(0xFF), KeyEventKind::Repeat, KeyEventState::from_bits(0xFF)};
    // The key goes through dump and parse, so the round trip is tested on the text form and not
    // only on the Json value.
    auto back = key_from_json(parse(key_to_json(key).dump()));
    ASSERT_TRUE(back.has_value()) << key_to_json(key).dump() << ": " << back.error().message();
    EXPECT_EQ(*back, key) << key_to_json(key).dump();
  }
}

}  // namespace
}  // namespace zurno::term
