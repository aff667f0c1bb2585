/*
 * Checks the kernel's naming and value types, mostly through tables of cases with exact messages.
 * Task paths are parsed and split into parent, basename and depth. Space ids and task keys are
 * validated and printed. Target text is parsed into a Target and narrowed to a LocalTarget. Wire
 * targets are read from JSON and written back. Task states print in a Rust-like debug form, and
 * AnyBox gives typed access to move-only values.
 */
#include "kernel/task_path.hpp"
#include "kernel/task_state.hpp"
#include "kernel/target.hpp"
#include "kernel/kernel_message.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zurno::kernel {
namespace {

// An empty error means the text must parse and print back unchanged.
struct PathCase {
  std::string text;
  std::optional<std::string> error;
};

TEST(TaskPath, ValidatesInOrderWithExactMessages) {
  // Checks run as: empty, leading '/', then component by component from the left, and the first
  // fault wins. So 'a/b$//c' fails on '$' before it reaches the empty component, while 'a//b$'
  // fails on the empty component before '$'.
  const PathCase cases[] = {
      {"web", {}},
      {"services/web", {}},
      {"a.b-c_d/0", {}},
      {"", "path is empty"},
      {"/web", "path must not start with '/'"},
      {"web/", "path contains empty component"},
      {"a//b", "path contains empty component"},
      {"web app", "path contains invalid character: ' '"},
      {"café", "path contains invalid character: 'é'"},
      {"a/b$//c", "path contains invalid character: '$'"},
      {"a//b$", "path contains empty component"},
  };
  for (const auto& c : cases) {
    auto p = TaskPath::parse(c.text);
    if (c.error) {
      ASSERT_FALSE(p) << c.text;
      EXPECT_EQ(p.error(), *c.error) << c.text;
    } else {
      ASSERT_TRUE(p) << c.text << ": " << p.error();
      EXPECT_EQ(p->str(), c.text);
      EXPECT_EQ(TaskPath::parse_owned(c.text)->str(), c.text);
    }
  }
}

TEST(TaskPath, ParentBasenameAndDepth) {
  // The parent of a top-level path is the empty root path. The empty path itself has no parent.
  EXPECT_EQ(TaskPath::parent("web"), std::optional<std::string_view>(""));
  EXPECT_EQ(TaskPath::parent("a/b/c"), std::optional<std::string_view>("a/b"));
  EXPECT_EQ(TaskPath::parent(""), std::nullopt);
  EXPECT_EQ(TaskPath::basename("a/b/c"), "c");
  EXPECT_EQ(TaskPath::basename("web"), "web");
  // Depth counts only non-empty components, so both 'a//b' and 'a/b/' give 2.
  EXPECT_EQ(path_depth("a//b"), 2u);
  EXPECT_EQ(path_depth("a/b/"), 2u);
  EXPECT_EQ(path_depth("a/b/c"), 3u);
  EXPECT_EQ(path_depth(""), 0u);
}

TEST(TaskSpaceId, ValidatesAndPrints) {
  EXPECT_EQ(TaskSpaceId::parse("").error(), "space name is empty");
  EXPECT_EQ(TaskSpaceId::parse("a/b").error(), "space name contains an invalid character");
  EXPECT_EQ(TaskSpaceId::parse("my-space")->str(), "my-space");
  EXPECT_TRUE(TaskSpaceId().is_default());
  EXPECT_TRUE(is_reserved_space(TaskSpaceId::reserved()));
  EXPECT_EQ(debug_form(TaskSpaceId::reserved()), "TaskSpaceId(\"zurno\")");
}

TEST(TaskKey, PrintedAndDebugForms) {
  TaskKey console{TaskSpaceId::reserved(), *TaskPath::parse("console")};
  TaskKey web{TaskSpaceId(), *TaskPath::parse("web")};
  // A key in a non-default space prints with an '@space/' prefix; a key in the default space
  // prints as the bare path.
  EXPECT_EQ(to_string(console), "@zurno/console");
  EXPECT_EQ(fmt::format("{}", web), "web");
  EXPECT_EQ(debug_form(web), "TaskKey { space: TaskSpaceId(\"\"), path: TaskPath(\"web\") }");
  EXPECT_EQ(debug_form(TaskId{7}), "TaskId(7)");
}

struct TargetCase {
  std::string text;
  // When `ok` is false, `result` holds the expected error message.
  std::string result;  // printed form on success, else the message
  bool ok;
  // An empty debug string means the debug form is not checked for that row.
  std::string debug = {};
};

TEST(ParseTarget, TableOfCases) {
  const TargetCase cases[] = {
      {"web", "web", true, "Select { runner: None, space: One(TaskSpaceId(\"\")), selector: Glob(\"web\") }"},
      {"@*/web", "@*/web", true, "Select { runner: None, space: Any, selector: Glob(\"web\") }"},
      {"@zurno/console", "@zurno/console", true},
      {"+ci", "+ci", true, "Select { runner: None, space: One(TaskSpaceId(\"\")), selector: Tag(\"ci\") }"},
      {"@*/+ci", "@*/+ci", true},
      {"host::+ci", "host::+ci", true,
       "Select { runner: Some(Name(\"host\")), space: One(TaskSpaceId(\"\")), selector: Tag(\"ci\") }"},
      {"~/dev/api::web/*", "~/dev/api::web/*", true,
       "Select { runner: Some(Path(\"~/dev/api\")), space: One(TaskSpaceId(\"\")), selector: Glob(\"web/*\") }"},
      {"ssh://box::web", "ssh://box::web", true},
      {"services/**", "services/**", true},
      {"*/web", "*/web", true},
      {"::web", "runner is empty", false},
      {"*::web", "fleet-wide targeting ('*::') is reserved", false},
      {"a#b::web", "sub-world selectors ('runner#sub') are reserved", false},
      {"git+x::web", "repo runners ('git+') are reserved", false},
      {"a.b::web", "bad runner 'a.b'", false},
      {"a::b::c", "invalid task path: pattern contains invalid character: ':'", false},
      {"@web", "a space qualifier must be followed by '/'", false},
      {"@/web", "space name is empty", false},
      {"@a$/web", "space name contains an invalid character", false},
      {"@*/", "invalid task path: pattern is empty", false},
      {"", "invalid task path: pattern is empty", false},
      {"+", "bad tag '+'", false},
      {"+a b", "bad tag '+a b'", false},
      {"web/", "invalid task path: pattern contains empty component", false},
      {"a//b", "invalid task path: pattern contains empty component", false},
      {"/web", "invalid task path: pattern must not start with '/'", false},
      {"web*", "invalid task path: pattern contains invalid character: '*'", false},
  };
  for (const auto& c : cases) {
    auto t = parse_target(c.text);
    if (c.ok) {
      ASSERT_TRUE(t) << c.text << ": " << t.error();
      EXPECT_EQ(to_string(*t), c.result) << c.text;
      if (!c.debug.empty()) {
        EXPECT_EQ(debug_form(*t), c.debug) << c.text;
      }
    } else {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error(), c.result) << c.text;
    }
  }
}

