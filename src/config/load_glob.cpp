#include "config/load_glob.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include <sys/stat.h>

#include <fmt/format.h>

#include "error/error.hpp"
#include "error/os_error.hpp"

namespace zurno::config {

namespace fs = std::filesystem;

namespace {

// Decodes one UTF-8 character at `i` (a stray byte stands for itself) and advances `i`.
char32_t next_char(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// The end of the class starting at `p[i] == '['`, or npos when it is not closed. A ']' right
// after '[' or '[!' belongs to the class.
size_t class_end(std::string_view p, size_t i) {
  size_t j = i + 1;
  if (j < p.size() && p[j] == '!') ++j;
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size() && p[j] != ']') ++j;
  return j < p.size() ? j : std::string_view::npos;
}

bool class_matches(std::string_view body, char32_t c) {
  bool negate = !body.empty() && body[0] == '!';
  size_t i = negate ? 1 : 0;
  bool hit = false;
  while (i < body.size()) {
    char32_t lo = next_char(body, i);
    if (i + 1 < body.size() && body[i] == '-') {
      ++i;
      char32_t hi = next_char(body, i);
      hit = hit || (lo <= c && c <= hi);
    } else {
      hit = hit || lo == c;
    }
  }
  return hit != negate;
}

// Matches one pattern element at p[pi] against the character c; advances pi past the element.
bool element_matches(std::string_view p, size_t& pi, char32_t c) {
  if (p[pi] == '?') {
    ++pi;
    return true;
  }
  if (p[pi] == '[') {
    size_t end = class_end(p, pi);
    bool hit = class_matches(p.substr(pi + 1, end - pi - 1), c);
    pi = end + 1;
    return hit;
  }
  return next_char(p, pi) == c;
}

// Wildcard matching with one backtrack point per '*': linear in practice, never exponential.
bool match_from(std::string_view p, std::string_view n) {
  size_t pi = 0, ni = 0;
  size_t star_p = std::string_view::npos, star_n = 0;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_p = ++pi;
      star_n = ni;
      continue;
    }
    size_t next_pi = pi, next_ni = ni;
    if (pi < p.size() && element_matches(p, next_pi, next_char(n, next_ni))) {
      pi = next_pi;
      ni = next_ni;
      continue;
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p;
    next_char(n, star_n);
    ni = star_n;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool has_wildcard(std::string_view comp) { return comp.find_first_of("*?[") != std::string_view::npos; }

std::expected<void, std::string> check_component(std::string_view comp) {
  if (comp != "**" && comp.find("**") != std::string_view::npos)
    return std::unexpected(fmt::format("'**' must be a whole path component, in '{}'", comp));
  for (size_t i = 0; i < comp.size(); ++i) {
    if (comp[i] != '[') continue;
    size_t end = class_end(comp, i);
    if (end == std::string_view::npos) return std::unexpected(fmt::format("unclosed '[' in '{}'", comp));
    i = end;
  }
  return {};
}

struct Walker {
  std::vector<std::string> comps;
  std::vector<fs::path> out;
  // (device, inode, pattern position) of each directory walked. Links can spell one directory
  // in exponentially many ways (`d/up1 -> ..`, `d/up2 -> ..` under `d/*/d/*/...`); walking it
  // once per position keeps the work linear in the pattern and finds each file once.
  std::set<std::tuple<dev_t, ino_t, size_t>> walked;
  size_t steps = 0;

  std::expected<void, GlobError> list(const fs::path& dir, auto&& each) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return {};
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) each(*it);
    if (ec) return std::unexpected(GlobError{false, fmt::format("failed to read directory {}: {}", dir.string(), os_error(ec))});
    return {};
  }

  std::expected<void, GlobError> walk(const fs::path& at, size_t idx) {
    ++steps;
    if (idx == comps.size()) {
      out.push_back(at);
      return {};
    }
    if (struct stat st {}; ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      if (!walked.emplace(st.st_dev, st.st_ino, idx).second) return {};
    const std::string& comp = comps[idx];
    if (comp == "**") {
      TRY(walk(at, idx + 1));
      std::vector<fs::path> subdirs;
      TRY(list(at, [&](const fs::directory_entry& e) {
        std::error_code ec;
        if (e.is_directory(ec) && !e.is_symlink(ec)) subdirs.push_back(e.path());
      }));
      std::sort(subdirs.begin(), subdirs.end());
      for (const auto& d : subdirs)
        TRY(walk(d, idx));
      return {};
    }
    if (!has_wildcard(comp)) {
      std::error_code ec;
      fs::path next = at / comp;
      if (fs::symlink_status(next, ec).type() == fs::file_type::not_found) return {};
      return walk(next, idx + 1);
    }
    std::vector<fs::path> hits;
    TRY(list(at, [&](const fs::directory_entry& e) {
      if (glob_match_component(comp, e.path().filename().string())) hits.push_back(e.path());
    }));
    // In name order, so that the spelling kept for a directory reached twice does not depend on
    // the order the file system lists it in.
    std::sort(hits.begin(), hits.end());
    for (const auto& h : hits)
      TRY(walk(h, idx + 1));
    return {};
  }
};

}  // namespace

bool glob_match_component(std::string_view pattern, std::string_view name) { return match_from(pattern, name); }

std::expected<std::vector<fs::path>, GlobError> expand_glob(std::string_view pattern, GlobWork* work) {
  Walker w;
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t slash = pattern.find('/', start);
    std::string_view comp = pattern.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!comp.empty()) {
      if (auto r = check_component(comp); !r) return std::unexpected(GlobError{true, r.error()});
      w.comps.emplace_back(comp);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  fs::path root = pattern.starts_with('/') ? fs::path("/") : fs::current_path();
  auto walked = w.walk(root, 0);
  if (work) work->steps = w.steps;
  TRY(std::move(walked));
  std::sort(w.out.begin(), w.out.end());
  w.out.erase(std::unique(w.out.begin(), w.out.end()), w.out.end());
  return std::move(w.out);
}

}  // namespace zurno::config
