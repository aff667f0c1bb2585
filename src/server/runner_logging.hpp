#pragma once
// The diagnostic log of a runner (its start, its resume and the resume's check run): the level
// from --log-level, ZURNO_LOG, the general filter variable or the project file's `log.level`;
// the file from ZURNO_LOG_FILE, `log.file`, else `zurno.log` in the runner's root.
#include <filesystem>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "logging/log_file.hpp"

namespace zurno::cli {

logging::LogInit zurno_log_init(const config::Config& config, std::optional<std::string> explicit_level,
                                const std::filesystem::path& root);
Result<std::optional<logging::LogHandle>> init_zurno_logging(const config::Config& config,
                                                             std::optional<std::string> explicit_level,
                                                             const std::filesystem::path& root);

}  // namespace zurno::cli
