#include "logging/logging.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace zurno::logging {

namespace {

constexpr std::string_view kNames[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

std::atomic<Level> g_level{Level::Error};
std::mutex g_mutex;
Sink g_sink;  // empty: standard error

void write_stderr(std::string_view line) {
  std::string buf(line);
  buf += '\n';
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string_view level_name(Level level) { return kNames[static_cast<int>(level)]; }

std::optional<Level> parse_level(std::string_view text) {
  for (int i = 0; i <= static_cast<int>(Level::Trace); ++i) {
    std::string_view name = kNames[i];
    if (name.size() == text.size() &&
        std::equal(name.begin(), name.end(), text.begin(),
                   [](char a, char b) { return a == (b >= 'a' && b <= 'z' ? b - 32 : b); }))
      return static_cast<Level>(i);
  }
  return std::nullopt;
}

void set_max_level(Level level) { g_level.store(level, std::memory_order_relaxed); }
Level max_level() { return g_level.load(std::memory_order_relaxed); }

bool enabled(Level level, std::string_view) {
  return level != Level::Off && static_cast<int>(level) <= static_cast<int>(max_level());
}

void set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

void reset_sink() { set_sink(nullptr); }

void write(Level level, std::string_view target, std::string_view message) {
  std::string line = fmt::format("{} [{}] {}", level_name(level), target, message);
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

Capture::Capture(Level level) : state_(std::make_shared<State>()), old_level_(max_level()) {
  set_max_level(level);
  set_sink([state = state_](std::string_view line) {
    std::lock_guard lock(state->mutex);
    state->lines.emplace_back(line);
  });
}

Capture::~Capture() {
  reset_sink();
  set_max_level(old_level_);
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
