#include "script/std_process.hpp"

// g++ 12 misreads asio's coroutine frame allocator in awaitable functions (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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
#include "script/std_object.hpp"
#include "script/std_path.hpp"

extern char** environ;

namespace zurno::script {

namespace {

asio::awaitable<std::string> read_all(asio::posix::stream_descriptor& sd) {
  std::string out;
  char buf[65536];
  for (;;) {
    std::error_code ec;
    size_t n = co_await sd.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

// Reads the pipe to its end and hands the bytes over (the descriptor is the reader's own).
asio::awaitable<void> drain(asio::posix::stream_descriptor sd, rt::ReplySender<std::string> tx) {
  std::string text = co_await read_all(sd);
  tx.send(std::move(text));
}

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

HostBody exec_body(std::string cmd, std::vector<std::string> args) {
  constexpr std::string_view kPrefix = "process.exec: ";
  bool nul = cmd.find('\0') != std::string::npos;
  for (const auto& a : args) nul = nul || a.find('\0') != std::string::npos;
  if (nul) co_return fail(std::string(kPrefix) + "nul byte found in provided data");
  auto ex = co_await asio::this_coro::executor;
  // The process's own reaper; already running is fine.
  (void)process::UnixProcessWaiter::init_running(ex);

  Pipe out, err;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) co_return fail(std::string(kPrefix) + os_error_text(errno));
  out.r = fds[0], out.w = fds[1];
  if (::pipe2(fds, O_CLOEXEC) < 0) co_return fail(std::string(kPrefix) + os_error_text(errno));
  err.r = fds[0], err.w = fds[1];

  std::vector<char*> argv;
  argv.push_back(cmd.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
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
  int rc = ::posix_spawnp(&pid, cmd.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out.w), ::close(err.w);
  out.w = err.w = -1;
  if (rc != 0) co_return fail(std::string(kPrefix) + os_error_text(rc));

  auto [exit_tx, exit_rx] = rt::oneshot<kernel::ExitInfo>();
  process::UnixProcessWaiter::on_exit(
      pid, seq, [tx = std::move(exit_tx)](const kernel::ExitInfo& info) mutable { tx.send(info); });
  asio::posix::stream_descriptor out_sd(ex, out.r), err_sd(ex, err.r);
  out.r = err.r = -1;
  // Both pipes are read at once, so a child filling either never blocks.
  auto [err_tx, err_rx] = rt::oneshot<std::string>();
  asio::co_spawn(ex, drain(std::move(err_sd), std::move(err_tx)), asio::detached);
  std::string stdout_text = co_await read_all(out_sd);
  std::string stderr_text = (co_await err_rx.recv()).value_or("");
  auto exit = co_await exit_rx.recv();
  int32_t code = exit && exit->code ? *exit->code : -1;
  std::string out_text = runner::utf8_lossy(stdout_text), err_text = runner::utf8_lossy(stderr_text);
  co_return Settle([o = std::move(out_text), e = std::move(err_text), code](Engine& en) -> JSValue {
    Value obj = en.own(en.new_object());
    if (obj.exception()) return kException;
    bool ok = en.set(obj.get(), "stdout", en.new_string(o)) && en.set(obj.get(), "stderr", en.new_string(e)) &&
              en.set(obj.get(), "code", js_int(code));
    if (!ok) return kException;
    return obj.release();
  });
}

JSValue exec_fn(Engine& e, JSValue, std::span<const JSValue> args) {
  if (args.empty()) return throw_missing_arguments(e, 0, 1);
  auto cmd = string_arg(e, args[0]);
  if (!cmd) return kException;
  std::vector<std::string> list;
  if (args.size() >= 2) {
    auto arr = string_array_arg(e, args[1]);
    if (!arr) return kException;
    list = std::move(*arr);
  }
  return start_operation(e, exec_body(std::move(*cmd), std::move(list)));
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
