#pragma once
// Small text helpers of the runner files and the kernel resolution.
#include <string>
#include <string_view>

namespace zurno::runner {

// Without white space at both ends.
std::string trim_space(std::string_view text);
// Bytes decoded as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zurno::runner
