// Live upgrades end to end: the built `zurno` runs a project runner with a running task in a
// temporary home; upgrades are asked for through the command line and through raw socket clients.
// A refused target must leave everything as it was: the same runner process, the same task
// process, answers to `ls`, no snapshot file, and the runner ready for a later upgrade.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runner/server_fixture.hpp"

namespace zurno::server::testing {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The task writes its shell's pid into web.pid in the project directory, then becomes `sleep`
// (same pid).
constexpr std::string_view kConfig =
    "tasks:\n"
    "  web:\n"
    "    cmd: [sh, -c, 'echo $$ > {}/web.pid; echo web-is-up; exec sleep 600']\n";

class LiveUpgradeTest : public ServerTest {
 protected:
  // Starts the runner with `web` running; the runner's pid.
  pid_t start_with_task() {
    write_config(fmt::format(kConfig, root().string()));
    auto rec = start_runner();
    EXPECT_EQ(zurno({"start", "web"}).status, 0);
    EXPECT_TRUE(wait_state("web", "ready"));
    return pid_t(rec.owner.pid);
  }
  // The task's pid, once it wrote it (0 after the bound).
  pid_t task_pid() {
    pid_t pid = 0;
    auto deadline = Clock::now() + kWait;
    while (pid == 0 && Clock::now() < deadline) {
      std::ifstream in(root() / "web.pid");
      if (!(in >> pid)) pid = 0;
    }
    return pid;
  }
  // The parent of a live process, or 0.
  static pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    auto close = line.rfind(')');
    char state = 0;
    pid_t ppid = 0;
    if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return 0;
    return state == 'Z' ? 0 : ppid;
  }
  static std::string upgrade_request(uint64_t id, std::string_view binary) {
    return json{{"type", "request"}, {"id", id}, {"method", "upgrade"}, {"params", {{"binary", binary}}}}.dump();
  }
  // One control frame's bytes, so that several go out in one write.
  static std::string control_frame(const std::string& body) {
    uint32_t len = uint32_t(body.size() + 1);
    return std::string{char(len >> 24), char(len >> 16), char(len >> 8), char(len), char(0)} + body;
  }
  static std::string ls_request(uint64_t id) { return json{{"type", "request"}, {"id", id}, {"method", "ls"}}.dump(); }
  // An executable file in the temporary home with `body`.
  fs::path script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    fs::path path = fs::path(root()).parent_path() / name;
    std::ofstream(path) << body;
    ::chmod(path.c_str(), mode);
    return path;
  }
  template <class Pred>
  static bool eventually_true(Pred pred) {
    auto deadline = Clock::now() + kWait;
    while (!pred())
      if (Clock::now() > deadline) return false;
    return true;
  }
  // In one read: the counter's log grows to tens of MiB under a sanitizer.
  static std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    std::string text(size_t(fs::file_size(path, ec)), '\0');
    if (ec) return {};
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    return text;
  }
  // The runner, its task and its answers are as before the upgrade.
  void expect_untouched(pid_t runner, pid_t task) {
    auto rec = record();
    ASSERT_TRUE(rec);
    EXPECT_EQ(pid_t(rec->owner.pid), runner);
    EXPECT_EQ(parent_of(task), runner) << "the task's process is gone or was re-parented";
    EXPECT_EQ(ls_line("web"), "ready");
    EXPECT_FALSE(fs::exists(paths().snapshot)) << "a snapshot file was left behind";
  }
};

// The error answer of a response, as code and message; empty when it is no error.
std::pair<std::string, std::string> error_of(const std::optional<std::string>& response, uint64_t id) {
  if (!response) return {"<no answer>", ""};
  auto doc = json::parse(*response, nullptr, false);
  if (!doc.is_object() || doc.value("id", uint64_t(0)) != id || !doc.contains("error")) return {"<not an error>", *response};
  return {doc["error"].value("code", ""), doc["error"].value("message", "")};
}

