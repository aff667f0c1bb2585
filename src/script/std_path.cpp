#include "script/std_path.hpp"

#include <cstdlib>
#include <vector>

#include <unistd.h>

#include "config/runner_identity.hpp"
#include "runner/text.hpp"
#include "script/std_object.hpp"

namespace zurno::script {

namespace {

// Drops trailing separators and trailing `.` pieces that the path model skips; a lone root stays.
std::string_view trim_tail(std::string_view s) {
  for (;;) {
    if (s.size() > 1 && s.back() == '/')
      s.remove_suffix(1);
    else if (s.size() >= 2 && s.ends_with("/."))
      s.remove_suffix(1);
    else
      return s;
  }
}

// Converts every argument from `first` on to a string; nullopt after throwing.
std::optional<std::vector<std::string>> string_args(Engine& e, std::span<const JSValue> args) {
  std::vector<std::string> out;
  for (JSValue v : args) {
    auto s = string_arg(e, v);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

// A one-string function of std.path.
template <class F>
HostCallable unary(F f) {
  return [f](Engine& e, JSValue, std::span<const JSValue> args) -> JSValue {
    if (args.size() < 1) return throw_missing_arguments(e, args.size(), 1);
    auto s = string_arg(e, args[0]);
    if (!s) return kException;
    return f(e, *s);
  };
}

}  // namespace

std::string path_join(std::string start, std::span<const std::string> parts) {
  for (const std::string& part : parts) {
    if (!part.empty() && part.front() == '/') {
      start = part;
      continue;
    }
    if (!start.empty() && start.back() != '/') start.push_back('/');
    start += part;
  }
  return start;
}

std::string path_dirname(std::string_view path) {
  std::string_view s = trim_tail(path);
  if (s.empty() || s == "/") return "";
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return "";
  return std::string(trim_tail(s.substr(0, slash + 1)));
}

std::string path_basename(std::string_view path) {
  std::string_view s = trim_tail(path);
  if (s.empty() || s == "/") return "";
  size_t slash = s.rfind('/');
  std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (last == "." || last == "..") return "";
  return std::string(last);
}

std::string path_extname(std::string_view path) {
  std::string name = path_basename(path);
  size_t dot = name.rfind('.');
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
      auto parts = string_args(e, args);
      if (!parts) return kException;
      return e.new_string(path_join(from_cwd ? current_dir_lossy() : std::string(), *parts));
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
                        if (key.find('\0') != std::string::npos) return kUndefined;
                        const char* v = std::getenv(key.c_str());
                        if (!v || !config::is_valid_utf8(v)) return kUndefined;
                        return e.new_string(v);
                      }));
  if (!ok) return kException;
  return m.release();
}

}  // namespace zurno::script
