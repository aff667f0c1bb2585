// Live upgrades end to end: the built `zurno` runs a project runner with a running task in a
// temporary home; upgrades are asked for through the command line and through raw socket clients.
// A refused target must leave everything as it was: the same runner process, the same task
// process, answers to `ls`, no snapshot file, and the runner ready for a later upgrade.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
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
  static std::string ls_request(uint64_t id) { return json{{"type", "request"}, {"id", id}, {"method", "ls"}}.dump(); }
  // An executable file in the temporary home with `body`.
  fs::path script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    fs::path path = fs::path(root()).parent_path() / name;
    std::ofstream(path) << body;
    ::chmod(path.c_str(), mode);
    return path;
  }
  // The runner, its task and its answers are as before the refused upgrade.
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
  fs::path missing = fs::path(root()).parent_path() / "no-such-zurno";
  struct Case {
    std::string name;
    std::string binary;
    std::string message;  // the whole message, or its start when `prefix`
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"prints nothing", "/bin/true", "upgrade failed: the target binary did not confirm the check; is it zurno?"},
      {"a wrapper", wrapper.string(), "upgrade failed: the target binary rejected the snapshot: ", true},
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
    if (c.prefix)
      EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
    else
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
}

TEST_F(LiveUpgradeTest, ASecondUpgradeWhileOneRunsIsBusyAndEveryRequestIsAnsweredOnce) {
  pid_t runner = start_with_task();
  pid_t task = task_pid();
  fs::path refusing = script("refusing.sh", "#!/bin/sh\necho check-says-no >&2\nexit 3\n");

  RawClient first(paths().sock), second(paths().sock);
  ASSERT_TRUE(first.hello() && second.hello());
  // Both of the first connection's requests in one write, the other connection's right after:
  // all are read before the upgrade freezes the connections.
  ASSERT_TRUE(first.send_bytes([&] {
    std::string bytes;
    for (const auto& body : {upgrade_request(1, refusing.string()), upgrade_request(2, refusing.string())}) {
      uint32_t len = uint32_t(body.size() + 1);
      bytes += {char(len >> 24), char(len >> 16), char(len >> 8), char(len), char(0)};
      bytes += body;
    }
    return bytes;
  }()));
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
  // Whichever connection was read first started the upgrade; every other request was refused at
  // once, by the connection's own pending upgrade or by the runner's flag.
  const std::pair<std::string, std::string> failed{"internal",
                                                   "upgrade failed: the target binary rejected the snapshot: check-says-no"};
  const std::pair<std::string, std::string> runner_busy{"busy", "an upgrade or pause is in progress"};
  const std::pair<std::string, std::string> connection_busy{"busy", "an upgrade is in progress"};
  if (answers[1] == failed) {
    EXPECT_EQ(answers[2], connection_busy);
    EXPECT_EQ(second_answer, runner_busy);
  } else {
    EXPECT_EQ(answers[1], runner_busy);
    EXPECT_EQ(answers[2], runner_busy);
    EXPECT_EQ(second_answer, failed);
  }
  // Nothing else was queued for either connection before the answer to the next request.
  for (RawClient* c : {&first, &second}) {
    ASSERT_TRUE(c->send_ctl(ls_request(9)));
    auto next = c->recv_ctl();
    ASSERT_TRUE(next);
    EXPECT_EQ(json::parse(*next).value("id", uint64_t(0)), 9u) << *next;
  }
  expect_untouched(runner, task);
}

}  // namespace
}  // namespace zurno::server::testing
