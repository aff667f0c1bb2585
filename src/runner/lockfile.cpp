/*
 * Keeps the files of each runner in a private runtime directory: a name hashed from the runner's
 * kind and root, an exclusive `.lock` held for the runner's life, a `.live` file whose lock shows
 * clients that the runner exists, a JSON record, a socket path and an error file.
 * RunnerLock::acquire takes both locks, starting over when a clean-up replaced the files in
 * between, then clears leftovers; write_runner_record later publishes the record through an atomic
 * rename. Clients use runner_status, cleanup_runner_files and list_runner_records, which judge
 * liveness by trying to lock `.live` without blocking.
 */
#include "runner/lockfile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "config/config.hpp"
#include "json/strict_json.hpp"
#include "logging/logging.hpp"
#include "runner/text.hpp"

namespace zurno::runner {

namespace fs = std::filesystem;

namespace {

// How often taking the lock or cleaning up starts over after the other side replaced the files.
constexpr int kLockRetries = 8;

// The variable's value when it is an absolute path; an empty or relative value would name a
// directory that depends on where each process runs.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value && value[0] == '/') return fs::path(value);
  return std::nullopt;
}

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  // lstat, so a link is never followed and a dangling symbolic link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// Errors, a missing file among them, are ignored.
void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

Result<void> flock_waiting(int fd) {
  for (;;) {
    // Blocks until the lock is free; a signal interrupting the wait retries it.
    if (::flock(fd, LOCK_EX) == 0) return {};
    if (errno != EINTR) return fail(Error::os(errno).context("Failed to acquire lock"));
  }
}

Result<void> sync_fd(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return fail(Error::os(errno));
  }
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::os(errno));
    bytes.remove_prefix(size_t(n));
  }
  return {};
}

// Best effort: a lock without owner information still stands.
void write_owner_info(int fd) {
  // Without this process's start time no owner is written and the lock file is left as it is.
  auto owner = OwnerInfo::current();
  if (!owner) return;
  std::string text = owner->to_json();
  for (;;) {
    // Truncating first keeps a shorter JSON text from leaving tail bytes of an earlier owner's.
    if (::ftruncate(fd, 0) == 0) break;
    if (errno != EINTR) return;
  }
  // Writing starts at offset 0 whatever the descriptor's offset was; failures here are not
  // reported.
  if (::lseek(fd, 0, SEEK_SET) != 0) return;
  if (!write_all(fd, text)) return;
  (void)sync_fd(fd);
}

uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock before the epoch gives 0 rather than wrapping the unsigned value.
  return secs < 0 ? 0 : uint64_t(secs);
}

template <class T>
std::optional<T> opt(Result<T> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

// --- runtime directory --------------------------------------------------------------------------

fs::path runtime_dir() {
  // With an absolute XDG_RUNTIME_DIR the directory is `zurno` inside it; otherwise `zurno-<uid>`
  // under TMPDIR or /tmp, e.g. `/tmp/zurno-1000` for uid 1000.
  if (auto xdg = absolute_env("XDG_RUNTIME_DIR")) return *xdg / "zurno";
  fs::path tmp = absolute_env("TMPDIR").value_or("/tmp");
  return tmp / fmt::format("zurno-{}", ::getuid());
}

Result<bool> check_private_dir(const fs::path& dir) {
  struct stat st {};
  // lstat, so a symbolic link in the directory's place is reported rather than followed; a missing
  // directory is false, not an error.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(Error::os(errno).context(fmt::format("cannot inspect runtime directory `{}`", dir.string())));
  }
  auto unsafe = [&](std::string why) {
    return failf("runtime directory `{}` is unsafe: {}", dir.string(), why);
  };
  if (S_ISLNK(st.st_mode)) return unsafe("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return unsafe("it is not a directory");
  // Compared with the effective uid, the one that creates files here.
  if (st.st_uid != ::geteuid()) return unsafe(fmt::format("it is owned by uid {}, not by uid {}", st.st_uid, ::geteuid()));
  // Any group or other permission bit fails it: mode 0750 has 050 inside 077 and is reported as
  // `0750`.
  if (st.st_mode & 077)
    return unsafe(fmt::format("its mode {:04o} lets group or others in (expected 0700)", st.st_mode & 07777));
  return true;
}

Result<void> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  // Parents get default modes; only the last component is made private.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return fail(Error::os(ec.value()).context(fmt::format("failed to create {}", dir.parent_path().string())));
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // Created just now by us: the umask may have taken bits the owner needs.
    if (::chmod(dir.c_str(), 0700) != 0) return fail(Error::from_errno(fmt::format("failed to set the mode of {}", dir.string())));
  } else if (errno != EEXIST) {
    return fail(Error::from_errno(fmt::format("failed to create {}", dir.string())));
  }
  // The check also runs on a directory that already existed, so a link, a foreign owner or a wide
  // mode fails here; a directory gone again after mkdir reads as ENOENT.
  if (!TRY(check_private_dir(dir))) return fail(Error::os(ENOENT).context(fmt::format("failed to create {}", dir.string())));
  return {};
}

