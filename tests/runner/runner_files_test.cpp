/*
 * Tests the runner's on-disk state. It covers how the runtime directory and each identity's file
 * names are derived, the exact JSON record format and the rules for reading it, atomic writes,
 * owner and process start information, and the exclusive lock. It also checks that status is
 * derived from which files exist, clean-up, listing, and the refusal of an unsafe runtime
 * directory. Several tests spawn the `hold_lock` helper through `Child` and wait for its "ready"
 * line before inspecting files, because the helper only prints it once its lock (and, with
 * `serve`, its record) is in place.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>

#include "runner/context.hpp"
#include "runner/lockfile.hpp"
#include "runner/runner_fixture.hpp"

namespace zurno::runner::testing {
namespace {

using config::RunnerKind;

// An empty subclass, so these tests share the RunnerTest fixture under their own suite name.
class RunnerFilesTest : public RunnerTest {};

// Collects bare file names into a set, so comparisons ignore order; with the error_code overload a
// missing directory yields an empty set instead of throwing.
std::set<std::string> dir_entries(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// --- names ----------------------------------------------------------------------------------------

TEST_F(RunnerFilesTest, RuntimeDirFollowsXdgThenTmpdirThenTmp) {
  // The fallback name carries the uid, e.g. uid 1000 gives `/tmp/zurno-1000`, while an XDG
  // directory only gets a plain `zurno` appended.
  std::string user = fmt::format("zurno-{}", ::getuid());
  struct Case {
    const char* name;
    const char* xdg;     // nullptr: unset
    const char* tmpdir;  // nullptr: unset
    std::string expected;
  };
  // Only an absolute, non-empty XDG_RUNTIME_DIR is used; otherwise an absolute TMPDIR is used,
  // otherwise `/tmp`.
  const Case cases[] = {
      {"xdg set", "/run/user/501", "/var/tmp", "/run/user/501/zurno"},
      {"xdg unset", nullptr, "/var/tmp", "/var/tmp/" + user},
      {"xdg empty counts as unset", "", "/var/tmp", "/var/tmp/" + user},
      {"xdg relative counts as unset", "run", "/var/tmp", "/var/tmp/" + user},
      {"nothing set", nullptr, nullptr, "/tmp/" + user},
      {"tmpdir relative counts as unset", nullptr, "tmp", "/tmp/" + user},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case sets or clears both variables, so nothing from an earlier case leaks into the
    // next.
    c.xdg ? ::setenv("XDG_RUNTIME_DIR", c.xdg, 1) : ::unsetenv("XDG_RUNTIME_DIR");
    c.tmpdir ? ::setenv("TMPDIR", c.tmpdir, 1) : ::unsetenv("TMPDIR");
    EXPECT_EQ(runtime_dir(), fs::path(c.expected));
  }
}

TEST_F(RunnerFilesTest, RunnerIdHashesKindAndRoot) {
  RunnerIdentity demo{"/tmp/demo", RunnerKind::Project};
  // The fixed value pins the hash of Project kind plus `/tmp/demo`; changing the hashing changes
  // every runtime file name and fails this line.
  EXPECT_EQ(runner_id(demo), "8dtA2Lzv3Ff1txk4");
  RunnerIdentity host_demo{"/tmp/demo", RunnerKind::Host};
  // Same root with another kind must give another id, so the kind is part of the hashed input.
  std::string other = runner_id(host_demo);
  EXPECT_NE(other, "8dtA2Lzv3Ff1txk4");
  ASSERT_EQ(other.size(), 16u);
  // The id must be exactly 16 characters from letters, digits, `-` and `_`, which keeps it usable
  // as a file name.
  for (char c : other) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << other;

  // All six files sit in runtime_dir() and share the id as their stem, differing only by
  // extension.
  auto paths = RunnerPaths::for_runner(demo);
  fs::path dir = runtime_dir();
  EXPECT_EQ(paths.sock, dir / "8dtA2Lzv3Ff1txk4.sock");
  EXPECT_EQ(paths.lock, dir / "8dtA2Lzv3Ff1txk4.lock");
  EXPECT_EQ(paths.live, dir / "8dtA2Lzv3Ff1txk4.live");
  EXPECT_EQ(paths.record, dir / "8dtA2Lzv3Ff1txk4.json");
  EXPECT_EQ(paths.error, dir / "8dtA2Lzv3Ff1txk4.error");
  EXPECT_EQ(paths.snapshot, dir / "8dtA2Lzv3Ff1txk4.snapshot");
}

// --- records --------------------------------------------------------------------------------------

RunnerRecord sample_record(std::vector<std::string> warnings) {
  // Fixed values let the serialized bytes be compared literally.
  RunnerRecord r;
  r.kind = RunnerKind::Project;
  r.owner = OwnerInfo{4242, 1700000000123456, 4240};
  r.socket = "/run/user/501/zurno/8dtA2Lzv3Ff1txk4.sock";
  r.root = "/tmp/demo";
  r.started_at = 1700000001;
  r.version = "0.10.1";
  r.binary = "/usr/local/bin/zurno";
  r.warnings = std::move(warnings);
  return r;
}

TEST_F(RunnerFilesTest, RecordBytesAreExact) {
  const std::string head =
      "{\n"
      "  \"schema\": 1,\n"
      "  \"protocol\": 1,\n"
      "  \"kind\": \"project\",\n"
      "  \"pid\": 4242,\n"
      "  \"start_time\": 1700000000123456,\n"
      "  \"sid\": 4240,\n"
      "  \"socket\": \"/run/user/501/zurno/8dtA2Lzv3Ff1txk4.sock\",\n"
      "  \"root\": \"/tmp/demo\",\n"
      "  \"started_at\": 1700000001,\n"
      "  \"version\": \"0.10.1\",\n"
      "  \"binary\": \"/usr/local/bin/zurno\",\n";
  // An empty warnings list is written inline as `[]`; a non-empty one gets one string per line,
  // indented four spaces, with inner quotes escaped.
  EXPECT_EQ(sample_record({}).to_text(), head + "  \"warnings\": []\n}");
  EXPECT_EQ(sample_record({"one", "two \"quoted\""}).to_text(),
            head + "  \"warnings\": [\n    \"one\",\n    \"two \\\"quoted\\\"\"\n  ]\n}");
  // Both list shapes must survive a write-then-parse round trip unchanged.
  for (const auto& r : {sample_record({}), sample_record({"a", "b"})}) EXPECT_EQ(RunnerRecord::parse(r.to_text()), r);
}

TEST_F(RunnerFilesTest, RecordReadingRules) {
  // One warning `"w"` is included so that the replace patterns below always find their target.
  std::string good = sample_record({"w"}).to_text();
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    // Only the first occurrence is replaced, and find must succeed, so each pattern has to occur
    // in `good`.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // Reading is lenient about trailing white space, a missing warnings list, unknown keys and the
  // schema or protocol values. It is strict about syntax, trailing text, integer range and sign,
  // fractions, required keys, duplicate keys, the kind and the value types.
  const Case cases[] = {
      {"complete", good, true},
      {"trailing white space", good + " \n\t", true},
      {"warnings missing", replace(",\n  \"warnings\": [\n    \"w\"\n  ]", ""), true},
      {"unknown key ignored", replace("\"schema\": 1,", "\"schema\": 1, \"extra\": {\"x\": [1]},"), true},
      {"schema and protocol not compared", replace("\"schema\": 1,\n  \"protocol\": 1", "\"schema\": 7,\n  \"protocol\": 9"),
       true},
      {"not JSON", "{\"schema\": 1", false},
      {"trailing text", good + "x", false},
      {"negative pid", replace("\"pid\": 4242", "\"pid\": -1"), false},
      {"pid above 32 bits", replace("\"pid\": 4242", "\"pid\": 4294967296"), false},
      {"sid above 32 bits", replace("\"sid\": 4240", "\"sid\": 4294967296"), false},
      {"negative schema", replace("\"schema\": 1", "\"schema\": -1"), false},
      {"fractional start time", replace("1700000000123456", "1.5"), false},
      {"missing root", replace("  \"root\": \"/tmp/demo\",\n", ""), false},
      {"duplicated key", replace("\"schema\": 1,", "\"schema\": 1, \"schema\": 1,"), false},
      {"unknown kind", replace("\"project\"", "\"cloud\""), false},
      {"kind of wrong type", replace("\"project\"", "1"), false},
      {"warning of wrong type", replace("\"w\"", "3"), false},
      {"not an object", "[1, 2]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunnerRecord::parse(c.text).has_value(), c.reads) << c.text;
  }
  // Index 2 is the "warnings missing" case; reordering the table breaks this check.
  auto missing = RunnerRecord::parse(cases[2].text);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->warnings.empty());
}

TEST_F(RunnerFilesTest, AtomicWriteUsesPidSiblingAndLeavesNoTemporary) {
  fs::path dir = make_dir("atomic");
  fs::path target = dir / "abc.json";
  ASSERT_TRUE(write_atomic(target, "old"));
  ASSERT_TRUE(write_atomic(target, "new content"));
  EXPECT_EQ(read_file(target), "new content");
  // Only the target remains after two writes, so the temporary sibling was renamed away each time.
  EXPECT_EQ(dir_entries(dir), std::set<std::string>{"abc.json"});

  // A rename that fails shows the sibling it wrote: the extension replaced by tmp-<pid>.
  fs::path blocked = dir / "blocked.json";
  // A non-empty directory at the target makes the final rename fail, leaving the sibling behind
  // where it can be seen.
  fs::create_directories(blocked / "inside");
  auto r = write_atomic(blocked, "x");
  ASSERT_FALSE(r);
  // For `blocked.json` the sibling is `blocked.tmp-<pid>`.
  EXPECT_TRUE(fs::exists(dir / fmt::format("blocked.tmp-{}", ::getpid())));
  // Without an extension the suffix becomes one.
  ASSERT_TRUE(write_atomic(dir / "plain", "p"));
  EXPECT_EQ(read_file(dir / "plain"), "p");
}

// --- owner information and process start times ------------------------------------------------

uint64_t now_micros() {
  using namespace std::chrono;
  // Microseconds since the epoch, the same unit `start_time` uses.
  return uint64_t(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

TEST_F(RunnerFilesTest, OwnerInfoOfThisProcess) {
  auto owner = OwnerInfo::current();
  ASSERT_TRUE(owner) << owner.error().full();
  EXPECT_EQ(owner->pid, uint32_t(::getpid()));
  EXPECT_EQ(owner->sid, uint32_t(::getsid(0)));
  // Microseconds since the epoch: this process started within the last hour, and never later.
  uint64_t now = now_micros();
  // One second of slack above now allows for clock granularity.
  EXPECT_LE(owner->start_time, now + 1'000'000);
  EXPECT_GT(owner->start_time, now - 3600ull * 1'000'000);
  // The start time must not drift between calls, since later checks compare it for equality.
  EXPECT_EQ(OwnerInfo::current()->start_time, owner->start_time);
  // Compact JSON with keys in the order pid, start_time, sid; this exact text is also what the
  // lock file holds.
  EXPECT_EQ((OwnerInfo{12, 345, 6}.to_json()), R"({"pid":12,"start_time":345,"sid":6})");
}

TEST_F(RunnerFilesTest, ProcessStartInfoKnowsLaterStartsZombiesAndMissingPids) {
  auto self = process_start_info(::getpid());
  ASSERT_TRUE(self);
  // `hold_lock` takes the lock, prints "ready" and then pauses until killed.
  Child child("hold_lock", {"--dir", make_dir("p").string(), "--kind", "project"});
  ASSERT_EQ(child.read_line(), "ready");
  auto running = process_start_info(child.pid());
  ASSERT_TRUE(running) << running.error().full();
  // The child started after this process, so its start time cannot be earlier.
  EXPECT_GE(running->start_time, self->start_time);
  // Sleeping in pause() once it gets there (it writes "ready" just before).
  EXPECT_TRUE(eventually([&] {
    auto info = process_start_info(child.pid());
    return info && info->status == 3;
  }));
  // Until `wait` reaps it, the killed child stays readable as a zombie.
  child.kill(SIGKILL);
  ASSERT_TRUE(eventually([&] {
    auto info = process_start_info(child.pid());
    return info && info->status == 5;  // a zombie until reaped
  }));
  // The start time is unchanged while the process is a zombie, so pid plus start time still
  // identify the same process.
  EXPECT_EQ(process_start_info(child.pid())->start_time, running->start_time);
  // Death by signal is reported as 128 plus the signal, here 137.
  ASSERT_EQ(child.wait(), 128 + SIGKILL);
  auto gone = process_start_info(child.pid());
  ASSERT_FALSE(gone);
  // Once the child is reaped its pid has no entry, and the error carries the errno text.
  EXPECT_EQ(gone.error().full(), fmt::format("no process info for pid {}: No such file or directory (os error 2)", child.pid()));
}

// --- the lock -------------------------------------------------------------------------------------

TEST_F(RunnerFilesTest, LockIsExclusiveAndCarriesItsOwner) {
  auto id = project(make_dir("proj"));
  auto paths = RunnerPaths::for_runner(id);
  fs::create_directories(paths.dir());
  fs::permissions(paths.dir(), fs::perms::owner_all);
  // Leftover files planted before acquiring show which ones the lock clears.
  for (const auto* leftover : {&paths.record, &paths.sock, &paths.error, &paths.snapshot})
    write_file(*leftover, "old");

  // Acquiring writes the owner JSON into the lock file and removes record, socket and error. It
  // keeps the snapshot and leaves the directory at 0700.
  auto first = RunnerLock::acquire(id);
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_EQ(read_owner_info(paths.lock), OwnerInfo::current().value());
  EXPECT_EQ(read_file(paths.lock), OwnerInfo::current()->to_json());
  EXPECT_FALSE(fs::exists(paths.record));
  EXPECT_FALSE(fs::exists(paths.sock));
  EXPECT_FALSE(fs::exists(paths.error));
  EXPECT_TRUE(fs::exists(paths.snapshot));  // belongs to a live upgrade
  EXPECT_EQ(fs::status(paths.dir()).permissions(), fs::perms::owner_all);

  // A second acquire is refused even from the same process that holds the lock.
  auto second = RunnerLock::acquire(id);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().full(), "Another runner is already running for this identity");
  EXPECT_TRUE(lock_is_current(paths.lock, first->lock_fd.get()).value());
  // The runner's context reaches the very descriptors that hold the locks.
  RunnerContext context(id, *first, -1, "debug");
  EXPECT_TRUE(lock_is_current(context.paths.lock, context.lock_fd).value());
  EXPECT_TRUE(lock_is_current(context.paths.live, context.live_fd).value());
  // A fresh context starts with no upgrade in progress.
  EXPECT_FALSE(context.upgrading.load());

  *first = RunnerLock{};  // releases both locks
  // Assigning an empty lock dropped the descriptors, so a new acquire succeeds; its result is
  // discarded at once.
  EXPECT_TRUE(RunnerLock::acquire(id));
}

TEST_F(RunnerFilesTest, LockIsCurrentTellsReplacedFiles) {
  fs::path dir = make_dir("cur");
  auto fd = open_lock_file(dir / "a.lock");
  ASSERT_TRUE(fd);
  // lock_is_current tells the file the descriptor was opened on from whatever now sits at the
  // path.
  EXPECT_TRUE(lock_is_current(dir / "a.lock", fd->get()).value());
  fs::remove(dir / "a.lock");
  EXPECT_FALSE(lock_is_current(dir / "a.lock", fd->get()).value());
  write_file(dir / "a.lock", "");
  // A new file at the same path, even an empty one, is not the locked file.
  EXPECT_FALSE(lock_is_current(dir / "a.lock", fd->get()).value());
}

// --- status, clean-up, listing --------------------------------------------------------------------

TEST_F(RunnerFilesTest, StatusFollowsTheFiles) {
  auto id = project(make_dir("proj"));
  auto paths = RunnerPaths::for_runner(id);
  // Reading status with no runtime directory gives Absent rather than an error.
  EXPECT_TRUE(runner_status(id, paths)->is<RunnerStatus::Absent>());  // no runtime directory yet
  EXPECT_FALSE(fs::exists(paths.dir()));                              // reading creates nothing

  {
    auto lock = RunnerLock::acquire(id);
    ASSERT_TRUE(lock);
    // Lock held but no record yet reads as Starting.
    EXPECT_TRUE(runner_status(id, paths)->is<RunnerStatus::Starting>());
    ASSERT_TRUE(write_runner_record(*lock, id, {"careful"}));
    auto running = runner_status(id, paths);
    ASSERT_TRUE(running->is<RunnerStatus::Running>());
    const auto& rec = running->get<RunnerStatus::Running>()->record;
    EXPECT_EQ(rec.root, id.root.string());
    EXPECT_EQ(rec.socket, paths.sock.string());
    EXPECT_EQ(rec.owner, OwnerInfo::current().value());
    // The record names the canonical path of the running executable.
    EXPECT_EQ(rec.binary, fs::canonical("/proc/self/exe").string());
    EXPECT_EQ(rec.version, "0.10.1");
    EXPECT_EQ(rec.warnings, std::vector<std::string>{"careful"});
    EXPECT_EQ(rec.started_at, lock->started_at);
  }
  // Leaving the scope released the lock while the record stayed, which reads as Stale.
  EXPECT_TRUE(runner_status(id, paths)->is<RunnerStatus::Stale>());

  // The value is true when clean-up removed something.
  ASSERT_TRUE(cleanup_runner_files(paths).value());
  write_file(paths.error, "  boom\n");
  auto failed = runner_status(id, paths);
  ASSERT_TRUE(failed->is<RunnerStatus::Failed>());
  // The error text is trimmed of surrounding white space: "  boom\n" becomes "boom".
  EXPECT_EQ(failed->get<RunnerStatus::Failed>()->error, "boom");

  // A record that does not read is no record: the other files decide.
  write_file(paths.record, "{\"pid\": -1}");
  EXPECT_TRUE(runner_status(id, paths)->is<RunnerStatus::Failed>());
  fs::remove(paths.error);
  // With neither a readable record nor an error file, status is Absent.
  EXPECT_TRUE(runner_status(id, paths)->is<RunnerStatus::Absent>());

  // A record of another identity in this identity's file is an error.
  RunnerRecord other = sample_record({});
  other.root = make_dir("elsewhere").string();
  write_file(paths.record, other.to_text());
  auto mismatch = runner_status(id, paths);
  ASSERT_FALSE(mismatch);
  // A readable record whose root differs from the identity is a hard error, not a status.
  EXPECT_EQ(mismatch.error().full(), "runtime record identity does not match its filename");
}

TEST_F(RunnerFilesTest, KilledRunnerReadsStaleAndCleanUpRemovesItsFiles) {
  auto id = project(make_dir("proj"));
  auto paths = RunnerPaths::for_runner(id);
  // `serve` makes the helper also listen on the socket and publish its record before "ready".
  Child runner("hold_lock", {"--dir", id.root.string(), "--kind", "project", "serve"});
  ASSERT_EQ(runner.read_line(), "ready");
  auto running = runner_status(id, paths);
  ASSERT_TRUE(running->is<RunnerStatus::Running>());
  EXPECT_EQ(running->get<RunnerStatus::Running>()->record.owner.pid, uint32_t(runner.pid()));
  EXPECT_EQ(read_owner_info(paths.lock)->pid, uint32_t(runner.pid()));

  // A clean-up while the runner lives removes nothing.
  EXPECT_FALSE(cleanup_runner_files(paths).value());
  EXPECT_TRUE(runner_status(id, paths)->is<RunnerStatus::Running>());

  // A snapshot written before the kill must survive clean-up.
  write_file(paths.snapshot, "carried");
  runner.kill(SIGKILL);
  ASSERT_EQ(runner.wait(), 128 + SIGKILL);
  EXPECT_TRUE(runner_status(id, paths)->is<RunnerStatus::Stale>());
  EXPECT_TRUE(cleanup_runner_files(paths).value());
  for (const auto* p : {&paths.sock, &paths.lock, &paths.live, &paths.record, &paths.error})
    EXPECT_FALSE(fs::exists(fs::symlink_status(*p))) << *p;
  EXPECT_TRUE(fs::exists(paths.snapshot));
  EXPECT_TRUE(runner_status(id, paths)->is<RunnerStatus::Absent>());
  // A second clean-up finds nothing and returns false.
  EXPECT_FALSE(cleanup_runner_files(paths).value());  // nothing left to remove
}

TEST_F(RunnerFilesTest, ListingGivesRecordsWithLiveness) {
  // A missing runtime directory lists as empty, not as an error.
  EXPECT_TRUE(list_runner_records()->empty());  // no runtime directory
  auto live_id = project(make_dir("live"));
  auto stale_id = project(make_dir("stale"));
  auto live = RunnerLock::acquire(live_id);
  ASSERT_TRUE(live);
  ASSERT_TRUE(write_runner_record(*live, live_id, {}));
  {
    // The scope releases this lock, leaving a record whose owner no longer holds it.
    auto stale = RunnerLock::acquire(stale_id);
    ASSERT_TRUE(stale);
    ASSERT_TRUE(write_runner_record(*stale, stale_id, {}));
  }
  // An unreadable JSON file and a lock without a record must both be skipped, so exactly two
  // entries remain.
  write_file(runtime_dir() / "garbage.json", "not a record");
  write_file(runtime_dir() / "x.lock", "");
  auto list = list_runner_records();
  ASSERT_TRUE(list) << list.error().full();
  ASSERT_EQ(list->size(), 2u);
  for (const auto& entry : *list) {
    bool is_live = entry.record.root == live_id.root.string();
    EXPECT_EQ(entry.live, is_live) << entry.record.root;
  }
}

// --- an unsafe runtime directory ------------------------------------------------------------------

TEST_F(RunnerFilesTest, UnsafeRuntimeDirectoryIsRefusedAndLeftUntouched) {
  auto id = project(make_dir("proj"));
  fs::path dir = runtime_dir();
  // The symbolic-link case points the runtime directory at this real directory.
  fs::path real = make_dir("real-runtime");
  fs::permissions(real, fs::perms::owner_all);
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string why;
  };
  std::vector<Case> cases = {
      {"symbolic link", [&] { fs::create_directory_symlink(real, dir); }, "it is a symbolic link"},
      {"group-writable", [&] { fs::create_directory(dir); fs::permissions(dir, fs::perms(0770)); },
       "its mode 0770 lets group or others in (expected 0700)"},
      {"world-writable", [&] { fs::create_directory(dir); fs::permissions(dir, fs::perms(0707)); },
       "its mode 0707 lets group or others in (expected 0700)"},
      {"not a directory", [&] { write_file(dir, "x"); }, "it is not a directory"},
  };
  // Only root can chown to another uid, so that case is added only when running as root.
  if (::geteuid() == 0)
    cases.push_back({"owned by another user",
                     [&] {
                       fs::create_directory(dir);
                       fs::permissions(dir, fs::perms::owner_all);
                       ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
                     },
                     "it is owned by uid 65534, not by uid 0"});
  auto paths = RunnerPaths::for_runner(id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    c.make();
    // A symlinked runtime directory counts as a directory, so its contents are read through it;
    // when the runtime path is a plain file, the real directory is checked instead.
    fs::path inside = fs::is_directory(dir) ? dir : real;
    RunnerRecord planted = sample_record({});
    planted.root = id.root.string();
    // A planted record gives status, clean-up and listing something to act on, so unchanged
    // entries show they refused before touching anything.
    if (fs::is_directory(dir)) write_file(paths.record, planted.to_text());
    auto before = dir_entries(inside);
    // All four entry points must fail with this same message.
    std::string expected = fmt::format("runtime directory `{}` is unsafe: {}", dir.string(), c.why);

    auto status = runner_status(id, paths);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().full(), expected);
    auto lock = RunnerLock::acquire(id);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().full(), expected);
    auto cleaned = cleanup_runner_files(paths);
    ASSERT_FALSE(cleaned);
    EXPECT_EQ(cleaned.error().full(), expected);
    auto listed = list_runner_records();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().full(), expected);
    EXPECT_EQ(dir_entries(inside), before);
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace zurno::runner::testing
