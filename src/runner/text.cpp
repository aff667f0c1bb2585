#include "runner/text.hpp"

#include "term/vt/scan.hpp"

namespace zurno::runner {

std::string trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  auto end = text.find_last_not_of(kSpace);
  return std::string(text.substr(start, end - start + 1));
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  size_t i = 0;
  while (i < bytes.size()) {
    if (p[i] < 0x80) {
      out.push_back(char(p[i++]));
      continue;
    }
    int n = term::vt::utf8_seq_len(p[i]);
    if (n > 0 && i + size_t(n) <= bytes.size() && term::vt::utf8_valid(p + i, n)) {
      out.append(bytes.substr(i, size_t(n)));
      i += size_t(n);
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace zurno::runner
