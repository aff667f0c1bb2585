/*
 * Builds the log settings of a runner and starts its log with them. `zurno_log_init` fills a
 * `LogInit` with the app name, the names of the level and file variables, the explicit level, the
 * config's level and file, and the runner's root as the default directory. `init_zurno_logging`
 * hands these settings to `logging::init_logging`.
 */
#include "server/runner_logging.hpp"

namespace zurno::cli {

logging::LogInit zurno_log_init(const config::Config& config, std::optional<std::string> explicit_level,
                                const std::filesystem::path& root) {
  logging::LogInit init;
  init.app = "zurno";
  init.level_env = "ZURNO_LOG";
  init.file_env = "ZURNO_LOG_FILE";
  init.explicit_level = std::move(explicit_level);
  init.config_level = config.log.level;
  init.config_file = config.log.file;
  init.default_dir = root;
  return init;
}

Result<std::optional<logging::LogHandle>> init_zurno_logging(const config::Config& config,
                                                             std::optional<std::string> explicit_level,
                                                             const std::filesystem::path& root) {
  // The result of `init_logging` is returned unchanged, failure included.
  return logging::init_logging(zurno_log_init(config, std::move(explicit_level), root));
}

}  // namespace zurno::cli
