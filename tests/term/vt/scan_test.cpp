/*
 * Tests a byte-stream scanner that splits terminal data into tokens (text, controls, ESC, CSI,
 * OSC, DCS, and in input mode alt keys, SS3 and X10 mouse reports). `describe` renders each token
 * as a short string so whole token streams can be compared at once, and `run`/`run_output` feed
 * chunks to a scanner whose state carries over between chunks. A table of cases checks single
 * streams in output or input mode. The other tests check parameter limits, parameter accessors,
 * oversized strings, `pending_input` round trips, that chunking does not change the result, where
 * text runs end, and random input.
 */
#include "term/vt/scan.hpp"

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zurno::term::vt {
namespace {

// Records tokens as short texts so that whole streams compare in one assertion.
std::string describe(const ScanToken& t) {
  // Keeps printable ASCII from 0x21 to 0x7E as is and writes every other byte, space included, as
  // two hex digits in angle brackets, so a space reads as `<20>`, as in the `Text(<20>b)` case.
  auto hex = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if (c >= 0x21 && c < 0x7F) {
        out.push_back(static_cast<char>(c));
      } else {
        out += fmt::format("<{:02X}>", c);
      }
    }
    return out;
  };
  switch (t.kind) {
    case TokenKind::Text: return "Text(" + hex(t.bytes) + ")";
    case TokenKind::Control: return fmt::format("Control({:02X})", t.byte);
    // The intermediate is printed as a number: '(' shows as 40, and the table expects 255 when two
    // intermediates were seen.
    case TokenKind::Esc: return fmt::format("Esc({},{})", t.inter, static_cast<char>(t.byte));
    case TokenKind::Csi: {
      const Params& p = *t.params;
      std::string s = fmt::format("Csi({}", static_cast<char>(p.final_));
      if (p.prefix) s += fmt::format(" pre={}", static_cast<char>(p.prefix));
      if (p.inter) s += fmt::format(" inter={}", p.inter);
      for (std::size_t i = 0; i < p.len; ++i) {
        // The first slot is preceded by a space, and later slots by ':' when `is_sub` marks them
        // or ';' otherwise. An omitted slot prints as `_`, so ESC [ ;5H renders as `Csi(H _;5)`.
        s += i == 0 ? " " : (p.is_sub(i) ? ":" : ";");
        s += p.is_given(i) ? std::to_string(p.values[i]) : "_";
      }
      if (p.invalid) s += " invalid";
      return s + ")";
    }
    case TokenKind::Osc: return "Osc(" + hex(t.bytes) + ")";
    case TokenKind::Dcs: return "Dcs(" + hex(t.bytes) + ")";
    case TokenKind::AltChar: return fmt::format("Alt(U+{:04X})", static_cast<std::uint32_t>(t.ch));
    case TokenKind::Ss3: return fmt::format("Ss3({})", static_cast<char>(t.byte));
    case TokenKind::X10Mouse: return "X10(" + hex(t.bytes) + ")";
  }
  // Reached only if `kind` holds a value that no case above names.
  return "?";
}

// Every chunk goes to the same scanner in order, so a sequence cut across chunks must still come
// out as one token.
std::vector<std::string> run(Scanner& s, std::initializer_list<std::string_view> chunks) {
  std::vector<std::string> out;
  for (auto c : chunks) s.scan(c, [&](const ScanToken& t) { out.push_back(describe(t)); });
  return out;
}

// Uses a fresh default-constructed scanner, so no state is left from earlier calls.
std::vector<std::string> run_output(std::initializer_list<std::string_view> chunks) {
  Scanner s;
  return run(s, chunks);
}

using V = std::vector<std::string>;

// `input_mode` is passed to the Scanner constructor. `want` lists the described tokens in the
// order they are emitted, and an empty `want` means the bytes are dropped.
struct Case {
  const char* name;
  std::vector<std::string_view> chunks;
  bool input_mode;
  V want;
};

