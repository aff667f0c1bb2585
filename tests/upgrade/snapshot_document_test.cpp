#include "upgrade/snapshot_document.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "snapshot/task_record.hpp"
#include "term/screen_record.hpp"
#include "support/temp_env.hpp"

namespace zurno::upgrade {
namespace {

namespace fs = std::filesystem;

snapshot::Task process_task(uint64_t id, std::optional<int32_t> master_fd) {
  snapshot::Task t;
  t.id = kernel::TaskId{id};
  t.path = fmt::format("t{}", id);
  auto p = std::make_shared<snapshot::ProcessTask>();
  p->spec.prog = "sleep";
  if (master_fd) p->instance = snapshot::Instance{100 + int32_t(id), *master_fd, {}, false, true, false, "", {}};
  t.kind = snapshot::TaskKind::of_process(std::move(p));
  return t;
}

Snapshot upgrade_document() {
  Snapshot s;
  s.pid = 4242;
  s.runner.root = "/home/u/proj";  // a project runner
  s.started_at = 1700000000;
  s.lock_fd = 3;
  s.live_fd = 4;
  s.listener_fd = 5;
  s.next_task_id = 9;
  snapshot::Task console;
  console.id = kernel::TaskId{1};
  s.tasks = {console, process_task(2, 7), process_task(3, std::nullopt)};
  s.connections = {
      Connection{8, protocol::Hello::current(), std::string("\0\x01partial", 9), "out", RpcConnection{17}},
      Connection{9, std::nullopt, "", "", AttachConnection{2, 120, 40, true}},
  };
  return s;
}

TEST(SnapshotDocument, RoundTripsAndCarriesItsDescriptorsInOrder) {
  Snapshot s = upgrade_document();
  std::string text = write_snapshot(s);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.rfind(R"({"format":"zurno-snapshot","version":1,"source_version":"0.10.1","pid":4242,)", 0), 0u);
  auto back = read_snapshot(text);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(write_snapshot(*back), text);
  EXPECT_EQ(back->connections, s.connections);
  EXPECT_EQ(back->carried_fds(), (std::vector<int>{3, 4, 5, 7, 8, 9}));
}

// The runner's kind is a string to the reader: one it does not know is the resume's to refuse.
TEST(SnapshotDocument, TheRunnerKindReadsAsWritten) {
  std::string text = write_snapshot(upgrade_document());
  const std::string project = R"("runner":{"kind":"project",)";
  ASSERT_NE(text.find(project), std::string::npos) << text;
  for (std::string kind : {"host", "moon", ""}) {
    std::string other = text;
    other.replace(other.find(project), project.size(), R"("runner":{"kind":")" + kind + R"(",)");
    auto back = read_snapshot(other);
    ASSERT_TRUE(back) << kind << ": " << back.error().full();
    EXPECT_EQ(write_snapshot(*back), other) << kind;
  }
  auto number = text;
  number.replace(number.find(project), project.size(), R"("runner":{"kind":7,)");
  EXPECT_FALSE(read_snapshot(number)) << "the kind is a string";
}

TEST(SnapshotDocument, TasksBeforeTheHeaderKeysReadTheSame) {
  Snapshot s = upgrade_document();
  std::string text = write_snapshot(s);
  // Move the header keys behind the tasks: the tasks met first wait until the header is known.
  std::string header = R"("format":"zurno-snapshot","version":1,"source_version":"0.10.1",)";
  ASSERT_EQ(text.find(header), 1u);
  std::string moved = "{" + text.substr(1 + header.size());
  moved.insert(moved.size() - 1, "," + header.substr(0, header.size() - 1));
  auto back = read_snapshot(moved);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(write_snapshot(*back), text);

  // A refused header after the tasks refuses the document without reading them.
  std::string newer = moved;
  newer.replace(newer.find(R"("version":1)"), 11, R"("version":2)");
  auto refused = read_snapshot(newer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "snapshot version 2 is newer than this binary supports (1)");
}

TEST(SnapshotDocument, ConnectionsLeaveOutWhatTheyDoNotHold) {
  Snapshot s;
  s.connections = {Connection{6, std::nullopt, "", "", RpcConnection{}}};
  std::string text = write_snapshot(s);
  EXPECT_NE(text.find(R"("connections":[{"fd":6,"kind":{"kind":"rpc"}}])"), std::string::npos) << text;

  // `pending_upgrade: null` and the tag last read the same.
  std::string other = text;
  other.replace(other.find(R"({"kind":"rpc"})"), 14, R"({"pending_upgrade":null,"kind":"rpc"})");
  auto back = read_snapshot(other);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(back->connections, s.connections);
}

TEST(SnapshotDocument, SavedTasksDocumentHasNoDescriptors) {
  Snapshot s;  // as the saver builds it
  s.tasks = {process_task(2, std::nullopt)};
  std::string text = write_snapshot(s);
  EXPECT_NE(text.find(R"("started_at":0,"lock_fd":-1,"live_fd":-1,"listener_fd":-1,)"), std::string::npos);
  EXPECT_NE(text.find(R"("connections":[])"), std::string::npos);
}

TEST(SnapshotDocument, RefusalsNameTheStepThatFailed) {
  std::string good = write_snapshot(upgrade_document());
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    std::string text;
    std::string message;
    std::string cause;  // part of the full chain
  };
  const Case cases[] = {
      {"not json", "unreadable snapshot header", ""},
      {"[1]", "unreadable snapshot header", ""},
      {good + "x", "unreadable snapshot header", ""},
      {R"({"version":1})", "unreadable snapshot header", "missing field `format`"},
      {with(R"("format":"zurno-snapshot")", R"("format":"other")"), "not a zurno snapshot (format 'other')", ""},
      {R"({"format":"zurno-snapshot","version":2,"whatever":[]})",
       "snapshot version 2 is newer than this binary supports (1)", ""},
      {with(R"("pid":4242,)", R"("pid":4242,"extra":1,)"),
       "cannot read the v1 snapshot written by zurno 0.10.1 with zurno 0.10.1", "unknown field `extra`"},
      {with(R"("source_version":"0.10.1",)", ""),
       "cannot read the v1 snapshot written by zurno  with zurno 0.10.1", "missing field `source_version`"},
      {with(R"("until_exit":true)", R"("until_exit":null)"), "cannot read the v1 snapshot", "invalid type: null"},
      {with(R"("kind":"attach")", R"("kind":"stream")"), "cannot read the v1 snapshot", "unknown variant `stream`"},
      // Rows are read as the text is parsed; they fail as records do.
      {with(R"("cells":[[0,80]])", R"("cells":[[0,79]])"), "cannot read the v1 snapshot",
       "grid: rows[0]: row attrs cover more cells"},
      {with(R"({"text":"")", R"({"text":5)"), "cannot read the v1 snapshot",
       "grid: rows[0]: text: invalid type: integer `5`, expected a string"},
      {with(R"("cells":[[0,80]])", R"("cells":[[0]])"), "cannot read the v1 snapshot",
       "grid: rows[0]: invalid length 1, expected 2 numbers"},
      {with(R"("wrapped":false,)", ""), "cannot read the v1 snapshot", "grid: rows[0]: wrapped: missing field `wrapped`"},
      // A row holding rows of its own is refused for that key, not for what its own rows hold.
      {with(R"("rows":[{)", R"("rows":[{"rows":[{}]},{)"), "cannot read the v1 snapshot",
       "grid: rows[0]: unknown field `rows`, expected one of "},
      {with(R"("rows":[{)", R"("rows":[{"rows":[{"rows":[{}]}]},{)"), "cannot read the v1 snapshot",
       "grid: rows[0]: unknown field `rows`, expected one of "},
  };
  for (const auto& c : cases) {
    auto r = read_snapshot(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message) << r.error().full();
    EXPECT_NE(r.error().full().find(c.cause), std::string::npos) << r.error().full();
    // The check run, which rebuilds no screen, refuses the same documents the same way.
    auto checked = read_snapshot(c.text, snapshot::ScreenReading::CheckOnly);
    ASSERT_FALSE(checked) << c.text;
    EXPECT_EQ(checked.error().full(), r.error().full());
  }
  // An attach connection missing `until_exit` fails.
  auto missing = read_snapshot(with(R"(,"until_exit":true)", ""));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().full().find("missing field `until_exit`"), std::string::npos);
}

