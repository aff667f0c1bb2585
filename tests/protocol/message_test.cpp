/*
 * Tests the control-message layer: exact JSON for each CtlMsg kind, and the round trip back
 * through decode_ctl. It also covers mapping kernel task states to RpcState, strict payload
 * decoding with its exact error texts, absent and null members read alike, and the text and debug
 * helpers of Bye, RpcError and messages. The hello handshake is tested from both the runner and
 * the client side. Client-side cases feed prepared frames through reader_over and capture the
 * client's writes through writer_into.
 */
#include <gtest/gtest.h>

#include "protocol/conn.hpp"
#include "protocol/fake_stream.hpp"
#include "protocol/message.hpp"

namespace zurno::protocol {
namespace {

using namespace testing;

// The parse result is dereferenced unchecked, so only valid JSON literals may be passed in.
Json parse(std::string_view text) { return *json::parse_strict(text); }

// Builds an RpcState for state "exited" with the given exit code, leaving signal and reason empty.
RpcState exited(int32_t code) { return RpcState{"exited", code, std::nullopt, std::nullopt}; }

TEST(CtlMsg, ExactBytesOfEveryKind) {
  struct Case {
    const char* name;
    CtlMsg message;
    std::string json;
  };
  const Case cases[] = {
      {"current hello", Hello::current(),
       R"({"type":"hello","protocol":1,"version":"0.10.1","app":"zurno 0.10.1","features":[]})"},
      {"hello with features", Hello{3, "9", "x", {"a", "b"}},
       R"({"type":"hello","protocol":3,"version":"9","app":"x","features":["a","b"]})"},
      {"request without params", Request{1, "ls", nullptr}, R"({"type":"request","id":1,"method":"ls"})"},
      {"request with params", Request{18446744073709551615u, "why", parse(R"({"target":"web"})")},
       R"({"type":"request","id":18446744073709551615,"method":"why","params":{"target":"web"}})"},
      {"request with empty object params", Request{2, "x", Json::object()},
       R"({"type":"request","id":2,"method":"x","params":{}})"},
      {"response with result", Response::ok(1, parse(R"({"matched":0})")),
       R"({"type":"response","id":1,"result":{"matched":0}})"},
      {"response with error", Response::fail(2, RpcError::from_strs("no_match", "")),
       R"({"type":"response","id":2,"error":{"code":"no_match","message":""}})"},
      {"response with neither", Response{3, std::nullopt, std::nullopt}, R"({"type":"response","id":3})"},
      {"event", Event{"input", parse(R"({"kind":"resize","width":80,"height":24})")},
       R"({"type":"event","name":"input","params":{"kind":"resize","width":80,"height":24}})"},
      {"event without params", Event{"screen", nullptr}, R"({"type":"event","name":"screen"})"},
      {"bye quit", Bye{"quit", "", std::nullopt, std::nullopt}, R"({"type":"bye","code":"quit"})"},
      {"bye refusing", Bye{"unsupported_protocol", "nope", std::nullopt, std::nullopt},
       R"({"type":"bye","code":"unsupported_protocol","message":"nope"})"},
      {"bye task exited", Bye{"task_exited", "", exited(3), "$ done\r\n"},
       R"({"type":"bye","code":"task_exited","state":{"state":"exited","exit_code":3},"screen":"$ done\r\n"})"},
      {"text that needs escaping", Bye{"quit", "a\"b\\c\u00e9\x01", std::nullopt, std::nullopt},
       "{\"type\":\"bye\",\"code\":\"quit\",\"message\":\"a\\\"b\\\\c\u00e9\\u0001\"}"},
  };
  // Each case is encoded, compared to its expected text, then decoded and compared to the original
  // message.
  for (const auto& c : cases) {
    auto text = encode_ctl(c.message);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.json) << c.name;
    // decode_ctl takes parsed Json, so the round trip goes through the strict parser first.
    auto back = decode_ctl(parse(*text));
    ASSERT_TRUE(back) << c.name << ": " << back.error().message;
    // Empty params travel as such; only null ones are left out.
    EXPECT_EQ(*back, c.message) << c.name;
  }
}

TEST(RpcState, FromTaskState) {
  using kernel::ExitInfo;
  using kernel::TaskState;
  using K = TaskState::Kind;
  struct Case {
    TaskState state;
    std::string json;
  };
  // exit_code is written only for the exited and done states in these cases. Running with an
  // ExitInfo of 1 writes the state alone. A signal replaces the exit code, and the ready-timeout
  // flag adds reason "ready_timeout". An empty ExitInfo adds nothing.
  const Case cases[] = {
      {TaskState::idle(), R"({"state":"idle"})"},
      {TaskState::of(K::Ready), R"({"state":"ready"})"},
      {TaskState::with_exit(K::Running, ExitInfo{1, std::nullopt, false}), R"({"state":"running"})"},
      {TaskState::with_exit(K::Exited, ExitInfo{1, std::nullopt, false}), R"({"state":"exited","exit_code":1})"},
      {TaskState::with_exit(K::Done, ExitInfo{0, std::nullopt, false}), R"({"state":"done","exit_code":0})"},
      {TaskState::with_exit(K::Backoff, ExitInfo{std::nullopt, 9, false}), R"({"state":"backoff","signal":9})"},
      {TaskState::with_exit(K::Exited, ExitInfo{std::nullopt, 15, true}),
       R"({"state":"exited","signal":15,"reason":"ready_timeout"})"},
      {TaskState::with_exit(K::Exited, ExitInfo{}), R"({"state":"exited"})"},
  };
  for (const auto& c : cases) {
    // write_into fills an existing object, so the test starts from an empty one.
    Json j = Json::object();
    RpcState::from_task_state(c.state).write_into(j);
    EXPECT_EQ(j.dump(), c.json);
    // from_flat must read the written object back into the same RpcState.
    EXPECT_EQ(RpcState::from_flat(j), RpcState::from_task_state(c.state)) << c.json;
  }
}

// Control payloads as the frame reader sees them: accepted, skipped or refused with a message.
TEST(CtlMsg, StrictReading) {
  struct Case {
    const char* name;
    std::string payload;
    // Empty: decodes. A '*' stands for any text (the JSON reader's own wording).
    std::string error;
  };
  // Together with the outer object, nested(n) gives a depth of n+1. So nested(126) is 127 levels
  // deep and nested(127) is 128 levels, which is past the limit.
  auto nested = [](int arrays) {
    return R"({"type":"event","name":"x","params":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  // Failures of the text itself carry "invalid control frame": syntax, depth, duplicate members,
  // bad UTF-8, NUL bytes and trailing bytes. JSON whose shape does not fit a message carries
  // "malformed control message", with the member path prefixed, as in "state: exit_code:". Unknown
  // members are ignored. Both 1.0 and 1e0 count as floats, shown as `1.0`. An id past u64 is read
  // as floating point, not reported as out of range. The NUL payloads pass explicit lengths of 31
  // and 26 so the strings keep their embedded NUL.
  const Case cases[] = {
      {"minimal hello", R"({"type":"hello","protocol":1})", ""},
      {"unknown members", R"({"type":"hello","protocol":1,"warnings":["x"],"more":{"a":null}})", ""},
      {"null optional result", R"({"type":"response","id":1,"result":null,"error":null})", ""},
      {"whitespace around", " \n{\"type\":\"bye\",\"code\":\"quit\"}\t\r\n ", ""},
      {"127 levels deep", nested(126), ""},
      {"128 levels deep", nested(127), "invalid control frame: recursion limit exceeded"},
      {"empty", "", "invalid control frame: *unexpected end of input"},
      {"trailing data", R"({"type":"bye","code":"quit"} {})", "invalid control frame: *expected end of input"},
      {"duplicate member", R"({"type":"bye","code":"a","code":"b"})", "invalid control frame: duplicate field `code`"},
      {"duplicate type", R"({"type":"bye","type":"hello","code":"a"})", "invalid control frame: duplicate field `type`"},
      {"invalid UTF-8", "{\"type\":\"bye\",\"code\":\"\xff\"}", "invalid control frame: *ill-formed UTF-8"},
      {"NUL after the value", std::string("{\"type\":\"bye\",\"code\":\"quit\"}\0{}", 31), "invalid control frame: *NUL"},
      {"NUL inside a string", std::string("{\"type\":\"bye\",\"code\":\"q\0\"}", 26), "invalid control frame: *NUL"},
      {"byte outside a string", "{\"type\":\"bye\",\"code\":\"quit\"}\xc3\xa9", "invalid control frame: *"},
      {"not an object", "[1]",
       "malformed control message: invalid type: sequence, expected internally tagged enum CtlMsg"},
      {"no type", R"({"protocol":1})", "malformed control message: missing field `type`"},
      {"numeric type", R"({"type":0,"protocol":1})",
       "malformed control message: type: invalid type: integer `0`, expected a string"},
      {"hello without protocol", R"({"type":"hello","version":"1"})",
       "malformed control message: missing field `protocol`"},
      {"string protocol", R"({"type":"hello","protocol":"1"})",
       "malformed control message: protocol: invalid type: string \"1\", expected u32"},
      {"negative protocol", R"({"type":"hello","protocol":-1})",
       "malformed control message: protocol: invalid value: integer `-1`, expected u32"},
      {"fractional protocol", R"({"type":"hello","protocol":1.0})",
       "malformed control message: protocol: invalid type: floating point `1.0`, expected u32"},
      {"exponent protocol", R"({"type":"hello","protocol":1e0})",
       "malformed control message: protocol: invalid type: floating point `1.0`, expected u32"},
      {"protocol too wide", R"({"type":"hello","protocol":4294967296})",
       "malformed control message: protocol: invalid value: integer `4294967296`, expected u32"},
      {"null version", R"({"type":"hello","protocol":1,"version":null})",
       "malformed control message: version: invalid type: null, expected a string"},
      {"feature not a string", R"({"type":"hello","protocol":1,"features":[1]})",
       "malformed control message: features: invalid type: integer `1`, expected a string"},
      {"fractional id", R"({"type":"request","id":1.0,"method":"ls"})",
       "malformed control message: id: invalid type: floating point `1.0`, expected u64"},
      {"negative id", R"({"type":"request","id":-1,"method":"ls"})",
       "malformed control message: id: invalid value: integer `-1`, expected u64"},
      {"id beyond u64", R"({"type":"response","id":18446744073709551616})",
       "malformed control message: id: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"request without method", R"({"type":"request","id":1})", "malformed control message: missing field `method`"},
      {"error without code", R"({"type":"response","id":1,"error":{"message":"x"}})",
       "malformed control message: error: missing field `code`"},
      {"event name not a string", R"({"type":"event","name":true})",
       "malformed control message: name: invalid type: boolean `true`, expected a string"},
      {"bye message null", R"({"type":"bye","code":"quit","message":null})",
       "malformed control message: message: invalid type: null, expected a string"},
      {"bye state without state", R"({"type":"bye","code":"task_exited","state":{"exit_code":1}})",
       "malformed control message: state: missing field `state`"},
      {"bye exit code too wide", R"({"type":"bye","code":"x","state":{"state":"exited","exit_code":2147483648}})",
       "malformed control message: state: exit_code: invalid value: integer `2147483648`, expected i32"},
  };
  for (const auto& c : cases) {
    // decode_ctl_payload takes raw frame bytes, so one call covers both the JSON reading and the
    // shape checks. Every accepted case must also yield an engaged value.
    auto r = decode_ctl_payload(c.payload);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().full();
      EXPECT_TRUE(*r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // With a '*', the error must start with the text before the star and contain the text after
      // it. The search for the second part starts at the star's offset. For example, "invalid
      // control frame: *NUL" needs that prefix and "NUL" somewhere later.
      auto star = c.error.find('*');
      if (star == std::string::npos) {
        EXPECT_EQ(r.error().full(), c.error) << c.name;
      } else {
        std::string text = r.error().full();
        EXPECT_TRUE(text.starts_with(c.error.substr(0, star)) &&
                    text.find(c.error.substr(star + 1), star) != std::string::npos)
            << c.name << ": " << text;
      }
    }
  }
}

TEST(CtlMsg, AbsentAndNullReadAlike) {
  // Absent version, app and features decode as empty strings and an empty list.
  auto hello = decode_ctl(parse(R"({"type":"hello","protocol":1})"));
  ASSERT_TRUE(hello);
  EXPECT_EQ(std::get<Hello>(*hello), (Hello{1, "", "", {}}));

  auto a = decode_ctl(parse(R"({"type":"request","id":4,"method":"ls"})"));
  // A null params and an absent params decode to equal requests, both holding Json null.
  auto b = decode_ctl(parse(R"({"type":"request","id":4,"method":"ls","params":null})"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(std::get<Request>(*a).params.is_null());

  // A null result decodes to an empty optional, not to a Json null.
  auto response = decode_ctl(parse(R"({"type":"response","id":1,"result":null})"));
  ASSERT_TRUE(response);
  EXPECT_FALSE(std::get<Response>(*response).result);

  // A null state and a null screen read as absent, like the optional members above.
  auto bye = decode_ctl(parse(R"({"type":"bye","code":"quit","state":null,"screen":null})"));
  ASSERT_TRUE(bye);
  EXPECT_EQ(std::get<Bye>(*bye), (Bye{"quit", "", std::nullopt, std::nullopt}));

  // An unrecognised type is refused with its own kind, UnknownType, rather than as a malformed
  // message.
  auto unknown = decode_ctl(parse(R"({"type":"ping"})"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, DecodeError::Kind::UnknownType);
}

TEST(CtlMsg, ByeAndErrorTexts) {
  // reason_text gives the code alone when the message is empty, otherwise "message (code)".
  EXPECT_EQ((Bye{"quit", "", std::nullopt, std::nullopt}.reason_text()), "quit");
  EXPECT_EQ((Bye{"unsupported_protocol", "too new", std::nullopt, std::nullopt}.reason_text()),
            "too new (unsupported_protocol)");
  // text() gives the message when it is non-empty, otherwise the code.
  EXPECT_EQ(RpcError::from_strs("no_match", "").text(), "no_match");
  EXPECT_EQ(RpcError::from_strs("busy", "an upgrade is in progress").text(), "an upgrade is in progress");
  // internal and bad_target only fill in the matching code next to the given message.
  EXPECT_EQ(RpcError::internal("boom"), (RpcError{"internal", "boom"}));
  EXPECT_EQ(RpcError::bad_target("runner qualifiers are resolved by the client"),
            (RpcError{"bad_target", "runner qualifiers are resolved by the client"}));
}

TEST(CtlMsg, DebugForm) {
  // The debug form wraps the struct form in the variant's name. Optionals print as Some(...) or
  // None, and Json prints compactly.
  EXPECT_EQ(debug_form(Response::ok(1, parse(R"({"a":1})"))),
            R"(Response(Response { id: 1, result: Some({"a":1}), error: None }))");
  EXPECT_EQ(debug_form(Bye{"task_exited", "", exited(1), "s"}),
            R"(Bye(Bye { code: "task_exited", message: "", state: Some(RpcState { state: "exited", exit_code: Some(1), signal: None, reason: None }), screen: Some("s") }))");
  EXPECT_EQ(debug_form(Hello::current()),
            R"(Hello(Hello { protocol: 1, version: "0.10.1", app: "zurno 0.10.1", features: [] }))");
}

TEST(Handshake, RunnerSide) {
  // Protocol 1 is accepted whatever the client's version, app or features, and the answer is the
  // runner's own current hello.
  auto pass = check_client_hello(Hello{1, "", "", {}});
  ASSERT_TRUE(std::holds_alternative<Hello>(pass));
  EXPECT_EQ(std::get<Hello>(pass), Hello::current());
  // Any other protocol is answered with an unsupported_protocol Bye naming both protocols and the
  // client's app.
  auto other = check_client_hello(Hello{2, "9.9", "zurno 9.9", {"x"}});
  ASSERT_TRUE(std::holds_alternative<Bye>(other));
  EXPECT_EQ(std::get<Bye>(other),
            (Bye{"unsupported_protocol", "runner speaks protocol 1, client (zurno 9.9) speaks 2", std::nullopt,
                 std::nullopt}));
}

// The client's hello against a runner that answers with the given bytes.
TEST(Handshake, ClientSide) {
  struct Case {
    const char* name;
    std::string answer;  // control JSON
    std::string error;   // empty: passes
  };
  // A Bye answer becomes "runner refused connection: " plus its reason_text. A hello with another
  // protocol names the runner's app and how to restart it. Any other message kind is shown in its
  // debug form. A decode error passes through unchanged.
  const Case cases[] = {
      {"minimal hello", R"({"type":"hello","protocol":1})", ""},
      {"hello with extras", R"({"type":"hello","protocol":1,"version":"2","app":"zurno 2","features":["f"],"x":1})",
       ""},
      {"refused", R"({"type":"bye","code":"unsupported_protocol","message":"runner speaks protocol 1, client (zurno 0.10.1) speaks 2"})",
       "runner refused connection: runner speaks protocol 1, client (zurno 0.10.1) speaks 2 (unsupported_protocol)"},
      {"bare bye", R"({"type":"bye","code":"quit"})", "runner refused connection: quit"},
      {"other protocol", R"({"type":"hello","protocol":2,"app":"zurno 2.0"})",
       "runner (zurno 2.0) speaks protocol 2, this binary speaks 1; restart it with `zurno runner stop && zurno up`"},
      {"response first", R"({"type":"response","id":1,"result":{}})",
       "expected hello from runner, got Response(Response { id: 1, result: Some({}), error: None })"},
      {"malformed", R"({"type":"hello","protocol":-1})",
       "malformed control message: protocol: invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    // The runner's side supplies exactly one frame holding the answer text.
    auto [reader, src] = reader_over(ctx, {frame_bytes(0, c.answer)});
    auto [writer, sink] = writer_into(ctx);
    auto r = run(ctx, client_hello(reader, writer));
    // The client writes its own current hello first in every case, even when the answer then
    // fails.
    EXPECT_EQ(sink->written, frame_bytes(0, *encode_ctl(Hello::current()))) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().full();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().full(), c.error) << c.name;
    }
  }
  asio::io_context ctx;
  // With no frames at all, the end of input before any answer is reported as "connection closed".
  auto [reader, src] = reader_over(ctx, {});
  auto [writer, sink] = writer_into(ctx);
  auto closed = run(ctx, client_hello(reader, writer));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().full(), "connection closed");
}

// A client whose protocol the runner refuses ends with the runner's message and code.
TEST(Handshake, RefusalEndToEnd) {
  asio::io_context ctx;
  // The refusal is produced by the runner-side check itself, so the runner's encoding and the
  // client's reading are tested together.
  auto bye = std::get<Bye>(check_client_hello(Hello{2, "", "zurno 2.0", {}}));
  auto [reader, src] = reader_over(ctx, {frame_bytes(0, *encode_ctl(bye))});
  auto [writer, sink] = writer_into(ctx);
  auto r = run(ctx, client_hello(reader, writer));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "runner refused connection: runner speaks protocol 1, client (zurno 2.0) speaks 2 (unsupported_protocol)");
}

}  // namespace
}  // namespace zurno::protocol
