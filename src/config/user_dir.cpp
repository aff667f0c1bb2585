/*
 * Finds per-user directories and reads the project's `kernel` pin. `user_dir` takes an absolute
 * environment value, else falls back under HOME. `parse_kernel_pin` accepts the string `npm` or a
 * mapping holding one `path`, resolved against the declaring directory.
 */
#include "config/user_dir.hpp"

#include <array>
#include <cstdlib>

namespace zurno::config {

namespace fs = std::filesystem;

// For example, `env_var` set to /x gives /x/zurno. When it is unset or relative, HOME=/h with
// fallback `.config` gives /h/.config/zurno. It fails only when HOME is also unset or empty.
Result<fs::path> user_dir(std::string_view kind, const char* env_var, std::string_view fallback) {
  // An empty or relative value would name a directory that depends on where the process runs.
  if (const char* dir = std::getenv(env_var); dir && *dir == '/') return fs::path(dir) / "zurno";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / fallback / "zurno";
  return failf("could not determine the user {} directory", kind);
}

Result<std::optional<KernelPin>> parse_kernel_pin(const cfg::CfgMap& project, const fs::path& base) {
  auto node = project.get("kernel");
  if (!node) return std::optional<KernelPin>();
  if (const auto* s = node->value().as_string()) {
    if (*s == "npm") return std::optional<KernelPin>(KernelPin{KernelPin::Kind::Npm, {}});
    // `{{` and `}}` in the format write literal braces.
    return std::unexpected(node->error(fmt::format("unknown kernel '{}'; expected 'npm' or {{path: ...}}", *s)));
  }
  auto map = TRY(node->object());
  constexpr std::array<std::string_view, 1> kKeys = {"path"};
  TRY(map.check_keys(kKeys));
  auto path = TRY(map.required_string("path"));
  return std::optional<KernelPin>(KernelPin{KernelPin::Kind::Path, cfg::resolve_config_path(base, path)});
}

}  // namespace zurno::config