TEST_F(LiveUpgradeTest, RefusedTargetsLeaveTheRunnerServing) {
  pid_t runner = start_with_task();
  pid_t task = task_pid();
  ASSERT_NE(task, 0);
  ASSERT_EQ(parent_of(task), runner);

  fs::path wrapper = script("wrapper.sh", fmt::format("#!/bin/sh\n\"{}\" \"$@\"\n", ZURNO_BINARY));
  fs::path plain_file = script("not-executable", "#!/bin/sh\nexit 0\n", 0644);
  fs::path other_pid = script("other-pid.sh", "#!/bin/sh\necho ok 1\n");
  // Passes its check, but is another file afterwards.
  fs::path replaced = script("replaced.sh", "#!/bin/sh\ncp \"$0\" \"$0.new\" && mv \"$0.new\" \"$0\"\necho \"ok $PPID\"\n");
  fs::path missing = fs::path(root()).parent_path() / "no-such-zurno";
  struct Case {
    std::string name;
    std::string binary;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"prints nothing", "/bin/true", "upgrade failed: the target binary did not confirm the check; is it zurno?"},
      {"another pid", other_pid.string(), "upgrade failed: the target binary did not confirm the check; is it zurno?"},
      {"replaced during its check", replaced.string(), "upgrade failed: the target binary changed during the check"},
      {"a wrapper", wrapper.string(),
       fmt::format("upgrade failed: the target binary rejected the snapshot: Error: not run by the runner itself (pid "
                   "{}); pass the zurno binary, not a wrapper",
                   runner)},
      {"missing", missing.string(), "upgrade failed: zurno binary does not exist: " + missing.string()},
      {"not executable", plain_file.string(), "upgrade failed: zurno binary is not executable: " + plain_file.string()},
      {"relative", "bin/zurno", "upgrade failed: binary path must be absolute: bin/zurno"},
      {"empty", "", "upgrade failed: binary path must be absolute: "},
  };
  uint64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(paths().sock);
    ASSERT_TRUE(client.connected());
    auto [code, message] = error_of(client.call(upgrade_request(id, c.binary)), id);
    // Each refusal reaching its own check shows that the one before cleared the upgrade flag.
    EXPECT_EQ(code, "internal") << message;
    EXPECT_EQ(message, c.message);
    // The connection goes on serving, and the refusal was its only answer.
    ASSERT_TRUE(client.send_ctl(ls_request(id + 1)));
    auto next = client.recv_ctl();
    ASSERT_TRUE(next);
    EXPECT_EQ(json::parse(*next).value("id", uint64_t(0)), id + 1) << *next;
    expect_untouched(runner, task);
    id += 2;
  }

  // The command line says the same; a path that does not resolve is refused before any request.
  Ran refused = zurno({"runner", "upgrade", "--binary", "/bin/true"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: upgrade failed: the target binary did not confirm the check; is it zurno?\n");
  Ran unresolved = zurno({"runner", "upgrade", "--binary", missing.string()});
  EXPECT_EQ(unresolved.status, 1);
  EXPECT_EQ(unresolved.err.rfind("Error: invalid binary `" + missing.string() + "`: ", 0), 0u) << unresolved.err;
  expect_untouched(runner, task);

  // After all of them, the runner still upgrades.
  Ran restarted = zurno({"runner", "restart"});
  EXPECT_EQ(restarted.status, 0) << restarted.err;
  expect_untouched(runner, task);

  // A runner whose lock file was removed cannot hand it on, and says so before freezing anything.
  fs::remove(paths().lock);
  Ran lockless = zurno({"runner", "restart"});
  EXPECT_EQ(lockless.status, 1);
  EXPECT_EQ(lockless.err, "Runner already runs " + fs::canonical(ZURNO_BINARY).string() +
                              "; switching live anyway.\nError: upgrade failed: the runtime dir no longer has this "
                              "runner's lock files; restart the runner\n");
  expect_untouched(runner, task);
}

TEST_F(LiveUpgradeTest, ASecondUpgradeWhileOneRunsIsBusyAndEveryRequestIsAnsweredOnce) {
  pid_t runner = start_with_task();
  pid_t task = task_pid();
  fs::path refusing = script("refusing.sh", "#!/bin/sh\necho check-says-no >&2\nexit 3\n");

  RawClient first(paths().sock), second(paths().sock);
  ASSERT_TRUE(first.hello() && second.hello());
  // Both of the first connection's requests in one write, the other connection's right after:
  // all are read before the upgrade freezes the connections.
  ASSERT_TRUE(first.send_bytes(control_frame(upgrade_request(1, refusing.string())) +
                               control_frame(upgrade_request(2, refusing.string()))));
  ASSERT_TRUE(second.send_ctl(upgrade_request(1, refusing.string())));

  std::map<uint64_t, std::pair<std::string, std::string>> answers;
  for (int i = 0; i < 2; ++i) {
    auto response = first.recv_ctl();
    ASSERT_TRUE(response);
    uint64_t got = json::parse(*response).value("id", uint64_t(0));
    EXPECT_FALSE(answers.contains(got)) << "answered twice: " << *response;
    answers[got] = error_of(response, got);
  }
  auto second_answer = error_of(second.recv_ctl(), 1);
  // A request read while an upgrade is pending is refused at once: by the connection's own
  // pending upgrade, else by the runner's flag. One read after the freeze waits for the thaw and
  // then starts an upgrade of its own, which fails alike. Either way each is answered once.
  const std::pair<std::string, std::string> failed{"internal",
                                                   "upgrade failed: the target binary rejected the snapshot: check-says-no"};
  const std::pair<std::string, std::string> runner_busy{"busy", "an upgrade or pause is in progress"};
  const std::pair<std::string, std::string> connection_busy{"busy", "an upgrade is in progress"};
  EXPECT_TRUE(answers[1] == failed || answers[1] == runner_busy) << answers[1].second;
  if (answers[1] == failed)
    EXPECT_EQ(answers[2], connection_busy);
  else
    EXPECT_TRUE(answers[2] == runner_busy || answers[2] == failed) << answers[2].second;
  EXPECT_TRUE(second_answer == failed || second_answer == runner_busy) << second_answer.second;
  int started = (answers[1] == failed) + (answers[2] == failed) + (second_answer == failed);
  EXPECT_GE(started, 1);
  // Nothing else was queued for either connection before the answer to the next request.
  for (RawClient* c : {&first, &second}) {
    ASSERT_TRUE(c->send_ctl(ls_request(9)));
    auto next = c->recv_ctl();
    ASSERT_TRUE(next);
    EXPECT_EQ(json::parse(*next).value("id", uint64_t(0)), 9u) << *next;
  }
  expect_untouched(runner, task);
}

TEST_F(LiveUpgradeTest, RestartKeepsTheRunnerItsTasksAndTheirScreens) {
  pid_t runner = start_with_task();
  pid_t task = task_pid();
  ASSERT_EQ(parent_of(task), runner);
  std::string screen;
  ASSERT_TRUE(eventually_true([&] {
    screen = zurno({"screen", "web"}).out;
    return screen.find("web-is-up") != std::string::npos;
  }));
  fs::path own = fs::canonical(ZURNO_BINARY);

  Ran restarted = zurno({"runner", "restart"});
  EXPECT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_EQ(restarted.out, "Runner restarted live (zurno 0.10.1).\n");
  EXPECT_EQ(restarted.err, "Runner already runs " + own.string() + "; switching live anyway.\n");
  expect_untouched(runner, task);
  EXPECT_EQ(zurno({"screen", "web"}).out, screen);
  auto rec = record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->version, "0.10.1");
  EXPECT_EQ(rec->binary, own.string());

  Ran as_json = zurno({"--json", "runner", "restart"});
  EXPECT_EQ(as_json.status, 0) << as_json.err;
  EXPECT_EQ(as_json.out, "{\"version\":\"0.10.1\"}\n");
  expect_untouched(runner, task);
  EXPECT_EQ(zurno({"runner", "status"}).out.rfind(fmt::format("[running] pid={} ", runner), 0), 0u);
}

