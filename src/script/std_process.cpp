#include "script/std_process.hpp"

// g++ 12 misreads asio's coroutine frame allocator in awaitable functions (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "error/os_error.hpp"
#include "process/unix_processes_waiter.hpp"
#include "runner/text.hpp"
#include "runtime/channel.hpp"
#include "script/host_text.hpp"
#include "script/std_object.hpp"
#include "script/std_path.hpp"

extern char** environ;

namespace zurno::script {

namespace {

constexpr std::string_view kPrefix = "process.exec: ";

// The kernel's figures for a new program's strings: its default stack limit, three quarters of a
// quarter of which they may take at most, and the least room they get whatever the stack limit.
constexpr uint64_t kDefaultStack = uint64_t(8) << 20;
constexpr uint64_t kArgMax = 131072;

// The child's two output streams, read at the same time (a child filling either never blocks),
// each held to the engine's limit.
struct Output {
  Output(asio::any_io_executor ex, int out_fd, int err_fd, pid_t child, size_t limit)
      : out_sd(ex, out_fd), err_sd(ex, err_fd), out(limit), err(limit), pid(child) {}

  // Past the limit: the child is killed and neither pipe is read further (a grandchild still
  // writing meets a closed pipe).
  void stop() {
    process::UnixProcessWaiter::kill_registered(pid, false);
    std::error_code ec;
    out_sd.close(ec);
    err_sd.close(ec);
  }

  asio::posix::stream_descriptor out_sd, err_sd;
  BoundedText out, err;
  pid_t pid;
};

// Reads one stream to its end, or until it passes the limit, which stops the child.
asio::awaitable<void> gather(Output& o, bool from_err) {
  asio::posix::stream_descriptor& sd = from_err ? o.err_sd : o.out_sd;
  BoundedText& text = from_err ? o.err : o.out;
  while (!text.too_long()) {
    std::span<char> room = text.room();
    std::error_code ec;
    size_t n = co_await sd.async_read_some(asio::buffer(room.data(), room.size()),
                                           asio::redirect_error(asio::use_awaitable, ec));
    text.filled(n);
    if (ec) co_return;  // its end, or the other stream stopped the child
  }
  o.stop();
}

asio::awaitable<void> drain_stderr(std::shared_ptr<Output> o, rt::ReplySender<bool> done) {
  co_await gather(*o, true);
  done.send(true);
}

// A stream's text as the script sees it (invalid sequences replaced), or nullopt when that is
// longer than `limit`; valid text is moved, not copied.
std::optional<std::string> lossy_within(std::string bytes, size_t limit) {
  size_t size = runner::utf8_lossy_size(bytes);
  if (size > limit) return std::nullopt;
  if (size == bytes.size()) return bytes;
  return runner::utf8_lossy(bytes);
}

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

// `argv`: the command and its arguments, already checked (exec_refusal).
HostBody exec_body(std::vector<std::string> argv, size_t limit) {
  auto ex = co_await asio::this_coro::executor;
  // The process's own reaper; already running is fine.
  (void)process::UnixProcessWaiter::init_running(ex);

  Pipe out, err;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) co_return fail(std::string(kPrefix) + os_error_text(errno));
  out.r = fds[0], out.w = fds[1];
  if (::pipe2(fds, O_CLOEXEC) < 0) co_return fail(std::string(kPrefix) + os_error_text(errno));
  err.r = fds[0], err.w = fds[1];

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out.w, 1);
  posix_spawn_file_actions_adddup2(&fa, err.w, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  uint64_t seq = process::UnixProcessWaiter::exit_seq();
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out.w), ::close(err.w);
  out.w = err.w = -1;
  if (rc != 0) co_return fail(std::string(kPrefix) + os_error_text(rc));

  auto [exit_tx, exit_rx] = rt::oneshot<kernel::ExitInfo>();
  process::UnixProcessWaiter::on_exit(
      pid, seq, [tx = std::move(exit_tx)](const kernel::ExitInfo& info) mutable { tx.send(info); });
  auto o = std::make_shared<Output>(ex, out.r, err.r, pid, limit);
  out.r = err.r = -1;
  auto [err_tx, err_rx] = rt::oneshot<bool>();
  asio::co_spawn(ex, drain_stderr(o, std::move(err_tx)), asio::detached);
  co_await gather(*o, false);
  (void)co_await err_rx.recv();
  // Reaped, also when stopped: no child is left behind.
  auto exit = co_await exit_rx.recv();
  std::optional<std::string> out_text, err_text;
  if (!o->out.too_long() && !o->err.too_long()) {
    out_text = lossy_within(o->out.take(), limit);
    err_text = lossy_within(o->err.take(), limit);
  }
  if (!out_text || !err_text) co_return settle_too_long();
  int32_t code = exit && exit->code ? *exit->code : -1;
  co_return Settle([o = std::move(*out_text), e = std::move(*err_text), code](Engine& en) -> JSValue {
    Value obj = en.own(en.new_object());
    if (obj.exception()) return kException;
    bool ok = en.set(obj.get(), "stdout", en.new_string(o)) && en.set(obj.get(), "stderr", en.new_string(e)) &&
              en.set(obj.get(), "code", js_int(code));
    if (!ok) return kException;
    return obj.release();
  });
}

