#pragma once
// The escape-sequence scanner: cuts a byte stream into tokens of the terminal control language
// (text runs, control bytes, ESC, CSI, OSC and DCS sequences; in input mode also Alt-characters,
// SS3 keys and X10 mouse reports) and hands each to a performer, in stream order.
//
// A scanner keeps only what it needs to continue a sequence cut by a chunk boundary; it never fails
// and never allocates per token. Tokens borrow from the chunk and from the scanner's buffers and are
// valid only during the performer's call. Not thread-safe: one owner at a time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "term/vt/params.hpp"

namespace zurno::term::vt {

enum class ScanState : std::uint8_t {
  Ground,
  Utf8,
  Escape,
  EscapeIntermediate,
  AltUtf8,
  Csi,
  Osc,
  OscEscape,
  Dcs,
  DcsEscape,
  IgnoreString,
  IgnoreStringEscape,
  Ss3,
  X10Mouse,
};

enum class TokenKind : std::uint8_t { Text = 0, Control, Esc, Csi, Osc, Dcs, AltChar, Ss3, X10Mouse };

struct ScanToken {
  TokenKind kind = TokenKind::Text;
  std::uint8_t byte = 0;    // Control: the byte; Esc: the final; Ss3: the byte after ESC O
  std::uint8_t inter = 0;   // Esc: intermediate (0 none, 255 more than one)
  char32_t ch = 0;          // AltChar: the character
  std::string_view bytes;   // Text: the run; Osc/Dcs: the string; AltChar: its UTF-8; X10Mouse: 3 bytes
  bool ascii = false;       // Text: the run is printable ASCII only
  const Params* params = nullptr;  // Csi
};

// Length of the UTF-8 sequence a lead byte starts: 2, 3, 4, or 0 when it is not a lead byte.
constexpr int utf8_seq_len(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}
constexpr bool is_utf8_cont(std::uint8_t b) { return (b & 0xC0) == 0x80; }
// Whether the 8 bytes at p are all printable ASCII (0x20-0x7E), tested as one word: a byte below
// 0x20 borrows into its top bit when 0x20 is taken from it, one above 0x7E carries into it when 1
// is added, and a byte from 0x80 up has it set already.
inline bool all_printable_ascii(const std::uint8_t* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kTops = 0x8080808080808080ull;
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  const std::uint64_t below = (w - kOnes * 0x20) & ~w;
  const std::uint64_t above = (w + kOnes) | w;
  return ((below | above) & kTops) == 0;
}
// Where the run of printable ASCII that starts at s[i] ends (at most n). Most output is such text:
// eight bytes at a time while it lasts.
inline std::size_t printable_ascii_end(const std::uint8_t* s, std::size_t i, std::size_t n) {
  while (i + 8 <= n && all_printable_ascii(s + i)) i += 8;
  while (i < n && s[i] >= 0x20 && s[i] < 0x7F) ++i;
  return i;
}
// Whether n bytes (n = utf8_seq_len(p[0])) form one valid UTF-8 scalar (no overlongs, no surrogates).
bool utf8_valid(const std::uint8_t* p, int n);
char32_t utf8_decode(const std::uint8_t* p, int n);

class Scanner {
 public:
  static constexpr std::size_t kMaxString = 65536;

  explicit Scanner(bool input_mode = false) : input_mode_(input_mode) {}

  // Back to a fresh output-mode scanner.
  void reset() { *this = Scanner(); }
  // Moves the scanner out of its owner, leaving a fresh output-mode scanner behind.
  static Scanner take(Scanner& owner) {
    Scanner out = std::move(owner);
    owner.reset();
    return out;
  }

  // Runs over one chunk, calling `perform(const ScanToken&)` once per token.
  template <class Performer>
  void scan(std::string_view chunk, Performer&& perform);

  // The bytes of the unfinished sequence; a fresh scanner of the same mode fed with them ends up in
  // an equivalent state.
  std::string pending_input() const;

