/*
 * Puts text on the system clipboard by piping it into the platform's copy command.
 * `copy_to_clipboard` posts a job to the blocking pool, and the job reads `clipboard_program`,
 * which searches `PATH` once per process under a once flag. It then calls `run_clipboard_program`,
 * which spawns the program with a pipe's read end as its input, writes the text, closes the write
 * end and hands the child's exit to the process waiter without waiting for it. Every failure is
 * logged as a warning under `lib::clipboard` and goes no further.
 */
#include "clipboard/clipboard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "error/error.hpp"
#include "logging/logging.hpp"
#include "process/spawn_setup.hpp"
#include "process/unix_processes_waiter.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/pipe_write.hpp"

// Passed to `posix_spawn` so the copy program inherits the runner's environment.
extern char** environ;

namespace zurno::clipboard {

namespace {

constexpr std::string_view kTarget = "lib::clipboard";

// `name` is looked up in each `PATH` directory; `args` follow the found path in the child's argv.
struct Candidate {
  std::string_view name;
  std::vector<std::string> args;
};

// In order of preference.
const std::vector<Candidate>& candidates() {
  // Each candidate is tried in every `PATH` directory before the next candidate, so `pbcopy` in a
  // late directory still wins over `wl-copy` in an early one.
  static const std::vector<Candidate> list = {
      {"pbcopy", {}},
      {"wl-copy", {}},
      {"xclip", {"-selection", "clipboard"}},
      {"xsel", {"--clipboard", "--input"}},
  };
  return list;
}

// Only regular files count, so a directory with the execute bit is skipped; `stat` follows
// symlinks, so a link to an executable is accepted.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Owns a descriptor.
struct Fd {
  // -1 means no descriptor; `reset` sets it back after closing, so an early `reset` followed by
  // the destructor closes only once.
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Starts the program in its own process group with every signal at its default disposition and
// unblocked, its input `input_fd`, its output on the null device and no other descriptor.
Result<pid_t> spawn_with_input(const ClipboardProgram& program, int input_fd) {
  // The attribute and the flag together put the child in a new process group whose id is its own
  // pid; fd 2 is a copy of the null fd 1, and everything from 3 up is closed.
  process::SpawnSetup s;
  ::posix_spawnattr_setpgroup(&s.attr, 0);
  s.add_flags(POSIX_SPAWN_SETPGROUP);
  ::posix_spawn_file_actions_adddup2(&s.actions, input_fd, 0);
  ::posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&s.actions, 1, 2);
  ::posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  // `words` owns writable copies so the `char*` in `argv` stay valid through `posix_spawn`;
  // argv[0] is the full path.
  std::vector<std::string> words;
  words.push_back(program.path);
  words.insert(words.end(), program.args.begin(), program.args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int err = ::posix_spawn(&pid, program.path.c_str(), &s.actions, &s.attr, argv.data(), environ);
  // `posix_spawn` returns its error number instead of setting errno.
  if (err != 0) return fail(Error::os(err));
  return pid;
}

}  // namespace

// An empty `PATH` entry reads as the current directory: "/bin::/usr/bin" is searched as "/bin",
// "." and "/usr/bin", and an empty `path_var` is searched as "." alone.
std::optional<ClipboardProgram> find_clipboard_program(std::string_view path_var) {
  for (const auto& candidate : candidates()) {
    std::size_t start = 0;
    for (;;) {
      std::size_t colon = path_var.find(':', start);
      std::string_view dir = path_var.substr(start, colon == std::string_view::npos ? colon : colon - start);
      if (dir.empty()) dir = ".";
      std::string path = std::string(dir) + "/" + std::string(candidate.name);
      if (is_executable_file(path)) return ClipboardProgram{std::move(path), candidate.args};
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  }
  return std::nullopt;
}

// With `PATH` unset the result stays empty for the whole process; it is never searched again.
const std::optional<ClipboardProgram>& clipboard_program() {
  static std::once_flag once;
  static std::optional<ClipboardProgram> program;
  std::call_once(once, [] {
    const char* path = std::getenv("PATH");
    if (path) program = find_clipboard_program(path);
  });
  return program;
}

void run_clipboard_program(const ClipboardProgram& program, std::string_view text) {
  int fds[2];
  // Close-on-exec keeps both ends out of any other child spawned at the same time.
  if (::pipe2(fds, O_CLOEXEC) < 0) {
    ZLOG_WARN(kTarget, "Copying error: {}", Error::os());
    return;
  }
  Fd read_end{fds[0]}, write_end{fds[1]};
  // Read before the start, so an exit reaped before the listener registers is still matched.
  const std::uint64_t seq = process::UnixProcessWaiter::exit_seq();
  auto pid = spawn_with_input(program, read_end.fd);
  // The parent's copy of the read end is closed so the child holds the only reader.
  read_end.reset();
  if (!pid) {
    ZLOG_WARN(kTarget, "Copying error: {}", pid.error());
    return;
  }
  // A write error, for example when the program exits early, is only logged; the input is still
  // closed below.
  if (auto written = rt::write_all_to_pipe(write_end.fd, text); !written)
    ZLOG_WARN(kTarget, "Failed to write into copy process: {}", written.error());
  write_end.reset();  // the end of its input
  // The empty handler only lets the waiter reap the child; `seq` ties it to exits seen since
  // before the spawn.
  process::UnixProcessWaiter::on_exit(*pid, seq, [](const kernel::ExitInfo&) {});
}

void copy_to_clipboard(std::string text) {
  // The text is moved into the job, so the caller returns at once without waiting for the copy.
  rt::blocking_pool().spawn([text = std::move(text)] {
    if (const auto& program = clipboard_program()) run_clipboard_program(*program, text);
  });
}

}  // namespace zurno::clipboard