TEST(SnapshotDocument, FileIsWrittenWholeOrNotAtAll) {
  testing::TempEnv env;
  fs::path dir = env.root() / "saved";
  fs::create_directories(dir);
  fs::path target = dir / "abc.json";
  Snapshot s = upgrade_document();
  ASSERT_TRUE(write_snapshot_file(target, s, 0600));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, write_snapshot(s));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // A rename that cannot happen (the target is a non-empty directory) leaves no temporary file.
  fs::create_directories(dir / "busy.json" / "x");
  auto failed = write_snapshot_file(dir / "busy.json", s);
  ASSERT_FALSE(failed);
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename().string().find("tmp-"), std::string::npos);
}

TEST(SetCloexec, CloseOnExecIsSetAndClearedInOrderUntilTheFirstBadDescriptor) {
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC), b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto cloexec = [](int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; };
  std::vector<int> fds{a, b};
  ASSERT_TRUE(set_cloexec(fds, false));
  EXPECT_FALSE(cloexec(a));
  EXPECT_FALSE(cloexec(b));
  std::vector<int> with_bad{a, 999999, b};
  auto r = set_cloexec(with_bad, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "fd 999999: Bad file descriptor (os error 9)");
  EXPECT_TRUE(cloexec(a));
  EXPECT_FALSE(cloexec(b)) << "the walk stops at the first failure";
  ::close(a);
  ::close(b);
}


