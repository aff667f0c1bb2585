/*
 * Holds the scanner's non-template parts: UTF-8 checking and decoding, the per-byte step inside an
 * OSC string, and the rebuilding of an unfinished sequence's bytes so that a fresh scanner fed
 * them resumes in the same state.
 */
#include "term/vt/scan.hpp"

namespace zurno::term::vt {

bool utf8_valid(const std::uint8_t* p, int n) {
  if (n < 2 || n > 4 || utf8_seq_len(p[0]) != n) return false;
  for (int k = 1; k < n; ++k) {
    if (!is_utf8_cont(p[k])) return false;
  }
  std::uint8_t b0 = p[0];
  std::uint8_t b1 = p[1];
  // Only the second byte needs range checks, because `utf8_seq_len` already settled the lead byte
  // and the length; for example, E0 80 80 is an overlong three-byte form.
  if (b0 == 0xE0 && b1 < 0xA0) return false;  // overlong
  if (b0 == 0xED && b1 > 0x9F) return false;  // surrogate
  if (b0 == 0xF0 && b1 < 0x90) return false;  // overlong
  if (b0 == 0xF4 && b1 > 0x8F) return false;  // above U+10FFFF
  return true;
}

char32_t utf8_decode(const std::uint8_t* p, int n) {
  if (n == 1) return p[0];
  char32_t c = p[0] & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (int k = 1; k < n; ++k) c = (c << 6) | (p[k] & 0x3F);
  return c;
}

void Scanner::osc_byte(std::uint8_t b, bool& done) {
  if (b == 0x1B) {
    state_ = ScanState::OscEscape;
    return;
  }
  // A C1 string terminator (0x9C) ends the string only outside a multibyte character; inside one
  // it is a continuation byte of the text.
  if (b == 0x07 || (b == 0x9C && osc_utf8_left_ == 0)) {
    done = true;
    return;
  }
  // This counts down due continuation bytes; any other byte restarts the count from its own
  // sequence length, which is 0 for ASCII or a stray byte.
  if (osc_utf8_left_ > 0 && is_utf8_cont(b)) {
    --osc_utf8_left_;
  } else {
    int l = utf8_seq_len(b);
    osc_utf8_left_ = l > 0 ? static_cast<std::uint8_t>(l - 1) : 0;
  }
  push_str_byte(b);
  // `push_str_byte` drops an overlong string and returns to Ground, so the count must not carry
  // over into later output.
  if (state_ == ScanState::Ground) osc_utf8_left_ = 0;
}

std::string Scanner::pending_input() const {
  std::string out;
  auto inter = [&](std::uint8_t v) {
    if (v == 255) {
      out += "  ";
    } else if (v != 0) {
      out.push_back(static_cast<char>(v));
    }
  };
  auto held = [&] { out.append(reinterpret_cast<const char*>(utf8_.data()), utf8_held_); };
  switch (state_) {
    case ScanState::Ground:
      break;
    case ScanState::Utf8:
      held();
      break;
    case ScanState::Escape:
      out = "\x1b";
      break;
    case ScanState::EscapeIntermediate:
      out = "\x1b";
      inter(esc_inter_);
      break;
    case ScanState::AltUtf8:
      out = "\x1b";
      held();
      break;
    case ScanState::Csi:
      out = "\x1b[";
      params_.write_pending(out);
      break;
    case ScanState::Osc:
    case ScanState::OscEscape:
      // In OscEscape an ESC is still held without being judged as the start of a terminator, so it
      // is written back after the string.
      out = "\x1b]" + string_;
      if (state_ == ScanState::OscEscape) out.push_back('\x1b');
      break;
    case ScanState::Dcs:
    case ScanState::DcsEscape:
      out = "\x1bP" + string_;
      if (state_ == ScanState::DcsEscape) out.push_back('\x1b');
      break;
    case ScanState::IgnoreString:
    case ScanState::IgnoreStringEscape:
      out = "\x1bX" + string_;
      if (state_ == ScanState::IgnoreStringEscape) out.push_back('\x1b');
      break;
    case ScanState::Ss3:
      out = "\x1bO";
      break;
    case ScanState::X10Mouse:
      out = "\x1b[M";
      // These are the report bytes gathered so far, at most two.
      out.append(reinterpret_cast<const char*>(x10_.data()), x10_count_);
      break;
  }
  return out;
}

}  // namespace zurno::term::vt
