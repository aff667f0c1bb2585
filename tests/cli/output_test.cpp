/*
 * Tests the renderers that turn kernel replies and runner records into command output: task status
 * phrases, count lines for act verbs, ls listings, the why report, warnings, version lookup,
 * display width, runner JSON and kernel selection notes. Most renderers take a bool that chooses
 * between human text and compact JSON ending in a newline. Those that read a raw Json reply return
 * a result, which is an error when a required field is missing or has the wrong shape. st,
 * why_reply and sample_record build fixtures that the tests change one field at a time.
 */
#include "cli/output.hpp"

#include <gtest/gtest.h>

#include "term/cell.hpp"

namespace zurno::cli {
namespace {

// Builds an RpcState from the state name, an optional exit code, signal and reason, in that order.
// Arguments left out stay empty.
protocol::RpcState st(std::string state, std::optional<int32_t> code = {}, std::optional<int32_t> sig = {},
                      std::optional<std::string> reason = {}) {
  return {std::move(state), code, sig, std::move(reason)};
}

// The status text adds the exit code, or else the signal, in parentheses. A reason replaces both,
// and a code takes priority over a signal: code 0 with signal 15 shows code 0.
TEST(Output, TaskStatusTexts) {
  struct Case {
    protocol::RpcState state;
    const char* text;
  };
  const Case cases[] = {
      {st("running"), "running"},
      {st("exited", 1), "exited (code 1)"},
      {st("backoff", {}, 9), "backoff (signal 9)"},
      {st("backoff", {}, {}, "ready_timeout"), "backoff (not ready in time)"},
      {st("exited", 3, {}, "ready_timeout"), "exited (not ready in time)"},  // the reason wins
      {st("exited", 0, 15), "exited (code 0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(task_status_text(c.state), c.text);
}

// act_result_text reads matched: 1 gives the singular task, 0 gives the none text, and any other
// count gives the plural. In JSON mode the reply is printed back compactly, extra keys included.
TEST(Output, CountLines) {
  struct Case {
    const char* reply;
    bool json;
    const char* verb;
    const char* none;
    const char* text;
  };
  const Case cases[] = {
      {R"({"matched":1})", false, "Started", "No tasks matched.", "Started 1 task.\n"},
      {R"({"matched":3})", false, "Stopped", "No tasks matched.", "Stopped 3 tasks.\n"},
      {R"({"matched":0})", false, "Removed", "No tasks matched.", "No tasks matched.\n"},
      {R"({"matched":0})", false, "Started", "Nothing to start.", "Nothing to start.\n"},
      {R"({"matched":0})", true, "Started", "Nothing to start.", "{\"matched\":0}\n"},
      {R"({"matched":2,"extra":true})", true, "Killed", "-", "{\"matched\":2,\"extra\":true}\n"},
  };
  for (const auto& c : cases) {
    auto text = act_result_text(Json::parse(c.reply), c.json, c.verb, c.none);
    ASSERT_TRUE(text) << text.error().full();
    EXPECT_EQ(*text, c.text);
  }
  // A reply without matched, or one that is not an object, is an error rather than a count of
  // zero.
  EXPECT_FALSE(act_result_text(Json::parse(R"({"tasks":[]})"), false, "Started", "-"));
  EXPECT_FALSE(act_result_text(Json::parse("[1]"), false, "Started", "-"));
}

// The ls text is one path, tab, status line per task in list order, and labels are not shown. The
// JSON writes id, path, the label if set, state, and then only the state fields that are present.
TEST(Output, LsTextAndJson) {
  protocol::TaskListResult empty;
  EXPECT_EQ(ls_text(empty, false), "No tasks.\n");
  EXPECT_EQ(ls_text(empty, true), "{\"tasks\":[]}\n");

  protocol::TaskListResult list;
  list.tasks.push_back({3, "web", std::nullopt, st("exited", 1)});
  list.tasks.push_back({4, "@tools/db", std::string("Database"), st("running")});
  list.tasks.push_back({5, "job", std::nullopt, st("backoff", {}, 9, "ready_timeout")});
  EXPECT_EQ(ls_text(list, false), "web\texited (code 1)\n@tools/db\trunning\njob\tbackoff (not ready in time)\n");
  EXPECT_EQ(ls_text(list, true),
            R"({"tasks":[{"id":3,"path":"web","state":"exited","exit_code":1},)"
            R"({"id":4,"path":"@tools/db","label":"Database","state":"running"},)"
            R"({"id":5,"path":"job","state":"backoff","signal":9,"reason":"ready_timeout"}]})"
            "\n");
}

// A minimal why reply that has every field why_text requires. Tests set or erase keys on it.
Json why_reply(Json deps = Json::array()) {
  Json j = Json::object();
  j["id"] = 7;
  j["path"] = "web";
  j["state"] = "idle";
  j["wanted"] = false;
  j["supported"] = true;
  j["vetoed"] = false;
  j["pinned"] = false;
  j["required_by"] = Json::array();
  j["deps"] = std::move(deps);
  j["attempts"] = 0;
  return j;
}

// With no optional field set, the report is the state line followed by wanted and pinned.
TEST(Output, WhyOfAPlainTaskIsThreeLines) {
  auto text = why_text(why_reply(), false);
  ASSERT_TRUE(text) << text.error().full();
  EXPECT_EQ(*text, "web: idle\n  wanted: false\n  pinned: false\n");
}

// Each optional line appears only when its field is set: blocked when supported is false, vetoed,
// the saved_pin note, required by, restart attempts, and deps. Dep paths are padded to the widest
// display width plus two, which is 13 here because cache/redis is 11 wide. So db, 2 columns wide,
// gets 11 spaces, and 漢字, 4 columns wide, gets 9. A dep's suffix names only the flags that are
// false.
TEST(Output, WhyShowsEveryConditionalLineAndAlignsDepsByDisplayWidth) {
  Json deps = Json::array();
  auto dep = [](std::string path, Json state_fields, bool wanted, bool satisfied) {
    Json d = Json::object();
    d["path"] = std::move(path);
    for (auto& [k, v] : state_fields.items()) d[k] = v;
    d["wanted"] = wanted;
    d["satisfied"] = satisfied;
    return d;
  };
  deps.push_back(dep("db", Json::parse(R"({"state":"ready"})"), true, true));
  deps.push_back(dep("漢字", Json::parse(R"({"state":"exited","exit_code":2})"), false, false));
  deps.push_back(dep("cache/redis", Json::parse(R"({"state":"idle"})"), true, false));
  Json reply = why_reply(deps);
  reply["state"] = "exited";
  reply["exit_code"] = 1;
  reply["wanted"] = true;
  reply["supported"] = false;
  reply["vetoed"] = true;
  reply["pinned"] = true;
  reply["saved_pin"] = true;
  reply["required_by"] = Json::array({"api", "worker"});
  reply["attempts"] = 4;
  auto text = why_text(reply, false);
  ASSERT_TRUE(text) << text.error().full();
  EXPECT_EQ(*text,
            "web: exited (code 1)\n"
            "  wanted: true\n"
            "  blocked: a dependency is not ready\n"
            "  vetoed: yes (start it to clear)\n"
            "  pinned: true\n"
            "  started at the last `zurno down`; `zurno up` starts it again\n"
            "  required by: api, worker\n"
            "  restart attempts: 4\n"
            "  deps:\n"
            "    db           ready\n"
            "    漢字         exited (code 2) (not wanted, not satisfied)\n"
            "    cache/redis  idle (not satisfied)\n");

  // The JSON form writes the known fields again in a fixed order instead of printing the reply
  // back.
  auto json = why_text(reply, true);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"id":7,"path":"web","state":"exited","exit_code":1,"wanted":true,"supported":false,"vetoed":true,)"
            R"("pinned":true,"saved_pin":true,"required_by":["api","worker"],"deps":[)"
            R"({"path":"db","state":"ready","wanted":true,"satisfied":true},)"
            R"({"path":"漢字","state":"exited","exit_code":2,"wanted":false,"satisfied":false},)"
            R"({"path":"cache/redis","state":"idle","wanted":true,"satisfied":false}],"attempts":4})"
            "\n");
}

// Unknown keys are dropped, and a saved_pin of false is left out of the JSON. A reply missing a
// required field such as pinned makes both the text form and the JSON form fail.
TEST(Output, WhyJsonIsWrittenAnewAndABadReplyIsAnError) {
  Json reply = why_reply();
  reply["saved_pin"] = false;
  reply["unknown"] = 1;
  auto json = why_text(reply, true);
  ASSERT_TRUE(json) << json.error().full();
  EXPECT_EQ(*json,
            R"({"id":7,"path":"web","state":"idle","wanted":false,"supported":true,"vetoed":false,"pinned":false,)"
            R"("required_by":[],"deps":[],"attempts":0})"
            "\n");
  Json broken = why_reply();
  broken.erase("pinned");
  EXPECT_FALSE(why_text(broken, false));
  EXPECT_FALSE(why_text(broken, true));
}

// Each warning gets its own Warning: line, and an empty list gives empty text. version_field
// returns ? unless version is a string inside an object. text_width counts terminal columns rather
// than bytes: 漢字 takes 4 columns, and the two escaped sequences must measure 1 and 2 columns.
TEST(Output, WarningsVersionFieldAndWidths) {
  std::vector<std::string> warnings = {"`tui` moved to the user config", "second"};
  EXPECT_EQ(warnings_text(warnings), "Warning: `tui` moved to the user config\nWarning: second\n");
  EXPECT_EQ(warnings_text({}), "");
  EXPECT_EQ(version_field(Json::parse(R"({"version":"0.11.0"})")), "0.11.0");
  EXPECT_EQ(version_field(Json::parse(R"({"version":11})")), "?");
  EXPECT_EQ(version_field(Json::parse(R"(["version"])")), "?");
  struct Case {
    const char* text;
    int width;
  };
  const Case cases[] = {{"", 0}, {"web", 3}, {"漢字", 4}, {"e\xCC\x81", 1}, {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 2}};
  for (const auto& c : cases) EXPECT_EQ(term::text_width(c.text), c.width) << c.text;
}

}  // namespace
}  // namespace zurno::cli

