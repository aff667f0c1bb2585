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


// A tree's values with their kinds: nlohmann's `==` takes 1, 1u and 1.0 for equal.
std::string kinds(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: {
      std::string out = "{";
      for (auto it = j.begin(); it != j.end(); ++it) out += it.key() + ":" + kinds(it.value()) + ",";
      return out + "}";
    }
    case Json::value_t::array: {
      std::string out = "[";
      for (const auto& e : j) out += kinds(e) + ",";
      return out + "]";
    }
    case Json::value_t::number_integer:
      return "i" + j.dump();
    case Json::value_t::number_unsigned:
      return "u" + j.dump();
    case Json::value_t::number_float:
      return "f" + j.dump();
    default:
      return j.dump();
  }
}

// Packs an element as its text and a comma, so that each entry shows.
void pack_text(Json&& element, std::vector<std::uint8_t>& bytes) {
  for (char c : element.dump() + ",") bytes.push_back(static_cast<std::uint8_t>(c));
}

// Packs the arrays under `rows` in `j` with `pack_text`, innermost first.
void pack_rows(Json& j) {
  if (j.is_array()) {
    for (auto& e : j) pack_rows(e);
    return;
  }
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    pack_rows(it.value());
    if (it.key() != "rows" || !it.value().is_array()) continue;
    std::vector<std::uint8_t> bytes;
    for (auto& e : it.value()) pack_text(std::move(e), bytes);
    it.value() = Json::binary(std::move(bytes));
  }
}

// What the streaming reading of `items` with packed `rows` gives, made from the tree reading: the
// top-level array's elements taken out, each with its `rows` packed.
struct Streamed {
  Json document;
  std::vector<std::string> elements;  // by `kinds`
};
Streamed streamed_from_tree(Json tree) {
  Streamed out;
  if (tree.is_object() && tree.contains("items") && tree["items"].is_array()) {
    for (auto& e : tree["items"]) {
      pack_rows(e);
      out.elements.push_back(kinds(e));
    }
    tree["items"] = Json::array();
  }
  out.document = std::move(tree);
  return out;
}

// The streaming reading builds the tree straight from the text and leaves what it does not take
// to nlohmann's parser; on every text it must agree with the tree reading: the same tree, value
// kinds included, and the same packed arrays, or the same message.
TEST(StrictJson, StreamingReadingAgreesWithTheTreeReadingOnEveryForm) {
  using namespace std::string_literals;
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string many_keys = "{";
  for (int i = 0; i < 20; ++i) many_keys += fmt::format("\"k{}\":{},", i, i);
  const std::string cases[] = {
      // numbers
      "0", "-0", "5", "-5", "1.5", "-1.5e3", "1E+2", "2e-2", "0.0", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "123456789012345678901234567890", "1e400", "01", "1.", ".5",
      "+1", "-", "1e", "1e+", "--1", "0x10", "-01",
      // strings
      R"("plain")", R"("esc \" \\ \/ \b \f \n \r \t")", R"("\u00e9\u4E2D\ud83d\ude00")", R"("\u0000")",
      R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\u12")", R"("\x")", "\"tab\there\"",
      "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"", "\"\xc0\x80\"", "\"\xc1\xbf\"", "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"", "\"\x80\"", "\"\xff\"", "\"\xef\xbf\xbf\"", "\"\xf4\x8f\xbf\xbf\"",
      "\"unterminated", "\"\x7f\"",
      // literals
      "true", "false", "null", "tru", "nul", "truex", "True", "[true,false,null]",
      // structure
      "[]", "{}", " [ 1 , 2 ]\n\t\r ", "[1,]", "[,1]", R"({"a":1,})", R"({"a" 1})", "{'a':1}", R"({"a":1}{)", "[1] [2]",
      "", "   ", "\xef\xbb\xbf{}", R"({"a":{"b":[null,true,{"c":"d"}]},"e":[]})", R"({"":0})", R"({1:2})",
      R"({"a":1,"a":2})", R"({"x":{"y":1,"y":1}})", many_keys + "\"k19\":0}", many_keys + "\"k20\":0}",
      nested(127), nested(128), nested(129), "[\"a\0b\"]"s, "{}\0"s, "[1]\0"s,
      // streamed elements, their packed arrays nested in one another's elements
      R"({"items":[{"rows":[{"rows":[{}]}]}]})", R"({"items":[{"rows":[1,{"rows":[2,3]},4]},{"rows":[5]}]})",
      R"({"items":[{"rows":[{"a":[{"rows":[{"rows":[6]}]}]},7]}]})", R"({"rows":[8],"items":[[{"rows":[9]}],{"b":{"rows":[]}}]})",
      // left to nlohmann's parser after the first element, and inside a nested packed array
      R"({"items":[{"rows":[{"rows":[1]},2]},{"rows":[3]}],"z":18446744073709551616})",
      R"({"items":[{"rows":[{"rows":[1,18446744073709551616]},2]}]})",
  };
  PackedArrays packed{"rows", pack_text};
  for (const auto& text : cases) {
    auto tree = parse_strict(text);
    std::vector<std::string> elements;
    auto streamed = parse_strict_streaming(
        text, "items", [&](Json&& element, const Members&) { elements.push_back(kinds(element)); }, &packed);
    ASSERT_EQ(bool(tree), bool(streamed)) << "on " << text << ": "
                                          << (tree ? streamed.error().full() : tree.error().full());
    if (tree) {
      auto want = streamed_from_tree(*tree);
      EXPECT_EQ(kinds(*streamed), kinds(want.document)) << text;
      EXPECT_EQ(elements, want.elements) << text;
    } else {
      EXPECT_EQ(streamed.error().full(), tree.error().full()) << text;
    }
  }
}