TEST_F(LiveUpgradeTest, UpgradeToACopyAndUpgradeAllKeepsOrReportsEachRunner) {
  pid_t runner = start_with_task();
  pid_t task = task_pid();
  fs::path own = fs::canonical(ZURNO_BINARY);
  fs::path copy = fs::path(root()).parent_path() / "zurno-copy";
  fs::copy_file(own, copy);

  Ran upgraded = zurno({"runner", "upgrade", "--binary", copy.string()});
  EXPECT_EQ(upgraded.status, 0) << upgraded.err;
  EXPECT_EQ(upgraded.out, "Runner upgraded live to zurno 0.10.1 (" + copy.string() + ").\n");
  EXPECT_EQ(upgraded.err, "");
  expect_untouched(runner, task);
  EXPECT_NE(zurno({"runner", "status"}).out.find(" kernel=" + copy.string() + "\n"), std::string::npos);
  EXPECT_EQ(record().value_or(runner::RunnerRecord{}).binary, copy.string());

  // `--all` from another executable keeps the runner; from the one it runs, it is current.
  std::string root_text = root().string();
  Ran kept = zurno({"runner", "upgrade", "--all"});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.out, "Kept " + root_text + " on zurno 0.10.1 (" + copy.string() + ").\n");
  Ran kept_json = zurno({"--json", "runner", "upgrade", "--all"});
  EXPECT_EQ(kept_json.out, R"([{"error":null,"kind":"project","result":"kept","root":")" + root_text +
                               R"(","version":"0.10.1"}])" + "\n");
  Ran current = ::zurno::testing::run_zurno({"runner", "upgrade", "--all"}, root(), copy.string());
  EXPECT_EQ(current.status, 0) << current.err;
  EXPECT_EQ(current.out, root_text + " already runs zurno 0.10.1.\n");
  Ran current_json = ::zurno::testing::run_zurno({"--json", "runner", "upgrade", "--all"}, root(), copy.string());
  EXPECT_EQ(current_json.out, R"([{"error":null,"kind":"project","result":"current","root":")" + root_text +
                                  R"(","version":"0.10.1"}])" + "\n");

  // And back to the build's own executable.
  Ran back = zurno({"runner", "upgrade", "--binary", own.string()});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(record().value_or(runner::RunnerRecord{}).binary, own.string());
  expect_untouched(runner, task);
}

