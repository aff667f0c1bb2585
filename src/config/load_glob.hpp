#pragma once
// File-name globs for `load`: `*`, `?` and `[...]` within one path component, `**` across
// directories; case-sensitive, and wildcards also match names that begin with '.'. Symbolic
// links to directories are not followed by `**`, so a link loop cannot make the walk endless. A
// directory reached through several spellings (links) is walked once for each pattern component,
// under its first spelling in name order.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zurno::config {

struct GlobError {
  bool bad_pattern = false;  // the pattern itself is malformed (else the walk failed)
  std::string message;
};

// What an expansion did, so that a bound on a hostile tree is checked on the work, not a clock.
struct GlobWork {
  size_t steps = 0;  // (path, pattern position) pairs visited
};

// Every existing path the absolute `pattern` matches, sorted component-wise, without repeats.
std::expected<std::vector<std::filesystem::path>, GlobError> expand_glob(std::string_view pattern,
                                                                        GlobWork* work = nullptr);

// Matches one path component against one pattern component (no '/').
bool glob_match_component(std::string_view pattern, std::string_view name);

}  // namespace zurno::config
