/*
 * Tests the text form of keys such as "<C-a>": how it is parsed, the error messages for bad input,
 * how it is printed and that it parses back. They also cover the text form of the modifier and
 * state flag sets, the byte encoding of character keys in legacy and kitty forms, the control-byte
 * table, and reading keys from JSON strings. Expected keys are built with the key() helper and
 * compared whole, so any field that parsing sets differently shows up.
 */
#include "term/key.hpp"

#include <cctype>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zurno::term {
namespace {

using M = KeyModifiers;

// Other Key fields stay at their defaults, which is why a parsed key must also come back as a
// press with empty state to compare equal.
Key key(KeyCode code, KeyModifiers mods = {}) { return Key{code, mods}; }

struct ParseCase {
  std::string_view text;
  Key want;
};

TEST(ParseKey, NameFormsGiveTheirKeys) {
  // Modifier letters match in any case and order, and a repeated one counts once. F numbers take a
  // plus sign and leading zeros within 1 to 255, while a lone "f" is the character. The hyphen is
  // a code after the last separator, and anything after the closing '>' is ignored.
  const ParseCase cases[] = {
      {"<C-a>", key(KeyCode::character('a'), M::CONTROL)},
      {"<c-A>", key(KeyCode::character('A'), M::CONTROL)},
      {"<S-M-C-x>", key(KeyCode::character('x'), M::CONTROL | M::SHIFT | M::ALT)},
      {"<s-m-x>", key(KeyCode::character('x'), M::SHIFT | M::ALT)},
      {"<C-C-x>", key(KeyCode::character('x'), M::CONTROL)},
      {"<F12>", key(KeyCode::function(12))},
      {"<f12>", key(KeyCode::function(12))},
      {"<F+007>", key(KeyCode::function(7))},
      {"<F255>", key(KeyCode::function(255))},
      {"<f>", key(KeyCode::character('f'))},
      {"<Space>", key(KeyCode::character(' '))},
      {"<space>", key(KeyCode::character(' '))},
      {"<->", key(KeyCode::character('-'))},
      {"<C-->", key(KeyCode::character('-'), M::CONTROL)},
      {"<minus>", key(KeyCode::character('-'))},
      {"<LT>", key(KeyCode::character('<'))},
      {"<gt>", key(KeyCode::character('>'))},
      {"<a>b", key(KeyCode::character('a'))},
      {"<é>", key(KeyCode::character(U'é'))},
      {"<M-é>", key(KeyCode::character(U'é'), M::ALT)},
      {"<BS>", key(KeyCode::Backspace)},
      {"<DEL>", key(KeyCode::Delete)},
      {"<Nul>", key(KeyCode::Null)},
      {"<PageDown>", key(KeyCode::PageDown)},
      {"<KeypadBegin>", key(KeyCode::KeypadBegin)},
      {"<MediaPlayPause>", key(KeyCode::media_key(MediaKeyCode::PlayPause))},
      {"<volumemute>", key(KeyCode::media_key(MediaKeyCode::VolumeMute))},
      {"<RightMeta>", key(KeyCode::modifier_key(ModifierKeyCode::RightMeta))},
      {"<M-1>", key(KeyCode::character('1'), M::ALT)},
      {"<Down>", key(KeyCode::Down)},
  };
  for (const auto& c : cases) {
    auto got = parse_key(c.text);
    // ASSERT stops the case before *got is dereferenced on an error.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text << " gave " << got->fmt();
    EXPECT_EQ(got->kind, KeyEventKind::Press);
    EXPECT_TRUE(got->state.empty());
  }
}

TEST(ParseKey, ErrorsCarryTheirMessages) {
  // A missing '<' or '>' gives a message starting with a newline. F0 and F256 fall outside the
  // function range. A space ends the code, so "<a b>" wants '>' after "a" and "< >" has an empty
  // code. Control characters, including C1 and DEL, are reported in hex.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a", "\nExpected \"<\""},
      {"", "\nExpected \"<\""},
      {"<F0>", "Wrong key code: \"F0\""},
      {"<F256>", "Wrong key code: \"F256\""},
      {"<f+>", "Wrong key code: \"f+\""},
      {"<Enterr>", "Wrong key code: \"Enterr\""},
      {"<>", "Wrong key code: \"\""},
      {"<C->", "Wrong key code: \"\""},
      {"<x-a>", "Wrong key modifier: \"x\""},
      {"<é-a>", "Wrong key modifier: \"é\""},
      {"<a b>", "\nExpected \">\""},
      {"< >", "Wrong key code: \"\""},
      {"<Space", "\nExpected \">\""},
      {"<a\tb>", "Unexpected control characted in key code position: 0x9."},
      {"<\xc2\x85>", "Unexpected control characted in key code position: 0x85."},
      {"<\x7f>", "Unexpected control characted in key code position: 0x7f."},
  };
  for (const auto& [text, msg] : cases) {
    auto got = parse_key(text);
    // gtest evaluates the streamed message only when the assertion fails, that is only when got
    // holds a value, so got->fmt() is safe here.
    ASSERT_FALSE(got.has_value()) << text << " parsed as " << got->fmt();
    EXPECT_EQ(got.error().message(), msg) << text;
  }
}

