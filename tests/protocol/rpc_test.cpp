/*
 * Checks the control protocol's typed requests and result records against exact JSON text. Each
 * request case is encoded through Request::from_rpc and encode_ctl, then decoded with decode_ctl
 * and parse_request back to the value it started from. A second table fixes the refusals
 * parse_request must give, as code and message, and the inputs it accepts as equal to plainer
 * ones. Result records are checked the same way through to_json and from_value, including the
 * member name prefixed to each reading error. The last test shows that encoding refuses a request
 * whose script path is not UTF-8.
 */
#include <gtest/gtest.h>

#include "protocol/rpc.hpp"

namespace zurno::protocol {
namespace {

using command::Command;
using kernel::Target;
using kernel::TaskId;

// Test-only helper: the texts given are fixtures that are expected to parse, so the result is
// taken without a check.
Json parse(std::string_view text) { return *json::parse_strict(text); }

Target target(std::string_view text) { return *kernel::parse_target(text); }

// The request message a client sends for a typed request, with id 1.
std::string request_text(const RpcRequest& rpc) {
  // from_rpc leaves the id to the caller; fixing it at 1 lets every expected text in the table
  // share the same prefix.
  Request r = Request::from_rpc(rpc);
  r.id = 1;
  return *encode_ctl(r);
}

// Each case pairs a typed request with its exact wire text; absent optional parts, such as an ls
// target or an until_exit of false, are left out of the text rather than written as null or false.
TEST(RpcRequest, WrittenAsRequests) {
  struct Case {
    const char* name;
    RpcRequest request;
    std::string json;
  };
  // The until_exit case also probes the edges of the size fields: width 65535 is the largest u16
  // and height 0 the smallest.
  const Case cases[] = {
      {"command", {Command::targeted(Command::Verb::Start, target("web"))},
       R"({"type":"request","id":1,"method":"command","params":{"command":"start","target":"web"}})"},
      {"command by id", {Command::targeted(Command::Verb::Stop, Target::of_id(TaskId{7}))},
       R"({"type":"request","id":1,"method":"command","params":{"command":"stop","target":{"id":7}}})"},
      {"ls without target", {LsParams{}}, R"({"type":"request","id":1,"method":"ls"})"},
      {"ls with target", {LsParams{target("@*/+ci")}},
       R"({"type":"request","id":1,"method":"ls","params":{"target":"@*/+ci"}})"},
      {"why", {WhyParams{target("host::db")}},
       R"({"type":"request","id":1,"method":"why","params":{"target":"host::db"}})"},
      {"screen", {ScreenParams{Target::of_id(TaskId{3})}},
       R"({"type":"request","id":1,"method":"screen","params":{"target":{"id":3}}})"},
      {"attach", {AttachParams{target("web"), 80, 24, false}},
       R"({"type":"request","id":1,"method":"attach","params":{"target":"web","width":80,"height":24}})"},
      {"attach until exit", {AttachParams{target("web"), 65535, 0, true}},
       R"({"type":"request","id":1,"method":"attach","params":{"target":"web","width":65535,"height":0,"until_exit":true}})"},
      {"upgrade", {UpgradeParams{"/usr/local/bin/zurno"}},
       R"({"type":"request","id":1,"method":"upgrade","params":{"binary":"/usr/local/bin/zurno"}})"},
  };
  for (const auto& c : cases) {
    std::string text = request_text(c.request);
    EXPECT_EQ(text, c.json) << c.name;
    // What the runner reads back is the request sent.
    auto sent = std::get<Request>(*decode_ctl(parse(text)));
    // Method and params are taken from the decoded envelope, as a runner would take them, so the
    // check covers both the envelope and parse_request.
    auto back = parse_request(sent.method, sent.params);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message;
    EXPECT_EQ(*back, c.request) << c.name;
  }
}

// A case with an empty code must be accepted; otherwise the error's code and message must match
// exactly, so these strings are part of what clients see.
TEST(ParseRequest, RefusalsAndEquivalents) {
  struct Case {
    const char* name;
    std::string method;
    std::string params;  // JSON text; empty: absent
    std::string code;    // empty: accepted
    std::string message;
  };
  // Method names match case-sensitively ('LS' is unknown); for ls, absent, null and empty-object
  // params all mean no target; a target by id ignores extra members; a target must be a string or
  // an object with a non-negative id.
  const Case cases[] = {
      {"unknown method", "restart", "{}", "unknown_method", "unknown method 'restart'"},
      {"method in other case", "LS", "", "unknown_method", "unknown method 'LS'"},
      {"ls without params", "ls", "", "", ""},
      {"ls with null params", "ls", "null", "", ""},
      {"ls with null target", "ls", R"({"target":null})", "", ""},
      {"ls with params not an object", "ls", "[]", "invalid_params", "invalid type: sequence, expected ls params"},
      {"why without target", "why", "{}", "invalid_params", "missing field `target`"},
      {"screen without params", "screen", "", "invalid_params", "missing field `target`"},
      {"target a number", "why", R"({"target":7})", "invalid_params",
       "target: data did not match any variant of untagged enum Wire"},
      {"target id negative", "why", R"({"target":{"id":-7}})", "invalid_params",
       "target: data did not match any variant of untagged enum Wire"},
      {"target text refused", "screen", R"({"target":"a//b"})", "invalid_params",
       "target: invalid target: invalid task path: pattern contains empty component"},
      {"target id with extra member", "why", R"({"target":{"id":7,"name":"web"}})", "", ""},
      {"attach width too wide", "attach", R"({"target":"w","width":70000,"height":1})", "invalid_params",
       "width: invalid value: integer `70000`, expected u16"},
      {"attach width negative", "attach", R"({"target":"w","width":-1,"height":1})", "invalid_params",
       "width: invalid value: integer `-1`, expected u16"},
      {"attach without height", "attach", R"({"target":"w","width":80})", "invalid_params",
       "missing field `height`"},
      {"attach until_exit not a boolean", "attach", R"({"target":"w","width":1,"height":1,"until_exit":1})",
       "invalid_params", "until_exit: invalid type: integer `1`, expected a boolean"},
      {"upgrade without binary", "upgrade", "", "invalid_params", "missing field `binary`"},
      {"command without params", "command", "", "invalid_params", "missing field `command`"},
      {"command with unknown verb", "command", R"({"command":"explode"})", "invalid_params",
       "unknown variant `explode`, expected one of `batch`, `down`, `quit`, `up`, `start`, `stop`, `kill`, `veto`, "
       "`restart`, `force-restart`, `add`, `remove`, `rename`, `duplicate`"},
  };
  for (const auto& c : cases) {
    // An empty params string stands for absent params, passed as a default-constructed Json rather
    // than parsed, which is how 'ls without params' differs from 'ls with null params'.
    Json params = c.params.empty() ? Json() : parse(c.params);
    auto r = parse_request(c.method, params);
    if (c.code.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), (RpcError{c.code, c.message})) << c.name;
    }
  }
  // Acceptance alone is not enough for the lenient cases, so these check what they read as: the id
  // target with a stray name still means task 7, and absent and empty-object params both give an
  // ls with no target.
  auto with_extra = parse_request("why", parse(R"({"target":{"id":7,"name":"web"}})"));
  EXPECT_EQ(*with_extra, RpcRequest{WhyParams{Target::of_id(TaskId{7})}});
  EXPECT_EQ(*parse_request("ls", Json()), RpcRequest{LsParams{}});
  EXPECT_EQ(*parse_request("ls", Json::object()), RpcRequest{LsParams{}});
}

