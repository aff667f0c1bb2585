#pragma once
// The diagnostic log: records with a level and a target (a module path such as
// `lib::kernel::kernel`), written as one line "LEVEL [target] message" with no time stamp.
// Which records pass is decided by a `Filter`: a default level plus per-module levels.
// Thread-safe; the sink is called under the log's lock, one whole line at a time.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "error/error.hpp"

namespace zurno::logging {

enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...
// "off", "error", "warn", "info", "debug", "trace" in any letter case.
std::optional<Level> parse_level(std::string_view text);

// What passes: a record whose target lies under one of `modules` (the longest such module path
// wins) is held to that module's level; any other record to `default_level`.
struct Filter {
  Level default_level = Level::Off;
  std::vector<std::pair<std::string, Level>> modules;

  static Filter plain(Level level) { return {level, {}}; }
  // The most verbose level any record can pass at: the cheap threshold checked first.
  Level max() const;
  bool admits(Level level, std::string_view target) const;
  bool operator==(const Filter&) const = default;
};

// A specification: comma-separated items, each a level name (the default level) or a module
// path, "=" and a level name; a bare module path admits that module at every level. Blanks
// around items are ignored and empty items skipped. A refused specification gives the account of
// each bad part, in order: "invalid part in log spec '{}', ignoring it", "invalid log spec '{}'
// (too many '/'s), ignoring it".
std::expected<Filter, std::vector<std::string>> parse_filter(std::string_view spec);

void set_filter(Filter filter);
// The same as set_filter(Filter::plain(level)).
void set_max_level(Level level);
Level max_level();
bool enabled(Level level, std::string_view target);

// Where lines go; the default is standard error. A sink gets the line without a newline.
using Sink = std::function<void(std::string_view line)>;
void set_sink(Sink sink);
void reset_sink();

// "LEVEL [target] message"; an empty target is shown as "<unnamed>".
std::string format_line(Level level, std::string_view target, std::string_view message);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

// Collects the lines logged while it lives, at the level given (tests).
class Capture {
 public:
  explicit Capture(Level level = Level::Trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> lines() const;
  bool contains(std::string_view line) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Filter old_filter_;
};

}  // namespace zurno::logging

#define ZLOG(level, target, ...)                                                   \
  do {                                                                             \
    if (::zurno::logging::enabled(level, target))                                  \
      ::zurno::logging::write(level, target, ::fmt::format(__VA_ARGS__));          \
  } while (0)
#define ZLOG_ERROR(target, ...) ZLOG(::zurno::logging::Level::Error, target, __VA_ARGS__)
#define ZLOG_WARN(target, ...) ZLOG(::zurno::logging::Level::Warn, target, __VA_ARGS__)
#define ZLOG_INFO(target, ...) ZLOG(::zurno::logging::Level::Info, target, __VA_ARGS__)
#define ZLOG_DEBUG(target, ...) ZLOG(::zurno::logging::Level::Debug, target, __VA_ARGS__)
#define ZLOG_TRACE(target, ...) ZLOG(::zurno::logging::Level::Trace, target, __VA_ARGS__)

namespace zurno {

// Drops the error of a fallible operation whose failure must not stop the caller, logging it at
// debug level ("Error: {}", target lib::error) when the diagnostic log takes debug records.
// Part of the error vocabulary, kept here so that the error module never calls up into logging.
void log_err(const Error& error);
template <class T>
void log_err(const Result<T>& r) {
  if (!r) log_err(r.error());
}

}  // namespace zurno
