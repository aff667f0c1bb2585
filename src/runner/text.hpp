#pragma once
// Small text helpers of the runner files and the kernel resolution.
#include <string>
#include <string_view>

namespace zurno::runner {

// Without white space at both ends.
std::string trim_space(std::string_view text);
// Bytes decoded as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The length of utf8_lossy(bytes): bytes.size() exactly when they are valid UTF-8.
size_t utf8_lossy_size(std::string_view bytes);

}  // namespace zurno::runner