TEST(ParseTarget, IntoLocal) {
  // Only targets without a runner can be narrowed to local ones.
  EXPECT_EQ(parse_target("host::web")->into_local().error(), "runner qualifiers are resolved by the client");
  auto any = parse_target("@*/web")->into_local();
  ASSERT_TRUE(any);
  EXPECT_EQ(any->kind, LocalTarget::Kind::Glob);
  EXPECT_EQ(any->space, SpaceFilter::any());
  EXPECT_EQ(any->text, "web");
  EXPECT_EQ(to_string(*any), "@*/web");
  auto tag = parse_target("@ops/+ci")->into_local();
  EXPECT_EQ(tag->kind, LocalTarget::Kind::Tag);
  EXPECT_EQ(to_string(*tag), "@ops/+ci");
  // A target given by id prints as '{id: 7}' both before and after narrowing.
  EXPECT_EQ(to_string(Target::of_id(TaskId{7}).into_local().value()), "{id: 7}");
  EXPECT_EQ(to_string(LocalTarget::everything()), "**");
  EXPECT_EQ(InvalidTarget{"bad tag '+'"}.to_string(), "invalid target: bad tag '+'");
}

TEST(Wire, ReadsTextOrIdObject) {
  using nlohmann::json;
  auto id = Wire::read(json::parse(R"({"id": 7})"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->target, Target::of_id(TaskId{7}));
  EXPECT_EQ(to_string(id->target), "{id: 7}");
  EXPECT_EQ(id->to_json().dump(), R"({"id":7})");

  // nlohmann keeps a parsed 7 as unsigned, but a 7 written in code as signed. Both must read as an
  // id, while a negative number is refused.
  auto built = Wire::read(json{{"id", 7}});  // a signed number, as a value built in the program holds it
  ASSERT_TRUE(built);
  EXPECT_EQ(built->target, Target::of_id(TaskId{7}));
  EXPECT_FALSE(Wire::read(json{{"id", -7}}));

  auto text = Wire::read(json("@*/web"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->to_json().dump(), R"("@*/web")");

  EXPECT_EQ(Wire::read(json("a//b")).error(),
            "invalid target: invalid task path: pattern contains empty component");
  // Extra keys beside 'id' are ignored.
  auto extra = Wire::read(json::parse(R"({"x": 2, "id": 7})"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->target, Target::of_id(TaskId{7}));

  // A bare number, a negative id, the key in the wrong case, null, an array and a string id all
  // fail with the same message.
  const char* not_wire[] = {"5", R"({"id": -1})", R"({"ID": 1})", "null", "[1]", R"({"id": "7"})"};
  for (auto text : not_wire)
    EXPECT_EQ(Wire::read(json::parse(text)).error(), "data did not match any variant of untagged enum Wire") << text;
}

}  // namespace
}  // namespace zurno::kernel

namespace zurno::kernel {
namespace {

TEST(KernelValues, StatesPrintTheirNamesAndDebugForms) {
  using K = TaskState::Kind;
  EXPECT_EQ(state_name(K::Backoff), "backoff");
  EXPECT_EQ(state_name(K::Idle), "idle");
  EXPECT_EQ(debug_form(TaskState::of(K::Stopping)), "Stopping");
  EXPECT_EQ(debug_form(TaskState::with_exit(K::Exited, {{}, 9, false})),
            "Exited(ExitInfo { code: None, signal: Some(9), ready_timeout: false })");
  // Exit info counts only for the states that hold one.
  EXPECT_EQ(TaskState::with_exit(K::Ready, {1, {}, false}), TaskState::of(K::Ready));
  // Done compares its exit info, so the two values differ only in ready_timeout, and that is
  // enough to make them unequal.
  EXPECT_NE(TaskState::with_exit(K::Done, {0, {}, false}), TaskState::with_exit(K::Done, {0, {}, true}));
  EXPECT_TRUE(TaskState::of(K::Stopping).active());
  // Stopping counts as active; Backoff does not.
  EXPECT_FALSE(TaskState::with_exit(K::Backoff, {}).active());
}

TEST(KernelValues, AnyBoxHoldsMoveOnlyValuesAndKnowsTheirType) {
  auto [tx, rx] = rt::oneshot<int>();
  // The box holds a move-only reply sender. Asking for any other type gives false or nullptr, and
  // sending through the boxed sender delivers to `rx`.
  auto box = AnyBox::make(std::move(tx));
  EXPECT_FALSE(box.holds<int>());
  EXPECT_EQ(box.get<std::string>(), nullptr);
  ASSERT_NE(box.get<rt::ReplySender<int>>(), nullptr);
  box.get<rt::ReplySender<int>>()->send(5);
  EXPECT_EQ(rx.try_recv(), 5);
}

}  // namespace
}  // namespace zurno::kernel
