#include "upgrade/snapshot_document.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include "config/config.hpp"
#include "runner/lockfile.hpp"
#include "snapshot/process_record.hpp"
#include "snapshot/record_reading.hpp"
#include "snapshot/task_record.hpp"
#include "term/screen_record.hpp"

namespace zurno::upgrade {

namespace {

using json::Json;

constexpr std::array<std::string_view, 2> kConnectionKinds = {"rpc", "attach"};

Result<protocol::Hello> read_hello(const Json& value) {
  auto r = TRY(json::ObjectReader::open(value, {"protocol", "version", "app", "features"}, "a Hello"));
  protocol::Hello h;
  h.protocol = TRY(r.field<uint32_t>("protocol"));
  h.version = TRY(r.field<std::string>("version"));
  h.app = TRY(r.field<std::string>("app"));
  if (const Json* f = r.get("features")) h.features = TRY(snapshot::read_string_list(*f));
  return h;
}

void write_hello(json::Writer& w, const protocol::Hello& h) {
  w.begin_object().member("protocol", h.protocol).member("version", h.version).member("app", h.app).key("features");
  snapshot::write_string_list(w, h.features);
  w.end_object();
}

void write_connection(json::Writer& w, const Connection& c) {
  w.begin_object().member("fd", c.fd);
  if (c.hello) {
    w.key("hello");
    write_hello(w, *c.hello);
  }
  if (!c.buffered_input.empty()) w.member("buffered_input", term::base64_encode(c.buffered_input));
  if (!c.buffered_output.empty()) w.member("buffered_output", term::base64_encode(c.buffered_output));
  w.key("kind").begin_object().member("kind", kConnectionKinds[c.kind.index()]);
  if (const auto* rpc = std::get_if<RpcConnection>(&c.kind)) {
    if (rpc->pending_upgrade) w.member("pending_upgrade", *rpc->pending_upgrade);
  } else {
    const auto& a = std::get<AttachConnection>(c.kind);
    w.member("task", a.task).member("width", a.width).member("height", a.height).member("until_exit", a.until_exit);
  }
  w.end_object().end_object();
}

Result<ConnectionKind> read_connection_kind(const Json& value) {
  auto which = TRY(snapshot::read_tag(value, "kind", kConnectionKinds, "a ConnectionKind"));
  if (which == 0) {
    auto r = TRY(json::ObjectReader::open(value, {"kind", "pending_upgrade"}, "a ConnectionKind"));
    return RpcConnection{TRY(r.optional<uint64_t>("pending_upgrade"))};
  }
  auto r = TRY(json::ObjectReader::open(value, {"kind", "task", "width", "height", "until_exit"}, "a ConnectionKind"));
  AttachConnection a;
  a.task = TRY(r.field<uint64_t>("task"));
  a.width = TRY(r.field<uint16_t>("width"));
  a.height = TRY(r.field<uint16_t>("height"));
  a.until_exit = TRY(r.field<bool>("until_exit"));
  return a;
}

Result<std::string> read_bytes(const json::ObjectReader& r, std::string_view key) {
  const Json* v = r.get(key);
  if (v == nullptr || v->is_null()) return std::string();
  return term::base64_decode(TRY(json::read<std::string>(*v)));
}

Result<Connection> read_connection(const Json& value) {
  auto r = TRY(json::ObjectReader::open(value, {"fd", "hello", "buffered_input", "buffered_output", "kind"},
                                        "a Connection"));
  Connection c;
  c.fd = TRY(r.field<int32_t>("fd"));
  if (const Json* h = r.get("hello"); h != nullptr && !h->is_null()) c.hello = TRY(read_hello(*h));
  c.buffered_input = TRY(read_bytes(r, "buffered_input"));
  c.buffered_output = TRY(read_bytes(r, "buffered_output"));
  c.kind = TRY(read_connection_kind(*TRY(r.require("kind"))));
  return c;
}

Result<SnapshotRunner> read_runner(const Json& value) {
  auto r = TRY(json::ObjectReader::open(value, {"kind", "root"}, "a Runner"));
  auto kind = TRY(r.field<std::string>("kind"));
  return SnapshotRunner{std::move(kind), TRY(r.field<std::string>("root"))};
}

template <class T, class F>
Result<std::vector<T>> read_array(const Json& value, F read) {
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const Json& e : value) out.push_back(TRY(read(e)));
  return out;
}

Result<SnapshotHeader> read_header(const Json& doc) {
  auto r = TRY(json::ObjectReader::open_lenient(doc, "a snapshot"));
  SnapshotHeader h;
  h.format = TRY(r.field<std::string>("format"));
  h.version = TRY(r.field<uint32_t>("version"));
  if (const Json* v = r.get("source_version")) h.source_version = TRY(json::read<std::string>(*v));
  return h;
}

enum class HeaderState { Unknown, Accepted, Refused };

// What the header keys among the top-level members read so far say: unknown until they read.
HeaderState judge_header(const json::Members& so_far) {
  Json header = Json::object();
  for (const auto& [k, v] : so_far) {
    if (k == "format" || k == "version" || k == "source_version") header[k] = v;
  }
  auto h = read_header(header);
  if (!h) return HeaderState::Unknown;
  return h->format == kSnapshotFormat && h->version == kSnapshotVersion ? HeaderState::Accepted : HeaderState::Refused;
}

// The whole document's header, refused as the caller names it.
Result<SnapshotHeader> check_header(const Json& doc) {
  auto header = TRY_CONTEXT(read_header(doc), "unreadable snapshot header");
  if (header.format != kSnapshotFormat) return failf("not a zurno snapshot (format '{}')", header.format);
  if (header.version > kSnapshotVersion)
    return failf("snapshot version {} is newer than this binary supports ({})", header.version, kSnapshotVersion);
  if (header.version != kSnapshotVersion) return failf("snapshot version {} is not supported", header.version);
  return header;
}

// Screen rows are packed as they are parsed, never held as trees.
const json::PackedArrays& packed_rows() {
  static const json::PackedArrays rows{"rows", term::pack_row, term::pack_row_text};
  return rows;
}

// The tasks met while the document was parsed: read one by one as each element's text completes.
struct StreamedTasks {
  std::vector<snapshot::Task> tasks;
  std::optional<Error> error;  // the first task that did not read; later ones are skipped
};

Result<Snapshot> read_body(const Json& doc, StreamedTasks streamed) {
  auto r = TRY(json::ObjectReader::open(doc,
                                        {"format", "version", "source_version", "pid", "runner", "started_at",
                                         "lock_fd", "live_fd", "listener_fd", "next_task_id", "tasks", "connections"},
                                        "a snapshot"));
  Snapshot s;
  s.format = TRY(r.field<std::string>("format"));
  s.version = TRY(r.field<uint32_t>("version"));
  s.source_version = TRY(r.field<std::string>("source_version"));
  s.pid = TRY(r.field<uint32_t>("pid"));
  s.runner = TRY(read_runner(*TRY(r.require("runner"))));
  s.started_at = TRY(r.field<uint64_t>("started_at"));
  s.lock_fd = TRY(r.field<int32_t>("lock_fd"));
  s.live_fd = TRY(r.field<int32_t>("live_fd"));
  s.listener_fd = TRY(r.field<int32_t>("listener_fd"));
  s.next_task_id = TRY(r.field<uint64_t>("next_task_id"));
  const Json& tasks = *TRY(r.require("tasks"));
  if (!tasks.is_array()) return fail(json::invalid_type(tasks, "a sequence"));
  if (streamed.error) return fail(std::move(*streamed.error));
  s.tasks = std::move(streamed.tasks);
  s.connections = TRY(read_array<Connection>(*TRY(r.require("connections")), read_connection));
  return s;
}

}  // namespace

