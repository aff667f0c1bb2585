/*
 * Tests log file naming and the task logger. default_log_file_name, log_file_path and
 * choose_log_path turn a task's name, id, pid and a timestamp into a file path. start_task_logger
 * and logger_task drain a channel of OutputItems into one file: chunks are written as sent, a
 * flush is acknowledged once earlier chunks are written, and a reopen re-checks the file at the
 * path. LoggerTest sends items from coroutines on the fixture's loop and reads the file back with
 * slurp, while logging::Capture collects the logger's warnings to check they appear once.
 */
#include "task/logger.hpp"

// g++ 12 misreads asio's coroutine frame allocator (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "logging/logging.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_env.hpp"
#include "task/task_fixture.hpp"

namespace zurno::task::testing {
namespace {

namespace fs = std::filesystem;
using zurno::testing::TempEnv;


// Characters other than letters, digits, "-", "_" and "." become "_", one per character rather
// than per byte. Leading and trailing dots are trimmed, an empty result falls back to "task", and
// ".log" is appended.
TEST(LogFileName, SanitisedDefaultNames) {
  struct Case {
    std::string name, expect;
  };
  std::vector<Case> cases = {
      {"api", "api.log"},
      {"services/web", "services_web.log"},
      {"..hidden.", "hidden.log"},
      {"...", "task.log"},
      {"", "task.log"},
      {" . ", "_._.log"},  // spaces become "_" before the trim
      {"\xc3\xa9\xc3\xa8", "__.log"},  // two non-ASCII letters
      {"a b", "a_b.log"},
      {"web-1_x.y", "web-1_x.y.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_log_file_name(c.name), c.expect) << c.name;
}

TEST(LogFileName, TemplatesAndPaths) {
  kernel::TaskId id{7};
  EXPECT_EQ(log_file_path("{name}-{pid}.log", "web", id, 4242, 99), "web-4242.log");
  EXPECT_EQ(log_file_path("{name}", "...", id, 1, 0), "task");
  EXPECT_EQ(log_file_path("{id}/{ts}/{pid}{pid}", "x", id, 5, 1700000000), "7/1700000000/55");
  // Unknown placeholders and other letter cases stay literal, and braces around {name} stay. A
  // name "api.log" fills {name} as "api".
  EXPECT_EQ(log_file_path("{nam}{{name}}{ID}", "api.log", id, 1, 0), "{nam}{api}{ID}");

  struct Case {
    const char* what;
    std::optional<std::string> dir, file;
    bool enabled;
    std::optional<std::string> expect;
  };
  // A relative file is joined under dir, while an absolute one is used as is. dir alone gets the
  // default file name, and templates expand in dir too. With id 3, "/var/{name}/{id}" gives
  // "/var/api/3/api.log". Disabled, or neither dir nor file, gives no path.
  std::vector<Case> cases = {
      {"dir alone", "logs", std::nullopt, true, "logs/api.log"},
      {"absolute file wins", "logs", "/tmp/api.out", true, "/tmp/api.out"},
      {"relative file under dir", "logs", "out.txt", true, "logs/out.txt"},
      {"file alone", std::nullopt, "{name}-{id}.log", true, "api-3.log"},
      {"dir template", "/var/{name}/{id}", std::nullopt, true, "/var/api/3/api.log"},
      {"neither", std::nullopt, std::nullopt, true, std::nullopt},
      {"disabled", "logs", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    LogSpec spec{"api", c.dir, c.file, c.enabled, false};
    EXPECT_EQ(choose_log_path(spec, kernel::TaskId{3}, 100), c.expect) << c.what;
  }
  LogSpec ts{"api", std::nullopt, "{ts}", true, false};
  // {ts} takes the time at the call, so it is bracketed by readings taken before and after.
  auto before = unix_now_secs();
  auto got = std::stoull(*choose_log_path(ts, kernel::TaskId{1}, 1));
  EXPECT_GE(got, before);
  EXPECT_LE(got, unix_now_secs());
}

class LoggerTest : public TaskTest {
 protected:
  // Sends the chunks, then a flush, and waits for its acknowledgement.
  bool send_and_flush(kernel::OutputSender tx, std::vector<std::string> chunks) {
    auto r = run([](kernel::OutputSender tx, std::vector<std::string> chunks) -> asio::awaitable<bool> {
      // Items are named: g++ 12 destroys a temporary inside a co_await twice.
      for (auto& c : chunks) {
        kernel::OutputItem item{kernel::OutputItem::Chunk{std::make_shared<const std::string>(std::move(c))}};
        bool sent = co_await tx.send(std::move(item));
        if (!sent) co_return false;
      }
      // ack travels inside the Flush, and acked is awaited for the logger's reply.
      auto [ack, acked] = rt::oneshot<bool>();
      kernel::OutputItem flush{kernel::OutputItem::Flush{std::move(ack)}};
      bool sent = co_await tx.send(std::move(flush));
      if (!sent) co_return false;
      co_await acked.recv();
      co_return true;
    }(std::move(tx), std::move(chunks)));
    return r.value_or(false);
  }
  kernel::OutputSender start(const fs::path& path, bool append) {
    return start_task_logger(ex(), path.string(), append);
  }
};

// Bytes land verbatim, including CR and escape sequences, and the empty chunk adds nothing.
// Missing parent directories are created, and the mode is 0666 less the umask.
TEST_F(LoggerTest, WritesChunksExactlyAndFlushMeansWritten) {
  TempEnv env;
  auto path = env.root() / "deep" / "er" / "web.log";
  auto tx = start(path, true);
  std::string big(100000, 'x');
  ASSERT_TRUE(send_and_flush(tx, {"a\r\n\x1b[31mred", "", " partial", big}));
  EXPECT_EQ(slurp(path), "a\r\n\x1b[31mred partial" + big);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and restored at once.
  mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~umask_now);
}

// The file already holds "old;". The first logger appends to it, and the second truncates it.
TEST_F(LoggerTest, AppendsOrTruncatesAnExistingFile) {
  TempEnv env;
  auto path = env.root() / "t.log";
  std::ofstream(path) << "old;";
  ASSERT_TRUE(send_and_flush(start(path, true), {"new"}));
  EXPECT_EQ(slurp(path), "old;new");
  ASSERT_TRUE(send_and_flush(start(path, false), {"fresh"}));
  EXPECT_EQ(slurp(path), "fresh");
}

TEST_F(LoggerTest, AFileThatCannotBeOpenedWarnsOnceAndRefusesChunks) {
  TempEnv env;
  std::ofstream(env.root() / "file") << "";
  // A directory that cannot be created (its parent is a file): the open is still tried, and fails.
  auto path = env.root() / "file" / "sub" / "x.log";
  logging::Capture log(logging::Level::Warn);
  auto tx = start(path, true);
  // Waits for the warning first, so the count below cannot miss a late line.
  ASSERT_TRUE(eventually([&] { return !log.lines().empty(); }));
  // After a failed open the channel refuses sends, so the flush is never acknowledged.
  EXPECT_FALSE(send_and_flush(tx, {"a", "b"}));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt::format("WARN [lib::task::logger] Failed to open log file {}: Not a directory (os error 20)", path.string()));
}

// A burst of chunks of many sizes, with flushes among them, reaches the file complete and in
// order; and once the logger has ended (its sender dropped), every byte sent is in the file.
TEST_F(LoggerTest, ABurstIsWrittenInOrderAndWholeBeforeTheLoggerEnds) {
  TempEnv env;
  auto path = env.root() / "burst.log";
  // The channel is built here rather than through start, so the test holds the only sender and can
  // close it. done fires after logger_task returns.
  auto [tx, rx] = rt::bounded<kernel::OutputItem>(kernel::kOutputCapacity);
  auto [done_tx, done_rx] = rt::oneshot<bool>();
  rt::spawn_detached(
      ex(),
      [](std::string path, rt::Receiver<kernel::OutputItem> rx, rt::ReplySender<bool> done) -> asio::awaitable<void> {
        co_await logger_task(std::move(path), false, std::move(rx));
        done.send(true);
      }(path.string(), std::move(rx), std::move(done_tx)),
      "test logger");
  std::string want;
  std::vector<std::string> chunks;
  for (int i = 0; i < 20000; ++i) {
    // Sizes from a few bytes to 70 KB, each chunk telling its number.
    std::string c = fmt::format("<{}:", i) + std::string((i * 7919) % (i % 50 == 0 ? 70000 : 300), 'a' + i % 26) + ">";
    want += c;
    chunks.push_back(std::move(c));
  }
  auto sent = run([](kernel::OutputSender tx, std::vector<std::string> chunks) -> asio::awaitable<bool> {
    for (size_t i = 0; i < chunks.size(); ++i) {
      kernel::OutputItem item{kernel::OutputItem::Chunk{std::make_shared<const std::string>(std::move(chunks[i]))}};
      if (!co_await tx.send(std::move(item))) co_return false;
      // A flush after every 5000th chunk gives four waits in all, mixing flushes into the burst.
      if (i % 5000 == 4999) {
        auto [ack, acked] = rt::oneshot<bool>();
        kernel::OutputItem flush{kernel::OutputItem::Flush{std::move(ack)}};
        if (!co_await tx.send(std::move(flush))) co_return false;
        co_await acked.recv();
      }
    }
    co_return true;
  }(tx, std::move(chunks)));
  ASSERT_TRUE(sent && *sent);
  tx = kernel::OutputSender();  // the last sender: the channel closes once drained
  // logger_task returns only once the closed channel is drained, so the file is complete when done
  // arrives.
  ASSERT_TRUE(done_rx.recv_blocking(kBound));
  auto text = slurp(path);
  EXPECT_EQ(text.size(), want.size());
  // Compared with == so that a failure does not print megabytes of text.
  EXPECT_TRUE(text == want);
}

// Failing writes (a full disk fails each of them) are reported once, and so is their recovery.
TEST_F(LoggerTest, AFailingFileIsReportedOnceAndItsRecoveryOnce) {
  TempEnv env;
  auto disk = env.root() / "disk";
  fs::create_directories(disk);
  // Mounting needs privileges, so the test is skipped without them.
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    // A lazy detach runs even when an assertion returns early.
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  auto path = disk / "web.log";
  logging::Capture log(logging::Level::Info);
  auto tx = start(path, true);
  // The first write shows the file is open and holds "first;" before the disk fills.
  ASSERT_TRUE(send_and_flush(tx, {"first;"}));
  {
    // Fill the disk to its last byte.
    int fd = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // Once whole blocks fail, single bytes take the remaining space.
    while (::write(fd, "f", 1) > 0) {
    }
    ::close(fd);
  }
  // Each flush is still acknowledged although its write failed. Five failures produce one warning.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(send_and_flush(tx, {std::string(8192, 'x')}));
  fs::remove(disk / "filler");
  ASSERT_TRUE(send_and_flush(tx, {"back;"}));
  ASSERT_TRUE(send_and_flush(tx, {"again"}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             fmt::format("WARN [lib::task::logger] log file {} is not being written: No space left on device (os error 28)",
                                         path.string()),
                             fmt::format("INFO [lib::task::logger] log file {} is being written again", path.string())}));
  auto text = slurp(path);
  // How much of the failed chunks reached the disk is not fixed, so only the ends are checked.
  EXPECT_TRUE(text.starts_with("first;") && text.ends_with("back;again")) << text.size();
}

// Between runs the owner asks the logger to check its file: a file removed or replaced at the
// path is opened again (appended to), an unchanged one kept.
TEST_F(LoggerTest, AReopenOpensTheFileThatIsAtThePathNow) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> between;
    std::string want;  // the file at the path afterwards
  };
  // The logger starts truncating, so "unchanged" keeps writing into "one;". A removed file is
  // created anew with just "two", and a replaced one is appended after "other;".
  const Case cases[] = {
      {"unchanged", [](const fs::path&) {}, "one;two"},
      {"removed", [](const fs::path& p) { fs::remove(p); }, "two"},
      {"replaced",
       [](const fs::path& p) {
         fs::rename(p, p.string() + ".old");
         std::ofstream(p) << "other;";
       },
       "other;two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempEnv env;
    auto path = env.root() / "web.log";
    auto tx = start(path, false);
    ASSERT_TRUE(send_and_flush(tx, {"one;"}));
    c.between(path);
    // A reopen has no acknowledgement. The following send_and_flush goes down the same channel
    // after it, so the flush confirms the reopen was handled.
    auto sent = run([](kernel::OutputSender tx) -> asio::awaitable<bool> {
      kernel::OutputItem reopen{kernel::OutputItem::Reopen{}};
      co_return co_await tx.send(std::move(reopen));
    }(tx));
    ASSERT_TRUE(sent && *sent);
    ASSERT_TRUE(send_and_flush(tx, {"two"}));
    EXPECT_EQ(slurp(path), c.want);
  }
}

}  // namespace
}  // namespace zurno::task::testing