TEST_F(LiveUpgradeTest, TwoUpgradesAtOnceOneSucceedsTheOtherIsBusy) {
  pid_t runner = start_with_task();
  pid_t task = task_pid();
  RawClient first(paths().sock), second(paths().sock);
  ASSERT_TRUE(first.hello() && second.hello());
  // Two upgrades in one write on one connection, a third on another connection right after.
  ASSERT_TRUE(first.send_bytes(control_frame(upgrade_request(1, ZURNO_BINARY)) +
                               control_frame(upgrade_request(2, ZURNO_BINARY))));
  ASSERT_TRUE(second.send_ctl(upgrade_request(1, ZURNO_BINARY)));
  const json success = {{"version", "0.10.1"}};

  // The first connection's second request is refused while its first is pending; the answers
  // come from the new image, which flushes what the old one had buffered.
  std::map<uint64_t, json> answers;
  for (int i = 0; i < 2; ++i) {
    auto response = first.recv_ctl();
    ASSERT_TRUE(response);
    auto doc = json::parse(*response);
    EXPECT_FALSE(answers.contains(doc.value("id", uint64_t(0)))) << "answered twice: " << *response;
    answers[doc.value("id", uint64_t(0))] = doc;
  }
  EXPECT_EQ(answers[1]["result"], success) << answers[1];
  EXPECT_EQ(error_of(answers[2].dump(), 2), std::make_pair(std::string("busy"), std::string("an upgrade is in progress")));
  // The other connection's request is refused by the runner's flag when it was read while the
  // upgrade ran; read after the freeze, it travels to the new image, which carries it out.
  auto other = second.recv_ctl();
  ASSERT_TRUE(other);
  auto doc = json::parse(*other);
  if (doc.contains("result"))
    EXPECT_EQ(doc["result"], success) << *other;
  else
    EXPECT_EQ(error_of(other, 1), std::make_pair(std::string("busy"), std::string("an upgrade or pause is in progress")));
  // The next answer on each connection is the next request's: nothing was answered twice.
  for (RawClient* c : {&first, &second}) {
    ASSERT_TRUE(c->send_ctl(ls_request(3)));
    auto next = c->recv_ctl();
    ASSERT_TRUE(next);
    EXPECT_EQ(json::parse(*next).value("id", uint64_t(0)), 3u) << *next;
  }
  expect_untouched(runner, task);
}

