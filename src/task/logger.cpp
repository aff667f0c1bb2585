#include "task/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "error/os_error.hpp"
#include "logging/logging.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/runtime.hpp"

namespace zurno::task {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// An open log file, closed when the last holder (the logger or a write still on the pool) lets go.
struct LogFile {
  int fd = -1;
  ~LogFile() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> write_all(int fd, const std::vector<std::shared_ptr<const std::string>>& chunks) {
  std::vector<iovec> iov;
  iov.reserve(chunks.size());
  for (const auto& c : chunks)
    if (!c->empty()) iov.push_back({const_cast<char*>(c->data()), c->size()});
  size_t first = 0;
  while (first < iov.size()) {
    size_t count = std::min<size_t>(iov.size() - first, IOV_MAX);
    ssize_t n = ::writev(fd, iov.data() + first, static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::os());
    }
    auto left = static_cast<size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

}  // namespace

std::string default_log_file_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out.push_back(kernel::is_task_path_char(static_cast<char>(c)) ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
    out.push_back('_');
    ++i;
    while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
  }
  size_t b = out.find_first_not_of(" .");
  if (b == std::string::npos) return "task.log";
  size_t e = out.find_last_not_of(" .");
  return out.substr(b, e - b + 1) + ".log";
}

uint64_t unix_now_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() > 0 ? static_cast<uint64_t>(secs.count()) : 0;
}

std::string log_file_path(std::string_view tmpl, std::string_view name, kernel::TaskId id, int pid, uint64_t ts) {
  std::string stem = default_log_file_name(name);
  while (stem.ends_with(".log")) stem.resize(stem.size() - 4);
  std::string out(tmpl);
  replace_all(out, "{name}", stem);
  replace_all(out, "{id}", std::to_string(id.value));
  replace_all(out, "{pid}", std::to_string(pid));
  replace_all(out, "{ts}", std::to_string(ts));
  return out;
}

std::optional<std::string> choose_log_path(const LogSpec& spec, kernel::TaskId id, int pid) {
  if (!spec.enabled || (!spec.dir && !spec.file)) return std::nullopt;
  uint64_t ts = unix_now_secs();
  std::optional<std::string> dir, file;
  if (spec.dir) dir = log_file_path(*spec.dir, spec.name, id, pid, ts);
  if (spec.file) file = log_file_path(*spec.file, spec.name, id, pid, ts);
  if (!dir) return file;
  if (!file) return (std::filesystem::path(*dir) / default_log_file_name(spec.name)).string();
  if (file->starts_with('/')) return file;
  return (std::filesystem::path(*dir) / *file).string();
}

kernel::OutputSender start_task_logger(asio::any_io_executor ex, std::string path, bool append) {
  auto [tx, rx] = rt::bounded<kernel::OutputItem>(kernel::kOutputCapacity);
  rt::spawn_detached(ex, logger_task(std::move(path), append, std::move(rx)), "task logger");
  return tx;
}

namespace {

// A write gathers what waits up to this much.
constexpr size_t kMaxBatchBytes = 1 << 20;
// After a write at least this large, the writer waits up to kLinger for more before it lets go
// of its thread: output that streams is then written without a trip through the event loop.
constexpr size_t kLingerAfter = 16 << 10;
constexpr auto kLinger = std::chrono::milliseconds(5);
// The longest a writer keeps a pool thread in one go, so that a log that never pauses cannot
// hold the pool from other work.
constexpr auto kSlice = std::chrono::milliseconds(50);

// The file side of a logger. Only the one drain job out at a time touches it.
struct Writer {
  std::string path;
  std::shared_ptr<LogFile> file;
  // A failing file is reported when its writes start failing and when they work again, not at
  // every write (a full disk fails every one of them).
  bool failing = false;
  std::vector<std::shared_ptr<const std::string>> batch;
  size_t batch_bytes = 0;

