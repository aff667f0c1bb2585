/*
 * Sets up the diagnostic log file of a process from its configuration sources and hooks
 * std::terminate so that a crash is recorded in it. `init_logging` picks the specification and the
 * path through `log_spec` and `log_path`, builds a `LogFileWriter`, caps the parsed filter by the
 * writer's ceiling, and then installs the writer as the logging sink and the capped filter. The
 * returned `LogHandle` keeps this installed; its destructor restores the standard-error sink and
 * an off filter and clears `g_installed`, so `init_logging` may run again afterwards. The
 * terminate hook is installed at most once per process, whatever happens to the handles.
 */
#include "logging/log_file.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "error/os_error.hpp"

namespace zurno::logging {

namespace {

// Target of the panic record; it goes through the same filter as every other record.
constexpr std::string_view kTarget = "lib::logging";

// Set by the first successful `init_logging` and cleared only by a `LogHandle` destructor; a
// second `init_logging` while it is set fails.
std::atomic<bool> g_installed{false};
// The handler that was in place before `log_panic`; it runs after the panic is logged, so the
// usual terminate report still follows.
std::terminate_handler g_previous_terminate = nullptr;
std::atomic<bool> g_hook_installed{false};

// An empty variable name in `LogInit` means "no such source", so `log_spec` and `log_path` fall
// through to the next one.
std::optional<std::string> env_text(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Loops because `::write` may write only part of the buffer; EINTR retries, and any other error
// gives false without saying how much was written.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Rethrowing the current exception is the only way to learn its type; a `std::exception` gets its
// demangled type name and `what()`, and anything else gets a fixed text.
std::string current_exception_text() {
  std::exception_ptr e = std::current_exception();
  if (!e) return "terminate called without an active exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(ex).name(), nullptr, nullptr, &status);
    std::string type = status == 0 && name ? name : typeid(ex).name();
    // Freed in every case because `__cxa_demangle` allocates with malloc; freeing a null pointer
    // does nothing.
    std::free(name);
    return fmt::format("uncaught exception of type {}: {}", type, ex.what());
  } catch (...) {
    return "uncaught exception of an unknown type";
  }
}

// Takes at most 64 frames, including this function and `log_panic`. `backtrace_symbols` returns
// one malloc'd block, which is freed once after the lines are copied.
std::string stack_trace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  if (!symbols) return "disabled backtrace";
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("{:>4}: {}\n", i, symbols[i]);
  std::free(symbols);
  return out;
}

// The C++ counterpart of a panic is a call to std::terminate (an escaped exception, a noexcept
// violation); it is recorded in the log and the usual report follows.
[[noreturn]] void log_panic() {
  // Skips the record when the log is off; the stack is captured only when a record is written.
  if (max_level() != Level::Off)
    write(Level::Error, kTarget,
          fmt::format("Got panic. @info:{}\n@stackTrace:{}", current_exception_text(), stack_trace()));
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

LogFileWriter::~LogFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// The newline goes into the same buffer as the line, so one `write_all` under the lock writes the
// whole line and lines from different threads never interleave.
Result<> LogFileWriter::write_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf += '\n';
  std::lock_guard lock(file_mutex_);
  if (fd_ < 0) {
    // Once opening has failed, each later line is dropped and reported as a success, so the open
    // failure is printed only once.
    if (failed_) return {};
    std::error_code ec;
    // A missing parent directory is created first; if that fails, the directory error (from `ec`)
    // is reported instead of the errno of an open call.
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
    // O_APPEND adds to an existing file rather than truncating it; O_CLOEXEC keeps the descriptor
    // out of programs this process starts with exec.
    int fd = ec ? -1 : ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      std::string cause = (ec ? os_error(ec) : Error::os()).message();
      failed_ = true;
      write_all(STDERR_FILENO, fmt::format("Failed to open log file {}: {}\n", path_.string(), cause));
      return {};
    }
    fd_ = fd;
  }
  if (!write_all(fd_, buf)) return std::unexpected(Error::from_errno("writing the log file"));
  return {};
}

LogHandle::~LogHandle() {
  // A moved-from handle has no writer and must not uninstall the log that its new owner still
  // holds.
  if (!writer_) return;
  reset_sink();
  set_filter(Filter::plain(Level::Off));
  g_installed.store(false);
}

// The first source present wins: the explicit level, the application's variable, LOG_FILTER, the
// configuration, and then "error".
std::string log_spec(const LogInit& init) {
  if (init.explicit_level) return *init.explicit_level;
  if (auto v = env_text(init.level_env)) return *v;
  if (auto v = env_text(kGeneralFilterEnv)) return *v;
  if (init.config_level) return *init.config_level;
  return "error";
}

std::filesystem::path log_path(const LogInit& init) {
  if (auto v = env_text(init.file_env)) return *v;
  if (init.config_file) return *init.config_file;
  return init.default_dir.value_or(".") / (init.app + ".log");
}

// For example, "info" gives Info, while "lib::kernel=debug" is not a level name and gives Trace,
// so only the filter limits it.
Level writer_ceiling(std::string_view spec) { return parse_level(spec).value_or(Level::Trace); }

Result<std::optional<LogHandle>> init_logging(const LogInit& init) {
  std::string spec = log_spec(init);
  // An "off" specification (in any letter case) installs nothing and gives no handle; it is not an
  // error.
  if (parse_level(spec) == Level::Off) return std::optional<LogHandle>{};
  auto writer = std::make_shared<LogFileWriter>(writer_ceiling(spec), log_path(init));
  auto filter = parse_filter(spec);
  if (!filter) {
    std::string account;
    for (const auto& part : filter.error()) {
      if (!account.empty()) account += "; ";
      account += part;
    }
    return failf("Failed to parse log specification: {}", account);
  }
  // Checked after parsing, so a bad specification does not mark the log as installed.
  if (g_installed.exchange(true))
    return fail("attempted to set a logger after the logging system was already initialized");
  // The writer's ceiling caps what the filter lets through.
  Filter capped = std::move(*filter);
  // For example, with a spec of "warn" the ceiling is Warn, so the default level and every module
  // level are held to Warn at most.
  capped.default_level = std::min(capped.default_level, writer->max_level());
  for (auto& [module, level] : capped.modules) level = std::min(level, writer->max_level());
  // The facility reports a failed write on standard error itself: logging it would re-enter the log.
  set_sink([writer](std::string_view line) {
    if (auto r = writer->write_line(line); !r)
      write_all(STDERR_FILENO, fmt::format("Failed to write the log: {:#}\n", r.error()));
  });
  set_filter(std::move(capped));
  // `exchange` means a second successful `init_logging` keeps the first saved handler, so the
  // chain is not turned into a loop back to `log_panic`.
  if (!g_hook_installed.exchange(true)) g_previous_terminate = std::set_terminate(log_panic);
  return std::optional<LogHandle>(LogHandle(writer));
}

}  // namespace zurno::logging