// When the reading falls back to nlohmann's parser partway, the elements handed on before are not
// handed on again, and the rest follow in order.
TEST(StrictJson, AFallbackPartwayHandsOnEachElementOnce) {
  std::vector<std::string> seen;
  auto sink = [&](Json&& element, const Members&) { seen.push_back(kinds(element)); };
  // 2^64 is a fraction to nlohmann and left to it by the direct reading.
  auto doc = parse_strict_streaming(R"({"h":1,"items":[{"a":1},[2],{"c":18446744073709551616},{"d":-4}],"z":0})",
                                    "items", sink);
  ASSERT_TRUE(doc) << doc.error().full();
  EXPECT_EQ(doc->dump(), R"({"h":1,"items":[],"z":0})");
  EXPECT_EQ(seen, (std::vector<std::string>{"{a:u1,}", "[u2,]", "{c:f1.8446744073709552e+19,}", "{d:i-4,}"}));

  seen.clear();
  std::string_view broken = R"({"items":[{"a":1},{"b":2}],"z":tru})";
  auto refused = parse_strict_streaming(broken, "items", sink);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), parse_strict(broken).error().full());
  EXPECT_EQ(seen, (std::vector<std::string>{"{a:u1,}", "{b:u2,}"}));
}


// The split reading finds each element's text by the array's structure alone; read element by
// element it must give what the streamed reading gives, or nothing for any text that reading
// refuses. Strings hide brackets, commas and quotes from the scan.
TEST(StrictJson, SplitReadingAgreesWithTheStreamedReading) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  PackedArrays packed{"rows", pack_text};
  const std::string taken[] = {
      R"({"a":1,"items":[{"x":[1,2]},3,[4]],"b":{"items":[5]}})",
      R"({"items":[]})",
      R"({"items":[ ],"z":null})",
      R"({"items":[ {"s":"]},[{\"" } , "\\" ,"\\\"]" ,"a\\\\"]})",
      R"({"items":["\u00e9\u4E2D\ud83d\ude00", "é中😀", "tab\t\"q\" \\ /", "", "\\\\\\"]})",
      R"({"items":[{"rows":[{"t":"[,]"},{"t":"\"}"}],"k":{"rows":[1]}},{"rows":[]}]})",
      R"({"items":[{"rows":[1,{"rows":[{"rows":[2]},3]},4]},{"rows":[{"rows":[]}]}]})",
      " { \"items\" : [ 1 ,\n2\t, -0.5e3 , true , null ] , \"after\" : [ \"items\" ] } ",
      R"({"h":"x","items":[{"a":1,"b":{"c":[{"d":"]"}]}}],"t":[{"u":"["}]})",
      R"({"items":)" "[" + nested(126) + "]}",  // the deepest an element may nest
  };
  for (const auto& text : taken) {
    std::vector<std::string> streamed_elements;
    std::string streamed_members;
    auto sink = [&](Json&& element, const Members& so_far) {
      streamed_elements.push_back(kinds(element));
      streamed_members.clear();
      for (const auto& [k, v] : so_far) streamed_members += k + "=" + v.dump() + " ";
    };
    auto streamed = parse_strict_streaming(text, "items", sink, &packed);
    ASSERT_TRUE(streamed) << text << ": " << streamed.error().full();
    auto split = split_streamed(text, "items");
    ASSERT_TRUE(split) << text;
    EXPECT_EQ(kinds(split->document), kinds(*streamed)) << text;
    std::vector<std::string> split_elements;
    for (std::string_view element : split->elements) {
      auto read = parse_streamed_element(element, &packed);
      ASSERT_TRUE(read) << text << ": element " << element;
      split_elements.push_back(kinds(*read));
    }
    EXPECT_EQ(split_elements, streamed_elements) << text;
    EXPECT_EQ(streamed_elements, streamed_from_tree(parse_strict(text).value()).elements) << text;
    std::string split_members;
    if (!split_elements.empty()) {
      for (const auto& [k, v] : split->members_so_far) split_members += k + "=" + v.dump() + " ";
    }
    EXPECT_EQ(split_members, streamed_members) << text;
  }

  // What the streamed reading refuses, the split refuses too: as a whole, or in an element.
  const std::string refused[] = {
      R"({"items":[1,,2]})",     R"({"items":[1 2]})",       R"({"items":[1,]})",
      R"({"items":[{]}]})",      R"({"items":[{"a":1]}]})",  R"({"items":["x\"]})",
      R"({"items":["x\\\"]})",  R"({"items":["\q"]})",      R"({"items":[{"a":1,"a":2}]})",
      R"({"items":[1],"items":[2]})", R"({"items":[1]],"z":0})", R"({"items":[1]} x)",
      R"({"items":[[1)",         "{\"items\":[\"a\x01\"]}",  "{\"items\":[\"\xc0\x80\"]}",
      R"({"items":)" "[" + nested(127) + "]}",  // one past the bound
  };
  for (const auto& text : refused) {
    ASSERT_FALSE(parse_strict_streaming(text, "items", [](Json&&, const Members&) {})) << text;
    auto split = split_streamed(text, "items");
    bool all_read = bool(split);
    for (std::string_view element : split ? split->elements : std::vector<std::string_view>{})
      all_read = all_read && parse_streamed_element(element).has_value();
    EXPECT_FALSE(all_read) << text;
  }
}

}  // namespace
}  // namespace zurno::json