TEST_F(LiveUpgradeTest, AResumeThatFailsIsReportedFromTheRunnersErrorFile) {
  pid_t runner = start_with_task();
  pid_t task = task_pid();
  // Checks as zurno itself; resumes after closing the carried lock descriptor, which the new image
  // finds missing once it has taken over the children.
  fs::path breaking = script(
      "breaking.sh", fmt::format("#!/bin/sh\n"
                                 "case \"$*\" in *--check*) exec \"{0}\" \"$@\";; esac\n"
                                 "fd=$(sed -n 's/.*\"lock_fd\":\\([0-9]*\\).*/\\1/p' \"$4\")\n"
                                 "eval \"exec $fd>&-\"\n"
                                 "exec \"{0}\" \"$@\"\n",
                                 ZURNO_BINARY));
  Ran upgraded = zurno({"runner", "upgrade", "--binary", breaking.string()});
  EXPECT_EQ(upgraded.status, 1);
  const std::string failure = "zurno 0.10.1 could not resume the runner and killed its tasks: ";
  EXPECT_EQ(upgraded.err.rfind("Error: " + failure, 0), 0u) << upgraded.err;
  EXPECT_TRUE(wait_gone(runner));
  EXPECT_TRUE(wait_gone(task)) << "a carried child outlived the failed resume";
  Ran status = zurno({"runner", "status"});
  EXPECT_EQ(status.out.rfind("Runner failed to start: " + failure, 0), 0u) << status.out;
  EXPECT_FALSE(fs::exists(paths().snapshot));
}

// The numbers of the "n=<number>" lines of a text, in order.
std::vector<long> numbered_lines(std::string_view text) {
  std::vector<long> out;
  for (size_t at = text.find("n="); at != std::string::npos; at = text.find("n=", at + 2)) {
    if (at > 0 && text[at - 1] != '\n' && text[at - 1] != '\r') continue;
    if (at + 2 == text.size() || !std::isdigit(static_cast<unsigned char>(text[at + 2]))) continue;
    long n = 0;
    auto [end, ec] = std::from_chars(text.data() + at + 2, text.data() + text.size(), n);
    if (ec != std::errc{}) continue;
    // A line is whole only when its end was written too.
    if (end == text.data() + text.size() || (*end != '\r' && *end != '\n')) continue;
    out.push_back(n);
  }
  return out;
}

// What a process holds open, by what each descriptor is: a file by its path, a socket by its
// inode (the listener and carried connections keep theirs across restarts), a pipe or an event,
// timer or poll descriptor by its kind alone, since each image makes its own.
std::multiset<std::string> open_descriptors(pid_t pid) {
  std::multiset<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code gone;
    std::string target = fs::read_symlink(it->path(), gone).string();
    if (gone) continue;  // closed while listed
    if (target.starts_with("pipe:")) target = "pipe";
    out.insert(target);
  }
  return out;
}

// Generous: the runner closes a finished client's connection once it is scheduled, late at load.
constexpr auto kDescriptorWait = 60s;

