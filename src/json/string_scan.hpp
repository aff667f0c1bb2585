#pragma once
// The byte classes a JSON string is read and written by, shared by the writer and the text
// reader: the run of bytes that stand for themselves, and well-formed UTF-8 sequences.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zurno::json {

namespace scan {
inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
// The high bit of each zero byte of `v` set, and perhaps of bytes above a zero one (a borrow): the
// lowest set bit is exact.
inline constexpr std::uint64_t zero_bytes(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }
}  // namespace scan

// The first byte at or after `at` that is one of `Cs`, or the text's size; eight bytes at a time.
template <char... Cs>
inline std::size_t find_any(std::string_view s, std::size_t at) {
  using namespace scan;
  while (at + sizeof(std::uint64_t) <= s.size()) {
    std::uint64_t v = 0;
    std::memcpy(&v, s.data() + at, sizeof v);
    std::uint64_t hits = (zero_bytes(v ^ (kOnes * static_cast<unsigned char>(Cs))) | ...);
    if (hits != 0) {
      if constexpr (std::endian::native == std::endian::little) return at + std::countr_zero(hits) / 8;
      break;  // the bytes below find it
    }
    at += sizeof v;
  }
  while (at < s.size() && ((s[at] != Cs) && ...)) ++at;
  return at;
}

// Where the run of bytes that a string holds as they are (printable ASCII but the quote and the
// backslash) that starts at `at` ends; eight bytes at a time while they last.
inline std::size_t plain_run_end(std::string_view s, std::size_t at) {
  using namespace scan;
  auto has_zero = zero_bytes;
  while (at + sizeof(std::uint64_t) <= s.size()) {
    std::uint64_t v = 0;
    std::memcpy(&v, s.data() + at, sizeof v);
    // A byte below 0x20 or from 0x80, a quote or a backslash ends the run.
    if (((v - kOnes * 0x20) | v | has_zero(v ^ (kOnes * '"')) | has_zero(v ^ (kOnes * '\\'))) & kHighs) break;
    at += sizeof v;
  }
  while (at < s.size()) {
    auto c = static_cast<unsigned char>(s[at]);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
    ++at;
  }
  return at;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there are not one.
// Overlong forms, surrogates and scalars above U+10FFFF are invalid. `bad_at` receives how many
// bytes belong to the invalid prefix (at least 1), which one replacement character stands for.
inline std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad_at) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = b(i);
  std::size_t len;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    bad_at = 1;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    bool ok = i + k < s.size() && b(i + k) >= (k == 1 ? lo : 0x80) && b(i + k) <= (k == 1 ? hi : 0xBF);
    if (!ok) {
      bad_at = k;
      return 0;
    }
  }
  return len;
}

}  // namespace zurno::json