namespace zurno::cli {
namespace {

// A host runner record with every field set. Later tests change only binary and version.
runner::RunnerRecord sample_record() {
  runner::RunnerRecord r;
  r.kind = config::RunnerKind::Host;
  r.owner = {41, 1700000000123456, 40};
  r.socket = "/run/zurno/abc.sock";
  r.root = "/home/u/.config/zurno/host";
  r.started_at = 1700000000;
  r.version = "0.10.1";
  r.binary = "/usr/bin/zurno";
  r.warnings = {"w1"};
  return r;
}

// runner_record_json adds schema and protocol, and spreads owner's three numbers into pid,
// start_time and sid; compact_json prints the keys sorted. runner_status_json adds status and
// restart_required. status is stale when the last argument is false and running when it is true.
// restart_required is true only when the runner is running and a known kernel path differs from
// the record's binary.
TEST(RunnerOutput, RecordAndStatusObjectsSortTheirKeys) {
  auto r = sample_record();
  EXPECT_EQ(compact_json(runner_record_json(r)),
            R"({"binary":"/usr/bin/zurno","kind":"host","pid":41,"protocol":1,"root":"/home/u/.config/zurno/host",)"
            R"("schema":1,"sid":40,"socket":"/run/zurno/abc.sock","start_time":1700000000123456,)"
            R"("started_at":1700000000,"version":"0.10.1","warnings":["w1"]})");
  EXPECT_EQ(runner_kind_text(config::RunnerKind::Project), "project");

  auto stale = runner_status_json(std::filesystem::path("/other/zurno"), r, false);
  EXPECT_EQ(stale["status"], "stale");
  EXPECT_EQ(stale["restart_required"], false);
  auto moved = runner_status_json(std::filesystem::path("/other/zurno"), r, true);
  EXPECT_EQ(moved["status"], "running");
  EXPECT_EQ(moved["restart_required"], true);
  EXPECT_EQ(runner_status_json(std::filesystem::path("/usr/bin/zurno"), r, true)["restart_required"], false);
  EXPECT_EQ(runner_status_json(std::nullopt, r, true)["restart_required"], false);
  std::string text = compact_json(moved);
  EXPECT_TRUE(text.starts_with(R"({"binary":)"));
  EXPECT_NE(text.find(R"("restart_required":true,"root")"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"("warnings":["w1"]})"));
}

// In these cases a note appears only when own is given and equals selected. A record binary that
// differs from the selection gives the switch-live note. A binary naming the same file, even when
// spelled with //, but with a different version gives the version note. When own differs from
// selected or is absent, there is no note.
TEST(RunnerOutput, KernelSelectionNotes) {
  auto r = sample_record();
  const std::filesystem::path same("/usr/bin/zurno");
  struct Case {
    std::string record_binary;
    std::string record_version;
    std::filesystem::path selected;
    std::optional<std::filesystem::path> own;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {"/usr/bin/zurno", "0.10.1", same, same, std::nullopt},
      {"/opt/zurno", "0.10.1", same, same, "Selected kernel is /usr/bin/zurno; run `zurno runner upgrade` to switch live."},
      {"/usr/bin//zurno", "0.9.0", same, same,
       "The kernel is now zurno 0.10.1; run `zurno runner upgrade` to switch live."},
      {"/usr/bin/zurno", "0.9.0", same, std::filesystem::path("/home/u/zurno"), std::nullopt},
      {"/usr/bin/zurno", "0.9.0", same, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    r.binary = c.record_binary;
    r.version = c.record_version;
    EXPECT_EQ(kernel_selection_note(r, c.selected, c.own), c.note) << c.record_binary << " " << c.record_version;
  }
}

}  // namespace
}  // namespace zurno::cli