size_t sockets_in(const std::multiset<std::string>& descriptors) {
  return size_t(std::count_if(descriptors.begin(), descriptors.end(),
                              [](const std::string& d) { return d.starts_with("socket:"); }));
}

std::string listed(const std::multiset<std::string>& descriptors) {
  std::string out;
  for (const auto& d : descriptors) out += "\n  " + d;
  return out;
}

// The task writes as fast as the runner reads its terminal (it starts no child of its own: the
// runner does not reap orphans, so a grandchild's exit would outlive the test).
TEST_F(LiveUpgradeTest, TwentyRestartsUnderLoadLoseNoLineNoClientAndNoDescriptor) {
  fs::path log = root() / "counter.log";
  write_config(fmt::format(
      "tasks:\n"
      "  counter:\n"
      "    cmd: [sh, -c, 'i=0; while :; do i=$((i+1)); echo n=$i; done']\n"
      "    log: {{file: {}}}\n",
      log.string()));
  auto rec = start_runner();
  pid_t runner = pid_t(rec.owner.pid);
  ASSERT_EQ(zurno({"start", "counter"}).status, 0);
  ASSERT_TRUE(wait_state("counter", "ready"));

  // An attached client reads the screen stream all along; the end of its stream before the test
  // ends it is an error.
  std::atomic<bool> stopping{false};
  std::atomic<int> client_errors{0};
  std::atomic<long> frames{0};
  RawClient viewer(paths().sock);
  ASSERT_TRUE(viewer.hello());
  ASSERT_TRUE(viewer.send_ctl(
      R"({"type":"request","id":1,"method":"attach","params":{"target":"counter","width":80,"height":24}})"));
  std::thread reading([&] {
    while (!stopping) {
      auto frame = viewer.recv_frame();
      if (stopping) break;
      if (!frame || (frame->kind == 0 && frame->payload.find(R"("type":"bye")") != std::string::npos) ||
          (frame->kind == 0 && frame->payload.find(R"("error")") != std::string::npos)) {
        ++client_errors;
        break;
      }
      ++frames;
    }
  });
  // `zurno ls` in a loop. No listing is under way while the test holds `ls_turn`.
  std::mutex ls_turn;
  std::atomic<bool> ls_paused{false};
  std::atomic<int> ls_failures{0}, ls_runs{0};
  std::thread listing([&] {
    while (!stopping) {
      std::unique_lock turn(ls_turn);
      if (ls_paused) {
        turn.unlock();
        std::this_thread::yield();
        continue;
      }
      Ran ls = zurno({"ls"});
      if (ls.status != 0 || ls.out.find("counter\t") == std::string::npos) ++ls_failures;
      ++ls_runs;
    }
  });
  // The runner's descriptors with no listing under way, once `pred` holds for them (bounded). A
  // client that has ended leaves its connection open in the runner until the runner reads its end
  // (seen under load: a third socket for a few dozen looks after the 20th restart), so the look is
  // repeated: a connection that stays open is a leak, and fails the wait.
  auto descriptors_once = [&](const std::function<bool(const std::multiset<std::string>&)>& pred) {
    ls_paused = true;
    std::lock_guard turn(ls_turn);
    auto seen = open_descriptors(runner);
    auto deadline = Clock::now() + kDescriptorWait;
    bool held = false;
    while (!(held = pred(seen = open_descriptors(runner))) && Clock::now() < deadline) std::this_thread::yield();
    ls_paused = false;
    return std::pair(held, seen);
  };

  std::multiset<std::string> after_first;
  for (int i = 1; i <= 20; ++i) {
    Ran restarted = zurno({"runner", "restart"});
    ASSERT_EQ(restarted.status, 0) << "restart " << i << ": " << restarted.err;
    EXPECT_EQ(restarted.out, "Runner restarted live (zurno 0.10.1).\n");
    if (i == 1) {
      // No client is left but the viewer: two sockets, the listener and the viewer's connection.
      auto [held, seen] = descriptors_once([](const auto& d) { return sockets_in(d) == 2; });
      EXPECT_TRUE(held) << "a client connection stayed open after the first restart:" << listed(seen);
      after_first = seen;
    }
  }
  // The same descriptors after the 20th restart as after the 1st, each by what it is.
  auto [same, after_last] = descriptors_once([&](const auto& d) { return d == after_first; });
  EXPECT_TRUE(same) << "after the 1st restart:" << listed(after_first) << "\nafter the 20th:" << listed(after_last);
  auto frames_before_stop = frames.load();
  EXPECT_EQ(record().value_or(runner::RunnerRecord{}).owner.pid, uint32_t(runner));

  stopping = true;
  listing.join();
  viewer.shutdown_both();
  reading.join();
  EXPECT_EQ(client_errors, 0);
  EXPECT_EQ(ls_failures, 0) << "of " << ls_runs << " listings";
  EXPECT_GT(frames_before_stop, 0);

  // Stopped, the task writes no more; every line it wrote is in the log once and in order.
  ASSERT_EQ(zurno({"stop", "counter"}).status, 0);
  ASSERT_TRUE(wait_state("counter", "idle") || wait_state("counter", "exited"));
  auto logged = numbered_lines(read_text(log));
  ASSERT_GT(logged.size(), 100u);
  EXPECT_EQ(logged.front(), 1);
  size_t out_of_order = 0;
  for (size_t i = 1; i < logged.size(); ++i)
    if (logged[i] != logged[i - 1] + 1) ++out_of_order;
  EXPECT_EQ(out_of_order, 0u) << "lines missing or doubled in the log";
  // The screen's last whole lines are the log's last lines.
  auto shown = numbered_lines(zurno({"screen", "counter"}).out);
  ASSERT_FALSE(shown.empty());
  ASSERT_LE(shown.size(), logged.size());
  EXPECT_TRUE(std::equal(shown.rbegin(), shown.rend(), logged.rbegin()))
      << "screen ends at " << shown.back() << ", log at " << logged.back();
}


