#include "upgrade/snapshot_document.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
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

Result<void> write_snapshot_pieces(const Snapshot& s, const runner::AtomicPut& put) {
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
  for (const auto& t : s.tasks) {
    snapshot::write_task(w, t);
    if (out.size() >= kSnapshotPiece) {
      TRY(put(out));
      out.clear();
    }
  }
  w.end_array().key("connections").begin_array();
  for (const auto& c : s.connections) write_connection(w, c);
  w.end_array().end_object();
  return put(out);
}

}  // namespace

std::string write_snapshot(const Snapshot& s) {
  std::string text;
  (void)write_snapshot_pieces(s, [&](std::string_view piece) -> Result<void> {
    text.append(piece);
    return {};
  });
  return text;
}

Result<Snapshot> read_snapshot(std::string_view bytes, snapshot::ScreenReading screens) {
  // One pass. A task is read as soon as its text is complete and its DOM is dropped, once the
  // header keys (written first) show the document is one this reader takes; the tasks met before
  // that, if any, wait as DOM. A task that fails or a refused header stops the reading of tasks
  // but not the parse, so that malformed text further on still fails the header step.
  StreamedTasks streamed;
  std::vector<Json> waiting;
  enum class Header { Unknown, Accepted, Refused } header_state = Header::Unknown;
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
    if (header_state == Header::Unknown) {
      Json header = Json::object();
      for (const auto& [k, v] : so_far) {
        if (k == "format" || k == "version" || k == "source_version") header[k] = v;
      }
      if (auto h = read_header(header)) {
        header_state = h->format == kSnapshotFormat && h->version == kSnapshotVersion ? Header::Accepted : Header::Refused;
      }
    }
    if (header_state == Header::Unknown) {
      waiting.push_back(std::move(element));
    } else if (header_state == Header::Accepted) {
      for (const Json& w : waiting) read_one(w);
      waiting.clear();
      read_one(element);
    }
  };
  static const json::PackedArrays kRows{"rows", term::pack_row, term::pack_row_text};
  auto doc = TRY_CONTEXT(json::parse_strict_streaming(bytes, "tasks", sink, &kRows), "unreadable snapshot header");
  auto header = TRY_CONTEXT(read_header(doc), "unreadable snapshot header");
  if (header.format != kSnapshotFormat) return failf("not a zurno snapshot (format '{}')", header.format);
  if (header.version > kSnapshotVersion)
    return failf("snapshot version {} is newer than this binary supports ({})", header.version, kSnapshotVersion);
  if (header.version != kSnapshotVersion) return failf("snapshot version {} is not supported", header.version);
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

Result<void> write_snapshot_file(const std::filesystem::path& path, const Snapshot& snapshot, mode_t mode) {
  return runner::write_atomic_streamed(
      path, [&](const runner::AtomicPut& put) { return write_snapshot_pieces(snapshot, put); },
      {.mode = mode, .remove_on_failure = true});
}

}  // namespace zurno::upgrade
