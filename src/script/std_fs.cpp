/*
 * Implements std.fs and the bounded UTF-8 file reader. Each script function comes from
 * fs_function, which on the script's thread checks argument count and types, copies the string
 * arguments out of the engine, and lets the table's MakeJob wrap them in an FsJob; a name holding
 * a NUL byte gets a job that only fails. on_pool runs the job on the blocking pool and turns its
 * error text into a failure prefixed "fs.<name>: ", while a success is a Settle that builds the
 * script value later, on the engine. The jobs call POSIX directly and take errno's text through
 * os_text right after the call that failed.
 */
#include "script/std_fs.hpp"

// g++ 12 misreads asio's coroutine frame allocator in awaitable functions (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <filesystem>
#include <functional>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/runner_identity.hpp"
#include "error/os_error.hpp"
#include "runner/text.hpp"
#include "runtime/blocking_pool.hpp"
#include "script/host_text.hpp"
#include "script/std_object.hpp"

namespace zurno::script {

namespace {

// A failed operation's text (without the function's prefix).
using FsResult = std::expected<Settle, std::string>;
using FsJob = std::function<FsResult()>;

// Reads errno as it stands, so error paths call this before close() or any other call that may
// overwrite errno.
std::string os_text() { return os_error_text(errno); }
constexpr std::string_view kNulText = "file name contained an unexpected NUL byte";

// c_str() would end such a name at its first NUL and so name a different file; these names are
// refused instead.
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Runs `job` on the blocking pool; a failure becomes "fs.<fn>: <text>".
HostBody on_pool(std::string prefix, FsJob job) {
  // Held in an optional so either the awaited job or the catch can fill it; a throw from the pool
  // becomes the fixed text below rather than escaping the coroutine.
  std::optional<FsResult> r;
  try {
    r.emplace(co_await rt::blocking_pool().run(job));
  } catch (...) {
    r.emplace(std::unexpected(std::string("background task failed")));
  }
  // Only the failure text gets the prefix; a job's Settle passes through unchanged, so a rejection
  // it raises itself (as read's too-long one) carries no prefix.
  if (!*r) co_return fail(prefix + r->error());
  co_return std::move(**r);
}

// Whether an options argument asks for `recursive`: only the boolean true does.
bool recursive_flag(Engine& e, std::span<const JSValue> args) {
  if (args.size() < 2) return false;
  Value v = e.own(e.get(args[1], "recursive"));
  if (v.exception()) {
    // The exception from a throwing getter is taken off the engine and released with `dropped`, so
    // the call goes on as if recursive were false instead of throwing.
    Value dropped = e.own(e.take_exception());
    return false;
  }
  // An exact comparison: truthy values such as 1 or "yes" do not ask for recursion.
  return v.get() == js_bool(true);
}

// The calling shape of the module's functions: count, string arguments, the options object.
struct Shape {
  const char* name;
  int least;
  int strings;  // leading string arguments
  bool opts;    // a trailing options object
};

// `text_limit`: the longest text the engine takes (std.fs.read's).
using MakeJob = std::function<FsJob(std::vector<std::string>, bool recursive, size_t text_limit)>;

HostCallable fs_function(Shape shape, MakeJob make) {
  return [shape, make](Engine& e, JSValue, std::span<const JSValue> args) -> JSValue {
    // Too few arguments, like a wrong type below, throw synchronously from the call; only the
    // operation's own failures reject the promise.
    if (args.size() < size_t(shape.least)) return throw_missing_arguments(e, args.size(), size_t(shape.least));
    std::vector<std::string> strings;
    for (int i = 0; i < shape.strings; ++i) {
      auto s = string_arg(e, args[size_t(i)]);
      if (!s) return kException;
      strings.push_back(std::move(*s));
    }
    bool recursive = false;
    // Options sit at index 1 for every shape that has them; a second argument that is not an
    // object throws, and without one recursive stays false.
    if (shape.opts && args.size() >= 2) {
      if (!is_object(args[1])) return throw_conversion(e, args[1], "object");
      recursive = recursive_flag(e, args);
    }
    bool nul = false;
    for (const auto& s : strings) nul = nul || has_nul(s);
    // The NUL check runs only after every conversion succeeded, and becomes a rejection rather
    // than a throw; the engine's longest string length is read here, on the script's side, and
    // handed to the job as its text limit.
    FsJob job = nul ? FsJob([] { return FsResult(std::unexpected(std::string(kNulText))); }) : make(strings, recursive, e.max_string_length());
    return start_operation(e, on_pool(std::string("fs.") + shape.name + ": ", std::move(job)));
  };
}

FsResult read_file(const std::string& path, size_t limit) {
  auto text = read_utf8_file(path, limit);
  // A text past the limit settles with the engine's own too-long error instead of a text, so that
  // rejection has no "fs.read:" prefix.
  if (!text && text.error().too_long) return settle_too_long();
  if (!text) return std::unexpected(std::move(text.error().text));
  return settle_string(std::move(*text));
}

FsResult write_file(const std::string& path, const std::string& content) {
  // Creates the file if needed (mode 0666 before the umask) and truncates an existing one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_text());
  size_t off = 0;
  // write() may take less than asked: the loop goes on from `off`, retries EINTR, and treats a
  // zero return as a failure so it cannot spin.
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string err = os_text();
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) {
      ::close(fd);
      return std::unexpected(std::string("failed to write whole buffer"));
    }
    off += size_t(n);
  }
  // An EINTR from close() is taken as success; any other close error rejects even though every
  // byte was written.
  if (::close(fd) < 0 && errno != EINTR) return std::unexpected(os_text());
  return settle_undefined();
}

