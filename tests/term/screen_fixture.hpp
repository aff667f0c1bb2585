#pragma once
// Helpers for screen tests: feed bytes, read back rows as text.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "term/screen.hpp"

namespace zurno::term::testing {

// With ZURNO_TERM_SEEDS naming a directory, every stream fed through `feed` is also written there
// as an input of the terminal fuzzer (scripts/fuzz.sh seeds it so): its three header bytes give
// the screen's size, then each chunk of at most 64 bytes follows a byte that holds its length - 1.
inline constexpr std::size_t kMaxFuzzSeed = 4096;  // the fuzzer reads no more than some KiB

inline void save_fuzz_seed(const Screen& s, std::string_view bytes) {
  static const char* dir = std::getenv("ZURNO_TERM_SEEDS");
  if (!dir || bytes.empty() || bytes.size() > kMaxFuzzSeed) return;
  auto [rows, cols] = s.size();
  std::string seed{static_cast<char>(std::min(rows, std::uint16_t(30)) - 1),
                   static_cast<char>(std::min(cols, std::uint16_t(90)) - 1), 10};
  for (std::size_t i = 0; i < bytes.size(); i += 64) {
    auto chunk = bytes.substr(i, 64);
    seed += static_cast<char>(chunk.size() - 1);
    seed += chunk;
  }
  auto name = std::filesystem::path(dir) / fmt::format("{:016x}", std::hash<std::string>{}(seed));
  std::ofstream(name, std::ios::binary) << seed;
}

// Feeds bytes and returns the replies.
inline std::vector<ScreenReply> feed(Screen& s, std::string_view bytes) {
  save_fuzz_seed(s, bytes);
  std::vector<ScreenReply> replies;
  s.feed(bytes, replies);
  return replies;
}

// Cells as text: blank cells as spaces, continuations skipped, trailing spaces cut.
inline std::string cells_text(std::span<const Cell> cells) {
  std::string out;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    if (c > 0 && cells[c - 1].width == 2) continue;
    out += cells[c].is_blank() ? std::string_view(" ") : cells[c].text();
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

inline std::string row_text(const Screen& s, std::uint16_t row) {
  std::vector<Cell> scratch;
  return cells_text(s.view_row(row, scratch));
}

inline std::vector<std::string> screen_text(const Screen& s) {
  std::vector<std::string> rows;
  for (std::uint16_t r = 0; r < s.size().first; ++r) rows.push_back(row_text(s, r));
  return rows;
}

// Every row of a grid, history first, as text.
inline std::vector<std::string> all_rows(const Grid& g) {
  std::vector<std::string> rows;
  std::vector<Cell> scratch;
  for (std::size_t i = 0; i < g.row_count(); ++i) rows.push_back(cells_text(g.row_cells(i, scratch)));
  return rows;
}

}  // namespace zurno::term::testing