  ScanState state() const { return state_; }
  bool in_escape() const { return state_ == ScanState::Escape; }
  void to_ground() { state_ = ScanState::Ground; }
  bool input_mode() const { return input_mode_; }

  // Appends to the OSC/DCS/ignored string; a string that would pass kMaxString is discarded and
  // the scanner returns to Ground, so the rest is read as ordinary output.
  void push_str_byte(std::uint8_t b) {
    if (string_.size() < kMaxString) {
      string_.push_back(static_cast<char>(b));
    } else {
      string_.clear();
      state_ = ScanState::Ground;
    }
  }

 private:
  template <class P>
  std::size_t ground(const std::uint8_t* s, std::size_t i, std::size_t n, P& perform);
  template <class P>
  void utf8_byte(std::uint8_t b, P& perform, bool& reexamine);
  template <class P>
  void escape_byte(std::uint8_t b, P& perform);
  template <class P>
  void csi_byte(std::uint8_t b, P& perform);
  void osc_byte(std::uint8_t b, bool& done);
  template <class P>
  static void control(std::uint8_t b, P& perform) {
    ScanToken t;
    t.kind = TokenKind::Control;
    t.byte = b;
    perform(static_cast<const ScanToken&>(t));
  }
  void open_string(ScanState st) {
    string_.clear();
    osc_utf8_left_ = 0;
    state_ = st;
  }