FsResult exists(const std::string& path) {
  struct stat st {};
  // stat() follows symlinks, so a link to a missing target counts as absent.
  if (::stat(path.c_str(), &st) == 0) return Settle([](Engine&) { return js_bool(true); });
  // ENOTDIR means a leading component is not a directory, so the path cannot exist; other errors,
  // such as EACCES, reject rather than answer false.
  if (errno == ENOENT || errno == ENOTDIR) return Settle([](Engine&) { return js_bool(false); });
  return std::unexpected(os_text());
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates missing parents only after a plain mkdir fails with ENOENT. For "a/b/c" with only "a"
// present: mkdir of "a/b/c" fails, the call for "a/b" succeeds, and the retry creates "a/b/c". The
// parent check stops at "" for a relative name and at "/", whose parent is itself.
int mkdir_recursive(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    std::string parent = std::filesystem::path(path).parent_path().string();
    if (!parent.empty() && parent != path) {
      if (mkdir_recursive(parent) == 0) {
        if (::mkdir(path.c_str(), 0777) == 0) return 0;
        err = errno;
      } else {
        // The parent's failure, through its errno, is the one reported.
        err = errno;
      }
    }
  }
  // Also success when the path already is a directory, as after EEXIST or when another process
  // created it first; errno is restored afterwards because is_dir's stat may change it.
  if (is_dir(path)) return 0;
  errno = err;
  return -1;
}

FsResult make_dir(const std::string& path, bool recursive) {
  // Without recursion an existing directory rejects with EEXIST.
  int rc = recursive ? mkdir_recursive(path) : ::mkdir(path.c_str(), 0777);
  if (rc < 0) return std::unexpected(os_text());
  return settle_undefined();
}

FsResult remove_path(const std::string& path, bool recursive) {
  if (recursive) {
    struct stat st {};
    // lstat, so a symlink to a directory is removed as a link and its target left alone.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::error_code ec;
      // remove_all reports through `ec` instead of throwing; on success nothing further runs.
      std::filesystem::remove_all(path, ec);
      if (!ec) return settle_undefined();
    }
    // Not a directory, missing, or something inside resisted: the path as a file, and its error.
    if (::unlink(path.c_str()) < 0) return std::unexpected(os_text());
    return settle_undefined();
  }
  // Non-recursive: unlink first, then rmdir for an empty directory; when both fail, the error
  // reported is rmdir's, such as ENOTEMPTY for a directory with entries.
  if (::unlink(path.c_str()) == 0) return settle_undefined();
  if (::rmdir(path.c_str()) < 0) return std::unexpected(os_text());
  return settle_undefined();
}

