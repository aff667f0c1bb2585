#pragma once
// Which runner a process serves: its canonical root and its kind. The runner id is derived from
// it elsewhere; the configuration only carries it for the tasks it builds.
#include <filesystem>
#include <optional>
#include <string_view>

namespace zurno::config {

enum class RunnerKind { Project, Host };

std::string_view runner_kind_name(RunnerKind kind);  // "project", "host"
std::optional<RunnerKind> runner_kind_from_name(std::string_view name);

struct RunnerIdentity {
  std::filesystem::path root;  // canonical, valid text
  RunnerKind kind = RunnerKind::Project;
  bool operator==(const RunnerIdentity&) const = default;
};

}  // namespace zurno::config
