#pragma once
// Targets: what selects tasks. `parse_target` reads the text form used on the command line, in
// requests, hooks and scripts; `LocalTarget` is what the kernel resolves (no runner part).
// Values only; no thread affinity.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kernel/task_path.hpp"

namespace zurno::kernel {

// Which spaces a target looks in: one space (the default one when none is written) or `@*/`.
struct SpaceFilter {
  enum class Kind { One, Any };
  Kind kind = Kind::One;
  TaskSpaceId space;  // for One

  static SpaceFilter one(TaskSpaceId s) { return {Kind::One, std::move(s)}; }
  static SpaceFilter any() { return {Kind::Any, {}}; }
  bool operator==(const SpaceFilter&) const = default;
  std::string prefix() const;  // "", "@*/", "@name/"
};

struct Selector {
  enum class Kind { Glob, Tag };
  Kind kind = Kind::Glob;
  std::string text;  // the pattern, or the tag without its '+'
  bool operator==(const Selector&) const = default;
};

// The runner a target is meant for, resolved by the client.
struct RunnerRef {
  enum class Kind { Name, Path, Url };
  Kind kind = Kind::Name;
  std::string text;
  bool operator==(const RunnerRef&) const = default;
};

// The target as the kernel takes it.
struct LocalTarget {
  enum class Kind { Id, Glob, Tag };
  Kind kind = Kind::Glob;
  TaskId id;           // for Id
  SpaceFilter space;   // for Glob and Tag
  std::string text;    // pattern or tag

  static LocalTarget of_id(TaskId id) { return {Kind::Id, id, {}, {}}; }
  static LocalTarget glob(SpaceFilter s, std::string pattern) { return {Kind::Glob, {}, std::move(s), std::move(pattern)}; }
  static LocalTarget tag(SpaceFilter s, std::string tag) { return {Kind::Tag, {}, std::move(s), std::move(tag)}; }
  // `**` in the default space: every project task, none of the runner's own.
  static LocalTarget everything() { return glob(SpaceFilter{}, "**"); }
  bool operator==(const LocalTarget&) const = default;
};
std::string to_string(const LocalTarget& t);  // "{id: 7}", "@*/web", "+ci"

struct Target {
  enum class Kind { Id, Select };
  Kind kind = Kind::Select;
  TaskId id;                        // for Id
  std::optional<RunnerRef> runner;  // for Select
  SpaceFilter space;
  Selector selector;

  static Target of_id(TaskId id) { return {Kind::Id, id, std::nullopt, {}, {}}; }
  // No runner, the default space, a glob of `pattern`.
  static Target glob(std::string pattern) {
    return {Kind::Select, {}, std::nullopt, {}, {Selector::Kind::Glob, std::move(pattern)}};
  }
  // Fails with "runner qualifiers are resolved by the client" when a runner is named.
  ParseResult<LocalTarget> into_local() const;
  bool operator==(const Target&) const = default;
};
std::string to_string(const Target& t);  // "host::+ci", "@*/web", "{id: 7}"
std::string to_string(const RunnerRef& r);

std::string debug_form(const SpaceFilter& s);
std::string debug_form(const RunnerRef& r);
std::string debug_form(const Target& t);
std::string debug_form(const LocalTarget& t);

// The parser's error is a bare message; callers wrap it in InvalidTarget.
ParseResult<Target> parse_target(std::string_view text);
ParseResult<RunnerRef> parse_runner_ref(std::string_view text);

// "invalid target: {}".
struct InvalidTarget {
  std::string message;
  std::string to_string() const { return "invalid target: " + message; }
};

// A target as it travels in commands and requests: a target text, or {"id": n}.
struct Wire {
  Target target;
  // Errors: the InvalidTarget text for a text that does not parse, else
  // "data did not match any variant of untagged enum Wire".
  static ParseResult<Wire> read(const nlohmann::json& value);
  static ParseResult<Wire> read(const nlohmann::ordered_json& value);
  nlohmann::ordered_json to_json() const;
};

}  // namespace zurno::kernel

template <>
struct fmt::formatter<zurno::kernel::LocalTarget> : fmt::formatter<std::string_view> {
  auto format(const zurno::kernel::LocalTarget& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zurno::kernel::to_string(t), ctx);
  }
};
template <>
struct fmt::formatter<zurno::kernel::Target> : fmt::formatter<std::string_view> {
  auto format(const zurno::kernel::Target& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zurno::kernel::to_string(t), ctx);
  }
};
