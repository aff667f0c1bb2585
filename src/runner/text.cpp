/*
 * Trims white space and repairs UTF-8. Both lossy functions share one walk, so the size counted
 * first always matches the string built second, and `utf8_lossy` reserves exactly what it needs.
 */
#include "runner/text.hpp"

#include "term/vt/scan.hpp"

namespace zurno::runner {

std::string trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto start = text.find_first_not_of(kSpace);
  // Empty or all-space input returns empty here, since `find_last_not_of` would then give npos.
  if (start == std::string_view::npos) return {};
  auto end = text.find_last_not_of(kSpace);
  return std::string(text.substr(start, end - start + 1));
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Walks `bytes` as utf8_lossy decodes them, handing `sink` each run kept as it is and each
// replacement in turn.
template <class Sink>
void lossy_walk(std::string_view bytes, Sink&& sink) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  size_t kept = 0, i = 0;
  while (i < bytes.size()) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    int n = term::vt::utf8_seq_len(p[i]);
    if (n > 0 && i + size_t(n) <= bytes.size() && term::vt::utf8_valid(p + i, n)) {
      i += size_t(n);
      continue;
    }
    sink(bytes.substr(kept, i - kept));
    sink(kReplacement);
    // A bad byte costs just itself, and the walk resumes at the next byte. For example, "a"
    // followed by a lead byte at the end of input emits "a" and then one replacement.
    kept = ++i;
  }
  // The run after the last bad byte, which may be empty.
  sink(bytes.substr(kept));
}

}  // namespace

size_t utf8_lossy_size(std::string_view bytes) {
  size_t size = 0;
  lossy_walk(bytes, [&](std::string_view run) { size += run.size(); });
  return size;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(utf8_lossy_size(bytes));
  lossy_walk(bytes, [&](std::string_view run) { out += run; });
  return out;
}

}  // namespace zurno::runner
