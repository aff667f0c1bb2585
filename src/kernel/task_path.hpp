#pragma once
// Task names: ids, spaces, paths and keys, with their validation messages and printed forms.
// Values only; no thread affinity.
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "error/error.hpp"

namespace zurno::kernel {

// A task's number, unique in a runner and never reused. 0 names the runner itself.
struct TaskId {
  uint64_t value = 0;
  constexpr auto operator<=>(const TaskId&) const = default;
};
std::string debug_form(TaskId id);  // "TaskId(7)"

// ASCII letters, digits, '-', '.' and '_': the characters of paths, space names, tags and globs.
constexpr bool is_task_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The character starting at `pos` of UTF-8 text, as a UTF-8 string (for messages naming it).
std::string char_at(std::string_view text, size_t pos);

// A space of tasks; the empty name is the default space, `zurno` the reserved one.
class TaskSpaceId {
 public:
  TaskSpaceId() = default;
  // Validates a user-given space name; the error is the bare message.
  static ParseResult<TaskSpaceId> parse(std::string name);
  // A space name the program itself supplies (no validation).
  static TaskSpaceId unchecked(std::string name) { return TaskSpaceId(std::move(name)); }
  static TaskSpaceId reserved() { return TaskSpaceId("zurno"); }

  const std::string& str() const { return name_; }
  bool is_default() const { return name_.empty(); }
  auto operator<=>(const TaskSpaceId&) const = default;

 private:
  explicit TaskSpaceId(std::string name) : name_(std::move(name)) {}
  std::string name_;
};
bool is_reserved_space(const TaskSpaceId& space);
std::string debug_form(const TaskSpaceId& space);  // TaskSpaceId("zurno")

// A valid slash-separated task path such as `services/web`.
class TaskPath {
 public:
  TaskPath() = default;
  static ParseResult<TaskPath> parse(std::string_view text);
  static ParseResult<TaskPath> parse_owned(std::string text);
  // The bare validation message, or none when the text is a valid path.
  static std::optional<std::string> check(std::string_view text);

  // None for the empty text; the text before the last '/'; "" for a top-level path.
  static std::optional<std::string_view> parent(std::string_view text);
  static std::string_view basename(std::string_view text);

  const std::string& str() const { return text_; }
  auto operator<=>(const TaskPath&) const = default;

 private:
  explicit TaskPath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};
size_t path_depth(std::string_view text);  // non-empty components
std::string debug_form(const TaskPath& path);  // TaskPath("web")

struct TaskKey {
  TaskSpaceId space;
  TaskPath path;
  auto operator<=>(const TaskKey&) const = default;
};
std::string to_string(const TaskKey& key);  // "web", "@zurno/console"
std::string debug_form(const TaskKey& key);

// "invalid task path: {}".
struct InvalidPath {
  std::string message;
  std::string to_string() const { return "invalid task path: " + message; }
};

}  // namespace zurno::kernel

template <>
struct std::hash<zurno::kernel::TaskId> {
  size_t operator()(zurno::kernel::TaskId id) const noexcept { return std::hash<uint64_t>{}(id.value); }
};
template <>
struct std::hash<zurno::kernel::TaskSpaceId> {
  size_t operator()(const zurno::kernel::TaskSpaceId& s) const noexcept { return std::hash<std::string>{}(s.str()); }
};

template <>
struct fmt::formatter<zurno::kernel::TaskPath> : fmt::formatter<std::string_view> {
  auto format(const zurno::kernel::TaskPath& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.str(), ctx);
  }
};
template <>
struct fmt::formatter<zurno::kernel::TaskSpaceId> : fmt::formatter<std::string_view> {
  auto format(const zurno::kernel::TaskSpaceId& s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(s.str(), ctx);
  }
};
template <>
struct fmt::formatter<zurno::kernel::TaskKey> : fmt::formatter<std::string_view> {
  auto format(const zurno::kernel::TaskKey& k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zurno::kernel::to_string(k), ctx);
  }
};
