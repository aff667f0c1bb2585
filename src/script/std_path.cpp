/*
 * Implements std.path as text operations on Unix paths and std.env as a getenv lookup. The path
 * helpers work on string views, so `trim_tail` shortens without copying. `path_join_pieces`
 * returns borrowed pieces, which lets `join` and `resolve` check the total size against the
 * engine's string limit before concatenating. Each builder makes an object, assigns its functions
 * through `define_fn`, and returns kException at the first failure.
 */
#include "script/std_path.hpp"

#include <cstdlib>
#include <vector>

#include <unistd.h>

#include "config/runner_identity.hpp"
#include "runner/text.hpp"
#include "script/host_text.hpp"
#include "script/std_object.hpp"

namespace zurno::script {

namespace {

// Drops trailing separators and trailing `.` pieces that the path model skips; a lone root stays.
std::string_view trim_tail(std::string_view s) {
  // Each pass removes one character, so "a/b/./" becomes "a/b/.", then "a/b/", then "a/b". A lone
  // "/" or "." is kept, because both tests need more than one character.
  for (;;) {
    if (s.size() > 1 && s.back() == '/')
      s.remove_suffix(1);
    else if (s.size() >= 2 && s.ends_with("/."))
      s.remove_suffix(1);
    else
      return s;
  }
}

// A one-string function of std.path.
template <class F>
HostCallable unary(F f) {
  return [f](Engine& e, JSValue, std::span<const JSValue> args) -> JSValue {
    // A missing argument or a non-string value throws here, before `f` runs; a nullopt from
    // string_arg means the error is already thrown.
    if (args.size() < 1) return throw_missing_arguments(e, args.size(), 1);
    auto s = string_arg(e, args[0]);
    if (!s) return kException;
    return f(e, *s);
  };
}

}  // namespace

std::vector<std::string_view> path_join_pieces(std::string_view start, std::span<const std::string_view> parts) {
  std::vector<std::string_view> pieces;
  // The text so far is empty, or ends with `back`.
  bool empty = true;
  char back = 0;
  // Empty strings are never pushed, so `empty` and `back` describe only text that was actually
  // added.
  auto push = [&](std::string_view s) {
    if (s.empty()) return;
    pieces.push_back(s);
    empty = false;
    back = s.back();
  };
  push(start);
  for (std::string_view part : parts) {
    // An absolute part discards everything before it, start included: "a", "/b", "c" gives "/b/c".
    if (!part.empty() && part.front() == '/') {
      pieces.clear();
      push(part);
      continue;
    }
    // The separator is never doubled after a trailing "/". An empty part still adds one, so "a",
    // "", "b" gives "a/b", and a final empty part leaves "a/".
    if (!empty && back != '/') push("/");
    push(part);
  }
  return pieces;
}

std::string path_join(std::string_view start, std::span<const std::string> parts) {
  std::vector<std::string_view> views(parts.begin(), parts.end());
  return concat(path_join_pieces(start, views));
}

std::string path_dirname(std::string_view path) {
  std::string_view s = trim_tail(path);
  if (s.empty() || s == "/") return "";
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return "";
  // The parent keeps its slash, so "/a" gives "/", and is then trimmed again: "a/./b" becomes
  // "a/./" and then "a".
  return std::string(trim_tail(s.substr(0, slash + 1)));
}

std::string path_basename(std::string_view path) {
  std::string_view s = trim_tail(path);
  if (s.empty() || s == "/") return "";
  size_t slash = s.rfind('/');
  std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  // "a/.." gives "" rather than "..".
  if (last == "." || last == "..") return "";
  return std::string(last);
}

std::string path_extname(std::string_view path) {
  std::string name = path_basename(path);
  size_t dot = name.rfind('.');
  // A dot at the start of the name is no extension, so ".bashrc" gives "". "a.tar.gz" gives ".gz"
  // and "a." gives ".".
  if (name.empty() || dot == std::string::npos || dot == 0) return "";
  return name.substr(dot);
}

bool path_is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string current_dir_lossy() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return runner::utf8_lossy(buf.data());
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
}

JSValue build_path_module(Engine& e) {
  Value m = e.own(e.new_object());
  if (m.exception()) return kException;
  auto joiner = [](bool from_cwd) -> HostCallable {
    return [from_cwd](Engine& e, JSValue, std::span<const JSValue> args) -> JSValue {
      std::vector<Utf8Ref> refs;
      // Every argument is converted before the current directory is read. `resolve` only prefixes
      // that directory: an absolute argument replaces it, and "." and ".." are kept as written.
      for (JSValue v : args) {
        auto ref = string_ref_arg(e, v);
        if (!ref) return kException;
        refs.push_back(std::move(*ref));
      }
      std::string start = from_cwd ? current_dir_lossy() : std::string();
      // Sized before anything is copied; nothing calls into the engine until the copy is made.
      std::vector<std::string_view> parts;
      parts.reserve(refs.size());
      for (const Utf8Ref& r : refs) parts.push_back(r.text());
      auto pieces = path_join_pieces(start, parts);
      if (total_size(pieces) > e.max_string_length()) return e.throw_too_long();
      return e.new_string(concat(pieces));
    };
  };
  bool ok = define_fn(e, m.get(), "join", 0, joiner(false)) &&
            define_fn(e, m.get(), "dirname", 1,
                      unary([](Engine& e, const std::string& s) { return e.new_string(path_dirname(s)); })) &&
            define_fn(e, m.get(), "basename", 1,
                      unary([](Engine& e, const std::string& s) { return e.new_string(path_basename(s)); })) &&
            define_fn(e, m.get(), "extname", 1,
                      unary([](Engine& e, const std::string& s) { return e.new_string(path_extname(s)); })) &&
            define_fn(e, m.get(), "resolve", 0, joiner(true)) &&
            define_fn(e, m.get(), "isAbsolute", 1,
                      unary([](Engine&, const std::string& s) { return js_bool(path_is_absolute(s)); }));
  if (!ok) return kException;
  return m.release();
}

JSValue build_env_module(Engine& e) {
  Value m = e.own(e.new_object());
  if (m.exception()) return kException;
  bool ok = define_fn(e, m.get(), "get", 1, unary([](Engine& e, const std::string& key) -> JSValue {
                        // c_str would end the name at the NUL and look up a shorter name, so such
                        // a key reads as unset.
                        if (key.find('\0') != std::string::npos) return kUndefined;
                        const char* v = std::getenv(key.c_str());
                        // An unset variable and a value that is not valid UTF-8 both give
                        // undefined.
                        if (!v || !config::is_valid_utf8(v)) return kUndefined;
                        return e.new_string(v);
                      }));
  if (!ok) return kException;
  return m.release();
}

}  // namespace zurno::script
