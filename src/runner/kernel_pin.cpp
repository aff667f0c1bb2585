/*
 * Chooses the executable that runs a project's runner. resolve_kernel tries, in order, the
 * `kernel` key of the root's `zurno.yaml`, the path in the user's `default-kernel` file, and
 * finally the running executable. Every answer goes through validate_kernel_binary, so the result
 * is the canonical path of an existing file with an execute bit. An npm pin is resolved by
 * spawning Node with the inline resolver script and reading the path it prints; run_collecting
 * does that spawning, drains both output pipes and then reaps the child.
 */
#include "runner/kernel_pin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "cfg/cfg.hpp"
#include "config/config.hpp"
#include "config/user_dir.hpp"
#include "runtime/fd.hpp"
#include "runner/text.hpp"

// Handed unchanged to the spawned program, so it sees the same PATH and variables as this process.
extern char** environ;

namespace zurno::runner {

namespace fs = std::filesystem;

namespace {

// Run by Node with the project root as its argument: finds the project's `zurno` package, then
// next to it the platform package `@zurno/zurno-<platform>-<arch>`, and prints the path of its
// executable without a newline. Any failure is an uncaught exception: status 1, text on stderr.
constexpr const char* kNpmResolver =
    "const path = require('path');\n"
    "const root = process.argv[1];\n"
    "const main = require.resolve('zurno/package.json', { paths: [root] });\n"
    "const name = '@zurno/zurno-' + process.platform + '-' + process.arch + '/package.json';\n"
    "const native = require.resolve(name, { paths: [path.dirname(main)] });\n"
    "const exe = process.platform === 'win32' ? 'zurno.exe' : 'zurno';\n"
    "process.stdout.write(path.join(path.dirname(native), 'bin', exe));\n";

struct Output {
  // As waitpid reports it; nullopt when another reaper in this process took the status first.
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Runs a program found on PATH with null input and waits for its end, collecting both outputs.
Result<Output> run_collecting(const std::vector<std::string>& args) {
  // Both pipes are close-on-exec, so the child keeps only the copies dup2'd onto 1 and 2, and no
  // stray write end holds a pipe open after the child exits.
  std::array<int, 2> out_pipe{}, err_pipe{};
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) return fail(Error::os(errno));
  rt::Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) return fail(Error::os(errno));
  rt::Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  std::vector<char*> argv;
  // posix_spawnp takes non-const char pointers; they point into `args`, which outlives the spawn.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Input is /dev/null, so a child that reads stdin gets end-of-file at once instead of waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp reports failure through its return value, not errno, hence Error::os(rc).
  if (rc != 0) return fail(Error::os(rc));
  // The parent drops its write ends at once; while it still held them, the reads below would never
  // see end-of-file.
  out_w.reset();
  err_w.reset();

  Output result;
  // Both pipes are drained in one loop, so a child that fills one pipe while the other is read
  // cannot stall; a finished pipe's entry gets fd -1, which poll ignores.
  std::array<pollfd, 2> fds{pollfd{out_r.get(), POLLIN, 0}, pollfd{err_r.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[8192];
      ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes is end-of-file; a read error other than EINTR also drops that pipe.
      if (n <= 0) {
        fds[k].fd = -1;
        --open_count;
        continue;
      }
      sinks[k]->append(buf, size_t(n));
    }
  }
  int status = 0;
  pid_t waited = 0;
  // The child is reaped only after both pipes closed, retrying on EINTR; if another reaper took it
  // first, waitpid fails and `status` stays empty.
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited == pid) result.status = status;
  return result;
}

Result<fs::path> resolve_npm_kernel(const fs::path& root) {
  std::vector<std::string> args{"node"};
  std::error_code ec;
  // A `.pnp.cjs` at the root is required before the script so the resolver's require.resolve calls
  // go through it; an error from exists just leaves it out.
  if (fs::path pnp = root / ".pnp.cjs"; fs::exists(pnp, ec)) {
    args.push_back("--require");
    args.push_back(pnp.string());
  }
  args.push_back("--eval");
  args.push_back(kNpmResolver);
  args.push_back(root.string());
  Output run = TRY_CONTEXT(run_collecting(args), "kernel is pinned to npm, but Node.js could not be started");
  // Without a status (reaped elsewhere) the resolver succeeded exactly when it printed a path.
  bool ok = run.status ? WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0 : !run.out.empty();
  if (!ok)
    return failf(
        "kernel is pinned to npm, but the project's native zurno package could not be resolved\n{}\nRun the "
        "project's package-manager install command.",
        trim_space(utf8_lossy(run.err)));
  // Node's stdout is raw bytes, so it is checked as UTF-8 before it becomes a path.
  if (!config::is_valid_utf8(run.out))
    return fail(Error("invalid UTF-8 in Node's output").context("npm returned a non-UTF-8 zurno binary path"));
  // The printed path is checked like any other pin, so a package whose binary is missing or not
  // executable fails here.
  return validate_kernel_binary(run.out);
}

