#include "json/strict_json.hpp"


#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zurno::json {
namespace {

TEST(StrictJson, ParsesNestedDocumentsKeepingKeyOrderAndNumberKinds) {
  auto doc = parse_strict(R"({"b": 1, "a": [1.0, -2, 18446744073709551615, null, "x", {"k": true}]})");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->begin().key(), "b");
  const Json& arr = (*doc)["a"];
  EXPECT_TRUE(arr[0].is_number_float());
  EXPECT_TRUE(arr[1].is_number_integer());
  EXPECT_EQ(arr[2].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(arr[5]["k"].get<bool>());
}

TEST(StrictJson, RefusesDuplicatesDeepNestingAndMalformedText) {
  struct Case {
    std::string text;
    std::string message_part;
  } cases[] = {
      {R"({"a": 1, "a": 2})", "duplicate field `a`"},
      {R"({"x": {"id": 1, "id": 1}})", "duplicate field `id`"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
      {R"({"a": )", "syntax error"},
      {"[1, 2] trailing", "syntax error"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.message_part), std::string::npos)
        << c.text << " -> " << r.error().message();
  }
  EXPECT_TRUE(parse_strict(std::string(100, '[') + std::string(100, ']')));
}

// A NUL byte would otherwise end the text early: whatever follows it would go unread.
TEST(StrictJson, RefusesANulByteOutsideAStringEscape) {
  using namespace std::string_literals;
  const std::string cases[] = {
      "{\"command\":\"up\"}\0{\"command\":\"down\"}"s,
      "{}\0anything"s,
      "{}\0"s,
      "\0{}"s,
      "{\"a\":\0 1}"s,
      "[\"x\0y\"]"s,
  };
  for (const auto& text : cases) {
    auto r = parse_strict(text);
    EXPECT_FALSE(r) << "accepted text with a NUL at " << text.find('\0');
  }
  auto escaped = parse_strict(R"(["x\u0000y"])");
  ASSERT_TRUE(escaped) << escaped.error().message();
  EXPECT_EQ((*escaped)[0].get<std::string>(), "x\0y"s);
}

// A client controls the size of one object on the wire: reading it must stay linear.
TEST(StrictJson, ReadsOneObjectWithManyKeysInLinearTime) {
  constexpr int kKeys = 100'000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) text += fmt::format("{}\"key{}\":{}", i ? "," : "", i, i);
  JsonWork work;
  auto doc = parse_strict(text + "}", kMaxDepth, &work);
  ASSERT_TRUE(doc) << doc.error().message();
  // A scan of the keys so far for each new key would be 5e9 steps.
  EXPECT_LE(work.member_steps, size_t(4 * kKeys));
  EXPECT_EQ(doc->size(), size_t(kKeys));
  EXPECT_EQ(doc->begin().key(), "key0");
  EXPECT_EQ((*doc)["key99999"].get<int>(), 99999);

  auto dup = parse_strict(text + ",\"key500\":1}");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate field `key500`");
}

TEST(StrictJson, MessagesFollowTheRecordReaderWording) {
  std::string_view two[] = {"a", "b"};
  std::string_view three[] = {"start", "stop", "kill"};
  EXPECT_EQ(missing_field("command"), "missing field `command`");
  EXPECT_EQ(duplicate_field("command"), "duplicate field `command`");
  EXPECT_EQ(unknown_variant("bogus", three), "unknown variant `bogus`, expected one of `start`, `stop`, `kill`");
  EXPECT_EQ(unknown_field("c", two), "unknown field `c`, expected `a` or `b`");
  EXPECT_EQ(invalid_type(Json("x"), "u64"), "invalid type: string \"x\", expected u64");
  EXPECT_EQ(invalid_type(Json::array(), "a string"), "invalid type: sequence, expected a string");
}

TEST(StrictJson, TypedReadsCheckRangeAndKind) {
  EXPECT_EQ(read<uint16_t>(Json(65535)).value(), 65535);
  EXPECT_EQ(read<uint16_t>(Json(65536)).error().message(), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(read<uint64_t>(Json(-1)).error().message(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read<int32_t>(Json(1.5)).error().message(), "invalid type: floating point `1.5`, expected i32");
  EXPECT_EQ(read<bool>(Json(1)).error().message(), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read<int32_t>(Json(-7)).value(), -7);
}

TEST(StrictJson, ObjectReaderRefusesUnknownKeysAndReportsMissingOnes) {
  auto doc = parse_strict(R"({"id": 3, "label": null})").value();
  auto rec = ObjectReader::open(doc, {"id", "label", "tags"});
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->field<uint64_t>("id").value(), 3u);
  EXPECT_FALSE(rec->optional<std::string>("label").value().has_value());
  EXPECT_EQ(rec->field<std::string>("tags").error().message(), "missing field `tags`");
  auto bad = ObjectReader::open(doc, {"id"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown field `label`, expected `id`");
  EXPECT_FALSE(ObjectReader::open(Json(5), {"id"}, "struct Task"));
}

}  // namespace
}  // namespace zurno::json

namespace zurno::json {
namespace {

TEST(StrictJson, StreamsTheElementsOfOneTopLevelArray) {
  std::vector<std::string> seen;
  auto sink = [&](Json&& element, const Members& so_far) {
    std::string keys;
    for (const auto& [k, v] : so_far) keys += k + " ";
    seen.push_back(element.dump() + " after " + keys);
  };
  auto doc = parse_strict_streaming(R"({"a":1,"items":[{"x":[1,2]},3,[4]],"b":{"items":[5]}})", "items", sink);
  ASSERT_TRUE(doc) << doc.error().full();
  EXPECT_EQ(doc->dump(), R"({"a":1,"items":[],"b":{"items":[5]}})");
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"x":[1,2]} after a items )", "3 after a items ", "[4] after a items "}));

  seen.clear();
  auto scalar = parse_strict_streaming(R"({"items":7})", "items", sink);
  ASSERT_TRUE(scalar);
  EXPECT_EQ(scalar->dump(), R"({"items":7})");
  EXPECT_TRUE(seen.empty());

  // Arrays under the packed key inside streamed elements become the bytes their elements packed
  // into; the same key outside the streamed elements is left alone.
  PackedArrays packed{"rows", [](Json&& element, std::vector<std::uint8_t>& bytes) {
                        bytes.push_back(static_cast<std::uint8_t>(element.get<int>()));
                      }};
  seen.clear();
  auto with_rows = parse_strict_streaming(R"({"rows":[9],"items":[{"g":{"rows":[1,2,3]}},{"rows":[]}]})", "items",
                                          sink, &packed);
  ASSERT_TRUE(with_rows) << with_rows.error().full();
  EXPECT_EQ(with_rows->dump(), R"({"rows":[9],"items":[]})");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].substr(0, seen[0].find(" after")), R"({"g":{"rows":{"bytes":[1,2,3],"subtype":null}}})");
  EXPECT_EQ(seen[1].substr(0, seen[1].find(" after")), R"({"rows":{"bytes":[],"subtype":null}})");

  // A repeated key inside a streamed element, and malformed text after it, still fail the parse.
  for (std::string_view bad : {R"({"items":[{"x":1,"x":2}]})", R"({"items":[{"x":1}],})"}) {
    EXPECT_FALSE(parse_strict_streaming(bad, "items", sink)) << bad;
  }
}

}  // namespace
}  // namespace zurno::json
