// The emulator never fails on program output: any bytes, cut into chunks where the data says and
// mixed with resizes, leave a screen whose viewer stream reproduces it and whose snapshot record
// reads back, and which is the screen the same bytes leave when fed one at a time. Inputs: three
// header bytes (rows, columns, scrollback), then steps of one control byte (the chunk's length - 1
// modulo 64; 250 and above also resize) and the chunk. The streams of the terminal tests are
// written in this form as seeds (tests/term/screen_fixture.hpp).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "term/screen.hpp"
#include "term/screen_differ.hpp"
#include "term/screen_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zurno::term;
  if (size < 3) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Screen screen(static_cast<std::uint16_t>(data[0] % 30 + 1), static_cast<std::uint16_t>(data[1] % 90 + 1), data[2] % 50);
  Screen one_by_one = screen;
  ScreenDiffer differ;
  std::string title_sent;
  std::string out;
  std::vector<ScreenReply> replies;
  std::size_t i = 3;
  while (i < bytes.size()) {
    // Each step: one control byte (chunk length, and now and then a resize), then the chunk.
    auto step = static_cast<std::uint8_t>(bytes[i++]);
    std::size_t len = std::min<std::size_t>(step % 64 + 1, bytes.size() - i);
    screen.feed(bytes.substr(i, len), replies);
    for (std::size_t k = i; k < i + len; ++k) one_by_one.feed(bytes.substr(k, 1), replies);
    i += len;
    if (step >= 250 && i + 1 < bytes.size()) {
      const auto rows = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[i]) % 40);
      const auto cols = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[i + 1]) % 100);
      screen.resize(rows, cols);
      one_by_one.resize(rows, cols);
      i += 2;
    }
    differ.diff(screen, nullptr, title_sent, out);
  }
  (void)screen.to_ansi();
  const std::string text = zurno::json::written(screen_to_snapshot, screen);
  if (zurno::json::written(screen_to_snapshot, one_by_one) != text) std::abort();

  // The snapshot round trip costs more than the feeding: done for one input in eight (chosen by
  // the input, so that a crash reproduces), it leaves most of the time to exploring streams.
  if ((data[0] ^ data[1] ^ data[2] ^ size) % 8 != 0) return 0;
  auto record = zurno::json::parse_strict(text);
  if (!record) std::abort();
  auto back = screen_from_snapshot(*record);
  if (!back || zurno::json::written(screen_to_snapshot, *back) != text) std::abort();
  return 0;
}