FsResult read_dir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return std::unexpected(os_text());
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is zeroed before each call to
    // tell them apart.
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (!ent) {
      if (errno != 0) {
        std::string err = os_text();
        ::closedir(dir);
        return std::unexpected(err);
      }
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    // Names are bytes; utf8_lossy makes each a valid string. Entries keep readdir's order, which
    // is unspecified.
    names.push_back(runner::utf8_lossy(name));
  }
  ::closedir(dir);
  // Only plain names cross to the engine; the array is built when the promise settles, and any
  // failed step returns kException so the promise rejects with that exception.
  return Settle([names = std::move(names)](Engine& e) -> JSValue {
    Value arr = e.own(e.new_array());
    if (arr.exception()) return kException;
    for (uint32_t i = 0; i < names.size(); ++i)
      if (!e.set_index(arr.get(), i, e.new_string(names[i]))) return kException;
    return arr.release();
  });
}

FsResult stat_path(const std::string& path) {
  struct stat st {};
  // stat follows symlinks for size, type and mtime, so a dangling link rejects; lstat is used only
  // for isSymlink.
  if (::stat(path.c_str(), &st) < 0) return std::unexpected(os_text());
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) < 0) return std::unexpected(os_text());
  double size = double(uint64_t(st.st_size));
  bool dir = S_ISDIR(st.st_mode), file = S_ISREG(st.st_mode), link = S_ISLNK(lst.st_mode);
  // Milliseconds since the epoch, negative times clamped to 0: tv_sec 2 and tv_nsec 345678901 give
  // 2345.
  int64_t mtime = st.st_mtim.tv_sec < 0 ? 0 : int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return Settle([=](Engine& e) -> JSValue {
    Value obj = e.own(e.new_object());
    if (obj.exception()) return kException;
    bool ok = e.set(obj.get(), "size", js_number(size)) && e.set(obj.get(), "isDir", js_bool(dir)) &&
              e.set(obj.get(), "isFile", js_bool(file)) && e.set(obj.get(), "isSymlink", js_bool(link)) &&
              e.set(obj.get(), "mtime", js_number(double(mtime)));
    if (!ok) return kException;
    return obj.release();
  });
}

FsResult rename_path(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) < 0) return std::unexpected(os_text());
  return settle_undefined();
}