// Builds an RpcState with no reason, the fourth member; exit code and signal stay absent unless
// given.
RpcState state(std::string s, std::optional<int32_t> code = std::nullopt, std::optional<int32_t> signal = std::nullopt) {
  return RpcState{std::move(s), code, signal, std::nullopt};
}

// Each result record: its exact text, and read back to the same value.
template <class T>
void expect_round_trip(const T& value, std::string_view json, const char* name) {
  // dump must match byte for byte, so member order and the leaving out of absent members are both
  // fixed by this check.
  EXPECT_EQ(value.to_json().dump(), json) << name;
  auto back = T::from_value(parse(json));
  ASSERT_TRUE(back) << name << ": " << back.error().full();
  EXPECT_EQ(*back, value) << name;
}

// Optional members such as label, exit_code, signal, reason and saved_pin appear only when set,
// while lists are written even when empty. matched takes the full u64 range, up to
// 18446744073709551615, written as a plain integer.
TEST(Results, ExactBytes) {
  expect_round_trip(ActResult{0}, R"({"matched":0})", "no match is an answer");
  expect_round_trip(ActResult{18446744073709551615u}, R"({"matched":18446744073709551615})", "matched max");
  expect_round_trip(QuitResult{12500}, R"({"stop_within_ms":12500})", "quit");
  expect_round_trip(ScreenResult{"\x1b[1mhi\x1b[0m\n"}, R"({"screen":"\u001b[1mhi\u001b[0m\n"})", "screen");
  expect_round_trip(UpgradeResult{"0.10.1"}, R"({"version":"0.10.1"})", "upgrade");
  expect_round_trip(RpcTaskInfo{1, "@zurno/console", std::nullopt, state("running")},
                    R"({"id":1,"path":"@zurno/console","state":"running"})", "task without label");
  expect_round_trip(RpcTaskInfo{2, "web", "Web server", state("exited", 1, 9)},
                    R"({"id":2,"path":"web","label":"Web server","state":"exited","exit_code":1,"signal":9})",
                    "task with label and both exit fields");
  expect_round_trip(TaskListResult{{RpcTaskInfo{1, "a", std::nullopt, state("idle")},
                                    RpcTaskInfo{2, "b", std::nullopt, RpcState{"exited", std::nullopt, 15,
                                                                               "ready_timeout"}}}},
                    R"({"tasks":[{"id":1,"path":"a","state":"idle"},{"id":2,"path":"b","state":"exited","signal":15,"reason":"ready_timeout"}]})",
                    "task list");
  expect_round_trip(TaskListResult{}, R"({"tasks":[]})", "empty list");

  // The positional booleans are wanted, supported, vetoed, pinned and saved_pin, in that order, as
  // the expected text shows; saved_pin is false here and so is not written.
  RpcWhy why{7,     "web", state("backoff", 1), true, false, false, true, false, {"api", "@x/y"},
             {RpcWhyDep{"db", state("ready"), true, true}, RpcWhyDep{"cache", state("done", 0), false, false}},
             3};
  expect_round_trip(why,
                    R"({"id":7,"path":"web","state":"backoff","exit_code":1,"wanted":true,"supported":false,)"
                    R"("vetoed":false,"pinned":true,"required_by":["api","@x/y"],"deps":[{"path":"db","state":"ready",)"
                    R"("wanted":true,"satisfied":true},{"path":"cache","state":"done","exit_code":0,"wanted":false,)"
                    R"("satisfied":false}],"attempts":3})",
                    "why without saved pin");
  // saved_pin appears only when true, so setting it adds the member, while required_by and deps,
  // once emptied, still appear as [].
  why.saved_pin = true;
  why.deps.clear();
  why.required_by.clear();
  expect_round_trip(why,
                    R"({"id":7,"path":"web","state":"backoff","exit_code":1,"wanted":true,"supported":false,)"
                    R"("vetoed":false,"pinned":true,"saved_pin":true,"required_by":[],"deps":[],"attempts":3})",
                    "why with saved pin");
}

// Whether the record reads, without the value.
template <class T>
Result<void> reads(const Json& value) {
  // Drops the read value so readers of different record types share one function-pointer type in
  // the case table.
  auto r = T::from_value(value);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Readers ignore unknown members and treat a null label as absent. Errors name the member they
// arose in, nested ones by the outer member ('tasks: ', 'deps: '), and full() gives that whole
// text.
TEST(Results, Reading) {
  struct Case {
    const char* name;
    Result<void> (*read)(const Json&);
    std::string json;
    std::string error;  // empty: reads
  };
  auto act = &reads<ActResult>;
  auto task = &reads<RpcTaskInfo>;
  auto list = &reads<TaskListResult>;
  auto why = &reads<RpcWhy>;
  auto quit = &reads<QuitResult>;
  // Every member a why record needs except attempts, so cases can add attempts, or leave it out,
  // after it.
  const std::string why_base = R"("id":1,"path":"w","state":"idle","wanted":false,"supported":false,"vetoed":false,"pinned":false,"required_by":[],"deps":[])";
  const Case cases[] = {
      {"matched with extra members", act, R"({"matched":2,"note":"x"})", ""},
      {"matched missing", act, R"({})", "missing field `matched`"},
      {"matched negative", act, R"({"matched":-1})", "matched: invalid value: integer `-1`, expected u64"},
      {"matched fraction", act, R"({"matched":1.5})", "matched: invalid type: floating point `1.5`, expected u64"},
      {"result not an object", act, "null", "invalid type: null, expected struct ActResult"},
      {"stop bound as a string", quit, R"({"stop_within_ms":"5"})",
       "stop_within_ms: invalid type: string \"5\", expected u64"},
      {"task without label", task, R"({"id":1,"path":"a","state":"idle"})", ""},
      {"task with null label", task, R"({"id":1,"path":"a","label":null,"state":"idle"})", ""},
      {"task without state", task, R"({"id":1,"path":"a"})", "missing field `state`"},
      {"task with unknown members", task, R"({"id":1,"path":"a","state":"idle","cpu":3})", ""},
      {"task label a number", task, R"({"id":1,"path":"a","label":5,"state":"idle"})",
       "label: invalid type: integer `5`, expected a string"},
      {"task signal fraction", task, R"({"id":1,"path":"a","state":"exited","signal":9.5})",
       "signal: invalid type: floating point `9.5`, expected i32"},
      {"list without tasks", list, R"({})", "missing field `tasks`"},
      {"list with a bad task", list, R"({"tasks":[{"id":1,"path":"a","state":"idle"},{"id":2}]})",
       "tasks: missing field `path`"},
      {"why without saved_pin", why, "{" + why_base + R"(,"attempts":0})", ""},
      {"why without attempts", why, "{" + why_base + "}", "missing field `attempts`"},
      {"why attempts too wide", why, "{" + why_base + R"(,"attempts":4294967296})",
       "attempts: invalid value: integer `4294967296`, expected u32"},
      {"why dep without satisfied", why,
       R"({"id":1,"path":"w","state":"idle","wanted":false,"supported":false,"vetoed":false,"pinned":false,"required_by":[],"deps":[{"path":"d","state":"idle","wanted":true}],"attempts":0})",
       "deps: missing field `satisfied`"},
  };
  for (const auto& c : cases) {
    auto r = c.read(parse(c.json));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().full();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().full(), c.error) << c.name;
    }
  }
  // A why record without saved_pin reads as false, and a null label reads as no label rather than
  // as an empty one.
  auto no_pin = RpcWhy::from_value(parse("{" + why_base + R"(,"attempts":0})"));
  ASSERT_TRUE(no_pin);
  EXPECT_FALSE(no_pin->saved_pin);
  auto no_label = RpcTaskInfo::from_value(parse(R"({"id":1,"path":"a","label":null,"state":"idle"})"));
  ASSERT_TRUE(no_label);
  EXPECT_FALSE(no_label->label);
}

}  // namespace
}  // namespace zurno::protocol

namespace zurno::protocol {
namespace {

// A script path that is not UTF-8 cannot travel: the request is refused before anything is queued.
TEST(RpcRequest, ScriptPathThatIsNotUtf8IsRefusedBeforeSending) {
  // The byte 0xff never occurs in valid UTF-8, so the path cannot be written as a JSON string;
  // encode_ctl must return an error instead of text.
  command::AddSpec spec;
  spec.target = *kernel::parse_target("job");
  spec.program.value = cfg::CmdOrScript::Script{"/tmp/\xff.js"};
  Request request = Request::from_rpc(RpcRequest{command::Command::make_add(std::move(spec))});
  request.id = 1;
  auto text = encode_ctl(request);
  ASSERT_FALSE(text);
  // Only the prefix is fixed; the reason after it comes from the encoder.
  EXPECT_TRUE(text.error().full().starts_with("cannot encode control message: ")) << text.error().full();
}

}  // namespace
}  // namespace zurno::protocol
