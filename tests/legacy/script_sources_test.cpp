/*
 * Tests the three sources plan_legacy can draw processes from: package.json scripts through --npm,
 * a Procfile through --procfile, and the recipe list printed by `just` through --just. Each source
 * is checked for the processes it yields and for the exact errors it reports. Tests that change
 * PATH restore it before their first assertion, so a failing assertion cannot leave the altered
 * PATH behind for later tests.
 */
#include "legacy/script_sources.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "legacy/legacy_fixture.hpp"
#include "legacy/legacy_plan.hpp"

namespace zurno::legacy {
namespace {

namespace fs = std::filesystem;

// The sources as the start-up reaches them: through the options that pick them.
class ScriptSources : public LegacyDir {
 protected:
  // The program word goes first because parse_legacy_args expects a whole argument vector.
  Result<LegacyPlan> plan(std::vector<std::string> words) {
    words.insert(words.begin(), "wimsel");
    auto r = parse_legacy_args(words);
    EXPECT_TRUE(std::holds_alternative<LegacyOptions>(r));
    return plan_legacy(std::get<LegacyOptions>(r));
  }
  std::vector<std::string> names(const LegacyPlan& p) {
    std::vector<std::string> out;
    for (const auto& proc : p.config.procs) out.push_back(proc.name);
    return out;
  }
};

TEST_F(ScriptSources, NpmScripts) {
  // The scripts are written in the order dev, build, and the process names below keep that order.
  write("package.json", R"({"name": "x", "scripts": {"dev": "vite", "build": "tsc -b"}})");
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", "/usr/bin:/bin", 1);
  // Succeeds even though no Procfile exists, so with --npm the Procfile is not read.
  auto p = plan({"--npm", "--procfile"});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(p) << p.error().full();
  ASSERT_EQ(names(*p), (std::vector<std::string>{"dev", "build"}));
  for (const auto& proc : p->config.procs) {
    // Script processes do not start automatically.
    EXPECT_FALSE(proc.autostart);
    EXPECT_EQ(proc.env, (config::EnvList{{"PATH", "/usr/bin:/bin:./node_modules/.bin"}}));
  }
  EXPECT_EQ(p->config.procs[1].cmd, (ProcCmd{ProcCmd::Shell{"tsc -b"}}));
  // With no PATH at all, only the node_modules directory is left.
  EXPECT_EQ(npm_path(nullptr), "./node_modules/.bin");

  // Each edge case rewrites package.json. An empty scripts map gives no processes, a missing
  // scripts field is an error, a non-string script fails, and a missing file gives the system's
  // error text.
  write("package.json", R"({"scripts": {}})");
  EXPECT_TRUE(plan({"--npm"})->config.procs.empty());
  write("package.json", R"({"name": "x"})");
  EXPECT_EQ(plan({"--npm"}).error().full(), "missing field `scripts`");
  write("package.json", R"({"scripts": {"a": 1}})");
  EXPECT_FALSE(plan({"--npm"}));
  fs::remove("package.json");
  EXPECT_EQ(plan({"--npm"}).error().full(), "No such file or directory (os error 2)");
}

TEST_F(ScriptSources, Procfile) {
  // The lines end in CRLF, and the file mixes a comment, a blank line, a line without a colon, a
  // padded name and command, and a last line with no newline.
  write("Procfile",
        "web: run --bind 0.0.0.0:80\r\n"
        "# comment: no\r\n"
        "\r\n"
        "no colon here\r\n"
        "  web :  second  \r\n"
        "worker:work");
  auto p = plan({"--procfile"});
  ASSERT_TRUE(p) << p.error().full();
  EXPECT_EQ(names(*p), (std::vector<std::string>{"web", "web (2)", "worker"}));
  EXPECT_EQ(p->config.procs[0].cmd, (ProcCmd{ProcCmd::Shell{"run --bind 0.0.0.0:80"}}));
  EXPECT_EQ(p->config.procs[1].cmd, (ProcCmd{ProcCmd::Shell{"second"}}));
  EXPECT_FALSE(p->config.procs[0].autostart);

  write("Other", "a: b\n");
  EXPECT_EQ(names(*plan({"--procfile", "Other"})), std::vector<std::string>{"a"});
  // A byte that is not valid UTF-8 fails the whole read.
  write("Bad", "a: \xff\n");
  EXPECT_EQ(plan({"--procfile", "Bad"}).error().full(), "stream did not contain valid UTF-8");
  EXPECT_EQ(plan({"--procfile", "Missing"}).error().full(), "No such file or directory (os error 2)");
  // A directory given as the Procfile fails with the system's error 21.
  fs::create_directory("Dir");
  EXPECT_EQ(plan({"--procfile", "Dir"}).error().full(), "Is a directory (os error 21)");
}

TEST_F(ScriptSources, JustDump) {
  // Only the keys under "recipes" matter, in document order, whatever their values (an object or
  // null). Other top-level keys are ignored, a missing recipes field is an error, and trailing
  // text after the JSON fails.
  auto names = parse_just_dump(R"({"aliases": {}, "recipes": {"build": {"x": 1}, "test": null}})");
  ASSERT_TRUE(names) << names.error().full();
  EXPECT_EQ(*names, (std::vector<std::string>{"build", "test"}));
  EXPECT_EQ(parse_just_dump(R"({"aliases": {}})").error().full(), "missing field `recipes`");
  EXPECT_FALSE(parse_just_dump(R"({"recipes": {}} x)"));

  // Without `just` on PATH the run fails with the system's not-found error.
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", dir_.c_str(), 1);
  auto missing = plan({"--just"});
  // A `just` that fails reports its standard error.
  write("just", "#!/bin/sh\necho 'error: no justfile' >&2\nexit 1\n");
  fs::permissions(dir_ / "just", fs::perms::owner_all);
  auto failing = plan({"--just"});
  // Rewriting the same file keeps its permissions; this version prints a recipe dump instead of
  // failing.
  write("just", "#!/bin/sh\necho '{\"recipes\": {\"build\": {}, \"lint\": {}}}'\n");
  auto fake = plan({"--just"});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "Failed to run just: No such file or directory (os error 2)");
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().full(), "Failed to run just: error: no justfile\n");
  ASSERT_TRUE(fake) << fake.error().full();
  // Each recipe becomes the shell command "just <name>".
  EXPECT_EQ(fake->config.procs[0].cmd, (ProcCmd{ProcCmd::Shell{"just build"}}));
  EXPECT_EQ(fake->config.procs[1].name, "lint");
}

}  // namespace
}  // namespace zurno::legacy
