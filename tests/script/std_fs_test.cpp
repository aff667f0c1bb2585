// std.fs against real files in a temporary directory: each function's success and failure, with
// the rejection texts exact.
#include "script/std_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "script/script_fixture.hpp"

namespace zurno::script {
namespace {

namespace fs = std::filesystem;
using testing::run_in_process;
using testing::run_js;
using testing::write_text;
using ::zurno::testing::TempEnv;

// Runs each call in turn, logging "<label> <JSON of the value>" or "<label> rejected <message>".
constexpr std::string_view kPrelude =
    "const fs = std.fs;\n"
    "const r = async (label, p) => { try { std.log(label, JSON.stringify(await p)) }\n"
    "  catch (e) { std.log(label, 'rejected', e.message) } };\n"
    "const t = (label, f) => { try { f(); std.log(label, 'no throw') } catch (e) { std.log(label, 'threw', e.message) } };\n";

// Masks with 07777 so the setuid, setgid and sticky bits are compared along with the permissions.
// `::stat` follows symlinks. A failed stat is recorded as a test failure, and the zeroed struct
// then yields 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// One script covers every std.fs function. The fixtures below are laid out so that each call meets
// its case: a readable file, an invalid byte, links to a file, to nothing and to a directory, a
// nested tree, and files with set modes.
TEST(StdFs, EachFunctionSucceedsAndFails) {
  TempEnv env;
  fs::path w = env.root();
  write_text(w / "text", "hello");
  // 0xff can never occur in UTF-8, so reading this file must reject with the invalid-UTF-8 text
  // rather than return replaced characters.
  write_text(w / "bad", "\xff");
  // `kept` starts at 0640, so the final 0750 checked at the end can only come from `dst` being
  // renamed over it.
  write_text(w / "kept", "old content");
  ::chmod((w / "kept").c_str(), 0640);
  fs::create_directories(w / "tree/sub");
  write_text(w / "tree/sub/f", "x");
  fs::create_directory(w / "empty");
  fs::create_directory(w / "target");
  write_text(w / "target/inside", "x");
  // Relative target, resolved inside the root. `rm link` must remove only the link, which 'rm link
  // target stays' confirms by finding `text` afterwards.
  fs::create_symlink("text", w / "link");
  // Points at a path that is never created. `exists` reports false and `stat` rejects with ENOENT,
  // showing that both follow links.
  fs::create_symlink("nowhere", w / "dangling");
  // A link to a directory. A recursive rm of it must delete the link itself and leave
  // `target/inside` in place.
  fs::create_directory_symlink("target", w / "dirlink");
  // The source of the copy. Its 0750 mode and its 6-byte text, "secret", are what `dst` and later
  // `kept` are checked against.
  write_text(w / "src750", "secret");
  ::chmod((w / "src750").c_str(), 0750);
  // Longer than "secret", so reading "secret" back after the copy shows the destination was
  // truncated rather than overwritten in place.
  write_text(w / "dst", "longer old destination");

  // The calls run in order, and later ones rely on earlier ones. `m1/m2` made here is what
  // 'readDir empty' lists, `link` is removed before `text` is checked, and `dst` is copied to and
  // then renamed onto `kept`. `link2` is only created below, but that happens before the script
  // runs.
  std::string script = std::string(kPrelude) +
      "await r('read', fs.read('text'));\n"
      "await r('read missing', fs.read('missing'));\n"
      "await r('read invalid', fs.read('bad'));\n"
      "await r('read surplus', fs.read('text', 1, 2));\n"
      "t('read number', () => fs.read(1));\n"
      "t('read none', () => fs.read());\n"
      "await r('read nul', fs.read('te\\0xt'));\n"
      "await r('write', fs.write('kept', 'new'));\n"
      "await r('write back', fs.read('kept'));\n"
      "await r('write no parent', fs.write('nodir/f', 'x'));\n"
      "t('write number', () => fs.write('f', 1));\n"
      "await r('exists', fs.exists('text'));\n"
      "await r('exists missing', fs.exists('missing'));\n"
      "await r('exists below file', fs.exists('text/x'));\n"
      "await r('exists dangling', fs.exists('dangling'));\n"
      "await r('mkdir no parent', fs.mkdir('m1/m2'));\n"
      "await r('mkdir recursive', fs.mkdir('m1/m2', { recursive: true }));\n"
      "await r('mkdir again', fs.mkdir('m1/m2', { recursive: true }));\n"
      "await r('mkdir existing', fs.mkdir('m1'));\n"
      "await r('mkdir over file', fs.mkdir('text', { recursive: true }));\n"
      "await r('mkdir string flag', fs.mkdir('m3/m4', { recursive: 'yes' }));\n"
      "await r('mkdir number flag', fs.mkdir('m3/m4', { recursive: 1 }));\n"
      "t('mkdir undefined opts', () => fs.mkdir('m5', undefined));\n"
      "t('mkdir null opts', () => fs.mkdir('m5', null));\n"
      "await r('mkdir array opts', fs.mkdir('m6', []));\n"
      "await r('rm not empty', fs.rm('tree'));\n"
      "await r('rm tree', fs.rm('tree', { recursive: true }));\n"
      "await r('rm empty dir', fs.rm('empty'));\n"
      "await r('rm link', fs.rm('link'));\n"
      "await r('rm link target stays', fs.exists('text'));\n"
      "await r('rm dir link recursive', fs.rm('dirlink', { recursive: true }));\n"
      "await r('rm dir link target stays', fs.exists('target/inside'));\n"
      "await r('rm missing', fs.rm('missing'));\n"
      "await r('rm missing recursive', fs.rm('missing', { recursive: true }));\n"
      "await r('readDir empty', fs.readDir('m1/m2'));\n"
      "await r('readDir', fs.readDir('target'));\n"
      "await r('readDir file', fs.readDir('text'));\n"
      "const s = await fs.stat('link2');\n"
      "await r('stat dangling', fs.stat('dangling'));\n"
      "await r('stat dir', fs.stat('target').then(s => [s.isDir, s.isFile, s.isSymlink]));\n"
      "await r('copy', fs.copy('src750', 'dst'));\n"
      "await r('copy back', fs.read('dst'));\n"
      "await r('copy dir', fs.copy('target', 'x'));\n"
      "await r('copy missing', fs.copy('missing', 'x'));\n"
      "await r('rename', fs.rename('dst', 'kept'));\n"
      "await r('rename back', fs.read('kept'));\n"
      "await r('rename missing', fs.rename('missing', 'y'));\n";
  // stat of a link to a regular file is prepared separately (the script above reads it as link2).
  fs::create_symlink("src750", w / "link2");
  // Appended after `link2` exists. The key order is fixed as size,isDir,isFile,isSymlink,mtime. A
  // size of 6 (the length of "secret") and isSymlink false show that stat reports the link's
  // target. mtime is checked only as a positive integer.
  script += "std.log('stat link', Object.keys(s).join(), s.size, s.isFile, s.isSymlink, s.isDir, Number.isInteger(s.mtime), s.mtime > 0);\n";
  // std.log writes to standard error, so `ran.err` holds the whole log.
  auto ran = run_js(env, script);
  // Every rejection and throw is caught by `r` or `t`, so the script itself ends with status 0.
  EXPECT_EQ(ran.status, 0) << ran.err;
  // Some lines pin down rules: a surplus argument is ignored, a non-boolean `recursive` ('yes' or
  // 1) does not create parents, an array is accepted as options while undefined or null throw at
  // the call, and a recursive rm of a missing path still rejects.
  EXPECT_EQ(ran.err,
            "read \"hello\"\n"
            "read missing rejected fs.read: No such file or directory (os error 2)\n"
            "read invalid rejected fs.read: stream did not contain valid UTF-8\n"
            "read surplus \"hello\"\n"
            "read number threw Error converting from js 'int' into type 'string'\n"
            "read none threw Error calling function with 0 argument(s) while 1 where expected\n"
            "read nul rejected fs.read: file name contained an unexpected NUL byte\n"
            "write undefined\n"
            "write back \"new\"\n"
            "write no parent rejected fs.write: No such file or directory (os error 2)\n"
            "write number threw Error converting from js 'int' into type 'string'\n"
            "exists true\n"
            "exists missing false\n"
            "exists below file false\n"
            "exists dangling false\n"
            "mkdir no parent rejected fs.mkdir: No such file or directory (os error 2)\n"
            "mkdir recursive undefined\n"
            "mkdir again undefined\n"
            "mkdir existing rejected fs.mkdir: File exists (os error 17)\n"
            "mkdir over file rejected fs.mkdir: File exists (os error 17)\n"
            "mkdir string flag rejected fs.mkdir: No such file or directory (os error 2)\n"
            "mkdir number flag rejected fs.mkdir: No such file or directory (os error 2)\n"
            "mkdir undefined opts threw Error converting from js 'undefined' into type 'object'\n"
            "mkdir null opts threw Error converting from js 'null' into type 'object'\n"
            "mkdir array opts undefined\n"
            "rm not empty rejected fs.rm: Directory not empty (os error 39)\n"
            "rm tree undefined\n"
            "rm empty dir undefined\n"
            "rm link undefined\n"
            "rm link target stays true\n"
            "rm dir link recursive undefined\n"
            "rm dir link target stays true\n"
            "rm missing rejected fs.rm: No such file or directory (os error 2)\n"
            "rm missing recursive rejected fs.rm: No such file or directory (os error 2)\n"
            "readDir empty []\n"
            "readDir [\"inside\"]\n"
            "readDir file rejected fs.readDir: Not a directory (os error 20)\n"
            "stat dangling rejected fs.stat: No such file or directory (os error 2)\n"
            "stat dir [true,false,false]\n"
            "copy undefined\n"
            "copy back \"secret\"\n"
            "copy dir rejected fs.copy: the source path is neither a regular file nor a symlink to a regular file\n"
            "copy missing rejected fs.copy: No such file or directory (os error 2)\n"
            "rename undefined\n"
            "rename back \"secret\"\n"
            "rename missing rejected fs.rename: No such file or directory (os error 2)\n"
            "stat link size,isDir,isFile,isSymlink,mtime 6 true true false true true\n");
  // `dst` took src750's 0750 from the copy even though it already existed, then was renamed over
  // `kept`.
  EXPECT_EQ(mode_of(w / "kept"), 0750u);  // the copy's mode, renamed over
  // The recursive mkdir left its directories behind.
  EXPECT_TRUE(fs::exists(w / "m1/m2"));
  // The recursive rm removed the whole tree.
  EXPECT_FALSE(fs::exists(w / "tree"));
  // Removing `dirlink` recursively did not reach through it into `target`.
  EXPECT_TRUE(fs::exists(w / "target/inside"));
}

// An overwrite keeps the existing file's mode, and a copy to a new path gives it the source's
// mode.
TEST(StdFs, WriteKeepsTheModeAndCopyKeepsTheSources) {
  TempEnv env;
  fs::path w = env.root();
  // 0604 differs from the common 0644, so a write that recreated the file with a default mode
  // would be caught.
  write_text(w / "f", "old");
  ::chmod((w / "f").c_str(), 0604);
  write_text(w / "src", "data");
  ::chmod((w / "src").c_str(), 0750);
  // Both calls are awaited within one run. The modes are checked afterwards from the test process.
  auto ran = run_js(env, "await std.fs.write('f', 'new'); await std.fs.copy('src', 'fresh')");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(mode_of(w / "f"), 0604u);
  EXPECT_EQ(mode_of(w / "fresh"), 0750u);
}

// Sparse files: their length costs no disk and, refused before reading, no memory. The engine's
// longest string is 2^30 - 1 units; a file of 4 GiB + 16 bytes is one that a 32-bit size would
// take for 16.
TEST(StdFs, ReadOfAFileLongerThanAnEngineStringIsTheEnginesRangeError) {
  // Each size is past the engine's longest string. `huge` is 4294967312 bytes, which a size cut to
  // 32 bits would see as 16 and accept. `just_over` is 2^30, one past 2^30 - 1.
  TempEnv env;
  fs::path w = env.root();
  // Plain `uint64_t` sizes, because the first needs more than 32 bits.
  const std::pair<const char*, uint64_t> files[] = {
      {"huge", (uint64_t(1) << 32) + 16},
      {"just_over", uint64_t(1) << 30},
  };
  // Each read is caught separately, so both files are tried. The final read of `small` shows the
  // engine still works after the refusals.
  std::string script =
      "for (const f of ['huge', 'just_over']) {\n"
      "  try { const t = await std.fs.read(f); std.log(f, 'read', t.length) }\n"
      "  catch (e) { std.log(f, e instanceof RangeError, e.message) }\n"
      "}\n"
      "std.log('after', (await std.fs.read('small')).length)\n";
  // `resize_file` extends an empty file without writing, so the files stay sparse and cost no
  // disk.
  for (const auto& [name, size] : files) {
    write_text(w / name, "");
    fs::resize_file(w / name, size);
  }
  // Well under the engine's normal limit, so this read must succeed.
  write_text(w / "small", std::string(1000, 'x'));
  auto ran = run_js(env, script);
  EXPECT_EQ(ran.status, 0) << ran.err;
  // Both refusals are RangeErrors with the engine's own message, the same as for any over-long
  // string.
  EXPECT_EQ(ran.err,
            "huge true invalid string length\n"
            "just_over true invalid string length\n"
            "after 1000\n");
}

// For a limit of 1,000 bytes: a file at it, one past it, and a pipe.
void limit_files(const fs::path& w) {
  // With a limit of 1000, `at` must read whole and `past`, one byte longer, must be refused.
  write_text(w / "at", std::string(1000, 'x'));
  write_text(w / "past", std::string(1001, 'x'));
  // A FIFO has no size to check in advance, so it exercises the counting path.
  ASSERT_EQ(::mkfifo((w / "fifo").c_str(), 0600), 0);
}

// A file's text is held to the engine's limit (1,000 bytes here): a regular file by its size, a
// pipe or a device by reading no further than one byte past it.
TEST(StdFs, ReadStopsAtTheEnginesLimitWhateverTheFile) {
  // The limit is lowered to 1000 through `run_in_process`, so the files need only be small.
  TempEnv env;
  fs::path w = env.root();
  limit_files(w);
  // DIR is a placeholder that is replaced below. The pipe read and the exec that writes 4000 bytes
  // into the FIFO run together under Promise.all, because the reader's open needs a writer.
  std::string source = R"JS(
    const dir = DIR;
    const lines = [];
    const r = async (label, p) => { try { lines.push(`${label} ${(await p).length}`) } catch (e) { lines.push(`${label} ${e.name}: ${e.message}`) } };
    await r('file at the limit', std.fs.read(dir + '/at'));
    await r('file one past', std.fs.read(dir + '/past'));
    await Promise.all([r('pipe', std.fs.read(dir + '/fifo')), std.process.exec('sh', ['-c', `head -c 4000 /dev/zero > ${dir}/fifo`])]);
    await r('device', std.fs.read('/dev/zero'));
    export const out = lines.join('\n');
  )JS";
  // Replaces only the first DIR. The source contains it once, in `const dir = DIR;`.
  source.replace(source.find("DIR"), 3, "'" + w.string() + "'");
  // `/dev/zero` never ends, so its RangeError shows the read stops by counting rather than reading
  // to the end.
  EXPECT_EQ(run_in_process(source, 1000),
            "file at the limit 1000\n"
            "file one past RangeError: invalid string length\n"
            "pipe RangeError: invalid string length\n"
            "device RangeError: invalid string length");
}

// What script files are read with: the same limit, as a failure of its own.
TEST(StdFs, ReadUtf8FileRefusesTextPastTheLimit) {
  // Calls `read_utf8_file` directly, passing 1000 as the limit.
  TempEnv env;
  fs::path w = env.root();
  limit_files(w);
  // One write the pipe takes whole, before the reader stops reading it.
  std::thread writer([&] {
    // Opening a FIFO for writing blocks until a reader opens it. This happens on its own thread so
    // that `read_utf8_file` below can open it from the main thread.
    int fd = ::open((w / "fifo").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // 4000 bytes fit in the pipe's buffer, so the write completes even though the reader stops
    // after just past 1000.
    std::string text(4000, 'y');
    EXPECT_EQ(::write(fd, text.data(), text.size()), 4000);
    ::close(fd);
  });
  // The pipe's text runs past 1000, so this must fail with `too_long` set.
  auto pipe = read_utf8_file((w / "fifo").string(), 1000);
  // Joined only after the read, because the writer's open waits for the reader.
  writer.join();
  ASSERT_FALSE(pipe);
  // `too_long` is set for limit refusals, which separates them from OS errors such as the missing
  // file below.
  EXPECT_TRUE(pipe.error().too_long);
  auto at = read_utf8_file((w / "at").string(), 1000);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->size(), 1000u);
  auto past = read_utf8_file((w / "past").string(), 1000);
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().too_long);
  auto missing = read_utf8_file((w / "missing").string(), 1000);
  ASSERT_FALSE(missing);
  // An OS failure leaves `too_long` false and carries the error's text with its errno.
  EXPECT_FALSE(missing.error().too_long);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zurno::script
