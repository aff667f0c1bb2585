/*
 * Builds runner identities whose root is canonical and valid UTF-8, and maps runner kinds to and
 * from their names. `create` canonicalises the given path and checks its bytes with
 * `is_valid_utf8`. For the host kind it then compares that path with the identity `host()` builds
 * under the user config directory, and `host()` creates that directory before canonicalising it.
 */
#include "config/runner_identity.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "config/config.hpp"
#include "term/vt/scan.hpp"

namespace zurno::config {

namespace fs = std::filesystem;

std::string_view runner_kind_name(RunnerKind kind) { return kind == RunnerKind::Host ? "host" : "project"; }

std::optional<RunnerKind> runner_kind_from_name(std::string_view name) {
  if (name == "project") return RunnerKind::Project;
  if (name == "host") return RunnerKind::Host;
  return std::nullopt;
}

// ASCII bytes advance one at a time. Any other byte must start a sequence whose length
// `utf8_seq_len` gives, that fits in the bytes left, and that `utf8_valid` accepts. An empty text
// is valid.
bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    int n = term::vt::utf8_seq_len(p[i]);
    if (n == 0 || i + size_t(n) > text.size() || !term::vt::utf8_valid(p + i, n)) return false;
    i += size_t(n);
  }
  return true;
}

namespace {

Result<fs::path> canonical_utf8(const fs::path& path) {
  auto canon = TRY(canonical_path(path));
  if (!is_valid_utf8(canon.native())) return failf("runner root is not valid UTF-8: {}", canon.string());
  return canon;
}

}  // namespace

Result<fs::path> host_root_path() {
  return TRY(user_config_dir()) / "host";
}

Result<RunnerIdentity> RunnerIdentity::host() {
  fs::path root = TRY(host_root_path());
  std::error_code ec;
  // `create_directories` reports an existing directory as success, so a host root that is already
  // present is reused; it must exist before `canonical_utf8` can resolve it.
  fs::create_directories(root, ec);
  if (ec) return fail(Error::os(ec.value()).context(fmt::format("failed to create {}", root.string())));
  return RunnerIdentity{TRY(canonical_utf8(root)), RunnerKind::Host};
}

Result<RunnerIdentity> RunnerIdentity::create(RunnerKind kind, const fs::path& path) {
  fs::path canon = TRY_CONTEXT(canonical_path(path), fmt::format("invalid runner root `{}`", path.string()));
  if (!is_valid_utf8(canon.native())) return failf("runner root is not valid UTF-8: {}", canon.string());
  if (kind == RunnerKind::Project) return RunnerIdentity{std::move(canon), kind};
  RunnerIdentity host_id = TRY(host());
  // A host identity comes back only when the canonical path equals the host root, and what is
  // returned is the value `host()` built, whose directory it has ensured.
  if (canon != host_id.root) return failf("host runner root must be {}", host_id.root.string());
  return host_id;
}

Result<RunnerIdentity> RunnerIdentity::project(const fs::path& path) { return create(RunnerKind::Project, path); }

}  // namespace zurno::config