// Clone first (FICLONE), then the kernel's copy, then plain reads and writes where neither works.
FsResult copy_file(const std::string& from, const std::string& to) {
  int src = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return std::unexpected(os_text());
  struct stat st {};
  if (::fstat(src, &st) < 0) {
    std::string err = os_text();
    ::close(src);
    return std::unexpected(err);
  }
  // The source was opened with its links followed, so a symlink to a regular file is accepted
  // while directories, devices and pipes are refused.
  if (!S_ISREG(st.st_mode)) {
    ::close(src);
    return std::unexpected(std::string("the source path is neither a regular file nor a symlink to a regular file"));
  }
  // Permission bits including setuid, setgid and sticky; open() applies them, less the umask, only
  // when it creates the file.
  mode_t perm = st.st_mode & 07777;
  int dst = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  auto failed = [&] {
    std::string err = os_text();
    ::close(src);
    if (dst >= 0) ::close(dst);
    return std::unexpected(err);
  };
  if (dst < 0) return failed();
  struct stat dst_st {};
  if (::fstat(dst, &dst_st) < 0) return failed();
  // Sets the exact bits on a regular destination, also when it existed before; a non-regular
  // target keeps its own.
  if (S_ISREG(dst_st.st_mode) && ::fchmod(dst, perm) < 0) return failed();
  // A clone needs a regular destination and a filesystem that can share extents; on any failure
  // the copy falls back below.
  if (!S_ISREG(dst_st.st_mode) || ::ioctl(dst, FICLONE, src) < 0) {
    bool kernel_copy = true;
    for (;;) {
      // Null offsets move both descriptors' own positions, up to 1 GiB per call, so the read loop
      // can continue where a kernel copy stopped.
      ssize_t n = kernel_copy ? ::copy_file_range(src, nullptr, dst, nullptr, size_t(1) << 30, 0) : 0;
      // These errors mean the kernel copy does not apply to this pair of files; the rest goes
      // through read and write.
      if (kernel_copy && n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel_copy = false;
        continue;
      }
      if (kernel_copy) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed();
        if (n == 0) break;
        continue;
      }
      char buf[65536];
      ssize_t r = ::read(src, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return failed();
      if (r == 0) break;
      // write() may take less than the chunk; each chunk is finished before the next read.
      for (ssize_t off = 0; off < r;) {
        ssize_t w = ::write(dst, buf + off, size_t(r - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return failed();
        off += w;
      }
    }
  }
  ::close(src);
  // An error from closing the destination rejects, since close() can report a write that failed;
  // EINTR is taken as success.
  if (::close(dst) < 0 && errno != EINTR) return std::unexpected(os_text());
  return settle_undefined();
}

}  // namespace

std::expected<std::string, ReadFailure> read_utf8_file(const std::string& path, size_t limit) {
  // Sized first: a file too long is refused as the engine refuses it, before it is opened.
  struct stat st {};
  // A stat failure here is ignored: open() below then reports its own error.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) > limit)
    return std::unexpected(ReadFailure{{}, true});
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadFailure{os_text()});
  // Measured again on the open descriptor; a block of that size plus one holds the whole file and
  // still leaves room for the read that returns 0. For a 10-byte file and limit 100, one 11-byte
  // block takes 10 bytes, the next read returns 0, and take() yields the 10 bytes without a join.
  size_t expected = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? size_t(st.st_size) : 0;
  BoundedText data(limit, expected);
  // Once past the limit room() is empty, so at most limit + 1 bytes are read; a file that grew
  // past the limit after the stat is caught here.
  while (!data.too_long()) {
    std::span<char> room = data.room();
    ssize_t n = ::read(fd, room.data(), room.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string err = os_text();
      ::close(fd);
      return std::unexpected(ReadFailure{err});
    }
    if (n == 0) break;
    data.filled(size_t(n));
  }
  ::close(fd);
  // The too-long failure has empty text, so callers test too_long before using the text.
  if (data.too_long()) return std::unexpected(ReadFailure{{}, true});
  std::string text = data.take();
  // Checked on the whole text, so a sequence split between two reads is still judged as one.
  if (!config::is_valid_utf8(text)) return std::unexpected(ReadFailure{"stream did not contain valid UTF-8"});
  return text;
}

JSValue build_fs_module(Engine& e) {
  Value m = e.own(e.new_object());
  if (m.exception()) return kException;
  using V = std::vector<std::string>;
  // Each MakeJob copies the converted strings into its job, which owns them on the pool thread;
  // only read uses the limit and only mkdir and rm the recursive flag.
  const std::pair<Shape, MakeJob> fns[] = {
      {{"read", 1, 1, false}, [](V a, bool, size_t n) { return FsJob([a, n] { return read_file(a[0], n); }); }},
      {{"write", 2, 2, false}, [](V a, bool, size_t) { return FsJob([a] { return write_file(a[0], a[1]); }); }},
      {{"exists", 1, 1, false}, [](V a, bool, size_t) { return FsJob([a] { return exists(a[0]); }); }},
      {{"mkdir", 1, 1, true}, [](V a, bool r, size_t) { return FsJob([a, r] { return make_dir(a[0], r); }); }},
      {{"rm", 1, 1, true}, [](V a, bool r, size_t) { return FsJob([a, r] { return remove_path(a[0], r); }); }},
      {{"readDir", 1, 1, false}, [](V a, bool, size_t) { return FsJob([a] { return read_dir(a[0]); }); }},
      {{"stat", 1, 1, false}, [](V a, bool, size_t) { return FsJob([a] { return stat_path(a[0]); }); }},
      {{"rename", 2, 2, false}, [](V a, bool, size_t) { return FsJob([a] { return rename_path(a[0], a[1]); }); }},
      {{"copy", 2, 2, false}, [](V a, bool, size_t) { return FsJob([a] { return copy_file(a[0], a[1]); }); }},
  };
  // `least` also becomes each function's length.
  for (const auto& [shape, make] : fns)
    if (!define_fn(e, m.get(), shape.name, shape.least, fs_function(shape, make))) return kException;
  return m.release();
}

}  // namespace zurno::script
