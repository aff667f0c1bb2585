/*
 * Tests the runner status and list formatters by feeding fixed records and kernel selections and
 * comparing their exact text or JSON output. Each status variant (absent, starting, failed, stale,
 * running) is paired with one of three selections: the record's own binary, a different binary, or
 * a selection error. The expected JSON lists keys in alphabetical order and ends with a newline,
 * so the comparisons are on whole strings.
 */
#include "client/runner_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zurno::cli {
namespace {

using runner::RunnerStatus;
namespace fs = std::filesystem;

// Builds a project runner record; the JSON cases show its owner as pid 41, start_time 7 and sid
// 41, and its binary equals kSame, so a running record with kSame needs no restart.
runner::RunnerRecord record() {
  runner::RunnerRecord r;
  r.owner = {41, 7, 41};
  r.socket = "/run/zurno/abc.sock";
  r.root = "/src/app";
  r.started_at = 9;
  r.version = "0.10.1";
  r.binary = "/opt/zurno";
  return r;
}

// kSame matches the record's binary, kOther differs from it, and kBroken is an error whose context
// is printed before its cause, as "invalid zurno binary `x`: no such file".
const KernelSelection kSame = fs::path("/opt/zurno");
const KernelSelection kOther = fs::path("/opt/zurno-new");
const KernelSelection kBroken = std::unexpected(Error("no such file").context("invalid zurno binary `x`"));

// Only a running record adds a second line about the selection; a stale record prints the same
// heading with [stale] and ignores kOther, and a starting status ignores kBroken.
TEST(RunnerStatusOutput, TextByStatusAndKernelSelection) {
  const std::string heading = "[running] pid=41 socket=/run/zurno/abc.sock version=0.10.1 kernel=/opt/zurno\n";
  struct Case {
    RunnerStatus status;
    KernelSelection selected;
    std::string text;
  };
  const Case cases[] = {
      {{RunnerStatus::Absent{}}, kSame, "No runner.\n"},
      {{RunnerStatus::Starting{}}, kBroken, "Runner is starting.\n"},
      {{RunnerStatus::Failed{"bad config"}}, kSame, "Runner failed to start: bad config\n"},
      {{RunnerStatus::Stale{record()}}, kOther,
       "[stale] pid=41 socket=/run/zurno/abc.sock version=0.10.1 kernel=/opt/zurno\n"},
      {{RunnerStatus::Running{record()}}, kSame, heading},
      {{RunnerStatus::Running{record()}}, kOther,
       heading + "Selected kernel is /opt/zurno-new; run `zurno runner upgrade` to switch live.\n"},
      {{RunnerStatus::Running{record()}}, kBroken,
       heading + "Kernel selection error: invalid zurno binary `x`: no such file\n"},
  };
  // Every case passes std::nullopt as the third argument, so only the status and the selection
  // shape the text.
  for (const auto& c : cases) EXPECT_EQ(runner_status_text(c.status, c.selected, std::nullopt), c.text);
}

// Every status carries selected_binary and selection_error, with one of them null;
// restart_required is true only for a running record with kOther, and stays false when stale or
// when the selection failed.
TEST(RunnerStatusOutput, JsonCarriesTheSelectionBesideEveryStatus) {
  struct Case {
    RunnerStatus status;
    KernelSelection selected;
    std::string json;
  };
  // Shared record fields are split around restart_required so that the spliced string keeps the
  // alphabetical key order.
  const std::string rec =
      R"("binary":"/opt/zurno","kind":"project","pid":41,"protocol":1,)";
  const std::string tail =
      R"("root":"/src/app","schema":1,)";
  const Case cases[] = {
      {{RunnerStatus::Absent{}}, kSame, R"({"selected_binary":"/opt/zurno","selection_error":null,"status":"absent"})"},
      {{RunnerStatus::Starting{}}, kBroken,
       R"({"selected_binary":null,"selection_error":"invalid zurno binary `x`: no such file","status":"starting"})"},
      {{RunnerStatus::Failed{"bad config"}}, kSame,
       R"({"error":"bad config","selected_binary":"/opt/zurno","selection_error":null,"status":"failed"})"},
      {{RunnerStatus::Running{record()}}, kOther,
       "{" + rec + R"("restart_required":true,)" + tail +
           R"("selected_binary":"/opt/zurno-new","selection_error":null,"sid":41,"socket":"/run/zurno/abc.sock",)"
           R"("start_time":7,"started_at":9,"status":"running","version":"0.10.1","warnings":[]})"},
      {{RunnerStatus::Stale{record()}}, kOther,
       "{" + rec + R"("restart_required":false,)" + tail +
           R"("selected_binary":"/opt/zurno-new","selection_error":null,"sid":41,"socket":"/run/zurno/abc.sock",)"
           R"("start_time":7,"started_at":9,"status":"stale","version":"0.10.1","warnings":[]})"},
      {{RunnerStatus::Running{record()}}, kBroken,
       "{" + rec + R"("restart_required":false,)" + tail +
           R"("selected_binary":null,"selection_error":"invalid zurno binary `x`: no such file","sid":41,)"
           R"("socket":"/run/zurno/abc.sock","start_time":7,"started_at":9,"status":"running","version":"0.10.1",)"
           R"("warnings":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(runner_status_json_text(c.status, c.selected), c.json + "\n");
}

// The bool beside each record picks the [running] or [stale] prefix, the kind prints as project or
// host, and an empty list gives a message in text mode but "[]" in JSON mode.
TEST(RunnerListOutput, OneLinePerRecordOrAnArray) {
  auto host = record();
  host.kind = config::RunnerKind::Host;
  host.owner.pid = 52;
  std::vector<runner::ListedRunner> runners{{record(), true}, {host, false}};
  EXPECT_EQ(runner_list_text(runners, false),
            "[running] project pid=41 root=/src/app socket=/run/zurno/abc.sock version=0.10.1\n"
            "[stale] host pid=52 root=/src/app socket=/run/zurno/abc.sock version=0.10.1\n");
  auto doc = nlohmann::json::parse(runner_list_text(runners, true));
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0]["running"], true);
  EXPECT_EQ(doc[1]["running"], false);
  EXPECT_EQ(doc[1]["kind"], "host");
  EXPECT_EQ(runner_list_text({}, false), "No runners found.\n");
  EXPECT_EQ(runner_list_text({}, true), "[]\n");
}

}  // namespace
}  // namespace zurno::cli