// The resident size of a live process in KiB, or 0.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// What a restart reads and builds for the handover is returned once the runner serves again: with
// tasks holding long histories, the runner is no larger after restarts than before them.
TEST_F(LiveUpgradeTest, RestartsDoNotGrowTheRunner) {
  constexpr int kTasks = 20;
  constexpr int kLines = 5000;
  std::string config = "tasks:\n";
  for (int i = 0; i < kTasks; ++i)
    config += fmt::format("  t{}:\n    cmd: [sh, -c, 'seq 1 {}; exec sleep 600']\n    scrollback_len: {}\n", i, kLines,
                          kLines);
  write_config(config);
  auto rec = start_runner();
  pid_t runner = pid_t(rec.owner.pid);
  ASSERT_EQ(zurno({"start", "**"}).status, 0);
  for (int i = 0; i < kTasks; ++i) {
    std::string task = fmt::format("t{}", i);
    ASSERT_TRUE(eventually_true([&] { return zurno({"screen", task}).out.find(std::to_string(kLines)) != std::string::npos; }))
        << task << " did not print its lines";
  }
  long before = resident_kib(runner);
  ASSERT_GT(before, 0);
  for (int i = 1; i <= 5; ++i) {
    Ran restarted = zurno({"runner", "restart"});
    ASSERT_EQ(restarted.status, 0) << "restart " << i << ": " << restarted.err;
    ASSERT_EQ(ls_line("t0"), "ready");
    long after = resident_kib(runner);
    // The histories alone are several times this margin. Memory the readers' threads kept came to
    // 10-30% here; a restarted runner that returns it is no larger than before.
    EXPECT_LE(after, before + before / 8) << "after restart " << i << ": " << after << " KiB, before: " << before << " KiB";
  }
  // The screens came back with the restarts.
  EXPECT_NE(zurno({"screen", "t7"}).out.find(std::to_string(kLines)), std::string::npos);
}

}  // namespace
}  // namespace zurno::server::testing
