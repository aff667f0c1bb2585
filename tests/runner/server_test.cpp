// The runner end to end: the built `zurno` starts a runner for a temporary project, and the tests
// talk to it through the command line and through a raw socket client.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/fsuid.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "protocol/conn.hpp"
#include "runner/server_fixture.hpp"
#include "server/server.hpp"
#include "upgrade/saved_tasks.hpp"

namespace zurno::server::testing {
namespace {

// Three tasks in file order, so they get ids 2, 3 and 4 after the console. web depends on db. Each
// service echoes one line and then execs sleep, so it stays up and its screen holds that line. job
// exits with code 3, which the listing later shows.
constexpr std::string_view kProject =
    "tasks:\n"
    "  db:\n"
    "    cmd: [sh, -c, 'echo db up; exec sleep 600']\n"
    "  web:\n"
    "    cmd: [sh, -c, 'echo web says hello; exec sleep 600']\n"
    "    deps: [db]\n"
    "  job:\n"
    "    type: job\n"
    "    cmd: [sh, -c, 'exit 3']\n";

// This is the exact hello payload the runner sends back. The tests compare it byte for byte, so a
// change to the runner's version, app name or features must be made here too.
constexpr std::string_view kHelloFrame =
    R"({"type":"hello","protocol":1,"version":"0.10.1","app":"zurno 0.10.1","features":[]})";

// allow_exceptions is false, so parsing never throws. Malformed text becomes a discarded value,
// and the assertion that reads from it fails instead.
nlohmann::json parse(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

TEST_F(ServerTest, TheRoadOfOneRequest) {
  write_config(kProject);
  Ran up = zurno({"up"});
  EXPECT_EQ(up.status, 0) << up.err;
  // None of the configured tasks is started by `up`, so the runner comes up and reports that it
  // started nothing.
  EXPECT_EQ(up.out, "Nothing to start.\n");

  Ran ls = zurno({"ls", "--json"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  auto doc = parse(ls.out);
  // The JSON listing holds only the three configured tasks, not the console.
  ASSERT_EQ(doc["tasks"].size(), 3u) << ls.out;
  const char* names[] = {"db", "web", "job"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(doc["tasks"][i]["id"], i + 2) << "the console is task 1, configured tasks follow in file order";
    EXPECT_EQ(doc["tasks"][i]["path"], names[i]);
    EXPECT_EQ(doc["tasks"][i]["state"], "idle");
  }
  // The plain `ls --json` above leaves out the console. This pattern reaches it as well, printed
  // as path, tab, state on a line of its own.
  Ran all = zurno({"ls", "@*/**"});
  EXPECT_NE(all.out.find("\n@zurno/console\tidle\n"), std::string::npos) << all.out;

  // Only web is named, but db reaches ready too because web lists it in deps. The count still
  // reports one task.
  Ran start = zurno({"start", "web"});
  EXPECT_EQ(start.out, "Started 1 task.\n") << start.err;
  ASSERT_TRUE(wait_state("web", "ready"));
  EXPECT_EQ(ls_line("db"), "ready");

  Ran why = zurno({"why", "web"});
  EXPECT_EQ(why.status, 0) << why.err;
  // web is pinned because it was started by name. db shows up only as web's dependency, together
  // with its state.
  EXPECT_EQ(why.out, "web: ready\n  wanted: true\n  pinned: true\n  deps:\n    db  ready\n");
  Ran why_json = zurno({"why", "web", "--json"});
  EXPECT_EQ(why_json.out,
            R"({"id":3,"path":"web","state":"ready","wanted":true,"supported":true,"vetoed":false,"pinned":true,)"
            R"("required_by":[],"deps":[{"path":"db","state":"ready","wanted":true,"satisfied":true}],"attempts":0})"
            "\n");

  EXPECT_EQ(zurno({"start", "job"}).out, "Started 1 task.\n");
  // job runs once and exits. The listing keeps the exit code next to the state.
  ASSERT_TRUE(wait_state("job", "exited"));
  EXPECT_EQ(ls_line("job"), "exited (code 3)");

  // Output arrives asynchronously, so the test waits until the echoed line is on web's screen
  // before it reads the screen.
  ASSERT_TRUE(screen_shows("web", "web says hello"));
  Ran screen = zurno({"screen", "web"});
  Ran screen_json = zurno({"screen", "web", "--json"});
  ASSERT_EQ(screen.status, 0) << screen.err;
  EXPECT_TRUE(screen.out.starts_with("web says hello")) << screen.out;
  // The text form is the JSON screen string followed by an attribute reset and a newline, so both
  // forms carry the same content.
  EXPECT_EQ(screen.out, parse(screen_json.out)["screen"].get<std::string>() + "\x1b[0m\n");

  // A target that matches nothing is not an error: the exit status is not checked here and the
  // message says nothing matched.
  EXPECT_EQ(zurno({"start", "nothing-here"}).out, "No tasks matched.\n");
  // Stopping web also releases db, which nothing else wants.
  Ran stop = zurno({"stop", "web"});
  EXPECT_EQ(stop.out, "Stopped 1 task.\n");
  ASSERT_TRUE(wait_state("web", "idle"));
  EXPECT_TRUE(wait_state("db", "idle")) << "db was wanted only by web";
}

TEST_F(ServerTest, TaskCommandsEndToEnd) {
  write_config(kProject);
  Ran stop = zurno({"stop", "web"});
  // `stop` may not start a runner, so with none running it fails with status 1 and gives a hint.
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.err, "Error: Runner is not running. Start it with `zurno up`.\n");
  // record() is empty when no runner record exists.
  EXPECT_FALSE(record()) << "a command that may not start a runner started one";

  // `start` is allowed to bring the runner up first, then it starts web.
  Ran start = zurno({"start", "web"});
  EXPECT_EQ(start.out, "Started 1 task.\n") << "start brings the runner up first: " << start.err;
  ASSERT_TRUE(wait_state("web", "ready"));
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string state_after;  // of web, once settled; empty: not looked at
  };
  // The cases run in order against one runner, and each relies on the state left by the one
  // before. kill leaves web down until the next start. The second rm of extra finds nothing. The
  // veto comes last so the why below sees it.
  const Case cases[] = {
      {{"restart", "web"}, "Restarted 1 task.\n", "ready"},
      {{"restart", "+none"}, "No tasks matched.\n", ""},
      {{"kill", "web"}, "Killed 1 task.\n", ""},
      {{"start", "web"}, "Started 1 task.\n", "ready"},
      {{"spawn", "extra", "--", "sleep", "600"}, "Spawned extra.\n", ""},
      {{"rm", "extra"}, "Removed 1 task.\n", ""},
      {{"rm", "extra"}, "No tasks matched.\n", ""},
      {{"veto", "web"}, "Vetoed 1 task.\n", ""},
  };
  for (const auto& c : cases) {
    // The trace names each case by its first two arguments, which are unique across the table.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Ran r = zurno(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (!c.state_after.empty()) {
      EXPECT_TRUE(wait_state("web", c.state_after));
    }
  }
  Ran why = zurno({"why", "web", "--json"});
  EXPECT_TRUE(parse(why.out)["vetoed"].get<bool>()) << why.out;
  // A --json placed before the verb still applies. Zero matches becomes {"matched":0}.
  Ran json = zurno({"--json", "start", "nope"});
  EXPECT_EQ(json.out, "{\"matched\":0}\n");
}

TEST_F(ServerTest, ErrorResponsesKeepTheConnectionOpen) {
  write_config(kProject);
  // Every request goes over this one connection. If an error closed it, every later case would
  // read "<closed>".
  auto rec = start_runner();
  RawClient client(rec.socket);
  ASSERT_TRUE(client.hello());
  struct Case {
    const char* request;
    const char* response;
  };
  // The ids run 1 to 9, then 11 to 13, then 10, so each reply is matched by content. ls with an
  // unmatched target returns an empty list, while why and screen fail with no_match. A null params
  // is accepted as no params. The unanswered second hello sits between the last two cases.
  const Case cases[] = {
      {R"({"type":"request","id":1,"method":"frobnicate"})",
       R"({"type":"response","id":1,"error":{"code":"unknown_method","message":"unknown method 'frobnicate'"}})"},
      {R"({"type":"request","id":2,"method":"why","params":{}})",
       R"({"type":"response","id":2,"error":{"code":"invalid_params","message":"missing field `target`"}})"},
      {R"({"type":"request","id":3,"method":"why","params":{"target":"host::web"}})",
       R"({"type":"response","id":3,"error":{"code":"bad_target","message":"runner qualifiers are resolved by the client"}})"},
      {R"({"type":"request","id":4,"method":"screen","params":{"target":"nope"}})",
       R"({"type":"response","id":4,"error":{"code":"no_match","message":"no task matches 'nope'"}})"},
      {R"({"type":"request","id":5,"method":"why","params":{"target":"*"}})",
       R"({"type":"response","id":5,"error":{"code":"ambiguous","message":"'*' matches more than one task"}})"},
      {R"({"type":"request","id":6,"method":"ls","params":{"target":"nope"}})",
       R"({"type":"response","id":6,"result":{"tasks":[]}})"},
      {R"({"type":"request","id":7,"method":"ls","params":null})",
       R"({"type":"response","id":7,"result":{"tasks":[{"id":2,"path":"db","label":"db","state":"idle"},)"
       R"({"id":3,"path":"web","label":"web","state":"idle"},{"id":4,"path":"job","label":"job","state":"idle"}]}})"},
      {R"({"type":"request","id":8,"method":"command","params":{"command":"start","target":"nope"}})",
       R"({"type":"response","id":8,"result":{"matched":0}})"},
      {R"({"type":"request","id":9,"method":"command","params":{"command":"batch","commands":[]}})",
       R"({"type":"response","id":9,"result":{}})"},
      {R"({"type":"request","id":11,"method":"command","params":{"command":"start","target":"host::web"}})",
       R"({"type":"response","id":11,"error":{"code":"bad_target","message":"invalid target: runner qualifiers are resolved by the client"}})"},
      {R"({"type":"request","id":12,"method":"command","params":{"command":"add","target":"web","cmd":["sleep","1"]}})",
       R"({"type":"response","id":12,"error":{"code":"path_taken","message":"a task already exists at 'web'"}})"},
      {R"({"type":"request","id":13,"method":"command","params":{"command":"add","target":"x","cmd":["sleep","1"],"deps":["nope"]}})",
       R"({"type":"response","id":13,"error":{"code":"no_match","message":"dep 'nope' matches no task"}})"},
      {R"({"type":"hello","protocol":1,"version":"x","app":"again"})", nullptr},  // ignored
      {R"({"type":"request","id":10,"method":"upgrade","params":{"binary":"bin/zurno"}})",
       R"({"type":"response","id":10,"error":{"code":"internal","message":"upgrade failed: binary path must be absolute: bin/zurno"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(client.send_ctl(c.request));
    // Nothing is read for the ignored hello. If the runner did answer it, the next case would read
    // that reply in place of its own and fail.
    if (c.response) {
      EXPECT_EQ(client.recv_ctl().value_or("<closed>"), c.response);
    }
  }
}

TEST_F(ServerTest, RawProtocol) {
  write_config(kProject);
  auto rec = start_runner();
  // Called after each bad connection to show that the runner still serves ordinary clients.
  auto ls_works = [&] {
    Ran ls = zurno({"ls"});
    return ls.status == 0 && ls.out.starts_with("db\t");
  };
  {
    SCOPED_TRACE("the hello bytes");
    RawClient c(rec.socket);
    ASSERT_TRUE(c.send_ctl(R"({"type":"hello","protocol":1,"version":"9","app":"raw"})"));
    // The reply to a hello is a frame of kind 0 whose payload is exactly kHelloFrame, whatever
    // version the client gave.
    auto frame = c.recv_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, 0);
    EXPECT_EQ(frame->payload, kHelloFrame);
  }
  struct Bad {
    const char* name;
    std::string bytes;
    std::string answer;  // what arrives before the runner closes the connection
  };
  // The frame is a four-byte big-endian length that counts the kind byte plus the payload, then
  // the kind, then the payload. For example, payload "{}" with kind 0 gives length 3: 00 00 00 03
  // 00 '{' '}'.
  auto frame = [](uint8_t kind, std::string_view payload) {
    uint32_t len = uint32_t(payload.size() + 1);
    return std::string{char(len >> 24), char(len >> 16), char(len >> 8), char(len), char(kind)} + std::string(payload);
  };
  // The only bad case that gets an answer is the protocol mismatch, which is sent this bye before
  // the runner closes.
  std::string bye = R"({"type":"bye","code":"unsupported_protocol","message":"runner speaks protocol 1, client (raw) speaks 2"})";
  // Each bad input gets a fresh connection. A zero length leaves no room for the kind byte. The
  // header 01 00 00 02 announces 16 MiB plus 2 bytes. The last two cases send a valid hello first,
  // so their answer is that hello's reply and nothing else.
  const Bad bad[] = {
      {"protocol 2", frame(0, R"({"type":"hello","protocol":2,"version":"9","app":"raw"})"), frame(0, bye)},
      {"request before hello", frame(0, R"({"type":"request","id":1,"method":"ls"})"), ""},
      {"frame length 0", std::string(4, '\0'), ""},
      {"frame over 16 MiB", std::string{'\x01', '\0', '\0', '\x02', '\0'}, ""},
      {"not JSON", frame(0, "{nope"), ""},
      {"duplicate member", frame(0, R"({"type":"hello","protocol":1,"protocol":1,"version":"9","app":"raw"})"), ""},
      {"negative id", frame(0, std::string(kHelloFrame)) + frame(0, R"({"type":"request","id":-1,"method":"ls"})"),
       frame(0, kHelloFrame)},
      {"output frame from the client", frame(0, std::string(kHelloFrame)) + frame(1, "keys"), frame(0, kHelloFrame)},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    RawClient c(rec.socket);
    ASSERT_TRUE(c.send_bytes(b.bytes));
    // until_closed gathers everything the runner sends until it closes. The test expects exactly
    // the recorded answer.
    EXPECT_EQ(c.until_closed(), b.answer);
    EXPECT_TRUE(ls_works());
  }
  {
    SCOPED_TRACE("nesting depth");
    // The depth counts the message object plus depth-1 arrays. For example, nested(3) yields
    // `..."pad":[[]]}`, which is three levels.
    auto nested = [](size_t depth) {
      // The message object is one level; the arrays make up the rest.
      return R"({"type":"request","id":1,"method":"ls","pad":)" + std::string(depth - 1, '[') +
             std::string(depth - 1, ']') + "}";
    };
    RawClient ok(rec.socket);
    ASSERT_TRUE(ok.hello());
    // 127 levels are accepted and answered like a plain ls.
    ASSERT_TRUE(ok.send_ctl(nested(127)));
    auto answer = ok.recv_ctl();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with(R"({"type":"response","id":1,"result":{"tasks":[)")) << *answer;
    RawClient deep(rec.socket);
    ASSERT_TRUE(deep.hello());
    // One level more closes the connection without a reply, and the runner keeps serving others.
    ASSERT_TRUE(deep.send_ctl(nested(128)));
    EXPECT_EQ(deep.until_closed(), "");
    EXPECT_TRUE(ls_works());
  }
  {
    SCOPED_TRACE("unknown frame kinds and message types are skipped; two requests are both answered");
    RawClient c(rec.socket);
    ASSERT_TRUE(c.hello());
    // A kind-7 frame and a message of type ping are skipped silently. The ids are collected into a
    // set because the order of the two answers is not checked.
    ASSERT_TRUE(c.send_bytes(frame(7, "whatever") + frame(0, R"({"type":"ping","x":1})") +
                             frame(0, R"({"type":"request","id":1,"method":"why","params":{"target":"web"}})") +
                             frame(0, R"({"type":"request","id":2,"method":"ls"})")));
    std::set<int> ids;
    for (int i = 0; i < 2; ++i) {
      auto answer = c.recv_ctl();
      ASSERT_TRUE(answer);
      ids.insert(parse(*answer)["id"].get<int>());
    }
    EXPECT_EQ(ids, (std::set<int>{1, 2}));
  }
  {
    SCOPED_TRACE("a half-closed client still gets its answer");
    RawClient c(rec.socket);
    ASSERT_TRUE(c.hello());
    ASSERT_TRUE(c.send_ctl(R"({"type":"request","id":4,"method":"ls","params":{"target":"db"}})"));
    // The runner reads the end of the stream, but still answers before it closes.
    c.shutdown_send();
    // The reply must arrive even though the client's send side is already shut.
    auto answer = c.until_closed();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find(R"({"type":"response","id":4,"result":{"tasks":[{"id":2,)"), std::string::npos) << *answer;
  }
}

