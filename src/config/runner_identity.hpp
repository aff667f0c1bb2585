#pragma once
// Which runner a process serves: its canonical root and its kind. Every identity is built by
// `RunnerIdentity::create` (or `project`/`host`), so the root is always canonical, valid UTF-8,
// and the host root for the host kind. The runner id and files are derived from it elsewhere.
// Values only; no thread affinity.
#include <filesystem>
#include <optional>
#include <string_view>

#include "error/error.hpp"

namespace zurno::config {

enum class RunnerKind { Project, Host };

std::string_view runner_kind_name(RunnerKind kind);  // "project", "host"
// Exactly "project" or "host": no trimming, no other letter case.
std::optional<RunnerKind> runner_kind_from_name(std::string_view name);

struct RunnerIdentity {
  std::filesystem::path root;  // canonical, valid UTF-8
  RunnerKind kind = RunnerKind::Project;
  bool operator==(const RunnerIdentity&) const = default;

  // Canonicalises `path` (relative to the current directory, links resolved, must exist):
  // "invalid runner root `{}`" caused by the system's text, "runner root is not valid UTF-8: {}";
  // for the host kind the root must be the host root ("host runner root must be {}").
  static Result<RunnerIdentity> create(RunnerKind kind, const std::filesystem::path& path);
  static Result<RunnerIdentity> project(const std::filesystem::path& path);
  // The host runner's identity; creates the host root when it is missing.
  static Result<RunnerIdentity> host();
};

// `host` in the user config directory, where the host runner lives (not created).
Result<std::filesystem::path> host_root_path();

// Whether the bytes are valid UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view text);

}  // namespace zurno::config