TEST(Scanner, TokenStreams) {
  const std::vector<Case> cases = {
      {"utf8 split across chunks", {"a\xE2\x82", "\xAC b"}, false, {"Text(a)", "Text(<E2><82><AC>)", "Text(<20>b)"}},
      {"broken utf8 dropped", {"\xE2\x82X"}, false, {"Text(X)"}},
      {"lone 0x8D is a control", {"\x8D"}, false, {"Control(8D)"}},
      {"lone 0x85 is dropped", {"\x85"}, false, {}},
      {"held 0x8D reported on failure", {"\xE2", "\x8Dz"}, false, {"Control(8D)", "Text(z)"}},
      {"overlong and surrogate refused", {"\xC0\xAF\xE0\x80\x80\xED\xA0\x80q"}, false, {"Text(q)"}},
      {"sub-parameters", {"\x1b[1;2:3m"}, false, {"Csi(m 1;2:3)"}},
      {"empty first slot", {"\x1b[;5H"}, false, {"Csi(H _;5)"}},
      {"value saturates", {"\x1b[99999999999m"}, false, {"Csi(m 4294967295)"}},
      {"prefix after value is invalid", {"\x1b[1?h"}, false, {"Csi(h 1 invalid)"}},
      {"control inside CSI", {"\x1b[\nA"}, false, {"Control(0A)", "Csi(A)"}},
      {"DEL inside CSI ignored", {"\x1b[2\x7f" "J"}, false, {"Csi(J 2)"}},
      {"ESC restarts a CSI", {"\x1b[12\x1b[3m"}, false, {"Csi(m 3)"}},
      {"high byte abandons CSI", {"\x1b[1\xC3z"}, false, {"Text(z)"}},
      {"intermediates", {"\x1b[2 q\x1b[1 !p"}, false, {"Csi(q inter=32 2)", "Csi(p inter=255 1)"}},
      {"private prefix", {"\x1b[?1049h\x1b[>1u"}, false, {"Csi(h pre=? 1049)", "Csi(u pre=> 1)"}},
      {"OSC ended by BEL", {"\x1b]0;t\x07"}, false, {"Osc(0;t)"}},
      {"OSC ended by ST", {"\x1b]0;t\x1b\\"}, false, {"Osc(0;t)"}},
      {"OSC keeps a stray ESC", {"\x1b]a\x1b" "b\x07"}, false, {"Osc(a<1B>b)"}},
      {"OSC ended by lone 0x9C", {"\x1b]0;t\x9Cz"}, false, {"Osc(0;t)", "Text(z)"}},
      {"0x9C inside UTF-8 does not end OSC", {"\x1b]0;\xC5\x9C\x07"}, false, {"Osc(0;<C5><9C>)"}},
      {"DCS ignores BEL", {"\x1bPq\x07x\x1b\\"}, false, {"Dcs(q<07>x)"}},
      {"SOS/PM/APC swallowed", {"\x1b_abc\x1b\\d\x1b^x\x1b\\\x1bXy\x1b\\"}, false, {"Text(d)"}},
      {"ESC sequences", {"\x1b" "7\x1b(0\x1b#8\x1b" "c"}, false, {"Esc(0,7)", "Esc(40,0)", "Esc(35,8)", "Esc(0,c)"}},
      {"two intermediates", {"\x1b( )B"}, false, {"Esc(255,B)"}},
      {"ESC ESC starts over in output", {"\x1b\x1b" "7"}, false, {"Esc(0,7)"}},
      {"ESC O in output mode", {"\x1bOP"}, false, {"Esc(0,O)", "Text(P)"}},
      {"control after ESC", {"\x1b\r"}, false, {"Control(0D)"}},
      {"alt char", {"\x1bx"}, true, {"Alt(U+0078)"}},
      {"alt UTF-8 char split", {"\x1b\xC3", "\xA9"}, true, {"Alt(U+00E9)"}},
      {"ESC ESC in input mode", {"\x1b\x1b"}, true, {"Control(1B)"}},
      {"SS3 key", {"\x1bOP"}, true, {"Ss3(P)"}},
      {"X10 mouse", {"\x1b[M !!"}, true, {"X10(<20>!!)"}},
      {"X10 mouse split", {"\x1b[M", "\x01", "\xff\x80"}, true, {"X10(<01><FF><80>)"}},
      {"CSI M with params is a CSI", {"\x1b[1;2M"}, true, {"Csi(M 1;2)"}},
  };
  // Each case gets its own scanner, so a sequence left unfinished by one case cannot affect the
  // next.
  for (const auto& c : cases) {
    Scanner s(c.input_mode);
    V got;
    for (auto ch : c.chunks) s.scan(ch, [&](const ScanToken& t) { got.push_back(describe(t)); });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// With 33 slots the block is flagged invalid and `len` stays at 32. Exactly 32 slots is accepted.
TEST(Scanner, ThirtyThreeParametersMarkTheBlockInvalid) {
  std::string seq = "\x1b[";
  // Builds `1;1;...;1` with one leading `1` and 32 more `;1`, 33 slots in all.
  for (int i = 0; i < 33; ++i) seq += (i ? ";1" : "1");
  seq += "m";
  Params got;
  Scanner s;
  s.scan(seq, [&](const ScanToken& t) { got = *t.params; });
  EXPECT_TRUE(got.invalid);
  EXPECT_EQ(got.len, 32);

  std::string ok = "\x1b[";
  for (int i = 0; i < 32; ++i) ok += (i ? ";1" : "1");
  ok += "m";
  // Reuses the scanner that just reported an invalid block, which shows the next CSI starts with
  // clean parameters.
  s.scan(ok, [&](const ScanToken& t) { got = *t.params; });
  EXPECT_FALSE(got.invalid);
  EXPECT_EQ(got.len, 32);
}

TEST(Scanner, ParamsAccessors) {
  Params got;
  Scanner s;
  // Slot 0 is empty, slot 1 exceeds 16 bits, slot 2 is 7, and there is no slot 3.
  s.scan("\x1b[;70000;7m", [&](const ScanToken& t) { got = *t.params; });
  EXPECT_EQ(got.get(0), std::nullopt);
  // `get_u16_or` falls back to the default 9 for an omitted slot, and it clamps 70000 to 65535
  // rather than wrapping.
  EXPECT_EQ(got.get_u16_or(0, 9), 9);
  EXPECT_EQ(got.get_u16_or(1, 9), 65535);
  EXPECT_EQ(got.get(2), 7u);
  EXPECT_EQ(got.get(3), std::nullopt);
  // `final_` 109 is 'm'. `given` 0x6 has bits 1 and 2 set, because slot 0 was omitted. The omitted
  // slot still stores 0.
  EXPECT_EQ(debug_string(got),
            "Params { prefix: 0, inter: 0, final_: 109, values: [0, 70000, 7], given: 0x6, subs: 0x0, len: 3, "
            "invalid: false }");
}

TEST(Scanner, OversizedStringIsDroppedAndItsTailReadAsOutput) {
  std::string body(Scanner::kMaxString + 10, 'x');
  auto got = run_output({"\x1b]0;", body, "\x07"});
  // The first 65536 bytes (after ESC ]) are discarded; what follows is ordinary text and BEL.
  ASSERT_EQ(got.size(), 2u);
  // The OSC body holds `0;` plus `body`, which is kMaxString+12 bytes. The expected run is 10+2-1
  // = 11 x's, one byte fewer than what remains after the discarded prefix.
  EXPECT_EQ(got[0], "Text(" + std::string(body.size() + 2 - Scanner::kMaxString - 1, 'x') + ")");
  EXPECT_EQ(got[1], "Control(07)");
}

// `pending_input` must return bytes that, when fed to a fresh scanner of the same mode, put it in
// a state that tokenizes any continuation the same way.
TEST(Scanner, PendingInputRecreatesTheState) {
  struct P {
    std::string_view bytes;
    bool input_mode;
  };
  const std::vector<P> prefixes = {
      {"\x1b[?1;2", false}, {"\x1b[1:2;;3 ", false}, {"\x1b[1?", false}, {"\x1b[1 !", false},
      {"\xE2\x82", false},   {"\x1b", false},          {"\x1b(", false},    {"\x1b( )", false},
      {"\x1b]0;ab", false},  {"\x1b]0;ab\x1b", false}, {"\x1bPq", false},   {"\x1bPq\x1b", false},
      {"\x1b_ab", false},    {"\x1b_ab\x1b", false},  {"\x1bO", true},      {"\x1b[M!", true},
      {"\x1b\xE2\x82", true}, {"", false},
  };
  const std::string_view tails[] = {"m", "\x07", "\x1b\\", "\xAC" "x", "7", "!B", "zz"};
  for (const auto& p : prefixes) {
    Scanner a(p.input_mode);
    a.scan(p.bytes, [](const ScanToken&) {});
    // ESC _ comes back as ESC X and a doubled intermediate as two spaces; the rest verbatim.
    bool verbatim = p.bytes.substr(0, 2) != "\x1b_" && p.bytes.find(" !") == std::string_view::npos &&
                    p.bytes.find(" )") == std::string_view::npos;
    if (verbatim) {
      // Wraps the prefix in a Text token only to reuse `describe`'s hex escaping in the failure
      // message.
      EXPECT_EQ(a.pending_input(), p.bytes) << "prefix " << describe(ScanToken{TokenKind::Text, 0, 0, 0, p.bytes});
    }
    Scanner b(p.input_mode);
    // Feeding the replay back in must give the same pending bytes again, so the encoding is stable
    // even where it is not verbatim.
    b.scan(a.pending_input(), [](const ScanToken&) {});
    EXPECT_EQ(b.pending_input(), a.pending_input());
    for (auto tail : tails) {
      // The scanners are copied so that each tail starts from the same saved state.
      Scanner a2 = a;
      Scanner b2 = b;
      EXPECT_EQ(run(a2, {tail}), run(b2, {tail})) << "prefix " << describe(ScanToken{TokenKind::Text, 0, 0, 0, p.bytes});
    }
  }
}

TEST(Scanner, ChunkingDoesNotChangeTheTokens) {
  // Any split of a stream gives the same tokens once adjacent text runs are merged.
  const std::string stream =
      "ab\xE2\x82\xAC\x1b[1;31mred\x1b[0m\r\n\x1b]2;t\xC5\x9Ct\x07\xF0\x9F\x98\x80\x1bP1\x1b\\z\x1b(0q";
  // Adjacent Text tokens are joined because a chunk boundary may split one run into several
  // tokens. Every other token is compared exactly.
  auto merged = [](Scanner& s, const std::vector<std::string_view>& chunks) {
    std::vector<std::string> out;
    std::string text;
    for (auto c : chunks) {
      s.scan(c, [&](const ScanToken& t) {
        if (t.kind == TokenKind::Text) {
          text += t.bytes;
          return;
        }
        // `std::exchange` hands over the buffered text and leaves the buffer empty for the next
        // run.
        if (!text.empty()) out.push_back("Text:" + std::exchange(text, {}));
        out.push_back(describe(t));
      });
    }
    if (!text.empty()) out.push_back("Text:" + text);
    return out;
  };
  Scanner whole;
  auto want = merged(whole, {stream});
  // `cut1` takes every position and `cut2` every third position from `cut1` on, so the first or
  // middle chunk may be empty, and every escape sequence and UTF-8 character is cut somewhere.
  for (std::size_t cut1 = 0; cut1 <= stream.size(); ++cut1) {
    for (std::size_t cut2 = cut1; cut2 <= stream.size(); cut2 += 3) {
      Scanner s;
      std::string_view v(stream);
      auto got = merged(s, {v.substr(0, cut1), v.substr(cut1, cut2 - cut1), v.substr(cut2)});
      ASSERT_EQ(got, want) << "cuts " << cut1 << "," << cut2;
    }
  }
}

TEST(Scanner, ATextRunEndsAtTheFirstByteThatIsNotText) {
  // Runs are scanned a word at a time: every byte value at every place in a word.
  for (std::size_t pos = 0; pos < 24; ++pos) {
    for (int b = 0; b < 256; ++b) {
      std::string stream;
      // The base stream is 24 printable bytes, '!' through '8', so every position holds ordinary
      // text until `b` is placed.
      for (std::size_t i = 0; i < 24; ++i) stream.push_back(static_cast<char>('!' + i));
      stream[pos] = static_cast<char>(b);
      std::vector<ScanToken> tokens;
      Scanner s;
      s.scan(stream, [&](const ScanToken& t) { tokens.push_back(t); });
      ASSERT_FALSE(tokens.empty());
      const ScanToken& first = tokens.front();
      // A printable byte, space included, keeps the whole stream as one ASCII run. Any other byte
      // must end the run right before it. At position 0 only the non-emptiness check applies.
      if (b >= 0x20 && b < 0x7F) {
        ASSERT_EQ(tokens.size(), 1u) << "byte " << b << " at " << pos;
        EXPECT_EQ(first.bytes, stream);
        EXPECT_TRUE(first.ascii);
      } else if (pos > 0) {
        ASSERT_EQ(first.kind, TokenKind::Text) << "byte " << b << " at " << pos;
        EXPECT_EQ(first.bytes, stream.substr(0, pos)) << "byte " << b << " at " << pos;
        EXPECT_TRUE(first.ascii);
      }
    }
  }
  Scanner s;
  std::vector<std::pair<std::string, bool>> got;
  s.scan("plain text\r\nand \xE2\x82\xAC text", [&](const ScanToken& t) {
    if (t.kind == TokenKind::Text) got.emplace_back(std::string(t.bytes), t.ascii);
  });
  // The run containing UTF-8 reports `ascii` false. CR and LF split the runs but are not collected
  // here.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"plain text", true}, {"and \xE2\x82\xAC text", false}}));
}

TEST(Scanner, RandomBytesNeverBreakTheScanner) {
  // A fixed seed makes each failure reproducible.
  std::mt19937_64 rng(0x5eed);
  for (bool input_mode : {false, true}) {
    Scanner s(input_mode);
    std::size_t tokens = 0;
    std::string chunk;
    for (int round = 0; round < 400; ++round) {
      // The chunk size ranges from 0 to 8191, so empty chunks are also fed.
      chunk.resize(rng() % 8192);
      for (auto& c : chunk) {
        // Bias toward the bytes that drive the state machine.
        std::uint64_t r = rng();
        static constexpr char interesting[] = "\x1b[]P^_X;:?>0123456789\x07\x9c\x8d\\mHMO\xe2\x82\xac\xf0\x9f";
        // When the low two bits of `r` are zero (one byte in four), a byte is taken from the
        // table, with `sizeof - 1` skipping the terminating NUL. Otherwise bits 16 to 23 of `r`
        // give a random byte.
        c = (r & 3) == 0 ? interesting[(r >> 8) % (sizeof(interesting) - 1)] : static_cast<char>(r >> 16);
      }
      s.scan(chunk, [&](const ScanToken& t) {
        ++tokens;
        if (t.kind == TokenKind::Text) {
          // A Text token must never be empty, and OSC or DCS bodies never exceed kMaxString.
          ASSERT_FALSE(t.bytes.empty());
        }
        if (t.kind == TokenKind::Osc || t.kind == TokenKind::Dcs) {
          ASSERT_LE(t.bytes.size(), Scanner::kMaxString);
        }
      });
      // Whatever state the scanner is in, the bytes it would replay stay within kMaxString plus 4.
      ASSERT_LE(s.pending_input().size(), Scanner::kMaxString + 4);
    }
    EXPECT_GT(tokens, 0u);
  }
}

}  // namespace
}  // namespace zurno::term::vt
