#pragma once
// The parameter block of one CSI sequence as the scanner read it. Plain data, copied freely;
// performers read it through `get` / `get_u16_or` and must ignore a block marked `invalid`.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace zurno::term::vt {

struct Params {
  static constexpr std::size_t kMaxSlots = 32;
  static constexpr std::uint32_t kMaxValue = 4294967295u;

  std::uint8_t prefix = 0;  // '<', '=', '>' or '?'; 0 when none
  std::uint8_t inter = 0;   // intermediate 0x20..0x2F; 255 when more than one was seen
  std::uint8_t final_ = 0;
  std::array<std::uint32_t, kMaxSlots> values{};
  std::uint32_t given = 0;  // bit i: slot i had at least one digit
  std::uint32_t subs = 0;   // bit i: slot i was opened by ':' rather than ';'
  std::uint8_t len = 0;     // slots opened
  bool invalid = false;

  // Slots are zeroed as they are opened, so clearing touches only the header.
  void clear() {
    prefix = inter = final_ = 0;
    given = subs = 0;
    len = 0;
    invalid = false;
  }

  std::optional<std::uint32_t> get(std::size_t i) const {
    if (i < len && (given >> i & 1u)) return values[i];
    return std::nullopt;
  }
  std::uint16_t get_u16_or(std::size_t i, std::uint16_t def) const {
    auto v = get(i);
    if (!v) return def;
    return *v > 65535u ? std::uint16_t{65535} : static_cast<std::uint16_t>(*v);
  }
  bool is_given(std::size_t i) const { return i < len && (given >> i & 1u); }
  bool is_sub(std::size_t i) const { return i < len && (subs >> i & 1u); }
  bool is_empty() const { return len == 0 && prefix == 0 && inter == 0 && !invalid; }

  // Appends one decimal digit to the current slot, saturating at kMaxValue.
  void push_digit(std::uint8_t d) {
    if (len == 0) {
      len = 1;
      values[0] = 0;
    }
    std::size_t slot = len - 1u;
    std::uint32_t v = values[slot];
    values[slot] = v > 429496729u || v * 10u + d < v * 10u ? kMaxValue : v * 10u + d;
    given |= 1u << slot;
  }
  // ';': opens the next slot (an empty first slot is implied when none is open yet).
  void push_sep() {
    if (len == 0) {
      values[0] = 0;
      values[1] = 0;
      len = 2;
    } else if (len > 31) {
      invalid = true;
    } else {
      values[len++] = 0;
    }
  }
  // ':': as ';', and the new slot belongs to the value before it.
  void push_sub() {
    std::uint8_t before = len;
    push_sep();
    if (len != before) subs |= 1u << (len - 1u);
  }

  // The block written back as the bytes after ESC [ (prefix, slots, invalid mark, intermediate),
  // without the final byte; feeding them to a fresh scanner recreates an equivalent block.
  void write_pending(std::string& out) const;

  // Slots past `len` hold nothing and are not compared.
  bool operator==(const Params& o) const {
    if (prefix != o.prefix || inter != o.inter || final_ != o.final_ || given != o.given || subs != o.subs ||
        len != o.len || invalid != o.invalid) {
      return false;
    }
    for (std::size_t i = 0; i < len && i < kMaxSlots; ++i) {
      if (values[i] != o.values[i]) return false;
    }
    return true;
  }
};

// Debug text: "Params { prefix: .., inter: .., final_: .., values: [..], given: .., subs: .., len: ..,
// invalid: .. }", values listed up to `len`.
std::string debug_string(const Params& p);

}  // namespace zurno::term::vt

template <>
struct fmt::formatter<zurno::term::vt::Params> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zurno::term::vt::Params& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(zurno::term::vt::debug_string(p), ctx);
  }
};
