/*
 * Tests reading Command values from JSON and YAML and writing them back as JSON. The helpers first
 * run a strict JSON reader or the YAML parser, turning a parse failure into its full message, then
 * pass the tree to Command::from_json or Command::from_yaml. The round-trip test pins the written
 * form and checks that reading it back gives an equal command. The refusal tests pin exact error
 * messages for bad tags, types, lengths, targets, programs and NUL characters, and the YAML test
 * shows which rules differ from JSON, such as repeated env names.
 */
#include "command/command.hpp"

#include <gtest/gtest.h>

#include "json/strict_json.hpp"

namespace zurno::command {
namespace {

// A parse error from the strict reader, such as a repeated key, is returned as text before
// Command::from_json ever runs.
std::expected<Command, std::string> from_json_text(std::string_view text) {
  auto j = json::parse_strict(text);
  if (!j) return std::unexpected(j.error().full());
  return Command::from_json(*j);
}

// YAML text takes the same path through cfg::parse_yaml, so both readers report errors as plain
// strings.
std::expected<Command, std::string> from_yaml_text(std::string_view text) {
  auto y = cfg::parse_yaml(text);
  if (!y) return std::unexpected(y.error().full());
  return Command::from_yaml(*y);
}

// Every verb reads and is written back with `command` first and its fields in vocabulary order.
TEST(CommandJson, EveryVerbReadsAndWritesBackInMemberOrder) {
  struct Case {
    std::string_view in, out;
  };
  // The cases show unknown keys dropped, a target on up dropped, a null label dropped, env names
  // sorted and a cmd string split into argv. They also show the array form read by position as
  // verb, target, name, and a numeric command read as an index into the verb list: batch is 0,
  // down 1, quit 2, up 3, so 4 reads as start.
  const Case cases[] = {
      {R"({"commands":[{"target":"web","command":"start"},{"command":"batch","commands":[]}],"command":"batch"})",
       R"({"command":"batch","commands":[{"command":"start","target":"web"},{"command":"batch","commands":[]}]})"},
      {R"({"command":"down"})", R"({"command":"down"})"},
      {R"({"command":"quit","x":1})", R"({"command":"quit"})"},
      {R"({"command":"up","target":"web"})", R"({"command":"up"})"},
      {R"({"target":"web","command":"start"})", R"({"command":"start","target":"web"})"},
      {R"({"command":"stop","target":"@*/web"})", R"({"command":"stop","target":"@*/web"})"},
      {R"({"command":"kill","target":{"id":7,"x":1}})", R"({"command":"kill","target":{"id":7}})"},
      {R"({"command":"veto","target":"+ci"})", R"({"command":"veto","target":"+ci"})"},
      {R"({"command":"restart","target":"host::+ci"})", R"({"command":"restart","target":"host::+ci"})"},
      {R"({"command":"force-restart","target":"services/**"})", R"({"command":"force-restart","target":"services/**"})"},
      {R"({"command":"remove","target":"web"})", R"({"command":"remove","target":"web"})"},
      {R"({"name":"api","command":"rename","target":"web"})", R"({"command":"rename","target":"web","name":"api"})"},
      {R"({"command":"duplicate","name":"copy","target":"web"})", R"({"command":"duplicate","target":"web","name":"copy"})"},
      {R"({"command":"add","target":"tmp/watch","cmd":["npm","run","watch"]})",
       R"({"command":"add","target":"tmp/watch","cmd":["npm","run","watch"]})"},
      {R"({"cmd":"npm run dev","tags":["a"],"deps":["db",{"id":3}],"env":{"B":"1","A":null},"cwd":"/p","label":"Dev","target":"dev","command":"add"})",
       R"({"command":"add","target":"dev","label":"Dev","cwd":"/p","env":{"A":null,"B":"1"},"deps":["db",{"id":3}],"tags":["a"],"cmd":["npm","run","dev"]})"},
      // An empty vector is the runner's to refuse when it executes the command, not the reader's.
      {R"({"command":"add","target":"a","cmd":[]})", R"({"command":"add","target":"a","cmd":[]})"},
      {R"({"command":"add","target":"s","script":"tools/seed.js","label":null})",
       R"({"command":"add","target":"s","script":"tools/seed.js"})"},
      {R"({"command":4,"target":"web"})", R"({"command":"start","target":"web"})"},
      {R"(["start","web"])", R"({"command":"start","target":"web"})"},
      {R"(["rename","web","api"])", R"({"command":"rename","target":"web","name":"api"})"},
      {R"(["up"])", R"({"command":"up"})"},
      {R"(["batch",[["down"]]])", R"({"command":"batch","commands":[{"command":"down"}]})"},
  };
  // Reading to_json's own output again must give an equal command, so the written form keeps
  // everything the reader needs.
  for (const auto& c : cases) {
    auto cmd = from_json_text(c.in);
    ASSERT_TRUE(cmd) << c.in << ": " << cmd.error();
    EXPECT_EQ(cmd->to_json().dump(), c.out) << c.in;
    auto again = Command::from_json(cmd->to_json());
    ASSERT_TRUE(again) << c.out;
    EXPECT_EQ(*again, *cmd) << c.out;
  }
}

TEST(CommandJson, FieldsReadIntoTheirTypes) {
  // Repeated keys are refused here, while the YAML test later shows a repeated env name keeping
  // its later value.
  auto add = from_json_text(R"({"command":"add","target":"dev","env":{"A":null,"B":"1","B":"2"},"cmd":"x"})");
  EXPECT_FALSE(add);  // the strict JSON reader refuses the repeated key before the command is read
  auto cmd = from_json_text(R"({"command":"add","target":"dev","env":{"A":null,"B":"1"},"deps":["@*/db"],"cmd":"x"})");
  ASSERT_TRUE(cmd);
  ASSERT_TRUE(cmd->add);
  EXPECT_EQ(cmd->add->target, kernel::Target::glob("dev"));
  EXPECT_EQ((*cmd->add->env)["A"], std::nullopt);
  EXPECT_EQ((*cmd->add->env)["B"], std::optional<std::string>("1"));
  EXPECT_EQ(cmd->add->deps.at(0).space, kernel::SpaceFilter::any());
  EXPECT_EQ(*cmd->add->program.argv(), std::vector<std::string>{"x"});
  EXPECT_FALSE(cmd->add->label);
  auto id = from_json_text(R"({"command":"start","target":{"id":7}})");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->target, kernel::Target::of_id(kernel::TaskId{7}));
  // Extra keys inside a target object are ignored, so this reads equal to the plain {"id":7} form.
  auto same = from_json_text(R"({"command":"start","target":{"x":1,"id":7}})");
  EXPECT_EQ(*same, *id);
  EXPECT_EQ(*from_json_text(R"({"command":"batch","commands":[]})"), Command::batch({}));
  // A clone of the array-form command equals the same command built directly through
  // Command::targeted.
  EXPECT_EQ(from_json_text(R"(["kill","web"])")->clone(), Command::targeted(Command::Verb::Kill, kernel::Target::glob("web")));
}

TEST(CommandJson, RefusalsCarryTheReaderMessages) {
  const std::string verbs =
      "`batch`, `down`, `quit`, `up`, `start`, `stop`, `kill`, `veto`, `restart`, `force-restart`, `add`, "
      "`remove`, `rename`, `duplicate`";
  const std::string shell =
      "'shell' is not supported: 'cmd' runs a program without a shell; to use a shell, run it in 'cmd', as in "
      "[\"bash\", \"-c\", \"...\"] or, on Windows, [\"cmd\", \"/c\", \"...\"]";
  struct Case {
    std::string_view in;
    std::string message;
  };
  // Fourteen verbs take indexes 0 to 13, so 14 is out of range. Any shell key is refused, even
  // when false or null. An empty cmd string is refused although an empty cmd array is read. An
  // unquoted `|` is refused, and add has no array form. The array length messages count only the
  // elements after the verb.
  const Case cases[] = {
      {R"("start")", "invalid type: string \"start\", expected internally tagged enum Command"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum Command"},
      {R"({"target":"web"})", "missing field `command`"},
      {R"({"command":"Start","target":"web"})", "unknown variant `Start`, expected one of " + verbs},
      {R"({"command":14})", "invalid value: integer `14`, expected variant index 0 <= i < 14"},
      {R"({"command":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"command":"start"})", "missing field `target`"},
      {R"({"command":"rename","target":"web"})", "missing field `name`"},
      {R"({"command":"batch"})", "missing field `commands`"},
      {R"({"command":"start","target":7})", "data did not match any variant of untagged enum Wire"},
      {R"({"command":"start","target":{"id":-1}})", "data did not match any variant of untagged enum Wire"},
      {R"({"command":"start","target":{"id":1.5}})", "data did not match any variant of untagged enum Wire"},
      {R"({"command":"start","target":{}})", "data did not match any variant of untagged enum Wire"},
      {R"({"command":"start","target":"web/"})", "invalid target: invalid task path: pattern contains empty component"},
      {R"({"command":"start","target":"a.b::web"})", "invalid target: bad runner 'a.b'"},
      {R"({"command":"rename","target":"web","name":42})", "invalid type: integer `42`, expected a string"},
      {R"({"command":"batch","commands":{}})", "invalid type: map, expected a sequence"},
      {R"({"command":"batch","commands":[{"command":"stop"}]})", "missing field `target`"},
      {R"({"command":"add","target":"a","cmd":"x","script":"y.js"})", "expected only one of 'cmd' or 'script'"},
      {R"({"command":"add","target":"a","cmd":"x","shell":false})", shell},
      {R"({"command":"add","target":"a","shell":null})", shell},
      {R"({"command":"add","target":"a"})", "expected 'cmd' or 'script'"},
      {R"({"command":"add","cmd":"x"})", "missing field `target`"},
      {R"({"command":"add","target":"a","cmd":""})", "cmd string is empty"},
      {R"({"command":"add","target":"a","cmd":"a | b"})",
       "`|` needs quotes: cmd runs one program without a shell, so it has no operators; to use a shell, run one, as in `bash -c '...'`"},
      {R"({"command":"add","target":"a","script":5})", "invalid type: integer `5`, expected path string"},
      {R"({"command":"add","target":"a","cmd":"x","env":[]})", "invalid type: sequence, expected a map"},
      {R"({"command":"add","target":"a","cmd":"x","env":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"command":"add","target":"a","cmd":"x","tags":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"command":"add","target":"a","cmd":"x","deps":["web/"]})", "invalid target: invalid task path: pattern contains empty component"},
      {R"(["add","a"])", "invalid type: sequence, expected struct variant Command::Add"},
      {R"(["start"])", "invalid length 0, expected struct variant Command::Start with 1 element"},
      {R"(["rename","web"])", "invalid length 1, expected struct variant Command::Rename with 2 elements"},
      {R"(["up","x"])", "invalid length 1, expected 0 elements in sequence"},
      {R"([])", "invalid length 0, expected internally tagged enum Command"},
      {R"({"command":"start","command":"stop","target":"web"})", "duplicate field `command`"},
      // Text bound for exec ends at a NUL: refused when read instead of cut short at spawn.
      {R"({"command":"add","target":"a","cmd":"x\u0000y"})", "cmd contains a NUL character"},
      {R"({"command":"add","target":"a","cmd":["x","y\u0000"]})", "cmd[1] contains a NUL character"},
      {R"({"command":"add","target":"a","cmd":"x","env":{"A":"1\u0000"}})", "env value of `A` contains a NUL character"},
      {R"({"command":"add","target":"a","cmd":"x","env":{"A\u0000B":"1"}})", "env name contains a NUL character"},
  };
  // Each input must fail, and the message must match exactly, so wording changes in the reader
  // show up here.
  for (const auto& c : cases) {
    auto r = from_json_text(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error(), c.message) << c.in;
  }
}

// A plain scalar such as +ci stays a string, '8080' in quotes is a string while a bare 8080 is an
// integer and refused, and both ~ and null read as null. Top-level keys given twice are refused as
// duplicate fields, unlike env names.
TEST(CommandYaml, PlainScalarsKeepTheirYamlTypes) {
  auto hook = from_yaml_text("{command: start, target: +ci}");
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook->to_json().dump(), R"({"command":"start","target":"+ci"})");
  auto label = from_yaml_text("{command: add, target: t, label: ~, env: {PORT: '8080', OFF: null}, cmd: [a]}");
  ASSERT_TRUE(label) << label.error();
  EXPECT_FALSE(label->add->label);
  EXPECT_EQ(label->add->env->at("PORT"), std::optional<std::string>("8080"));
  EXPECT_EQ(label->add->env->at("OFF"), std::nullopt);
  // A target object is read for its `id` alone, wherever it stands; a name given twice in `env`
  // keeps the later value.
  auto ids = from_yaml_text("{command: add, target: t, deps: [{x: 1, id: 3}], env: {A: '1', A: '2'}, cmd: a}");
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(ids->add->deps, std::vector<kernel::Target>{kernel::Target::of_id(kernel::TaskId{3})});
  EXPECT_EQ(ids->add->env->at("A"), std::optional<std::string>("2"));
  auto start = from_yaml_text("{command: start, target: {id: 7, name: web}}");
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(start->target, kernel::Target::of_id(kernel::TaskId{7}));
  struct Case {
    std::string_view in, message;
  };
  const Case cases[] = {
      {"{command: start, target: 7}", "data did not match any variant of untagged enum Wire"},
      {"{command: rename, target: web, name: 42}", "invalid type: integer `42`, expected a string"},
      {"{command: add, target: t, env: {PORT: 8080}, cmd: x}", "invalid type: integer `8080`, expected a string"},
      {"{command: start, command: stop, target: web}", "duplicate field `command`"},
      {"{command: rename, target: a, name: b, name: c}", "duplicate field `name`"},
      {"{command: add, target: a, cmd: x, cmd: y}", "duplicate field `cmd`"},
      {"{command: stp, target: web}",
       "unknown variant `stp`, expected one of `batch`, `down`, `quit`, `up`, `start`, `stop`, `kill`, `veto`, "
       "`restart`, `force-restart`, `add`, `remove`, `rename`, `duplicate`"},
      {"down", "invalid type: string \"down\", expected internally tagged enum Command"},
      {"~", "invalid type: null, expected internally tagged enum Command"},
      {"{target: web}", "missing field `command`"},
  };
  // Same check as for JSON: every input is refused with exactly the pinned message, including the
  // verb list given for a misspelled verb.
  for (const auto& c : cases) {
    auto r = from_yaml_text(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error(), c.message) << c.in;
  }
}

}  // namespace
}  // namespace zurno::command