// --- names --------------------------------------------------------------------------------------

std::string runner_id(const RunnerIdentity& identity) {
  // The hash input is the kind name, a NUL byte, then the root's native bytes, so the id stays the
  // same for a given kind and root in every process.
  std::string bytes(config::runner_kind_name(identity.kind));
  bytes.push_back('\0');
  bytes += identity.root.native();
  // Every client command derives a runner id. OpenSSL's direct SHA-256 (deprecated in favour of
  // EVP, not removed) skips loading the system's OpenSSL configuration and provider tables, which
  // cost a client about a millisecond: more than its whole request.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes.data(), bytes.size());
  SHA256_Final(digest.data(), &ctx);
#pragma GCC diagnostic pop
  // 12 bytes are exactly 16 base64 characters: no padding to strip.
  std::array<unsigned char, 17> out{};
  // Only the first 12 of the 32 digest bytes are encoded, giving a 16-character id.
  EVP_EncodeBlock(out.data(), digest.data(), 12);
  std::string id(reinterpret_cast<const char*>(out.data()), 16);
  // `+` becomes `-` and `/` becomes `_`, so a `/` from base64 can never split the file name.
  for (char& c : id) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return id;
}

RunnerPaths RunnerPaths::in_dir(const fs::path& dir, std::string_view id) {
  // All six files share the id: id `abc` gives `abc.lock`, `abc.live`, `abc.json`, `abc.sock`,
  // `abc.error` and `abc.snapshot` in `dir`.
  auto file = [&](std::string_view ext) { return dir / (std::string(id) + std::string(ext)); };
  return RunnerPaths{file(".lock"), file(".live"), file(".json"), file(".sock"), file(".error"), file(".snapshot")};
}

RunnerPaths RunnerPaths::for_runner(const RunnerIdentity& identity) {
  return in_dir(runtime_dir(), runner_id(identity));
}

// --- locks --------------------------------------------------------------------------------------

Result<rt::Fd> open_lock_file(const fs::path& path) {
  // O_CREAT without O_TRUNC: opening must not erase the owner information a running runner wrote
  // into `.lock`.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::from_errno(fmt::format("failed to open {}", path.string())));
  return rt::Fd(fd);
}

