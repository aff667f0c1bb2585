#pragma once
// Per-user directories and the project's kernel pin.
#include <filesystem>
#include <optional>
#include <string_view>

#include "cfg/cfg.hpp"
#include "error/error.hpp"

namespace zurno::config {

// `$var/zurno` when the variable holds an absolute path (an empty or relative value counts as unset), else `$HOME/<fallback>/zurno`; else the
// error "could not determine the user {kind} directory".
Result<std::filesystem::path> user_dir(std::string_view kind, const char* env_var, std::string_view fallback);

// Which executable runs a project's runner: the npm-installed one, or one at a path.
struct KernelPin {
  enum class Kind { Npm, Path };
  Kind kind = Kind::Npm;
  std::filesystem::path path;  // for Path, resolved against the project file's directory
  bool operator==(const KernelPin&) const = default;
};

// Reads the project file's `kernel` key: missing gives no pin, `npm` the npm pin, a mapping
// `{path: ...}` a path pin.
Result<std::optional<KernelPin>> parse_kernel_pin(const cfg::CfgMap& project, const std::filesystem::path& base);

}  // namespace zurno::config