HostBody refused(std::string text) { co_return fail(std::move(text)); }

// Why this argument list cannot start a program, found before it is copied: a NUL inside, or a
// size the kernel refuses (its text as the spawn would give it).
std::optional<std::string> exec_refusal(std::span<const std::string_view> argv) {
  std::vector<size_t> lengths;
  for (std::string_view a : argv) {
    if (a.find('\0') != std::string_view::npos) return "nul byte found in provided data";
    lengths.push_back(a.size());
  }
  for (char** env = environ; *env; ++env) lengths.push_back(std::strlen(*env));
  rlimit stack{};
  if (::getrlimit(RLIMIT_STACK, &stack) < 0) stack.rlim_cur = RLIM_INFINITY;
  if (exec_args_too_long(lengths, stack.rlim_cur)) return os_error_text(E2BIG);
  return std::nullopt;
}

JSValue exec_fn(Engine& e, JSValue, std::span<const JSValue> args) {
  if (args.empty()) return throw_missing_arguments(e, 0, 1);
  std::vector<Utf8Ref> refs;
  auto cmd = string_ref_arg(e, args[0]);
  if (!cmd) return kException;
  refs.push_back(std::move(*cmd));
  if (args.size() >= 2) {
    auto list = string_array_refs(e, args[1]);
    if (!list) return kException;
    for (Utf8Ref& r : *list) refs.push_back(std::move(r));
  }
  // Nothing calls into the engine from here until the copies are made.
  std::vector<std::string_view> argv;
  argv.reserve(refs.size());
  for (const Utf8Ref& r : refs) argv.push_back(r.text());
  if (auto why = exec_refusal(argv)) return start_operation(e, refused(std::string(kPrefix) + *why));
  std::vector<std::string> copies(argv.begin(), argv.end());
  return start_operation(e, exec_body(std::move(copies), e.max_string_length()));
}

JSValue exit_fn(Engine& e, JSValue, std::span<const JSValue> args) {
  int32_t status = 0;
  if (!args.empty()) {
    JSValue v = args[0];
    if (tag_of(v) == kTagInt) {
      status = int32_t(uint32_t(v));
    } else if (is_float_tag(tag_of(v))) {
      double d = float_of(v);
      if (std::isnan(d)) status = 0;
      else if (d >= 2147483647.0) status = INT32_MAX;
      else if (d <= -2147483648.0) status = INT32_MIN;
      else status = int32_t(std::trunc(d));
    } else {
      return throw_conversion(e, v, "i32");
    }
  }
  // Worker threads may be alive (the blocking pool): no C exit handlers, only our own output.
  std::fflush(nullptr);
  ::_exit(status);
}

std::vector<std::string> process_argv() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(runner::utf8_lossy(std::string_view(all).substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

}  // namespace

bool exec_args_too_long(std::span<const size_t> lengths, uint64_t stack_limit) {
  const uint64_t max_string = 32 * uint64_t(::sysconf(_SC_PAGESIZE));
  const uint64_t room = std::max(std::min(kDefaultStack / 4 * 3, stack_limit / 4), kArgMax);
  uint64_t used = 0;
  for (size_t len : lengths) {
    if (uint64_t(len) + 1 > max_string) return true;
    used += uint64_t(len) + 1 + sizeof(char*);
  }
  return used > room;
}

JSValue build_process_module(Engine& e) {
  Value m = e.own(e.new_object());
  if (m.exception()) return kException;
  bool ok = define_fn(e, m.get(), "exec", 1, exec_fn) &&
            define_fn(e, m.get(), "cwd", 0,
                      [](Engine& e, JSValue, std::span<const JSValue>) { return e.new_string(current_dir_lossy()); }) &&
            define_fn(e, m.get(), "exit", 0, exit_fn);
  if (!ok) return kException;
  Value argv = e.own(e.new_array());
  if (argv.exception()) return kException;
  auto words = process_argv();
  for (uint32_t i = 0; i < words.size(); ++i)
    if (!e.set_index(argv.get(), i, e.new_string(words[i]))) return kException;
  if (!e.set(m.get(), "argv", argv.release()) || !e.set(m.get(), "pid", js_int(int32_t(::getpid())))) return kException;
  return m.release();
}

}  // namespace zurno::script