TEST(KeyText, PrintsInFixedModifierOrderAndParsesBack) {
  // Modifiers always print as C, S, M whatever order the bits were combined in.
  EXPECT_EQ(key(KeyCode::character('x'), M::ALT | M::SHIFT | M::CONTROL).fmt(), "<C-S-M-x>");
  EXPECT_EQ(key(KeyCode::character('<')).fmt(), "<LT>");
  EXPECT_EQ(key(KeyCode::media_key(MediaKeyCode::Play)).fmt(), "<MediaPlay>");
  // SUPER, HYPER and META are not written at all, so the round trip below uses only control, shift
  // and alt.
  EXPECT_EQ(key(KeyCode::character('a'), M::SUPER | M::HYPER | M::META).fmt(), "<a>");
  std::string body;
  // write_body gives the text without the angle brackets.
  key(KeyCode::function(3), M::CONTROL).write_body(body);
  EXPECT_EQ(body, "C-F3");

  // Every code the text form can name, under each written modifier, survives a round trip.
  std::vector<KeyCode> codes;
  // Every kind without a payload converts straight to a code; the four kinds that carry a value
  // are added below with sample values.
  for (int k = 0; k < KeyCode::kKindCount; ++k) {
    auto kind = static_cast<KeyCode::Kind>(k);
    if (kind == KeyCode::F || kind == KeyCode::Char || kind == KeyCode::Media || kind == KeyCode::Modifier)
      continue;
    codes.push_back(kind);
  }
  // 1 and 255 are the range ends; 9, 10 and 99 cross from one digit count to the next.
  for (int f : {1, 9, 10, 99, 255}) codes.push_back(KeyCode::function(static_cast<uint8_t>(f)));
  // These cover the characters with names of their own, 'f' and '1' that look like parts of other
  // names, a character outside the BMP, and '|'.
  for (char32_t c : {U'a', U'Z', U' ', U'-', U'<', U'>', U'f', U'1', U'é', U'😀', U'|'})
    codes.push_back(KeyCode::character(c));
  for (int m = 0; m < kMediaKeyCount; ++m) codes.push_back(KeyCode::media_key(static_cast<MediaKeyCode>(m)));
  for (int m = 0; m < kModifierKeyCount; ++m)
    codes.push_back(KeyCode::modifier_key(static_cast<ModifierKeyCode>(m)));
  for (auto code : codes) {
    for (auto mods : {M::NONE, M::CONTROL, M::SHIFT | M::ALT, M::CONTROL | M::SHIFT | M::ALT}) {
      Key k = key(code, mods);
      auto back = parse_key(k.fmt());
      ASSERT_TRUE(back.has_value()) << k.fmt() << ": " << back.error().message();
      EXPECT_EQ(*back, k) << k.fmt();
    }
    // Names are matched without regard to case.
    if (code.kind != KeyCode::Char) {
      std::string upper = key(code).fmt(), lower = upper;
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (const auto& text : {upper, lower}) {
        auto parsed = parse_key(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, key(code)) << text;
      }
    }
  }
}