SnapshotRunner SnapshotRunner::of(const config::RunnerIdentity& identity) {
  return {std::string(config::runner_kind_name(identity.kind)), identity.root.string()};
}

Result<void> set_cloexec(std::span<const int> fds, bool on) {
  for (int fd : fds) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return failf("fd {}: {}", fd, Error::os(errno).message());
    int want = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
    if (want != flags && ::fcntl(fd, F_SETFD, want) != 0) return failf("fd {}: {}", fd, Error::os(errno).message());
  }
  return {};
}

std::vector<int> Snapshot::carried_fds() const {
  std::vector<int> fds = {lock_fd, live_fd, listener_fd};
  for (const auto& t : tasks) {
    if (t.kind.kind == snapshot::TaskKind::Kind::Process && t.kind.process && t.kind.process->instance)
      fds.push_back(t.kind.process->instance->master_fd);
  }
  for (const auto& c : connections) fds.push_back(c.fd);
  return fds;
}

namespace {

// The text is handed over between tasks once this much is held.
constexpr size_t kSnapshotPiece = 1 << 20;
// Tasks go to a worker in runs of about this many bytes of text, counted in tasks of the size
// known beforehand (read) or of those written first (write): a wake-up of a thread costs far more
// than a small task.
constexpr size_t kRunBytes = size_t{256} << 10;

size_t tasks_per_run(size_t task_bytes) { return std::max<size_t>(kRunBytes / std::max<size_t>(task_bytes, 1), 1); }

// About this many bytes of task texts may wait for `put` at once, counted in tasks of the size of
// those written first: small tasks may run far ahead (a worker's wake-up costs more than one), a
// screen of long history a few places. At least this many tasks per worker keep them all busy.
constexpr size_t kWrittenAheadBytes = size_t{32} << 20;
constexpr size_t kWrittenAheadPerWorker = 2;

// Task texts' buffers, handed back to the workers once their text is put: a fresh buffer per task
// is grown and faulted in page by page each time, which costs more than the writing into it.
class TextBuffers {
 public:
  std::string take() {
    std::lock_guard lock(mu_);
    if (spare_.empty()) return {};
    std::string text = std::move(spare_.back());
    spare_.pop_back();
    return text;
  }
  void give_back(std::string&& text) {
    text.clear();
    std::lock_guard lock(mu_);
    spare_.push_back(std::move(text));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> spare_;
};

void append_task(std::string& out, const snapshot::Task& task, bool first) {
  if (!first) out += ',';
  json::Writer w(out);
  snapshot::write_task(w, task);
}

Result<void> write_snapshot_pieces(const Snapshot& s, const runner::AtomicPut& put, size_t workers) {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .member("format", s.format)
      .member("version", s.version)
      .member("source_version", s.source_version)
      .member("pid", s.pid)
      .key("runner")
      .begin_object()
      .member("kind", s.runner.kind)
      .member("root", s.runner.root)
      .end_object()
      .member("started_at", s.started_at)
      .member("lock_fd", s.lock_fd)
      .member("live_fd", s.live_fd)
      .member("listener_fd", s.listener_fd)
      .member("next_task_id", s.next_task_id)
      .key("tasks")
      .begin_array();
  size_t handed = 0;  // bytes already given to `put`
  auto hand_over = [&]() -> Result<void> {
    handed += out.size();
    TRY(put(out));
    out.clear();
    return {};
  };
  // The tasks are written on this thread until the document proves large; the rest on the workers.
  size_t i = 0;
  for (; i < s.tasks.size() && (workers <= 1 || handed + out.size() < kThreadsFrom); ++i) {
    append_task(out, s.tasks[i], i == 0);
    if (out.size() >= kSnapshotPiece) TRY(hand_over());
  }
  if (i < s.tasks.size()) {
    const size_t first = i;
    const size_t rest = s.tasks.size() - first;
    const size_t task_bytes = (handed + out.size()) / std::max<size_t>(first, 1);
    const size_t ahead = std::max(kWrittenAheadBytes / std::max<size_t>(task_bytes, 1), kWrittenAheadPerWorker * workers);
    TextBuffers buffers;
    Result<void> put_result;
    in_order(
        rest, std::min(workers, rest), tasks_per_run(task_bytes), ahead,
        [&](size_t k) {
          std::string text = buffers.take();
          append_task(text, s.tasks[first + k], true);
          return text;
        },
        [&](size_t k, std::string&& text) {
          if (first + k > 0) out += ',';
          if (out.size() + text.size() < kSnapshotPiece) {
            out += text;
          } else if ((put_result = hand_over())) {
            put_result = put(text);  // a large text as it is, not copied again
          }
          buffers.give_back(std::move(text));
          return bool(put_result);
        });
    TRY(put_result);
  }
  // The tasks' commas were written above; the writer's own state is that of an empty array.
  w.end_array().key("connections").begin_array();
  for (const auto& c : s.connections) write_connection(w, c);
  w.end_array().end_object();
  return put(out);
}

}  // namespace

std::string write_snapshot(const Snapshot& s, size_t workers) {
  std::string text;
  (void)write_snapshot_pieces(
      s,
      [&](std::string_view piece) -> Result<void> {
        text.append(piece);
        return {};
      },
      workers);
  return text;
}

std::optional<Snapshot> read_snapshot_in_parallel(std::string_view bytes, snapshot::ScreenReading screens,
                                                  size_t workers) {
  auto split = json::split_streamed(bytes, "tasks");
  // The reading in sequence reads the tasks where they stand only once the header before them is
  // accepted; a document that differs is left to it.
  if (!split || judge_header(split->members_so_far) != HeaderState::Accepted || !check_header(split->document))
    return std::nullopt;
  const auto& elements = split->elements;
  StreamedTasks streamed;
  streamed.tasks.reserve(elements.size());
  std::atomic<bool> failed = false;  // spares the workers the rest once any task failed
  // Each task is read by a reader of its own, whose buffers go with it: buffers a worker kept
  // from task to task would be freed only as it ends, into the top of its heap, which glibc keeps
  // (a restarted runner of 20 tasks of 5,000 lines came back 30% larger, to stay so).
  auto read_one = [&](size_t i) -> std::optional<snapshot::Task> {
    std::optional<snapshot::Task> task;
    if (failed.load(std::memory_order_relaxed)) return task;
    if (auto element = json::parse_streamed_element(elements[i], &packed_rows())) {
      if (auto read = snapshot::read_task(*element, screens)) task = std::move(*read);
    }
    if (!task) failed.store(true, std::memory_order_relaxed);
    return task;
  };
  auto keep = [&](size_t, std::optional<snapshot::Task>&& task) {
    if (task) streamed.tasks.push_back(std::move(*task));
    return task.has_value();
  };
  const size_t count = elements.size();
  if (count == 1) {
    if (!keep(0, read_one(0))) return std::nullopt;  // a thread would only wait for it
  } else {
    // Every task is kept in the end: the workers may run ahead as far as they get.
    if (!in_order(count, std::min(workers, count), tasks_per_run(bytes.size() / std::max<size_t>(count, 1)), count,
                  read_one, keep))
      return std::nullopt;
  }
  auto snapshot = read_body(split->document, std::move(streamed));
  if (!snapshot) return std::nullopt;
  return std::move(*snapshot);
}

Result<Snapshot> read_snapshot(std::string_view bytes, snapshot::ScreenReading screens, size_t workers) {
  if (workers > 1 && bytes.size() >= kThreadsFrom) {
    if (auto snapshot = read_snapshot_in_parallel(bytes, screens, workers)) return std::move(*snapshot);
  }
  // One pass. A task is read as soon as its text is complete and its DOM is dropped, once the
  // header keys (written first) show the document is one this reader takes; the tasks met before
  // that, if any, wait as DOM. A task that fails or a refused header stops the reading of tasks
  // but not the parse, so that malformed text further on still fails the header step.
  StreamedTasks streamed;
  std::vector<Json> waiting;
  HeaderState header_state = HeaderState::Unknown;
  auto read_one = [&](const Json& element) {
    if (streamed.error) return;
    auto task = snapshot::read_task(element, screens);
    if (task) {
      streamed.tasks.push_back(std::move(*task));
    } else {
      streamed.error = std::move(task.error());
    }
  };
  auto sink = [&](Json&& element, const json::Members& so_far) {
    if (header_state == HeaderState::Unknown) header_state = judge_header(so_far);
    if (header_state == HeaderState::Unknown) {
      waiting.push_back(std::move(element));
    } else if (header_state == HeaderState::Accepted) {
      for (const Json& w : waiting) read_one(w);
      waiting.clear();
      read_one(element);
    }
  };
  auto doc = TRY_CONTEXT(json::parse_strict_streaming(bytes, "tasks", sink, &packed_rows()),
                         "unreadable snapshot header");
  auto header = TRY(check_header(doc));
  for (const Json& w : waiting) read_one(w);
  return TRY_CONTEXT(read_body(doc, std::move(streamed)),
                     fmt::format("cannot read the v1 snapshot written by zurno {} with zurno {}",
                                 header.source_version, protocol::kVersion));
}

Result<SnapshotBytes> SnapshotBytes::open(const std::filesystem::path& path) {
  SnapshotBytes bytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // Populated at once: one call instead of a fault per page.
    void* map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map != MAP_FAILED) {
      bytes.map_ = map;
      bytes.size_ = size_t(st.st_size);
    }
  }
  if (fd >= 0) ::close(fd);
  if (bytes.map_ == nullptr) bytes.read_ = TRY(config::read_regular_file(path));
  return bytes;
}

SnapshotBytes::SnapshotBytes(SnapshotBytes&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)), size_(std::exchange(other.size_, 0)), read_(std::move(other.read_)) {}

SnapshotBytes::~SnapshotBytes() {
  if (map_ != nullptr) ::munmap(map_, size_);
}

Result<void> write_snapshot_file(const std::filesystem::path& path, const Snapshot& snapshot, mode_t mode,
                                 SnapshotFile kind) {
  return runner::write_atomic_streamed(
      path, [&](const runner::AtomicPut& put) { return write_snapshot_pieces(snapshot, put, worker_count()); },
      {.mode = mode, .remove_on_failure = true, .sync = kind == SnapshotFile::Saved});
}

}  // namespace zurno::upgrade