TEST_F(ServerTest, InitHookRunsBeforeTheSocketAndSecondRunnerIsRefused) {
  // The init hook starts web before the runner accepts any client.
  write_config(std::string(kProject) + "on_init: {command: start, target: web}\n");
  // A socket file left behind by a runner that died.
  auto p = paths();
  // The parent directory and the socket directory are created with 0700. The parent may already
  // exist.
  ASSERT_EQ(::mkdir(p.dir().parent_path().c_str(), 0700) == 0 || errno == EEXIST, true);
  ::mkdir(p.dir().c_str(), 0700);
  {
    // The socket is bound at the runner's path and closed without unlinking. This leaves a socket
    // file that nobody listens on, which the runner must replace when it starts.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, p.sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto rec = start_runner();
  // The first look already finds the start under way: db, which web needs, is started at once
  // (web itself may still wait for db).
  Ran ls = zurno({"ls", "--json", "db"});
  // Because the hook ran before the socket was served, even the first query sees db moving.
  EXPECT_EQ(parse(ls.out)["tasks"][0]["state"] != "idle", true) << ls.out;
  struct stat st{};
  ASSERT_EQ(::stat(p.sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The replaced socket is owner-only: read and write for the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second foreground runner for the same root must fail without touching the first runner's
  // record.
  Ran second = zurno({"runner", "run", "--dir", root().string()});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Error: Another runner is already running for this identity\n");
  EXPECT_EQ(record(), rec) << "the first runner's files are untouched";
  EXPECT_TRUE(wait_state("web", "ready"));
}

TEST_F(ServerTest, FailedStartWritesTheErrorFileAndStopsItsTasks) {
  // db starts, then the hook fails: the start-up stops what it started before it reports.
  write_config(std::string(kProject) +
               "on_init: {command: batch, commands: [{command: start, target: db}, "
               "{command: add, target: web, cmd: [sleep, '1']}]}\n");
  // The hook's batch starts db, then adds web, which already exists. The runner run exits 1 and
  // names web in its error.
  Ran run = zurno({"runner", "run", "--dir", root().string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("web"), std::string::npos) << run.err;
  EXPECT_FALSE(record()) << "no record after a failed start";
  std::ifstream error(paths().error);
  std::string line;
  std::getline(error, line);
  // The error file's first line is the same message as stderr, without the "Error: " prefix.
  EXPECT_EQ("Error: " + line + "\n", run.err);
  // After the failed start, `ls` exits with status 1.
  EXPECT_EQ(zurno({"ls"}).status, 1);
}

TEST_F(ServerTest, SavedTasksComeBackWithTheConfiguredOnes) {
  write_config(kProject);
  auto rec = start_runner();
  EXPECT_EQ(zurno({"start", "web"}).out, "Started 1 task.\n");
  ASSERT_TRUE(wait_state("web", "ready"));
  {
    RawClient client(rec.socket);
    // A raw `down` request is answered with the runner's stop bound before it exits.
    auto answer = client.call(R"({"type":"request","id":1,"method":"command","params":{"command":"down"}})");
    EXPECT_TRUE(answer && answer->starts_with(R"({"type":"response","id":1,"result":{"stop_within_ms":)"))
        << answer.value_or("<no answer>");
  }
  // The saved file is checked only after the runner process is gone.
  ASSERT_TRUE(wait_gone(pid_t(rec.owner.pid)));
  // The path is looked up by the project identity that this runner used.
  auto saved = upgrade::saved_tasks_path(config::RunnerIdentity{root(), config::RunnerKind::Project});
  ASSERT_TRUE(saved);
  ASSERT_TRUE(fs::exists(*saved));

  Ran up = zurno({"up"});
  // The restored web and the configured web are one task, so the count is one.
  EXPECT_EQ(up.out, "Started 1 task.\n") << "web comes back and starts once: " << up.err;
  EXPECT_TRUE(wait_state("web", "ready"));
  EXPECT_FALSE(fs::exists(*saved)) << "the saved file is used once";
  stop_runner();

  // A saved file that does not read is a warning; the configured tasks come up all the same.
  std::ofstream(*saved) << "{not a snapshot";
  start_runner();
  auto rec2 = record();
  ASSERT_TRUE(rec2);
  // Exactly one warning is recorded, the unreadable file is removed anyway, and web stays idle
  // because nothing restored it.
  ASSERT_EQ(rec2->warnings.size(), 1u);
  EXPECT_TRUE(rec2->warnings[0].starts_with("ignoring the saved tasks: ")) << rec2->warnings[0];
  EXPECT_FALSE(fs::exists(*saved));
  EXPECT_EQ(ls_line("web"), "idle");
}

TEST_F(ServerTest, RunnerRunRefusesARootThatDoesNotExist) {
  Ran run = zurno({"runner", "run", "--dir", "no/such/dir"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("Error: invalid runner root `no/such/dir`: ")) << run.err;
  // The root is checked before any lock file is made.
  EXPECT_FALSE(fs::exists(paths().lock)) << "no lock was taken";
}

// A client that sends requests and never reads its answers stops being read; others are served.
TEST_F(ServerTest, AClientThatDoesNotReadHoldsOnlyItself) {
  write_config(kProject);
  auto rec = start_runner();
  ASSERT_EQ(zurno({"start", "web"}).status, 0);
  RawClient greedy(rec.socket);
  ASSERT_TRUE(greedy.hello());
  // The request is framed by hand with the same layout as the frame helper in RawProtocol: length,
  // kind 0, payload. It is repeated 20000 times in one buffer.
  std::string_view request = R"({"type":"request","id":1,"method":"screen","params":{"target":"web"}})";
  auto len = uint32_t(request.size() + 1);
  std::string one{char(len >> 24), char(len >> 16), char(len >> 8), char(len), char(0)};
  one += request;
  std::string burst;
  for (int i = 0; i < 20000; ++i) burst += one;
  // The runner stops reading once its answers back up, so the burst cannot all be sent.
  std::atomic<bool> sent_all{false};
  // The writer blocks in send once the runner stops reading it. Meanwhile the five ls runs must be
  // served.
  std::thread writer([&] { sent_all = greedy.send_bytes(burst); });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(zurno({"ls", "db"}).out.substr(0, 3), "db\t");
  // Shutting the socket down ends the blocked send, so join can return.
  greedy.shutdown_both();
  writer.join();
  EXPECT_FALSE(sent_all) << "the runner read every request without its answers being read";
  EXPECT_EQ(zurno({"ls", "db"}).status, 0);
}

// The resident memory of a process in bytes, 0 when it cannot be read.
size_t resident_bytes(pid_t pid) {
  // The VmRSS line is in kB. stoull skips the leading spaces and stops at " kB". For example,
  // "VmRSS:   2048 kB" gives 2097152.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return size_t(std::stoull(line.substr(6))) * 1024;
  return 0;
}

// Clients that each send all but the last byte of the largest frame hold no more of the runner's
// memory than its frame budget: once that is taken, the others are not read past their frame's
// start, and every other client is still served.
TEST_F(ServerTest, UnfinishedHugeFramesHoldTheFrameBudgetAtMost) {
  write_config(kProject);
  auto rec = start_runner();
  pid_t pid = pid_t(rec.owner.pid);
  // This is the baseline that the growth is measured against. A zero here means /proc could not be
  // read.
  size_t before = resident_bytes(pid);
  ASSERT_GT(before, 0u);
  const uint32_t len = protocol::kMaxFrameLength;
  // The header announces the largest allowed frame with kind 1. The body is padded to one byte
  // short of complete, so the runner buffers it but never finishes reading it.
  std::string partial{char(len >> 24), char(len >> 16), char(len >> 8), char(len), char(1)};
  partial.resize(protocol::kFrameHeader + len - 1, 'x');
  constexpr int kClients = 60;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(rec.socket));
    ASSERT_TRUE(clients.back()->connected());
  }
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (auto& c : clients)
    senders.emplace_back([&sent, &partial, client = c.get()] {
      if (client->send_bytes(partial)) sent.fetch_add(1);
    });
  // The budget holds four of these frames whole.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (sent.load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Exactly four frames fit the budget. All the other clients stall at their frame's start.
  EXPECT_EQ(sent.load(), 4);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(zurno({"ls", "db"}).out.substr(0, 3), "db\t");
  size_t held = resident_bytes(pid) - before;
#ifdef __SANITIZE_THREAD__
  // A thread-sanitized runner's resident memory counts the sanitizer's shadow of every byte it
  // touches, several times the bytes themselves; the count of frames taken above is the exact check.
  constexpr size_t kShadowFactor = 4;
#else
  constexpr size_t kShadowFactor = 1;
#endif
  // The allowance is the budget plus 48 MiB of headroom, scaled by the sanitizer factor.
  EXPECT_LT(held, kShadowFactor * (kFrameBudgetBytes + 48 * 1024 * 1024))
      << "the runner holds " << held / (1024 * 1024) << " MiB";
  // Shutting every client down releases the blocked senders before they are joined.
  for (auto& c : clients) c->shutdown_both();
  for (auto& t : senders) t.join();
  clients.clear();
  EXPECT_EQ(zurno({"ls", "db"}).status, 0);
}

// Only the runner's own user is served, even when the socket can be reached.
TEST_F(ServerTest, APeerOfAnotherUserIsClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  write_config(kProject);
  auto rec = start_runner();
  pid_t child = ::fork();
  if (child == 0) {
    // Another effective user; the file-system user stays root so the 0600 socket can be reached.
    if (::setresuid(0, 65534, 0) != 0) ::_exit(2);
    ::setfsuid(0);
    // Exit code 3 means the child could not connect, which the parent reports.
    RawClient c(rec.socket);
    if (!c.connected()) ::_exit(3);
    c.send_ctl(R"({"type":"hello","protocol":1,"version":"9","app":"raw"})");
    // The runner must close this peer without sending even a hello.
    auto got = c.until_closed();
    ::_exit(got && got->empty() ? 0 : 4);
  }
  int status = 0;
  // The child's exit code tells which step failed, following the legend in the message.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: setresuid, 3: connect, 4: the runner answered";
  EXPECT_EQ(zurno({"ls", "db"}).status, 0);
}

TEST_F(ServerTest, ManyClientsAtOnce) {
  write_config(kProject);
  start_runner();
  constexpr int kClients = 200;
  constexpr int kParallel = 32;
  std::atomic<int> next{0};
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kParallel; ++t)
    threads.emplace_back([&] {
      // The shared counter hands out 200 runs across 32 threads. Each run must list db first.
      while (next.fetch_add(1) < kClients) {
        Ran ls = ::zurno::testing::run_zurno({"ls"}, root());
        if (ls.status == 0 && ls.out.starts_with("db\t")) ok.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kClients);
}

// Descriptor exhaustion in the runner pauses accepting; it does not end it.
TEST_F(ServerTest, AcceptingOutlivesDescriptorExhaustion) {
  write_config(kProject);
  auto log = root() / "runner.log";
  ::setenv("ZURNO_LOG", "debug", 1);
  ::setenv("ZURNO_LOG_FILE", log.c_str(), 1);
  auto rec = start_runner();
  ::unsetenv("ZURNO_LOG");
  ::unsetenv("ZURNO_LOG_FILE");
  pid_t pid = pid_t(rec.owner.pid);
  size_t open = 0;
  // The runner's open descriptors are counted through /proc.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++open;
  rlimit old{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit tight = old;
  // The new soft limit leaves room for two more descriptors, so two clients are accepted and the
  // next accept fails.
  tight.rlim_cur = open + 2;
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);

  // More clients than the runner has descriptors left: two are served, the rest wait in the
  // listen queue while accepting fails.
  std::vector<std::unique_ptr<RawClient>> clients;
  // Six clients connect and send hello. Only the first few can be accepted while the limit is
  // tight.
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<RawClient>(rec.socket));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send_ctl(R"({"type":"hello","protocol":1,"version":"9","app":"raw"})"));
  }
  auto log_has = [&](const std::string& text) {
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
  };
  auto deadline = std::chrono::steady_clock::now() + kWait;
  // Each new probe connection wakes the runner's loop so that it retries accept, until the log
  // shows the failure or the wait runs out.
  while (!log_has("Server socket accept error: Too many open files") && std::chrono::steady_clock::now() < deadline) {
    RawClient probe(rec.socket);  // one more in the queue: an event for the runner's loop
  }
  ASSERT_TRUE(log_has("Server socket accept error: Too many open files"));
  // The start-up lines must appear in this order in the log, unchanged by the limit.
  EXPECT_TRUE(log_has("INFO [lib::zurno::server] Lock file created for directory: " + root().string() +
                      "\nDEBUG [lib::console::app] Creating console task (id: 1)"
                      "\nINFO [lib::zurno::server] Server is listening.\nDEBUG [lib::zurno::server] Waiting for clients...\n"));

  // With the old limit back, every queued client is accepted and answered with a hello.
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
  for (auto& c : clients) EXPECT_EQ(c->recv_ctl().value_or("<no answer>"), kHelloFrame);
  EXPECT_EQ(zurno({"ls"}).status, 0);
}

}  // namespace
}  // namespace zurno::server::testing
