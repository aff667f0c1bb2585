/*
 * Validates and prints task names: char_at names an offending character in messages, check walks a
 * path one component at a time, parse and parse_owned wrap check, and parent, basename and
 * path_depth split path text without validating it. A TaskKey prints with an @space/ prefix only
 * outside the default space.
 */
#include "kernel/task_path.hpp"

namespace zurno::kernel {

std::string debug_form(TaskId id) { return fmt::format("TaskId({})", id.value); }

std::string char_at(std::string_view text, size_t pos) {
  auto lead = static_cast<unsigned char>(text[pos]);
  // The lead byte gives the UTF-8 sequence length, 1 to 4; a byte that cannot start a sequence
  // gives 0.
  size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  // A bad lead byte, or a sequence cut off by the end of the text, yields the replacement
  // character, so messages stay valid UTF-8.
  if (len == 0 || pos + len > text.size()) return "\xEF\xBF\xBD";  // not UTF-8: U+FFFD
  for (size_t i = 1; i < len; ++i)
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return "\xEF\xBF\xBD";
  return std::string(text.substr(pos, len));
}

ParseResult<TaskSpaceId> TaskSpaceId::parse(std::string name) {
  // Only emptiness and the character set are checked; whether the name is the reserved one is left
  // to is_reserved_space.
  if (name.empty()) return std::unexpected("space name is empty");
  for (char c : name)
    if (!is_task_path_char(c)) return std::unexpected("space name contains an invalid character");
  return TaskSpaceId(std::move(name));
}

bool is_reserved_space(const TaskSpaceId& space) { return space.str() == "zurno"; }

std::string debug_form(const TaskSpaceId& space) { return fmt::format("TaskSpaceId(\"{}\")", space.str()); }

std::optional<std::string> TaskPath::check(std::string_view text) {
  if (text.empty()) return "path is empty";
  if (text.front() == '/') return "path must not start with '/'";
  size_t start = 0;
  for (;;) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    // Catches doubled and trailing slashes: for "a//b" the second component starts and ends at 2,
    // and for "a/" the last one does.
    if (end == start) return "path contains empty component";
    for (size_t i = start; i < end; ++i)
      if (!is_task_path_char(text[i])) return fmt::format("path contains invalid character: '{}'", char_at(text, i));
    if (end == text.size()) return std::nullopt;
    start = end + 1;
  }
}

ParseResult<TaskPath> TaskPath::parse(std::string_view text) {
  return parse_owned(std::string(text));
}

ParseResult<TaskPath> TaskPath::parse_owned(std::string text) {
  if (auto err = check(text)) return std::unexpected(std::move(*err));
  return TaskPath(std::move(text));
}

std::optional<std::string_view> TaskPath::parent(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto slash = text.rfind('/');
  // A top-level path has the empty parent, which differs from none, and only the empty text gets
  // none: "web" gives "", and "services/web" gives "services".
  if (slash == std::string_view::npos) return std::string_view();
  return text.substr(0, slash);
}

std::string_view TaskPath::basename(std::string_view text) {
  auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

size_t path_depth(std::string_view text) {
  size_t n = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) ++n;
    start = end + 1;
  }
  return n;
}

std::string debug_form(const TaskPath& path) { return fmt::format("TaskPath(\"{}\")", path.str()); }

std::string to_string(const TaskKey& key) {
  if (key.space.is_default()) return key.path.str();
  return fmt::format("@{}/{}", key.space.str(), key.path.str());
}

std::string debug_form(const TaskKey& key) {
  return fmt::format("TaskKey {{ space: {}, path: {} }}", debug_form(key.space), debug_form(key.path));
}

}  // namespace zurno::kernel