// LOCK_NB: false at once when anyone holds the lock, and on any other flock error too.
bool try_lock_exclusive(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// True only when the path still names the inode behind the descriptor; a clean-up that unlinked
// and re-created the file after the open would leave the lock on an orphaned file, so the caller
// starts over.
Result<bool> lock_is_current(const fs::path& path, int fd) {
  struct stat by_path {};
  if (::stat(path.c_str(), &by_path) != 0) {
    if (errno == ENOENT) return false;
    return fail(Error::from_errno(fmt::format("failed to stat {}", path.string())));
  }
  struct stat by_fd {};
  if (::fstat(fd, &by_fd) != 0) return fail(Error::from_errno(fmt::format("failed to stat {}", path.string())));
  return by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
}

Result<RunnerLock> RunnerLock::acquire(const RunnerIdentity& identity) {
  RunnerPaths paths = RunnerPaths::for_runner(identity);
  TRY(ensure_private_dir(paths.dir()));
  for (int attempt = 0; attempt < kLockRetries; ++attempt) {
    rt::Fd lock_fd = TRY(open_lock_file(paths.lock));
    // `.lock` is taken without waiting: a holder means a runner already owns this identity.
    if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return fail("Another runner is already running for this identity");
      return fail(Error::os(errno).context("Failed to acquire lock"));
    }
    // `.live` is locked only after `.lock` is held; both stay locked through the returned
    // descriptors for the runner's life.
    rt::Fd live_fd = TRY(open_lock_file(paths.live));
    // Waiting: a client's probe or clean-up holds it only for a moment.
    TRY(flock_waiting(live_fd.get()));
    if (!TRY(lock_is_current(paths.lock, lock_fd.get()))) continue;  // a clean-up replaced it after we opened it
    if (!TRY(lock_is_current(paths.live, live_fd.get()))) continue;

    // Leftovers of an earlier runner of this identity; the snapshot belongs to a live upgrade.
    remove_quietly(paths.record);
    remove_quietly(paths.sock);
    remove_quietly(paths.error);
    // Owner information is written only once both locks are held and verified, so a starter that
    // lost never overwrites the winner's.
    write_owner_info(lock_fd.get());
    return RunnerLock{std::move(paths), unix_seconds_now(), std::move(lock_fd), std::move(live_fd)};
  }
  return fail("runner lock changed repeatedly during startup");
}

// --- owner information --------------------------------------------------------------------------

Result<OwnerInfo> OwnerInfo::current() {
  pid_t pid = ::getpid();
  // The start time beside the pid lets a reader tell this process from a later one with the same
  // pid.
  return OwnerInfo{uint32_t(pid), TRY(process_start_time(pid)), uint32_t(::getsid(0))};
}

std::string OwnerInfo::to_json() const {
  // Formatted by hand: every field is a number, so nothing needs escaping.
  return fmt::format(R"({{"pid":{},"start_time":{},"sid":{}}})", pid, start_time, sid);
}

// Any read, parse or field failure gives nullopt, an empty lock file included.
std::optional<OwnerInfo> read_owner_info(const fs::path& lock_path) {
  auto text = config::read_regular_file(lock_path);
  if (!text) return std::nullopt;
  auto doc = json::parse_strict(*text);
  if (!doc) return std::nullopt;
  auto obj = json::ObjectReader::open_lenient(*doc);
  if (!obj) return std::nullopt;
  auto pid = obj->field<uint32_t>("pid");
  auto start = obj->field<uint64_t>("start_time");
  auto sid = obj->field<uint32_t>("sid");
  if (!pid || !start || !sid) return std::nullopt;
  return OwnerInfo{*pid, *start, *sid};
}

// --- the record ---------------------------------------------------------------------------------

std::string RunnerRecord::to_text() const {
  json::Json doc = json::Json::object();
  doc["schema"] = schema;
  doc["protocol"] = protocol;
  doc["kind"] = config::runner_kind_name(kind);
  doc["pid"] = owner.pid;
  doc["start_time"] = owner.start_time;
  doc["sid"] = owner.sid;
  doc["socket"] = socket;
  doc["root"] = root;
  doc["started_at"] = started_at;
  doc["version"] = version;
  doc["binary"] = binary;
  doc["warnings"] = warnings;
  // Indented by 2; invalid UTF-8 in a string such as the root is replaced instead of failing the
  // dump.
  return doc.dump(2, ' ', false, json::Json::error_handler_t::replace);
}