// Rows are read straight from the text when they are in the writer's form and as a tree
// otherwise; both give the same screens, and the check-only reading the same tasks with blank
// screens.
TEST(SnapshotDocument, RowsInAnyFormReadTheSame) {
  Snapshot s = upgrade_document();
  auto p = std::make_shared<snapshot::ProcessTask>(*s.tasks[1].kind.process);
  p->scrollback_len = 100;
  p->screen = term::Screen(5, 12, 100);
  std::vector<term::ScreenReply> replies;
  for (int i = 1; i <= 60; ++i)
    p->screen.feed(fmt::format("\x1b[3{}m{} \xc3\xa9\xe4\xb8\xad \"q\" \\ {}\r\n", i % 8, i, i % 3 ? "" : "wrap this long line"),
                   replies);
  s.tasks[1].kind = snapshot::TaskKind::of_process(p);
  std::string text = write_snapshot(s);

  auto direct = read_snapshot(text);
  ASSERT_TRUE(direct) << direct.error().full();
  EXPECT_EQ(write_snapshot(*direct), text);

  // Spaced out, the keys of every row in reverse order and the text escaped: the same screens.
  auto doc = nlohmann::ordered_json::parse(text);
  for (auto* grid : {&doc["tasks"][1]["kind"]["screen"]["grid"], &doc["tasks"][1]["kind"]["screen"]["alt_grid"]}) {
    for (auto& row : (*grid)["rows"]) {
      auto flipped = nlohmann::ordered_json::object();
      for (auto it = row.rbegin(); it != row.rend(); ++it) flipped[it.key()] = it.value();
      row = std::move(flipped);
    }
  }
  std::string other = doc.dump(1, ' ', true);
  auto spaced = read_snapshot(other);
  ASSERT_TRUE(spaced) << spaced.error().full();
  EXPECT_EQ(write_snapshot(*spaced), text);

  // A row whose size is written -0 is read as a tree, and reads as the row with 0 does.
  std::string size = R"("size":12)";
  ASSERT_NE(text.find(size), std::string::npos);
  auto with_size = [&](std::string_view written) {
    std::string t = text;
    t.replace(t.find(size), size.size(), R"("size":)" + std::string(written));
    return read_snapshot(t);
  };
  auto as_tree = with_size("-0");
  auto as_text = with_size("0");
  ASSERT_TRUE(as_tree) << as_tree.error().full();
  ASSERT_TRUE(as_text) << as_text.error().full();
  EXPECT_EQ(write_snapshot(*as_tree), write_snapshot(*as_text));
  EXPECT_NE(write_snapshot(*as_text), text);

  for (const std::string* form : {&text, &other}) {
    auto checked = read_snapshot(*form, snapshot::ScreenReading::CheckOnly);
    ASSERT_TRUE(checked) << checked.error().full();
    ASSERT_EQ(checked->tasks.size(), s.tasks.size());
    EXPECT_EQ(checked->tasks[1].kind.process->instance, p->instance);
    EXPECT_EQ(json::written(term::screen_to_snapshot, checked->tasks[1].kind.process->screen),
              json::written(term::screen_to_snapshot, snapshot::ProcessTask{}.screen));
  }
}


