/*
 * Implements `zurno kernel status`, `set-default` and `clear-default`, and `zurno update`. Update
 * first checks that this executable came from the install script. It downloads the script with the
 * first of curl or wget that exists and feeds it to `sh -s` through a pipe, with the install
 * directory and release in the environment. It then runs the executable at its own path again as
 * `runner upgrade --all` and returns that child's exit status. SpawnSetup, make_pipe and
 * wait_child carry every child start: pipe ends are close-on-exec, the child's end is placed with
 * dup2, and a started child is waited for.
 */
#include "client/kernel_commands.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/output.hpp"
#include "config/runner_identity.hpp"
#include "runner/kernel_pin.hpp"
#include "runner/lockfile.hpp"
#include "runner/selection.hpp"

extern char** environ;

namespace zurno::cli {

namespace {

namespace fs = std::filesystem;

// The path as text, or `none` when there is no path.
std::string opt_text(const std::optional<fs::path>& p, std::string_view none) {
  return p ? p->string() : std::string(none);
}

// Resolves symlinks, so a link to zurno yields the file it points to; the set-default and update
// commands use this resolved form.
Result<fs::path> own_canonical_path() {
  std::error_code ec;
  auto own = fs::canonical("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error::os(ec.value()).context("cannot find this zurno's path"));
  return own;
}

// --- children -----------------------------------------------------------------------------------

// A child started with posix_spawnp: a program missing from PATH is reported as ENOENT, which
// `update` treats differently from any other failure to start.
struct Spawned {
  pid_t pid = -1;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    // The child starts with default signal handling whatever this process changed.
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    // Both flags are needed; without them posix_spawn ignores the default set and the mask given
    // above.
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Queued here and carried out in the child before exec, in the order added.
  void dup_to(int from, int to) { posix_spawn_file_actions_adddup2(&actions_, from, to); }

  // The errno of a failed start, or the child.
  std::expected<Spawned, int> spawn(const std::vector<std::string>& argv, char* const* envp) {
    std::vector<char*> args;
    // posix_spawnp takes char* const*; the strings are not written through, and argv must outlive
    // the call. args[0] is looked up in PATH.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Spawned child;
    int rc = posix_spawnp(&child.pid, args[0], &actions_, &attr_, args.data(), envp);
    // posix_spawnp returns the error number rather than setting errno, so rc itself is the
    // failure.
    if (rc != 0) return std::unexpected(rc);
    return child;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The wait status of `pid`.
Result<int> wait_child(pid_t pid) {
  int status = 0;
  // Retries on EINTR, so a signal during the wait does not lose the child's status.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(Error::from_errno("waiting for a child", errno));
  }
  return status;
}

// Both ends close-on-exec; the child gets its end through dup2, which clears the flag.
Result<std::pair<int, int>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return std::unexpected(Error::from_errno("cannot create a pipe", errno));
  return std::pair{fds[0], fds[1]};
}

// Sets the descriptor to -1, so a second call on the same variable does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// What a downloader printed, when it ran; ENOENT when it does not exist.
struct Downloaded {
  int wait_status = 0;
  std::string out;
};
// The outer error is only ENOENT, meaning the caller should try the next downloader; every other
// failure is inside the Result. The address comes last, after the downloader's own arguments.
std::expected<Result<Downloaded>, int> run_downloader(const Downloader& d, std::string_view address) {
  auto pipe = make_pipe();
  if (!pipe) return Result<Downloaded>(std::unexpected(std::move(pipe.error())));
  auto [rd, wr] = *pipe;
  SpawnSetup setup;
  setup.dup_to(wr, STDOUT_FILENO);
  std::vector<std::string> argv{d.program};
  argv.insert(argv.end(), d.args.begin(), d.args.end());
  argv.emplace_back(address);
  auto child = setup.spawn(argv, environ);
  // The parent closes its write end before reading; while the parent held it, read would never see
  // end of file.
  close_fd(wr);
  if (!child) {
    close_fd(rd);
    if (child.error() == ENOENT) return std::unexpected(ENOENT);
    return Result<Downloaded>(std::unexpected(Error::os(child.error()).context(fmt::format("cannot run {}", d.program))));
  }
  Downloaded got;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(rd, buf, sizeof buf);
    if (n > 0) {
      got.out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close_fd(rd);
  // The wait comes after all output is read, so a child that fills the pipe is not left blocked.
  auto status = wait_child(child->pid);
  if (!status) return Result<Downloaded>(std::unexpected(std::move(status.error())));
  got.wait_status = *status;
  return Result<Downloaded>(std::move(got));
}

Result<std::string> download_script(const std::string& address, bool https_only) {
  for (const Downloader& d : downloaders(https_only)) {
    auto ran = run_downloader(d, address);
    if (!ran) continue;  // not installed: the next one
    auto got = TRY(std::move(*ran));
    // A downloader that ran is never followed by the next one.
    if (WIFEXITED(got.wait_status) && WEXITSTATUS(got.wait_status) == 0 && !got.out.empty()) return std::move(got.out);
    return failf("could not download {}", address);
  }
  // Reached only when every downloader was missing from PATH.
  return failf("curl or wget is needed to download {}", address);
}

// This process's environment with `extra` set (replacing any entries of the same names).
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : extra)
      if (entry.starts_with(name + "=")) replaced = true;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// Writes all of `bytes` to `fd` with SIGPIPE held back on this thread: an installer that exits
// without reading everything must fail the write, not kill the client.
Result<> write_all_no_sigpipe(int fd, std::string_view bytes) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // Only this thread's mask changes, and the old mask is restored before returning.
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  Result<> written;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      written = std::unexpected(Error::from_errno("cannot write the install script to sh", errno));
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // Take a SIGPIPE raised by this write before unblocking, so it is not delivered afterwards.
  if (!sigismember(&old, SIGPIPE)) {
    timespec zero{0, 0};
    // A zero timeout makes this a poll: each pending SIGPIPE is taken without waiting, and the
    // loop ends when none remain.
    while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return written;
}

Result<> run_installer(const std::string& script, const fs::path& install_dir, const std::string& release, bool json) {
  auto [rd, wr] = TRY(make_pipe());
  SpawnSetup setup;
  // The script reaches sh on its standard input, which `sh -s` reads commands from.
  setup.dup_to(rd, STDIN_FILENO);
  // With --json only the final JSON may reach standard output.
  if (json) setup.dup_to(STDERR_FILENO, STDOUT_FILENO);
  auto env = environment_with({{"ZURNO_INSTALL_DIR", install_dir.string()}, {"ZURNO_VERSION", release}});
  std::vector<char*> envp;
  // envp points into env, which must stay alive until spawn returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto child = setup.spawn({"sh", "-s"}, envp.data());
  // The parent closes its copy of the read end, so once sh has exited a write fails instead of
  // blocking on a full pipe.
  close_fd(rd);
  if (!child) {
    close_fd(wr);
    return std::unexpected(Error::os(child.error()).context("cannot run sh"));
  }
  auto written = write_all_no_sigpipe(wr, script);
  // Closing the write end gives sh end of file on its input, so it can finish.
  close_fd(wr);
  int status = TRY(wait_child(child->pid));
  // A failed installer is reported first; a write error is returned only when sh itself exited
  // with 0.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("the installer failed; zurno was not updated");
  return written;
}

// The install record names this executable (component by component, both canonical).
bool installed_by_script(const fs::path& own) {
  // No data directory, no readable record, or a recorded path that does not resolve all count as
  // not installed by the script.
  auto data = runner::user_data_dir();
  if (!data) return false;
  std::ifstream in(*data / "install", std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  std::string recorded = text.str();
  while (!recorded.empty() && std::isspace(static_cast<unsigned char>(recorded.back()))) recorded.pop_back();
  std::error_code ec;
  auto canonical = fs::canonical(recorded, ec);
  return !ec && canonical == own;
}

}  // namespace

std::string kernel_status_text(const KernelStatus& status, bool json) {
  if (json) {
    // Keys are set in ascending order, matching how a generic object prints them. selection_error
    // is null exactly when a kernel was selected.
    nlohmann::json j = nlohmann::json::object();
    j["active"] = status.active ? nlohmann::json(status.active->string()) : nlohmann::json(nullptr);
    j["default"] = status.registered ? nlohmann::json(status.registered->string()) : nlohmann::json(nullptr);
    j["restart_required"] = status.note.has_value();
    j["selected"] = status.selected ? nlohmann::json(status.selected->string()) : nlohmann::json(nullptr);
    j["selection_error"] =
        status.selected ? nlohmann::json(nullptr) : nlohmann::json(fmt::format("{:#}", status.selected.error()));
    return compact_json(j) + "\n";
  }
  // `{:#}` uses the error's alternate format, in the text output as in the JSON.
  std::string out = status.selected ? fmt::format("Selected: {}\n", status.selected->string())
                                    : fmt::format("Selected: error ({:#})\n", status.selected.error());
  out += fmt::format("Active:   {}\n", opt_text(status.active, "not running"));
  out += fmt::format("Default:  {}\n", opt_text(status.registered, "not registered"));
  if (status.note) out += *status.note + "\n";
  return out;
}

Result<> kernel_status_command(const std::optional<fs::path>& chdir, bool json) {
  auto identity = TRY(runner::default_runner(chdir));
  // The selected kernel is resolved from the runner's root; active and note stay empty unless the
  // runner is running.
  KernelStatus status{runner::resolve_kernel(identity.root), std::nullopt, std::nullopt, std::nullopt};
  status.registered = TRY(runner::read_default_kernel());
  auto probed = TRY(probe_runner(identity));
  if (const auto* running = probed.status.get<runner::RunnerStatus::Running>()) {
    status.active = fs::path(running->record.binary);
    // Skipped when selection failed, since the note compares against a selected kernel.
    if (status.selected) status.note = kernel_selection_note(running->record, *status.selected);
  }
  return print_out(kernel_status_text(status, json));
}

Result<> kernel_set_default_command(const std::optional<std::string>& path) {
  fs::path own = TRY(own_canonical_path());
  fs::path chosen = path ? fs::path(*path) : own;
  // A relative path is joined to the current directory before validation, so `./zurno` is
  // registered as an absolute path.
  if (!chosen.is_absolute()) {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (ec) return std::unexpected(Error::os(ec.value()).context("cannot read the current directory"));
    chosen = cwd / chosen;
  }
  // The validated canonical path is what gets stored and printed, not the text as typed.
  fs::path canonical = TRY(runner::validate_kernel_binary(chosen));
  fs::path file = TRY(runner::default_kernel_file());
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(Error::os(ec.value()).context(fmt::format("cannot create {}", file.parent_path().string())));
  // Written atomically, with mode 0600 and a trailing newline.
  TRY(runner::write_atomic(file, canonical.string() + "\n", runner::AtomicWrite{.mode = 0600}));
  return print_out(fmt::format("Default zurno kernel: {}\n", canonical.string()));
}

Result<> kernel_clear_default_command() {
  fs::path file = TRY(runner::default_kernel_file());
  // An already missing file is not an error, so clearing twice succeeds.
  if (::unlink(file.c_str()) < 0 && errno != ENOENT)
    return std::unexpected(Error::from_errno(fmt::format("cannot remove {}", file.string()), errno));
  return print_out("Default zurno kernel cleared.\n");
}

std::vector<Downloader> downloaders(bool https_only) {
  // Order matters: curl is tried first, and wget only when curl is not installed.
  std::vector<Downloader> list{{"curl", {"-fsSL"}}, {"wget", {"-qO-"}}};
  if (https_only) {
    // With https_only, curl is limited to the https protocol and wget is given --https-only.
    list[0].args.insert(list[0].args.end(), {"--proto", "=https"});
    list[1].args.emplace_back("--https-only");
  }
  return list;
}

Result<int> update_command(const std::optional<std::string>& release_arg, bool json) {
  // Without a release argument, "latest" is passed to the installer.
  std::string release = release_arg.value_or("latest");
  fs::path own = TRY(own_canonical_path());
  if (!installed_by_script(own))
    return failf(
        "this zurno was not installed by the install script ({}); update it the way you installed it, then run "
        "`zurno runner upgrade --all`",
        kProductSite);
  if (!own.has_parent_path() || own.parent_path().empty()) return fail("the zurno binary has no directory");
  fs::path install_dir = own.parent_path();

  const char* url_env = std::getenv("ZURNO_INSTALL_URL");
  // A value that is not valid UTF-8 is ignored, and the default address is used instead.
  bool explicit_url = url_env && config::is_valid_utf8(url_env);
  std::string address = explicit_url ? std::string(url_env) : fmt::format("{}{}", kProductSite, kInstallPath);
  // https is enforced only for the default address; an explicit ZURNO_INSTALL_URL is downloaded as
  // given.
  std::string script = TRY(download_script(address, !explicit_url));
  TRY(run_installer(script, install_dir, release, json));

  // The new executable at the same path switches the runners.
  std::vector<std::string> argv{own.string(), "runner", "upgrade", "--all"};
  // --json is passed on, so the upgrade prints in the same format the user asked for.
  if (json) argv.emplace_back("--json");
  SpawnSetup setup;
  auto child = setup.spawn(argv, environ);
  if (!child) return std::unexpected(Error::os(child.error()).context(fmt::format("cannot run {}", own.string())));
  auto status = wait_child(child->pid);
  if (!status) return std::unexpected(std::move(status.error()).context(fmt::format("cannot run {}", own.string())));
  // The upgrade's exit status becomes update's; a child that did not exit normally, such as one
  // killed by a signal, yields 1.
  if (WIFEXITED(*status)) return WEXITSTATUS(*status);
  return 1;
}

}  // namespace zurno::cli