std::optional<RunnerRecord> RunnerRecord::parse(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::nullopt;
  auto obj = json::ObjectReader::open_lenient(*doc);
  if (!obj) return std::nullopt;
  RunnerRecord r;
  auto schema = opt(obj->field<uint32_t>("schema"));
  auto protocol = opt(obj->field<uint32_t>("protocol"));
  auto kind_text = opt(obj->field<std::string>("kind"));
  auto pid = opt(obj->field<uint32_t>("pid"));
  auto start_time = opt(obj->field<uint64_t>("start_time"));
  auto sid = opt(obj->field<uint32_t>("sid"));
  auto socket = opt(obj->field<std::string>("socket"));
  auto root = opt(obj->field<std::string>("root"));
  auto started_at = opt(obj->field<uint64_t>("started_at"));
  auto version = opt(obj->field<std::string>("version"));
  auto binary = opt(obj->field<std::string>("binary"));
  // Every field but `warnings` is required; one missing or of the wrong type rejects the whole
  // record.
  if (!schema || !protocol || !kind_text || !pid || !start_time || !sid || !socket || !root || !started_at ||
      !version || !binary)
    return std::nullopt;
  auto kind = config::runner_kind_from_name(*kind_text);
  if (!kind) return std::nullopt;
  // `warnings` may be absent, but when present it must be an array of strings only.
  if (const json::Json* list = obj->get("warnings")) {
    if (!list->is_array()) return std::nullopt;
    for (const auto& item : *list) {
      if (!item.is_string()) return std::nullopt;
      r.warnings.push_back(item.get<std::string>());
    }
  }
  r.schema = *schema;
  r.protocol = *protocol;
  r.kind = *kind;
  r.owner = OwnerInfo{*pid, *start_time, *sid};
  r.socket = std::move(*socket);
  r.root = std::move(*root);
  r.started_at = *started_at;
  r.version = std::move(*version);
  r.binary = std::move(*binary);
  return r;
}

Result<void> write_atomic(const fs::path& path, std::string_view bytes, AtomicWrite how) {
  return write_atomic_streamed(path, [&](const AtomicPut& put) { return put(bytes); }, how);
}

Result<void> write_atomic_streamed(const fs::path& path, const std::function<Result<void>(const AtomicPut&)>& produce,
                                   AtomicWrite how) {
  fs::path tmp = path;
  // The extension becomes `tmp-<pid>`, e.g. `abc.json` is written as `abc.tmp-4242`, so writers in
  // different processes use different files; it sits in the same directory, so the rename replaces
  // the target in one step.
  tmp.replace_extension(fmt::format("tmp-{}", ::getpid()));
  auto written = [&]() -> Result<void> {
    rt::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, how.mode));
    if (!fd.valid()) return fail(Error::from_errno(fmt::format("failed to create {}", tmp.string())));
    // produce may call put any number of times; each call writes all its bytes or fails.
    AtomicPut put = [&](std::string_view bytes) -> Result<void> {
      TRY_CONTEXT(write_all(fd.get(), bytes), fmt::format("failed to write {}", tmp.string()));
      return {};
    };
    TRY(produce(put));
    // Syncing before the rename, when asked, means the new name only ever points at data already
    // on disk.
    if (how.sync) TRY_CONTEXT(sync_fd(fd.get()), fmt::format("failed to sync {}", tmp.string()));
    if (::rename(tmp.c_str(), path.c_str()) != 0)
      return fail(Error::from_errno(fmt::format("failed to rename {} to {}", tmp.string(), path.string())));
    return {};
  }();
  // On failure the target is untouched; the temporary is removed only when `how` asks for it.
  if (!written && how.remove_on_failure) ::unlink(tmp.c_str());
  return written;
}

void write_error_file(const std::filesystem::path& path, const Error& error) {
  // A failure to write the error file is only logged.
  log_err(write_atomic(path, error.full() + "\n"));
}

Result<void> write_runner_record(const RunnerLock& lock, const RunnerIdentity& identity,
                                 const std::vector<std::string>& warnings) {
  // /proc/self/exe gives the binary actually running, which the record names in `binary`.
  fs::path binary = TRY_CONTEXT(config::canonical_path("/proc/self/exe"), "failed to find the running executable");
  if (!config::is_valid_utf8(binary.native())) return fail("zurno binary path is not valid UTF-8");
  RunnerRecord record;
  record.kind = identity.kind;
  record.owner = TRY(OwnerInfo::current());
  record.socket = lock.paths.sock.string();
  record.root = identity.root.string();
  record.started_at = lock.started_at;
  record.version = std::string(kVersion);
  record.binary = binary.string();
  record.warnings = warnings;
  TRY(write_atomic(lock.paths.record, record.to_text()));
  // The error file goes only after the record is in place; runner_status reads the record first,
  // so a leftover error never shows while a record exists.
  remove_quietly(lock.paths.error);
  return {};
}