// A snapshot file is mapped when it can be, and read as any file otherwise: the same bytes, and
// the same errors as the plain read.
TEST(SnapshotDocument, FileBytesAreTheFileWhetherMappedOrRead) {
  testing::TempEnv env;
  fs::path full = env.root() / "full.snapshot";
  Snapshot s = upgrade_document();
  ASSERT_TRUE(write_snapshot_file(full, s, 0600));
  fs::path empty = env.root() / "empty.snapshot";
  std::ofstream(empty).close();
  fs::path dir = env.root() / "dir.snapshot";
  fs::create_directories(dir);
  for (const fs::path& path : {full, empty, dir, env.root() / "missing.snapshot"}) {
    auto bytes = SnapshotBytes::open(path);
    auto plain = config::read_regular_file(path);
    ASSERT_EQ(bool(bytes), bool(plain)) << path;
    if (plain) {
      EXPECT_EQ(bytes->text(), *plain) << path;
    } else {
      EXPECT_EQ(bytes.error().full(), plain.error().full()) << path;
    }
  }
  auto moved = SnapshotBytes::open(full);
  ASSERT_TRUE(moved);
  SnapshotBytes kept(std::move(*moved));
  auto back = read_snapshot(kept.text());
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(write_snapshot(*back), write_snapshot(s));
}


// A document large enough to be written and read on several threads: `tasks` process tasks whose
// histories differ (a task out of place shows), their rows holding quotes, backslashes (one ending
// a row, so a string ends in an escaped backslash), brackets, commas and non-ASCII text; a console
// task and the connections around them.
Snapshot large_document(int tasks) {
  Snapshot s = upgrade_document();
  constexpr int kLines = 1000;
  for (int t = 0; t < tasks; ++t) {
    auto p = std::make_shared<snapshot::ProcessTask>(*process_task(10 + t, std::nullopt).kind.process);
    p->scrollback_len = kLines;
    p->screen = term::Screen(24, 80, kLines);
    std::string out;
    for (int i = 0; i < kLines + 24; ++i) {
      out += fmt::format("\x1b[3{}mtask {} line {}\x1b[m say \"hi\" [a,b] {{c}} \xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80 C:\\dir\\\r\n",
                         (t + i) % 8, t, i);
    }
    std::vector<term::ScreenReply> replies;
    p->screen.feed(out, replies);
    snapshot::Task task = process_task(10 + t, std::nullopt);
    task.kind = snapshot::TaskKind::of_process(std::move(p));
    s.tasks.push_back(std::move(task));
  }
  s.next_task_id = 10 + uint64_t(tasks);
  return s;
}

const std::string& large_text() {
  static const std::string text = write_snapshot(large_document(24), 1);
  return text;
}

TEST(SnapshotDocument, WritingOnSeveralThreadsGivesTheSameBytes) {
  const std::string& text = large_text();
  ASSERT_GT(text.size(), 2 * kThreadsFrom) << "most tasks must be written by the workers";
  Snapshot s = large_document(24);
  for (size_t workers : {2, 3, 8}) EXPECT_TRUE(write_snapshot(s, workers) == text) << workers << " workers";

  testing::TempEnv env;
  fs::path file = env.root() / "large.snapshot";
  ASSERT_TRUE(write_snapshot_file(file, s));
  auto written = config::read_regular_file(file);
  ASSERT_TRUE(written);
  EXPECT_TRUE(*written == text);
}