TEST(KeyText, WritesTheExactNames) {
  // Every code kind in variant order, then the four characters with names of their own; the
  // names shown in key hints are these, letter case included.
  const std::pair<KeyCode, std::string_view> names[] = {
      {KeyCode::Backspace, "<BS>"},
      {KeyCode::Enter, "<Enter>"},
      {KeyCode::Left, "<Left>"},
      {KeyCode::Right, "<Right>"},
      {KeyCode::Up, "<Up>"},
      {KeyCode::Down, "<Down>"},
      {KeyCode::Home, "<Home>"},
      {KeyCode::End, "<End>"},
      {KeyCode::PageUp, "<PageUp>"},
      {KeyCode::PageDown, "<PageDown>"},
      {KeyCode::Tab, "<Tab>"},
      {KeyCode::Delete, "<Del>"},
      {KeyCode::Insert, "<Insert>"},
      {KeyCode::function(12), "<F12>"},
      {KeyCode::character(U'q'), "<q>"},
      {KeyCode::Null, "<Nul>"},
      {KeyCode::Esc, "<Esc>"},
      {KeyCode::CapsLock, "<CapsLock>"},
      {KeyCode::ScrollLock, "<ScrollLock>"},
      {KeyCode::NumLock, "<NumLock>"},
      {KeyCode::PrintScreen, "<PrintScreen>"},
      {KeyCode::Pause, "<Pause>"},
      {KeyCode::Menu, "<Menu>"},
      {KeyCode::KeypadBegin, "<KeypadBegin>"},
      {KeyCode::media_key(MediaKeyCode::Play), "<MediaPlay>"},
      {KeyCode::modifier_key(ModifierKeyCode::LeftShift), "<LeftShift>"},
      {KeyCode::character(U' '), "<Space>"},
      {KeyCode::character(U'-'), "<Minus>"},
      {KeyCode::character(U'<'), "<LT>"},
      {KeyCode::character(U'>'), "<GT>"},
  };
  // The table above lists the 26 kinds in order, so adding a kind breaks the build until its name
  // is added there.
  static_assert(KeyCode::kKindCount == 26);
  for (const auto& [code, text] : names) EXPECT_EQ(key(code).fmt(), text);

  // Indexed by enum value, so the order must follow MediaKeyCode; the volume keys carry no "Media"
  // prefix.
  const std::string_view media[] = {
      "<MediaPlay>", "<MediaPause>", "<MediaPlayPause>", "<MediaReverse>", "<MediaStop>",
      "<MediaFastForward>", "<MediaRewind>", "<MediaNext>", "<MediaPrev>", "<MediaRecord>",
      "<VolumeDown>", "<VolumeUp>", "<VolumeMute>",
  };
  for (int m = 0; m < kMediaKeyCount; ++m)
    EXPECT_EQ(key(KeyCode::media_key(static_cast<MediaKeyCode>(m))).fmt(), media[m]);
  const std::string_view modifiers[] = {
      "<LeftShift>", "<LeftControl>", "<LeftAlt>", "<LeftSuper>", "<LeftHyper>", "<LeftMeta>",
      "<RightShift>", "<RightControl>", "<RightAlt>", "<RightSuper>", "<RightHyper>", "<RightMeta>",
  };
  for (int m = 0; m < kModifierKeyCount; ++m)
    EXPECT_EQ(key(KeyCode::modifier_key(static_cast<ModifierKeyCode>(m))).fmt(), modifiers[m]);
}

