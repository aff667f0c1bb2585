/*
 * Tests how a runner is chosen: the marker order `find_project_root` follows, the precedence
 * `default_runner` gives an explicit chdir path, the `ZURNO_RUNNER_ROOT`/`ZURNO_RUNNER_KIND`
 * environment, the host root and the markers, how `runner_from_args` and `split_target_runner`
 * resolve references and qualified targets, and the exact error text of each bad choice. Each test
 * builds fresh directories with `make_dir` and moves the process-wide current directory with
 * `in_dir`, so marker searches and relative references start where the test puts them. Environment
 * variables are process-wide too, so the tests unset them once checked.
 */
#include <cstdlib>

#include "runner/runner_fixture.hpp"
#include "runner/selection.hpp"

namespace zurno::runner::testing {
namespace {

using config::RunnerKind;

class SelectionTest : public RunnerTest {
 protected:
  // Changes the current directory of the whole process; marker searches with no chdir and relative
  // references like "./api" start from it.
  void in_dir(const fs::path& dir) { fs::current_path(dir); }
  // The host runner's root as this process's XDG_CONFIG_HOME places it; the "host kind with
  // another root" message names the same path.
  fs::path host_root() { return fs::path(std::getenv("XDG_CONFIG_HOME")) / "zurno" / "host"; }
  // No chdir argument, so selection falls back to the environment, the host root or the markers.
  static std::optional<fs::path> none() { return std::nullopt; }
  // The default runner as a script task's environment names it.
  static Result<RunnerIdentity> from_env(const fs::path& root, const char* kind) {
    ::setenv("ZURNO_RUNNER_ROOT", root.c_str(), 1);
    ::setenv("ZURNO_RUNNER_KIND", kind, 1);
    // Called while both variables are set; they are removed before returning, so later cases see
    // neither.
    auto r = default_runner(none());
    ::unsetenv("ZURNO_RUNNER_ROOT");
    ::unsetenv("ZURNO_RUNNER_KIND");
    return r;
  }
};

// In each case markers are made in a fresh case directory, the search starts in `start`, and
// `root` is the expected result relative to that directory.
TEST_F(SelectionTest, MarkersTakePrecedenceOverNearness) {
  struct Case {
    const char* name;
    std::vector<std::string> markers;  // files under the case's directory; a trailing '/' makes a directory
    std::string start;
    // An empty string means the case directory itself; nullopt means no project is found.
    std::optional<std::string> root;
  };
  const Case cases[] = {
      {"zurno.yaml above wins over a nearer .git", {"zurno.yaml", "sub/.git/"}, "sub", ""},
      {".git above wins over a nearer package.json", {".git/", "sub/package.json"}, "sub", ""},
      {"package.json alone", {"sub/package.json"}, "sub/deeper", "sub"},
      {"the nearest zurno.yaml", {"zurno.yaml", "sub/zurno.yaml"}, "sub/deeper", "sub"},
      {".git as a file (a linked work tree)", {"sub/.git"}, "sub/x", "sub"},
      {"zurno.yaml as a directory", {"sub/zurno.yaml/"}, "sub", "sub"},
      {"no marker", {}, "sub", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate directory per case keeps one case's markers from lying above another case's
    // start.
    fs::path base = make_dir(fmt::format("case{}", n++));
    for (const auto& m : c.markers) {
      // The ".git as a file" and "zurno.yaml as a directory" cases show that a marker counts
      // whichever file type it is.
      if (m.ends_with('/'))
        fs::create_directories(base / m);
      else
        write_file(base / m, "");
    }
    fs::create_directories(base / c.start);
    auto found = find_project_root(base / c.start);
    if (!c.root) {
      EXPECT_FALSE(found) << *found;
      continue;
    }
    ASSERT_TRUE(found);
    // Example: "package.json alone" starts in sub/deeper and expects base/sub; "zurno.yaml above
    // wins over a nearer .git" expects base.
    EXPECT_EQ(*found, c.root->empty() ? base : base / *c.root);
  }
}

TEST_F(SelectionTest, DefaultRunnerFromChdirEnvironmentHostRootOrMarkers) {
  fs::path p = make_dir("p");
  write_file(p / "zurno.yaml", "");
  fs::path sub = make_dir("p/sub");
  write_file(sub / ".git", "");

  in_dir(sub);
  // From sub, the nearer .git loses to the zurno.yaml in p, so p is the project.
  EXPECT_EQ(default_runner(none()).value(), project(p));
  // -C names the root itself: nothing is searched.
  in_dir(p);
  // "sub" is taken relative to the current directory p and used as the root as it stands, even
  // though p has a zurno.yaml.
  EXPECT_EQ(default_runner(fs::path("sub")).value(), project(sub));

  ::setenv("ZURNO_RUNNER_ROOT", sub.c_str(), 1);
  // A root from the environment with no kind is read as a project runner.
  EXPECT_EQ(default_runner(none()).value(), project(sub));
  ::setenv("ZURNO_RUNNER_KIND", "project", 1);
  EXPECT_EQ(default_runner(none()).value(), project(sub));
  ::setenv("ZURNO_RUNNER_KIND", "\xff", 1);  // not text: read as unset
  // A kind that is not valid text counts as unset, so the root is again a project.
  EXPECT_EQ(default_runner(none()).value(), project(sub));
  ::setenv("ZURNO_RUNNER_KIND", "host", 1);
  // The host root is created before the environment names it; the chosen root is compared with its
  // canonical form.
  fs::create_directories(host_root());
  ::setenv("ZURNO_RUNNER_ROOT", host_root().c_str(), 1);
  auto host = default_runner(none());
  ASSERT_TRUE(host) << host.error().full();
  EXPECT_EQ(host->kind, RunnerKind::Host);
  EXPECT_EQ(host->root, fs::canonical(host_root()));
  ::unsetenv("ZURNO_RUNNER_ROOT");
  ::unsetenv("ZURNO_RUNNER_KIND");

  // Inside the host root the host runner is chosen, even below a zurno.yaml.
  write_file(host_root().parent_path() / "zurno.yaml", "");
  fs::create_directories(host_root() / "below");
  in_dir(host_root() / "below");
  // A zurno.yaml above the host root does not win: starting below it picks the same host runner
  // the environment chose.
  EXPECT_EQ(default_runner(none()).value(), *host);
}

TEST_F(SelectionTest, RunnerReferencesAndQualifiers) {
  fs::path p = make_dir("p");
  write_file(p / "package.json", "{}");
  fs::path api = make_dir("p/api");
  fs::path home_api = fs::path(std::getenv("HOME")) / "dev" / "api";
  fs::create_directories(home_api);
  in_dir(api);

  // The host root does not exist yet; naming "host" creates it, as the next check shows.
  ASSERT_FALSE(fs::exists(host_root()));
  auto host = runner_from_args(none(), "host");
  ASSERT_TRUE(host) << host.error().full();
  EXPECT_EQ(host->kind, RunnerKind::Host);
  EXPECT_TRUE(fs::is_directory(host_root()));  // created when named

  // "project" searches from the current directory api and finds the package.json in p.
  EXPECT_EQ(runner_from_args(none(), "project").value(), project(p));
  in_dir(p);
  // A path reference names its directory as the project root even though api has no marker of its
  // own; "~" expands through HOME.
  EXPECT_EQ(runner_from_args(none(), "./api").value(), project(api));
  EXPECT_EQ(runner_from_args(none(), "~/dev/api").value(), project(home_api));
  EXPECT_EQ(runner_from_args(none(), api.string()).value(), project(api));
  // No reference falls back to the default runner from the markers.
  EXPECT_EQ(runner_from_args(none(), std::nullopt).value(), project(p));

  // A target's qualifier picks the runner and is taken off the target; -C serves unqualified ones.
  auto split = split_target_runner(none(), kernel::parse_target("host::+ci").value());
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first.kind, RunnerKind::Host);
  EXPECT_EQ(kernel::to_string(split->second), "+ci");
  // An unqualified target with chdir "api" resolves it against the current directory p.
  auto with_c = split_target_runner(fs::path("api"), kernel::parse_target("web").value());
  ASSERT_TRUE(with_c);
  EXPECT_EQ(with_c->first, project(api));
  EXPECT_EQ(kernel::to_string(with_c->second), "web");
  // A target by id has no qualifier, so with no chdir the default project p serves it.
  auto by_id = split_target_runner(none(), kernel::Target::of_id(kernel::TaskId{7}));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->first, project(p));
}

// Every case runs from bare, which holds no marker, and its full error text must match exactly.
TEST_F(SelectionTest, SelectionErrors) {
  fs::path bare = make_dir("bare");
  fs::path other = make_dir("other");
  // A directory whose name is not valid UTF-8, for the "root not UTF-8" case.
  fs::path bad_utf8 = tmp() / "bad\xff";
  fs::create_directories(bad_utf8);
  std::string looked = "(looked for zurno.yaml, a git repo, or package.json)";
  struct Case {
    const char* name;
    std::function<Result<RunnerIdentity>()> select;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no project found", [&] { return default_runner(none()); },
       fmt::format("no project found above `{}` {}; pass --chdir, or use a 'host::' target for the host runner",
                   bare.string(), looked)},
      {"no project for the name project", [&] { return runner_from_args(none(), "project"); },
       "no project found above the current dir " + looked},
      {"bad runner kind", [&] { return from_env(other, "HOST"); }, "bad ZURNO_RUNNER_KIND 'HOST'"},
      {"host kind with another root", [&] { return from_env(other, "host"); },
       fmt::format("host runner root must be {}", (fs::path(std::getenv("XDG_CONFIG_HOME")) / "zurno/host").string())},
      {"-C with a qualifier",
       [&] {
         auto r = split_target_runner(fs::path("."), kernel::parse_target("host::web").value());
         // `split_target_runner` yields a runner and target pair, so only its runner or its error
         // is turned into the Result the table holds.
         return r ? Result<RunnerIdentity>(r->first) : std::unexpected(r.error());
       },
       "use either --chdir or a runner qualifier, not both"},
      {"-C with a runner argument", [&] { return runner_from_args(fs::path("."), "host"); },
       "use either --chdir or a runner reference, not both"},
      {"unknown runner", [&] { return runner_from_args(none(), "staging"); }, "unknown runner 'staging'"},
      {"invalid root", [&] { return default_runner(fs::path("missing/dir")); },
       "invalid runner root `missing/dir`: No such file or directory (os error 2)"},
      {"root not UTF-8", [&] { return default_runner(bad_utf8); },
       fmt::format("runner root is not valid UTF-8: {}", bad_utf8.string())},
      {"remote runner", [&] { return runner_from_args(none(), "ssh://box/app"); },
       "remote runners are not available yet: ssh://box/app"},
      {"HOME unset",
       [&] {
         // HOME is saved and restored around the call, so later cases and the fixture still see
         // it.
         std::string home = std::getenv("HOME");
         ::unsetenv("HOME");
         auto r = runner_from_args(none(), "~/x");
         ::setenv("HOME", home.c_str(), 1);
         return r;
       },
       "HOME is not set"},
      {"malformed runner reference", [&] { return runner_from_args(none(), "a b"); }, "bad runner 'a b'"},
  };
  in_dir(bare);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.select();
    // On an unexpected success the chosen root is printed.
    ASSERT_FALSE(r) << r->root;
    EXPECT_EQ(r.error().full(), c.message);
  }
}

}  // namespace
}  // namespace zurno::runner::testing