// The `kernel` key of the root's project file, alone, expanded without a script evaluator.
Result<std::optional<config::KernelPin>> read_kernel_pin(const fs::path& root) {
  fs::path file = root / "zurno.yaml";
  std::error_code ec;
  if (!fs::exists(file, ec) && !ec) return std::optional<config::KernelPin>();  // unreadable: reported below
  std::string text = TRY_CONTEXT(config::read_regular_file(file), fmt::format("failed to load {}", file.string()));
  cfg::YamlValue doc = TRY_CONTEXT(cfg::parse_yaml(text), fmt::format("failed to parse {}", file.string()));
  if (!doc.is_mapping()) return fail("config root must be an object");
  // Only the `kernel` entry is copied into a new one-key mapping and expanded, so directives
  // elsewhere in the file are never evaluated and cannot stop kernel resolution.
  const cfg::YamlValue* kernel = doc.find("kernel");
  if (!kernel) return std::optional<config::KernelPin>();
  cfg::YamlMapping only;
  only.push_back(cfg::YamlEntry{cfg::YamlValue::string("kernel"), *kernel});
  cfg::YamlValue expanded = TRY(cfg::expand_js_directives(cfg::YamlValue(cfg::YamlValue::Variant(std::move(only))),
                                                           cfg::JsExpansion{root, {}}));
  cfg::CfgMap map = TRY(cfg::CfgNode::root(expanded).object());
  return config::parse_kernel_pin(map, root);
}

}  // namespace

Result<fs::path> user_data_dir() { return config::user_dir("data", "XDG_DATA_HOME", ".local/share"); }

Result<fs::path> default_kernel_file() {
  return TRY(user_data_dir()) / "default-kernel";
}

Result<std::optional<fs::path>> read_default_kernel() {
  fs::path file = TRY(default_kernel_file());
  struct stat st {};
  // Only a missing file means nothing is registered; any other stat failure falls through to the
  // read, which reports it.
  if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) return std::optional<fs::path>();
  std::string text = TRY_CONTEXT(config::read_regular_file(file), fmt::format("failed to read {}", file.string()));
  // Surrounding whitespace, such as a trailing newline, is trimmed from the stored path.
  return std::optional<fs::path>(trim_space(text));
}

Result<fs::path> validate_kernel_binary(const fs::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to an executable passes and its target's mode is the
  // one checked.
  if (::stat(path.c_str(), &st) != 0) return failf("zurno binary does not exist: {}", path.string());
  if (!config::is_valid_utf8(path.native())) return failf("zurno binary path is not valid UTF-8: {}", path.string());
  // 0111 covers the owner, group and other execute bits; any one of them is enough.
  if ((st.st_mode & 0111) == 0) return failf("zurno binary is not executable: {}", path.string());
  return TRY_CONTEXT(config::canonical_path(path), fmt::format("invalid zurno binary `{}`", path.string()));
}

Result<fs::path> resolve_kernel(const fs::path& root) {
  // A project pin wins over the registered default; an error reading or parsing the project file
  // is returned, not skipped.
  if (auto pin = TRY(read_kernel_pin(root))) {
    if (pin->kind == config::KernelPin::Kind::Npm) return resolve_npm_kernel(root);
    return validate_kernel_binary(pin->path);
  }
  if (auto registered = TRY(read_default_kernel())) {
    struct stat st {};
    // A registered default that no longer exists only warns and falls back to this binary; one
    // that exists but fails validation is an error.
    if (::stat(registered->c_str(), &st) == 0) return validate_kernel_binary(*registered);
    std::fprintf(stderr, "zurno: registered default kernel does not exist: %s; using this binary\n",
                 registered->c_str());
  }
  // /proc/self/exe names the running executable; canonicalising resolves that link to the binary's
  // own path.
  return validate_kernel_binary(
      TRY_CONTEXT(config::canonical_path("/proc/self/exe"), "failed to find the running executable"));
}

}  // namespace zurno::runner
