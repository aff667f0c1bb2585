/*
 * Decides which runner a command talks to. An explicit runner reference or a target's runner
 * qualifier is resolved directly. Otherwise a chdir path, the runner variables, the host root,
 * then the nearest project marker above the canonical working directory pick it, in that order. A
 * chdir path and an explicit reference exclude each other, and every path ends in a
 * `RunnerIdentity`.
 */
#include "runner/selection.hpp"

#include <cstdlib>

#include "config/config.hpp"

namespace zurno::runner {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRootVar = "ZURNO_RUNNER_ROOT";
constexpr const char* kKindVar = "ZURNO_RUNNER_KIND";

// The first directory from `start` upward in which `marker` exists.
std::optional<fs::path> find_upward(const fs::path& start, std::string_view marker, bool follow_links) {
  for (fs::path dir = start;; dir = dir.parent_path()) {
    std::error_code ec;
    // The `.git` search passes false, so a `.git` that is a symbolic link counts as found even
    // when its target is missing; the other markers must resolve to an existing file.
    auto st = follow_links ? fs::status(dir / marker, ec) : fs::symlink_status(dir / marker, ec);
    if (fs::exists(st)) return dir;
    if (!dir.has_relative_path()) return std::nullopt;  // the file-system root was the last
  }
}

Result<fs::path> current_dir() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return fail(Error::os(ec.value()).context("failed to read the current directory"));
  return cwd;
}

// The host root if it exists, canonical and valid UTF-8; never created here.
std::optional<fs::path> existing_host_root() {
  auto root = config::host_root_path();
  if (!root) return std::nullopt;
  auto canon = config::canonical_path(*root);
  if (!canon || !config::is_valid_utf8(canon->native())) return std::nullopt;
  return *canon;
}

bool lies_within(const fs::path& path, const fs::path& root) {
  // Compares component by component, so root `/a/b` contains `/a/b` and `/a/b/c` but not `/a/bc`,
  // whose component `bc` differs from `b`.
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

}  // namespace

std::optional<fs::path> find_project_root(const fs::path& start) {
  // The order is a priority, not nearness: with `/w/zurno.yaml` and `/w/app/.git`, a start at
  // `/w/app` gives `/w`.
  if (auto dir = find_upward(start, "zurno.yaml", true)) return dir;
  if (auto dir = find_upward(start, ".git", false)) return dir;
  return find_upward(start, "package.json", true);
}

Result<RunnerIdentity> default_runner(const std::optional<fs::path>& chdir) {
  if (chdir) return RunnerIdentity::project(*chdir);
  if (const char* root = std::getenv(kRootVar)) {
    RunnerKind kind = RunnerKind::Project;
    // An unset kind, or one that is not valid UTF-8, leaves Project; only readable text naming no
    // kind is an error.
    if (const char* text = std::getenv(kKindVar); text && config::is_valid_utf8(text)) {
      auto parsed = config::runner_kind_from_name(text);
      if (!parsed) return failf("bad {} '{}'", kKindVar, text);
      kind = *parsed;
    }
    return RunnerIdentity::create(kind, root);
  }
  fs::path cwd = TRY(current_dir());
  fs::path canon = TRY_CONTEXT(config::canonical_path(cwd), fmt::format("invalid path `{}`", cwd.string()));
  // The host runner wins over any project marker once the canonical directory lies inside a host
  // root that already exists.
  if (auto host = existing_host_root(); host && lies_within(canon, *host)) return RunnerIdentity::host();
  auto root = find_project_root(canon);
  if (!root)
    return failf(
        "no project found above `{}` (looked for zurno.yaml, a git repo, or package.json); pass --chdir, or use a "
        "'host::' target for the host runner",
        canon.string());
  return RunnerIdentity::project(*root);
}

Result<RunnerIdentity> resolve_runner_ref(const kernel::RunnerRef& ref) {
  switch (ref.kind) {
    case kernel::RunnerRef::Kind::Name: {
      if (ref.text == "host") return RunnerIdentity::host();
      if (ref.text != "project") return failf("unknown runner '{}'", ref.text);
      auto root = find_project_root(TRY(current_dir()));
      if (!root) return fail("no project found above the current dir (looked for zurno.yaml, a git repo, or package.json)");
      return RunnerIdentity::project(*root);
    }
    case kernel::RunnerRef::Kind::Path: {
      if (ref.text.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return fail("HOME is not set");
        return RunnerIdentity::project(fs::path(home) / ref.text.substr(2));
      }
      return RunnerIdentity::project(ref.text);
    }
    case kernel::RunnerRef::Kind::Url: return failf("remote runners are not available yet: {}", ref.text);
  }
  // Reached only for a kind value outside the three cases above.
  return failf("unknown runner '{}'", ref.text);
}

Result<RunnerIdentity> runner_from_args(const std::optional<fs::path>& chdir, const std::optional<std::string>& runner_arg) {
  if (!runner_arg) return default_runner(chdir);
  if (chdir) return fail("use either --chdir or a runner reference, not both");
  auto ref = kernel::parse_runner_ref(*runner_arg);
  if (!ref) return fail(ref.error());
  return resolve_runner_ref(*ref);
}

Result<std::pair<RunnerIdentity, kernel::Target>> split_target_runner(const std::optional<fs::path>& chdir,
                                                                      kernel::Target target) {
  // An Id target, or one without a qualifier, goes to the default runner unchanged; a qualified
  // target loses its qualifier once it has been resolved.
  if (target.kind == kernel::Target::Kind::Id || !target.runner) {
    RunnerIdentity id = TRY(default_runner(chdir));
    return std::pair{std::move(id), std::move(target)};
  }
  if (chdir) return fail("use either --chdir or a runner qualifier, not both");
  RunnerIdentity id = TRY(resolve_runner_ref(*target.runner));
  target.runner.reset();
  return std::pair{std::move(id), std::move(target)};
}

}  // namespace zurno::runner