TEST(KeyFlags, TextFormPrintsAndReads) {
  // Flags print in bit order joined by " | ", whatever the operand order; NONE prints as an empty
  // string.
  EXPECT_EQ((M::SHIFT | M::CONTROL).fmt(), "SHIFT | CONTROL");
  EXPECT_EQ((M::CONTROL | M::SHIFT).fmt(), "SHIFT | CONTROL");
  // Bits without a name print as one hex value: 0xC1 is SHIFT (bit 0) plus 0xc0.
  EXPECT_EQ(M::from_bits(64).fmt(), "0x40");
  EXPECT_EQ(M::from_bits(0xC1).fmt(), "SHIFT | 0xc0");
  EXPECT_EQ(M::NONE.fmt(), "");
  EXPECT_EQ((KeyEventState::KEYPAD | KeyEventState::NUM_LOCK).fmt(), "KEYPAD | NUM_LOCK");
  EXPECT_EQ(KeyEventState::from_bits(8).fmt(), "0x8");

  // Worked values: CONTROL is 2, so "CONTROL | 0x08" reads as 10. Surrounding and inner spaces are
  // ignored, so SHIFT|ALT gives 1 + 4 = 5. NONE adds 0, leaving META as 32.
  const std::pair<std::string_view, uint8_t> reads[] = {
      {"", 0}, {"NONE", 0}, {"CONTROL | 0x08", 10}, {" SHIFT|ALT ", 5}, {"META | NONE", 32}, {"0xff", 255},
  };
  for (const auto& [text, bits] : reads) {
    auto got = M::parse(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().message();
    EXPECT_EQ(got->bits, bits) << text;
  }
  // Rejected inputs include dangling or doubled separators, lower-case names, a name from the
  // other flag type, empty or bad hex, and hex above eight bits.
  for (std::string_view bad : {"SHIFT |", "| SHIFT", "shift", "KEYPAD", "0x", "0xfg", "0x100", "SHIFT || ALT"})
    EXPECT_FALSE(M::parse(bad).has_value()) << bad;
  EXPECT_EQ(KeyEventState::parse("CAPS_LOCK | KEYPAD")->bits, 3);
  EXPECT_FALSE(KeyEventState::parse("SHIFT").has_value());
  // Every value prints into text that reads back as the same value.
  for (unsigned b = 0; b < 256; ++b) {
    auto m = M::from_bits(static_cast<uint8_t>(b));
    EXPECT_EQ(M::parse(m.fmt())->bits, b) << m.fmt();
  }
}

TEST(EncodeCharKey, LegacyAndKittyForms) {
  struct Case {
    char32_t c;
    KeyModifiers mods;
    bool kitty;
    std::string_view bytes;
  };
  // Legacy form: control maps through ctrl_byte in either letter case, and alt prefixes ESC. A
  // character with no control byte, or any non-ASCII one, is sent as plain UTF-8, and SUPER and
  // META are dropped. Kitty form sends CSI, the code point, then 1 plus shift 1, alt 2, control 4:
  // control alone gives 5, all three give 8, and SUPER adds nothing.
  const Case cases[] = {
      {U'[', M::CONTROL, false, "\x1b"},
      {U'a', M::CONTROL, false, "\x01"},
      {U'A', M::CONTROL, false, "\x01"},
      {U' ', M::CONTROL, false, std::string_view("\0", 1)},
      {U'?', M::CONTROL, false, "\x7f"},
      {U'a', M::ALT, false, "\x1b" "a"},
      {U'a', M::ALT | M::CONTROL, false, "\x1b\x01"},
      {U'é', M::ALT, false, "\xc3\xa9"},
      {U'é', M::CONTROL, false, "\xc3\xa9"},
      {U'!', M::CONTROL, false, "!"},
      {U'a', M::SUPER | M::META, false, "a"},
      {U'a', M::CONTROL, true, "\x1b[97;5u"},
      {U'a', M::NONE, true, "\x1b[97;1u"},
      {U'a', M::SHIFT | M::ALT | M::CONTROL | M::SUPER, true, "\x1b[97;8u"},
      {U'é', M::ALT, true, "\x1b[233;3u"},
  };
  for (const auto& c : cases) {
    std::string out;
    encode_char_key(out, c.c, c.mods, c.kitty);
    EXPECT_EQ(out, c.bytes) << "U+" << std::hex << static_cast<uint32_t>(c.c) << " mods " << c.mods.fmt()
                            << " kitty " << c.kitty;
  }
}

TEST(EncodeCharKey, CtrlByteTable) {
  // All characters in each string map to the same byte.
  const std::pair<std::string_view, int> rows[] = {
      {" 2@`", 0x00}, {"3[{", 0x1B}, {"4\\|", 0x1C}, {"5]}", 0x1D}, {"6^~", 0x1E}, {"/7_", 0x1F}, {"8?", 0x7F},
  };
  for (const auto& [chars, byte] : rows)
    for (char c : chars) EXPECT_EQ(ctrl_byte(static_cast<char32_t>(c)), byte) << c;
  // Letters of either case map to their place in the alphabet: 'h' gives 8 and 'Z' gives 26.
  EXPECT_EQ(ctrl_byte(U'h'), 0x08);
  EXPECT_EQ(ctrl_byte(U'Z'), 0x1A);
  for (char32_t c : {U'1', U'9', U'0', U'!', U'é', U'\t'}) EXPECT_FALSE(ctrl_byte(c).has_value());
}

TEST(DeserializeKeyStr, ParsesStringsAndRefusesOtherTypes) {
  // A JSON string goes through parse_key with its error message unchanged; any other JSON type is
  // refused.
  EXPECT_EQ(*deserialize_key_str(nlohmann::ordered_json("<C-a>")), key(KeyCode::character('a'), M::CONTROL));
  auto bad = deserialize_key_str(nlohmann::ordered_json("<x-a>"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Wrong key modifier: \"x\"");
  EXPECT_FALSE(deserialize_key_str(nlohmann::ordered_json(5)).has_value());
}

}  // namespace
}  // namespace zurno::term
