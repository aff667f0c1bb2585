/*
 * Holds the process-wide logging state: the active filter, a lock-free copy of its threshold, and
 * the sink with its lock. `enabled` first compares against the atomic `g_level` and takes
 * `g_filter_mutex` only when the filter has module items. `write` formats the line and hands it to
 * the sink, or to standard error, under `g_mutex`. `Capture` swaps in a sink that collects lines
 * in shared state and restores the standard-error sink and the saved filter when it is destroyed.
 */
#include "logging/logging.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace zurno::logging {

namespace {

// Indexed by the numeric value of `Level`, so the order must match the enum from Off to Trace.
constexpr std::string_view kNames[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

// `g_level` is the filter's max(): records above it are refused without taking a lock. Only a
// filter with module items is consulted under `g_filter_mutex`.
std::atomic<Level> g_level{Level::Error};
// False means the filter has no module items, so `g_level` alone decides.
std::atomic<bool> g_by_module{false};
std::mutex g_filter_mutex;
Filter g_filter = Filter::plain(Level::Error);

std::mutex g_mutex;
// `g_mutex` is held while the sink runs, so a sink must not log through `write` itself.
Sink g_sink;  // empty: standard error

void write_stderr(std::string_view line) {
  std::string buf(line);
  buf += '\n';
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A zero-length write or any error other than EINTR gives up quietly; the log has nowhere else
    // to report a failure of its own output.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// An all-blank string gives an empty view, which `parse_filter` then skips as an empty item.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// `target` is `module` or lies under it (`module::...`).
bool under(std::string_view target, std::string_view module) {
  if (!target.starts_with(module)) return false;
  // Needed so that "library" does not count as lying under module "lib": the rest must be empty or
  // begin with "::".
  return target.size() == module.size() || target.substr(module.size()).starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) { return kNames[static_cast<int>(level)]; }

std::optional<Level> parse_level(std::string_view text) {
  for (int i = 0; i <= static_cast<int>(Level::Trace); ++i) {
    std::string_view name = kNames[i];
    // Converts only the letters of `text` to upper case before comparing with the upper-case
    // names, so "Warn" and "warn" both give Warn; every other character must match exactly.
    if (name.size() == text.size() &&
        std::equal(name.begin(), name.end(), text.begin(),
                   [](char a, char b) { return a == (b >= 'a' && b <= 'z' ? b - 32 : b); }))
      return static_cast<Level>(i);
  }
  return std::nullopt;
}

// For example, a default of Error with `lib::x=debug` gives Debug. The fast check in `enabled`
// then lets Debug records through, and `admits` decides per target.
Level Filter::max() const {
  Level m = default_level;
  for (const auto& [module, level] : modules) m = std::max(m, level);
  return m;
}

bool Filter::admits(Level level, std::string_view target) const {
  if (level == Level::Off) return false;
  Level limit = default_level;
  size_t best = 0;
  bool found = false;
  for (const auto& [module, lvl] : modules) {
    // The longest matching module sets the limit; for modules of the same length, the later item
    // wins because of `>=`.
    if (under(target, module) && (!found || module.size() >= best)) {
      limit = lvl;
      best = module.size();
      found = true;
    }
  }
  return level <= limit;
}

std::expected<Filter, std::vector<std::string>> parse_filter(std::string_view spec) {
  std::vector<std::string> bad;
  // Any '/' rejects the whole specification at once, with that single account.
  if (spec.find('/') != std::string_view::npos) {
    bad.push_back(fmt::format("invalid log spec '{}' (too many '/'s), ignoring it", spec));
    return std::unexpected(std::move(bad));
  }
  Filter filter;
  size_t start = 0;
  // Using `<=` lets the last item after the final comma, or the only item, be read. For an empty
  // spec the one empty item is skipped, which leaves a default-constructed filter that is off.
  while (start <= spec.size()) {
    size_t comma = spec.find(',', start);
    if (comma == std::string_view::npos) comma = spec.size();
    std::string_view item = trim(spec.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A bare word that is a level name sets the default level, and a later one overrides it. For
      // example, "info,lib::x=debug" gives default Info and the module list [(lib::x, Debug)].
      if (auto level = parse_level(item))
        filter.default_level = *level;
      else
        filter.modules.emplace_back(std::string(item), Level::Trace);
      continue;
    }
    std::string_view module = trim(item.substr(0, eq));
    auto level = parse_level(trim(item.substr(eq + 1)));
    // Rejects "a=b=c", "=debug" and unknown level names. Parsing goes on so that every bad part is
    // reported, in order.
    if (item.find('=', eq + 1) != std::string_view::npos || module.empty() || !level) {
      bad.push_back(fmt::format("invalid part in log spec '{}', ignoring it", item));
      continue;
    }
    filter.modules.emplace_back(std::string(module), *level);
  }
  if (!bad.empty()) return std::unexpected(std::move(bad));
  return filter;
}

void set_filter(Filter filter) {
  std::lock_guard lock(g_filter_mutex);
  // Both atomics are stored under the filter lock, so `enabled`'s locked path always sees
  // `g_filter` together with the flags that led to it.
  g_level.store(filter.max(), std::memory_order_relaxed);
  g_by_module.store(!filter.modules.empty(), std::memory_order_relaxed);
  g_filter = std::move(filter);
}

void set_max_level(Level level) { set_filter(Filter::plain(level)); }
Level max_level() { return g_level.load(std::memory_order_relaxed); }

bool enabled(Level level, std::string_view target) {
  // Compares the numeric values, so a more verbose level than the current threshold is refused
  // without taking any lock.
  if (level == Level::Off || static_cast<int>(level) > static_cast<int>(max_level())) return false;
  if (!g_by_module.load(std::memory_order_relaxed)) return true;
  std::lock_guard lock(g_filter_mutex);
  return g_filter.admits(level, target);
}

void set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

void reset_sink() { set_sink(nullptr); }

std::string format_line(Level level, std::string_view target, std::string_view message) {
  return fmt::format("{} [{}] {}", level_name(level), target.empty() ? "<unnamed>" : target, message);
}

void write(Level level, std::string_view target, std::string_view message) {
  // Formatting happens before the lock is taken, so only the sink call itself is serialised.
  std::string line = format_line(level, target, message);
  std::lock_guard lock(g_mutex);
  if (g_sink)
    g_sink(line);
  else
    write_stderr(line);
}

struct Capture::State {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

// The previous filter is copied under its lock so the destructor can put it back; the sink lambda
// shares `state_`, so the lines live as long as either of them.
Capture::Capture(Level level) : state_(std::make_shared<State>()) {
  {
    std::lock_guard lock(g_filter_mutex);
    old_filter_ = g_filter;
  }
  set_max_level(level);
  set_sink([state = state_](std::string_view line) {
    std::lock_guard lock(state->mutex);
    state->lines.emplace_back(line);
  });
}

Capture::~Capture() {
  // Restores the standard-error sink, not any sink that was installed before the capture.
  reset_sink();
  set_filter(std::move(old_filter_));
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

bool Capture::contains(std::string_view line) const {
  std::lock_guard lock(state_->mutex);
  return std::find(state_->lines.begin(), state_->lines.end(), line) != state_->lines.end();
}

}  // namespace zurno::logging

namespace zurno {

void log_err(const Error& error) {
  // Checks first so the error is not formatted when debug records for lib::error would be refused
  // anyway.
  if (logging::enabled(logging::Level::Debug, "lib::error"))
    logging::write(logging::Level::Debug, "lib::error", fmt::format("Error: {:#}", error));
}

}  // namespace zurno