std::optional<RunnerRecord> read_runner_record(const fs::path& path) {
  auto text = config::read_regular_file(path);
  // Text that is not UTF-8 reads as nullopt, like a missing or unparsable file.
  if (!text || !config::is_valid_utf8(*text)) return std::nullopt;
  return RunnerRecord::parse(*text);
}

bool runner_is_live(const fs::path& live_path) {
  rt::Fd fd(::open(live_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  // Live when the lock cannot be taken; a client probing or cleaning up at that moment also reads
  // as live, and a missing file as not live. A lock taken here is released when `fd` closes.
  return !try_lock_exclusive(fd.get());
}

// --- status, clean-up, listing ------------------------------------------------------------------

Result<RunnerStatus> runner_status(const RunnerIdentity& identity, const RunnerPaths& paths) {
  // A missing runtime directory means no runner; an unsafe one is an error.
  if (!TRY(check_private_dir(paths.dir()))) return RunnerStatus{RunnerStatus::Absent{}};
  if (auto record = read_runner_record(paths.record)) {
    // The file name is a hash of kind and root, so a record naming another identity is reported as
    // an error rather than used.
    if (record->kind != identity.kind || fs::path(record->root) != identity.root)
      return fail("runtime record identity does not match its filename");
    // A record with a held `.live` lock is Running; a record without one is Stale.
    if (runner_is_live(paths.live)) return RunnerStatus{RunnerStatus::Running{std::move(*record)}};
    return RunnerStatus{RunnerStatus::Stale{std::move(*record)}};
  }
  // A live lock with no record yet is a runner between acquire and write_runner_record.
  if (runner_is_live(paths.live)) return RunnerStatus{RunnerStatus::Starting{}};
  if (!exists_no_follow(paths.error)) return RunnerStatus{RunnerStatus::Absent{}};
  auto text = config::read_regular_file(paths.error);
  if (!text) {
    // A clean-up may have removed it since we looked.
    if (!exists_no_follow(paths.error)) return RunnerStatus{RunnerStatus::Absent{}};
    return fail(std::move(text.error()).context(fmt::format("failed to read {}", paths.error.string())));
  }
  return RunnerStatus{RunnerStatus::Failed{trim_space(*text)}};
}

Result<bool> cleanup_runner_files(const RunnerPaths& paths) {
  // The directory is checked before anything in it is looked at.
  TRY(ensure_private_dir(paths.dir()));
  bool any = false;
  for (const fs::path* p : {&paths.lock, &paths.live, &paths.record, &paths.error, &paths.sock})
    any = any || exists_no_follow(*p);
  for (int attempt = 0; attempt < kLockRetries; ++attempt) {
    rt::Fd fd = TRY(open_lock_file(paths.live));
    if (!try_lock_exclusive(fd.get())) return false;  // the runner lives
    if (!TRY(lock_is_current(paths.live, fd.get()))) continue;
    // Socket, record and error go first and `.lock` and `.live` last, while `fd` still holds the
    // `.live` lock; a starter that opened the old files then sees lock_is_current fail and starts
    // over.
    for (const fs::path* p : {&paths.sock, &paths.record, &paths.error, &paths.lock, &paths.live}) remove_quietly(*p);
    return any;
  }
  return fail("runner lock changed repeatedly during cleanup");
}

Result<std::vector<ListedRunner>> list_runner_records() {
  fs::path dir = runtime_dir();
  std::vector<ListedRunner> out;
  // No runtime directory gives an empty list.
  if (!TRY(check_private_dir(dir))) return out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(Error::os(ec.value()).context(fmt::format("failed to read {}", dir.string())));
  // An error while advancing ends the loop with `ec` set, and it is reported after the loop.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    // Only `.json` records are read, and unreadable or malformed ones are skipped; each one's
    // liveness comes from the `.live` file with the same stem.
    if (path.extension() != ".json") continue;
    auto record = read_runner_record(path);
    if (!record) continue;
    fs::path live = path;
    live.replace_extension(".live");
    out.push_back(ListedRunner{std::move(*record), runner_is_live(live)});
  }
  if (ec) return fail(Error::os(ec.value()).context(fmt::format("failed to read {}", dir.string())));
  return out;
}

}  // namespace zurno::runner