// Read on several threads, a document gives the snapshot the reading in sequence gives, in both
// readings of the screens; so does a document too small for threads.
TEST(SnapshotDocument, ReadingOnSeveralThreadsGivesTheSameSnapshot) {
  const std::string small = write_snapshot(upgrade_document());
  const std::string empty = write_snapshot(Snapshot{});
  for (const std::string* text : {&large_text(), &small, &empty}) {
    for (auto screens : {snapshot::ScreenReading::Build, snapshot::ScreenReading::CheckOnly}) {
      auto in_sequence = read_snapshot(*text, screens, 1);
      ASSERT_TRUE(in_sequence) << in_sequence.error().full();
      auto in_parallel = read_snapshot_in_parallel(*text, screens, 4);
      ASSERT_TRUE(in_parallel) << "the reading on threads did not take the document";
      EXPECT_TRUE(write_snapshot(*in_parallel) == write_snapshot(*in_sequence));
      EXPECT_EQ(in_parallel->connections, in_sequence->connections);
      auto as_it_comes = read_snapshot(*text, screens);
      ASSERT_TRUE(as_it_comes) << as_it_comes.error().full();
      EXPECT_TRUE(write_snapshot(*as_it_comes) == write_snapshot(*in_sequence));
    }
    EXPECT_TRUE(write_snapshot(*read_snapshot_in_parallel(*text, snapshot::ScreenReading::Build, 4)) == *text);
  }
}

// A fault anywhere in a large document is named as the reading in sequence names it: the reading
// on threads gives up and leaves the document to it.
TEST(SnapshotDocument, AFaultInALargeDocumentIsNamedAsInSequence) {
  const std::string& text = large_text();
  ASSERT_GE(text.size(), kThreadsFrom);
  const size_t middle = text.find(R"("path":"t22")");
  ASSERT_NE(middle, std::string::npos);
  // `from` replaced by `to` at its first place after the middle task's start.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    size_t at = t.find(from, middle);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  std::string header = R"("format":"zurno-snapshot","version":1,"source_version":"0.10.1",)";
  std::string header_last = "{" + text.substr(1 + header.size());
  header_last.insert(header_last.size() - 1, "," + header.substr(0, header.size() - 1));
  std::string newer = header_last;
  newer.replace(newer.find(R"("version":1)"), 11, R"("version":2)");
  struct Case {
    std::string name;
    std::string text;
    std::string message;
    std::string cause;  // part of the full chain
  };
  const Case cases[] = {
      {"malformed row", with(R"("wrapped":false)", R"("wrapped":fals)"), "unreadable snapshot header", "syntax error"},
      {"unterminated text", with(R"(C:\\dir\\")", R"(C:\\dir\")"), "unreadable snapshot header", "syntax error"},
      {"repeated key", with(R"("wrapped":false)", R"("wrapped":false,"wrapped":false)"), "unreadable snapshot header",
       "duplicate field `wrapped`"},
      {"row that does not rebuild", with(R"("cells":[[0,80]])", R"("cells":[[0,79]])"), "cannot read the v1 snapshot",
       "row attrs cover more cells"},
      {"unknown task field", with(R"("path":"t22")", R"("path":"t22","colour":1)"), "cannot read the v1 snapshot",
       "unknown field `colour`"},
      {"row holding rows", with(R"("rows":[{)", R"("rows":[{"rows":[{}]},{)"), "cannot read the v1 snapshot",
       "grid: rows[0]: unknown field `rows`, expected one of "},
      {"newer version after the tasks", newer, "snapshot version 2 is newer than this binary supports (1)", ""},
      {"fault after the tasks", with(R"("until_exit":true)", R"("until_exit":null)"), "cannot read the v1 snapshot",
       "invalid type: null"},
  };
  for (const auto& c : cases) {
    for (auto screens : {snapshot::ScreenReading::Build, snapshot::ScreenReading::CheckOnly}) {
      EXPECT_FALSE(read_snapshot_in_parallel(c.text, screens, 4)) << c.name;
      auto r = read_snapshot(c.text, screens);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message) << c.name << ": " << r.error().full();
      EXPECT_NE(r.error().full().find(c.cause), std::string::npos) << c.name << ": " << r.error().full();
      auto in_sequence = read_snapshot(c.text, screens, 1);
      ASSERT_FALSE(in_sequence) << c.name;
      EXPECT_EQ(r.error().full(), in_sequence.error().full()) << c.name;
    }
  }
  // The header after the tasks reads (in sequence) all the same.
  auto moved = read_snapshot(header_last);
  ASSERT_TRUE(moved) << moved.error().full();
  EXPECT_TRUE(write_snapshot(*moved) == text);
}

}  // namespace
}  // namespace zurno::upgrade
