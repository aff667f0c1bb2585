/*
 * Reads legacy process sources (package.json scripts, a Procfile, or `just` recipes) into
 * `ProcConfig`s that are not started automatically. Each source builds its processes through
 * `script_proc`, which copies the scroll settings. `run_captured` spawns `just` and collects both
 * of its outputs, and `parse_just_dump` pulls the recipe names from its JSON. `npm_path` builds
 * the PATH that npm scripts run with.
 */
#include "legacy/script_sources.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "config/config.hpp"
#include "json/strict_json.hpp"
#include "runner/text.hpp"

extern char** environ;

namespace zurno::legacy {

namespace fs = std::filesystem;

namespace {

// Script processes wait to be started by hand, whatever their source.
ProcConfig script_proc(std::string name, std::string line, const WimselSettings& settings) {
  ProcConfig p;
  p.name = std::move(name);
  p.cmd = ProcCmd{ProcCmd::Shell{std::move(line)}};
  p.autostart = false;
  p.mouse_scroll_speed = settings.mouse_scroll_speed;
  p.scrollback = settings.scrollback;
  return p;
}

// Returns an empty view for an all-whitespace line, so callers treat it as blank.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

struct Captured {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs `argv` (searched on PATH) with standard input empty and both outputs captured.
Result<Captured> run_captured(const std::vector<std::string>& argv) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of the child; the `dup2` actions below still give it its
  // stdout and stderr, because a duplicated descriptor does not inherit the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(Error::os(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(Error::os(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input comes from /dev/null, so a child that reads input sees end of file at once.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with nothing blocked and every signal at its default action, whatever this
  // process has blocked or ignored.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  // `posix_spawnp` returns its error number instead of setting errno.
  int rc = ::posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected(Error::os(rc));
  }
  // The parent has already closed its write ends, so each pipe reports end of file once the child
  // and its descendants have closed theirs.
  Captured c;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&c.out, &c.err};
  int open_count = 2;
  // Both pipes are drained together, so a child writing a lot to one stream cannot block on a full
  // pipe while the other is being read.
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Hang-up and error states are handled too, so a pipe whose writer has gone is read to end
      // of file and closed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 (end of file) or a failure closes that pipe and stops polling it, by setting
      // its descriptor negative.
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      sinks[i]->append(buf, size_t(n));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  // The child is reaped only after both outputs are drained; a wait interrupted by a signal is
  // retried.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  c.status = status;
  return c;
}

}  // namespace

std::string npm_path(const char* path_env) {
  std::vector<std::string> entries;
  // An unset or non-UTF-8 PATH is dropped, leaving only the local bin directory.
  if (path_env && config::is_valid_utf8(path_env)) {
    std::string_view rest = path_env;
    for (;;) {
      auto colon = rest.find(':');
      entries.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // The local bin directory comes last: "/usr/bin:/bin" becomes
  // "/usr/bin:/bin:./node_modules/.bin".
  entries.emplace_back("./node_modules/.bin");
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? ":" : "") + entries[i];
  return out;
}

Result<std::vector<ProcConfig>> read_npm_scripts(const WimselSettings& settings) {
  auto text = TRY(config::read_regular_file("package.json"));
  // package.json is read with the YAML reader; keys other than `scripts` are ignored.
  auto doc = TRY(cfg::parse_yaml(text));
  const auto* map = doc.as_mapping();
  if (!map) return fail(cfg::invalid_type(doc, "struct Package"));
  const cfg::YamlValue* scripts = nullptr;
  for (const auto& e : *map) {
    if (const auto* k = e.key.as_string(); k && *k == "scripts") {
      // A repeated `scripts` key is an error rather than last-one-wins.
      if (scripts) return fail(json::duplicate_field("scripts"));
      scripts = &e.value;
    }
  }
  if (!scripts) return fail(json::missing_field("scripts"));
  const auto* entries = scripts->as_mapping();
  if (!entries) return fail(cfg::invalid_type(*scripts, "a map"));
  // Every script gets the same single-entry environment list, holding only the extended PATH.
  config::EnvList env{{"PATH", npm_path(std::getenv("PATH"))}};
  std::vector<ProcConfig> out;
  for (const auto& e : *entries) {
    const auto* name = e.key.as_string();
    if (!name) return fail(cfg::invalid_type(e.key, "a string"));
    const auto* line = e.value.as_string();
    if (!line) return fail(cfg::invalid_type(e.value, "a string"));
    ProcConfig p = script_proc(*name, *line, settings);
    p.env = env;
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<ProcConfig>> parse_procfile(std::string_view text, const WimselSettings& settings) {
  // Invalid UTF-8 rejects the whole file before any line is read.
  if (!config::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  std::vector<ProcConfig> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = trim(line);
    // Blank lines and lines starting with `#` after trimming are skipped; so are lines with no
    // colon.
    if (line.empty() || line.front() == '#') continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Only the first colon splits: "web: serve -p 80:8080" gives the name "web" and the command
    // "serve -p 80:8080".
    out.push_back(script_proc(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))), settings));
  }
  // Repeated names in the Procfile are made unique, as with COMMANDS.
  unique_proc_name(out);
  return out;
}

Result<std::vector<ProcConfig>> read_procfile(const fs::path& path, const WimselSettings& settings) {
  auto text = TRY(config::read_regular_file(path));
  return parse_procfile(text, settings);
}

Result<std::vector<std::string>> parse_just_dump(std::string_view text) {
  auto doc = TRY(json::parse_strict(text));
  if (!doc.is_object()) return fail(json::invalid_type(doc, "struct Justfile"));
  auto it = doc.find("recipes");
  if (it == doc.end()) return fail(json::missing_field("recipes"));
  if (!it->is_object()) return fail(json::invalid_type(*it, "a map"));
  std::vector<std::string> names;
  // Only the recipe names are kept, in the order the JSON object yields them.
  for (const auto& [name, _] : it->items()) names.push_back(name);
  return names;
}

Result<std::vector<ProcConfig>> read_just_recipes(const WimselSettings& settings) {
  // The justfile is always `justfile` in the current directory.
  auto run = run_captured({"just", "--dump", "--dump-format=json", "--justfile=justfile"});
  if (!run) return failf("Failed to run just: {}", run.error().full());
  // A signal death or a nonzero exit fails with just's standard error, converted to text lossily.
  if (!WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0)
    return failf("Failed to run just: {}", runner::utf8_lossy(run->err));
  std::vector<ProcConfig> out;
  // Each recipe runs as the shell line "just <name>".
  for (auto& name : TRY(parse_just_dump(run->out))) out.push_back(script_proc(name, "just " + name, settings));
  return out;
}

}  // namespace zurno::legacy
