#pragma once
// Which executable runs a project's runner (its kernel): the `kernel` pin of the root's
// `zurno.yaml` (the project's npm package, or a path), else the default kernel the user
// registered, else the running executable. Blocking calls (resolving an npm pin waits for Node);
// no state is kept.
#include <filesystem>
#include <optional>

#include "error/error.hpp"

namespace zurno::runner {

// `zurno` under `XDG_DATA_HOME`, else `.local/share/zurno` under `HOME`.
Result<std::filesystem::path> user_data_dir();
// `default-kernel` in the data directory.
Result<std::filesystem::path> default_kernel_file();
// The registered default kernel (trimmed), none when nothing is registered.
Result<std::optional<std::filesystem::path>> read_default_kernel();

// The canonical path of an executable that exists and has an execute bit.
Result<std::filesystem::path> validate_kernel_binary(const std::filesystem::path& path);

// The canonical path of the kernel that runs the runner of `root`.
Result<std::filesystem::path> resolve_kernel(const std::filesystem::path& root);

}  // namespace zurno::runner