  std::string string_;
  Params params_;
  std::array<std::uint8_t, 4> utf8_{};
  std::uint8_t utf8_held_ = 0;
  std::uint8_t utf8_need_ = 0;
  std::array<std::uint8_t, 2> x10_{};
  std::uint8_t x10_count_ = 0;
  bool input_mode_ = false;
  ScanState state_ = ScanState::Ground;
  std::uint8_t esc_inter_ = 0;
  // Continuation bytes still due inside the OSC string: a 0x9C among them is text, not a terminator.
  std::uint8_t osc_utf8_left_ = 0;
};

// ---- implementation (templates) ----

template <class P>
std::size_t Scanner::ground(const std::uint8_t* s, std::size_t i, std::size_t n, P& perform) {
  std::uint8_t b = s[i];
  if (b == 0x1B) {
    state_ = ScanState::Escape;
    return i + 1;
  }
  if ((b >= 0x20 && b < 0x7F) || b >= 0xC2) {
    std::size_t j = i;
    bool ascii = true;
    while (j < n) {
      j = printable_ascii_end(s, j, n);
      if (j == n) break;
      std::uint8_t c = s[j];
      if (c >= 0xC2) {
        int l = utf8_seq_len(c);
        if (l != 0 && j + l <= n && utf8_valid(s + j, l)) {
          j += l;
          ascii = false;
          continue;
        }
      }
      break;
    }
    if (j > i) {
      ScanToken t;
      t.kind = TokenKind::Text;
      t.bytes = std::string_view(reinterpret_cast<const char*>(s + i), j - i);
      t.ascii = ascii;
      perform(static_cast<const ScanToken&>(t));
      return j;
    }
    // A lead byte that cannot start a run: keep it when its sequence runs past the chunk.
    int l = utf8_seq_len(b);
    if (l != 0 && i + l > n) {
      bool all_cont = true;
      for (std::size_t k = i + 1; k < n; ++k) all_cont = all_cont && is_utf8_cont(s[k]);
      if (all_cont) {
        utf8_held_ = 0;
        for (std::size_t k = i; k < n; ++k) utf8_[utf8_held_++] = s[k];
        utf8_need_ = static_cast<std::uint8_t>(l);
        state_ = ScanState::Utf8;
        return n;
      }
    }
    return i + 1;
  }
  if (b < 0x20 || b == 0x7F || b == 0x8D) control(b, perform);
  return i + 1;
}

template <class P>
void Scanner::utf8_byte(std::uint8_t b, P& perform, bool& reexamine) {
  bool alt = state_ == ScanState::AltUtf8;
  if (is_utf8_cont(b)) {
    utf8_[utf8_held_++] = b;
    if (utf8_held_ < utf8_need_) return;
    reexamine = false;
  } else {
    reexamine = true;
  }
  state_ = ScanState::Ground;
  if (!reexamine && utf8_valid(utf8_.data(), utf8_need_)) {
    ScanToken t;
    t.kind = alt ? TokenKind::AltChar : TokenKind::Text;
    t.bytes = std::string_view(reinterpret_cast<const char*>(utf8_.data()), utf8_need_);
    t.ch = utf8_decode(utf8_.data(), utf8_need_);
    perform(static_cast<const ScanToken&>(t));
  } else {
    for (std::uint8_t k = 0; k < utf8_held_; ++k) {
      if (utf8_[k] == 0x8D) control(0x8D, perform);
    }
  }
  utf8_held_ = 0;
}

template <class P>
void Scanner::escape_byte(std::uint8_t b, P& perform) {
  if (b == '[') {
    params_.clear();
    state_ = ScanState::Csi;
    return;
  }
  if (input_mode_) {
    if (b == 0x1B) {
      state_ = ScanState::Ground;
      control(0x1B, perform);
    } else if (b == 'O') {
      state_ = ScanState::Ss3;
    } else if (b < 0x80) {
      state_ = ScanState::Ground;
      ScanToken t;
      t.kind = TokenKind::AltChar;
      t.ch = b;
      t.bytes = std::string_view(reinterpret_cast<const char*>(&b), 1);
      perform(static_cast<const ScanToken&>(t));
    } else if (int l = utf8_seq_len(b); l != 0) {
      utf8_[0] = b;
      utf8_held_ = 1;
      utf8_need_ = static_cast<std::uint8_t>(l);
      state_ = ScanState::AltUtf8;
    } else {
      state_ = ScanState::Ground;
    }
    return;
  }
  if (b == 0x1B) return;  // the sequence starts over
  if (b >= 0x20 && b <= 0x2F) {
    esc_inter_ = b;
    state_ = ScanState::EscapeIntermediate;
  } else if (b == '^' || b == '_' || b == 'X') {
    open_string(ScanState::IgnoreString);
  } else if (b == 'P') {
    open_string(ScanState::Dcs);
  } else if (b == ']') {
    open_string(ScanState::Osc);
  } else if (b >= 0x30 && b <= 0x7E) {
    state_ = ScanState::Ground;
    ScanToken t;
    t.kind = TokenKind::Esc;
    t.byte = b;
    perform(static_cast<const ScanToken&>(t));
  } else if (b < 0x20 || b == 0x7F) {
    state_ = ScanState::Ground;
    control(b, perform);
  } else {
    state_ = ScanState::Ground;
  }
}

template <class P>
void Scanner::csi_byte(std::uint8_t b, P& perform) {
  if (b >= '0' && b <= '9') {
    params_.push_digit(static_cast<std::uint8_t>(b - '0'));
  } else if (b == ';') {
    params_.push_sep();
  } else if (b == ':') {
    params_.push_sub();
  } else if (b >= '<' && b <= '?') {
    if (params_.prefix == 0 && params_.len == 0) {
      params_.prefix = b;
    } else {
      params_.invalid = true;
    }
  } else if (b >= 0x20 && b <= 0x2F) {
    params_.inter = params_.inter == 0 ? b : 255;
  } else if (b == 'M' && input_mode_ && params_.is_empty()) {
    x10_count_ = 0;
    state_ = ScanState::X10Mouse;
  } else if (b >= 0x40 && b <= 0x7E) {
    params_.final_ = b;
    state_ = ScanState::Ground;
    ScanToken t;
    t.kind = TokenKind::Csi;
    t.byte = b;
    t.params = &params_;
    perform(static_cast<const ScanToken&>(t));
  } else if (b == 0x1B) {
    state_ = ScanState::Escape;
  } else if (b < 0x20) {
    control(b, perform);
  } else if (b != 0x7F) {
    state_ = ScanState::Ground;
  }
}

template <class Performer>
void Scanner::scan(std::string_view chunk, Performer&& perform) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(chunk.data());
  const std::size_t n = chunk.size();
  std::size_t i = 0;
  auto emit_string = [&](TokenKind kind) {
    ScanToken t;
    t.kind = kind;
    t.bytes = string_;
    perform(static_cast<const ScanToken&>(t));
  };
  while (i < n) {
    std::uint8_t b = s[i];
    switch (state_) {
      case ScanState::Ground:
        i = ground(s, i, n, perform);
        continue;
      case ScanState::Utf8:
      case ScanState::AltUtf8: {
        bool reexamine = false;
        utf8_byte(b, perform, reexamine);
        if (reexamine) continue;
        break;
      }
      case ScanState::Escape:
        escape_byte(b, perform);
        break;
      case ScanState::EscapeIntermediate:
        if (b >= 0x20 && b <= 0x2F) {
          esc_inter_ = 255;
        } else if (b >= 0x30 && b <= 0x7E) {
          state_ = ScanState::Ground;
          ScanToken t;
          t.kind = TokenKind::Esc;
          t.byte = b;
          t.inter = esc_inter_;
          perform(static_cast<const ScanToken&>(t));
        } else {
          state_ = ScanState::Ground;
          if (b < 0x20 || b == 0x7F) control(b, perform);
        }
        break;
      case ScanState::Csi:
        // Parameters are the bulk of a CSI sequence: take digits and separators in a tight loop.
        while (i < n && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';')) {
          if (s[i] == ';') {
            params_.push_sep();
          } else {
            params_.push_digit(static_cast<std::uint8_t>(s[i] - '0'));
          }
          ++i;
        }
        if (i == n) return;
        csi_byte(s[i], perform);
        break;
      case ScanState::Osc: {
        bool done = false;
        osc_byte(b, done);
        if (done) {
          state_ = ScanState::Ground;
          emit_string(TokenKind::Osc);
        }
        break;
      }
      case ScanState::Dcs:
      case ScanState::IgnoreString:
        if (b == 0x1B) {
          state_ = state_ == ScanState::Dcs ? ScanState::DcsEscape : ScanState::IgnoreStringEscape;
        } else {
          push_str_byte(b);
        }
        break;
      case ScanState::OscEscape:
      case ScanState::DcsEscape:
      case ScanState::IgnoreStringEscape: {
        ScanState st = state_;
        if (b == '\\') {
          state_ = ScanState::Ground;
          if (st == ScanState::IgnoreStringEscape) {
            string_.clear();
          } else {
            emit_string(st == ScanState::OscEscape ? TokenKind::Osc : TokenKind::Dcs);
          }
          break;
        }
        state_ = st == ScanState::OscEscape ? ScanState::Osc
                 : st == ScanState::DcsEscape ? ScanState::Dcs
                                              : ScanState::IgnoreString;
        osc_utf8_left_ = 0;
        push_str_byte(0x1B);
        continue;  // the byte is looked at again in the string state
      }
      case ScanState::Ss3: {
        state_ = ScanState::Ground;
        ScanToken t;
        t.kind = TokenKind::Ss3;
        t.byte = b;
        perform(static_cast<const ScanToken&>(t));
        break;
      }
      case ScanState::X10Mouse:
        if (x10_count_ < 2) {
          x10_[x10_count_++] = b;
        } else {
          state_ = ScanState::Ground;
          std::array<std::uint8_t, 3> rep{x10_[0], x10_[1], b};
          x10_count_ = 0;
          ScanToken t;
          t.kind = TokenKind::X10Mouse;
          t.bytes = std::string_view(reinterpret_cast<const char*>(rep.data()), 3);
          perform(static_cast<const ScanToken&>(t));
        }
        break;
    }
    ++i;
  }
}

}  // namespace zurno::term::vt