  // Writes the batch; returns the bytes it held.
  size_t write() {
    size_t bytes = std::exchange(batch_bytes, 0);
    if (batch.empty()) return bytes;
    auto written = write_all(file->fd, batch);
    batch.clear();
    if (!written && !failing)
      ZLOG_WARN(kLoggerLog, "log file {} is not being written: {}", path, written.error());
    else if (written && failing)
      ZLOG_INFO(kLoggerLog, "log file {} is being written again", path);
    failing = !written;
    return bytes;
  }

  // The file at the path, when it is not the one open (removed, or another file put there);
  // appended to, never truncated: it may be somebody else's.
  void reopen() {
    struct stat open_st {}, path_st {};
    if (::fstat(file->fd, &open_st) == 0 && ::stat(path.c_str(), &path_st) == 0 &&
        open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino)
      return;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_APPEND, 0666);
    if (fd < 0) {
      ZLOG_WARN(kLoggerLog, "Failed to open log file {}: {}", path, Error::os());
      return;
    }
    file = std::make_shared<LogFile>();
    file->fd = fd;
  }
};

enum class Drained { Empty, Slice, Closed };

// Takes items and writes them, in order, until the channel is empty (after a linger when output
// streams), closed and drained, or the writer's slice is over. Runs on the blocking pool.
Drained drain(Writer& w, rt::Receiver<kernel::OutputItem>& rx) {
  const auto until = std::chrono::steady_clock::now() + kSlice;
  size_t last_write = 0;
  for (;;) {
    auto item = rx.try_recv();
    if (!item) {
      if (!w.batch.empty()) {
        last_write = w.write();
        continue;
      }
      if (rx.is_closed()) return Drained::Closed;
      if (last_write < kLingerAfter || std::chrono::steady_clock::now() >= until) return Drained::Empty;
      last_write = 0;  // one linger per write
      item = rx.recv_blocking(kLinger);
      if (!item) return rx.is_closed() ? Drained::Closed : Drained::Empty;
    }
    if (auto* chunk = std::get_if<kernel::OutputItem::Chunk>(&item->v)) {
      if (chunk->bytes && !chunk->bytes->empty()) {
        w.batch_bytes += chunk->bytes->size();
        w.batch.push_back(std::move(chunk->bytes));
        if (w.batch_bytes >= kMaxBatchBytes || w.batch.size() >= IOV_MAX) last_write = w.write();
      }
    } else if (auto* flush = std::get_if<kernel::OutputItem::Flush>(&item->v)) {
      last_write = w.write();
      flush->ack.send(true);
    } else {
      w.write();  // the chunks before it belong to the file open now
      w.reopen();
    }
    if (w.batch.empty() && std::chrono::steady_clock::now() >= until) return Drained::Slice;
  }
}

}  // namespace

asio::awaitable<void> logger_task(std::string path, bool append, rt::Receiver<kernel::OutputItem> rx) {
  auto& pool = rt::blocking_pool();
  // Jobs are named, never temporaries inside a co_await: g++ 12 destroys those twice.
  auto open_job = [path, append]() -> Result<std::shared_ptr<LogFile>> {
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) log_err(os_error(ec).context(parent.string()));
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (append ? O_APPEND : O_TRUNC);
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return std::unexpected(Error::os());
    auto file = std::make_shared<LogFile>();
    file->fd = fd;
    return file;
  };
  auto opened = co_await pool.run(std::move(open_job));
  if (!opened) {
    ZLOG_WARN(kLoggerLog, "Failed to open log file {}: {}", path, opened.error());
    co_return;
  }
  // One writer owns the file: a job on the pool that takes the items straight from the channel
  // and writes them in large batches. The event loop only starts it again when it let go (the
  // channel went quiet, or its slice was over), never once per batch.
  Writer writer;
  writer.path = path;
  writer.file = std::move(*opened);
  for (;;) {
    co_await rx.wait();
    auto drain_job = [&writer, &rx] { return drain(writer, rx); };
    auto drained = co_await pool.run(std::move(drain_job));
    if (drained == Drained::Closed) break;
  }
}

}  // namespace zurno::task
