#pragma once
// The diagnostic log file of a long-lived process (a runner, legacy mode): which records are
// written (the filter specification), where (the file), and the writer that owns the file.
// Only a process that calls `init_logging` has a log; every other command logs nowhere.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "logging/logging.hpp"

namespace zurno::logging {

// The third source of the filter specification, after the explicit level and the application's
// own variable; shared by every application that uses this facility.
inline constexpr const char* kGeneralFilterEnv = "LOG_FILTER";

struct LogInit {
  std::string app;        // the default file is "<app>.log"
  std::string level_env;  // e.g. ZURNO_LOG
  std::string file_env;   // e.g. ZURNO_LOG_FILE
  std::optional<std::string> explicit_level;
  std::optional<std::string> config_level;
  std::optional<std::filesystem::path> config_file;
  std::optional<std::filesystem::path> default_dir;
};

// Writes whole lines to one file, opened at the first line (a process that never logs creates
// no file). Any thread may write: the file lock is held while the file is opened and while one
// line is written, so lines never interleave. Lines are not buffered.
class LogFileWriter {
 public:
  LogFileWriter(Level max_level, std::filesystem::path path) : max_level_(max_level), path_(std::move(path)) {}
  ~LogFileWriter();
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  // Appends `line` and a newline. A file that cannot be opened is reported once on standard
  // error ("Failed to open log file {}: {}") and every line is then dropped; a failed write
  // after that is returned.
  Result<> write_line(std::string_view line);
  Level max_level() const { return max_level_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  const Level max_level_;
  const std::filesystem::path path_;
  std::mutex file_mutex_;
  int fd_ = -1;
  bool failed_ = false;
};

// Keeps the log installed; dropping it uninstalls the log (the process normally keeps it).
class LogHandle {
 public:
  explicit LogHandle(std::shared_ptr<LogFileWriter> writer) : writer_(std::move(writer)) {}
  ~LogHandle();
  LogHandle(LogHandle&&) = default;
  LogHandle& operator=(LogHandle&&) = delete;
  const LogFileWriter& writer() const { return *writer_; }

 private:
  std::shared_ptr<LogFileWriter> writer_;
};

// The specification and the file the sources give (first present wins).
std::string log_spec(const LogInit& init);
std::filesystem::path log_path(const LogInit& init);
// A plain level name sets the writer's ceiling to that level; a filter specification to trace.
Level writer_ceiling(std::string_view spec);

// No handle: the specification is off. Errors: "Failed to parse log specification: {}" (the
// bad parts joined by "; "), or a log already installed in this process.
Result<std::optional<LogHandle>> init_logging(const LogInit& init);

}  // namespace zurno::logging
