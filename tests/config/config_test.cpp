/*
 * Checks how load_config builds a Config from a project directory and the user's config directory.
 * A fixture makes a fresh temporary environment for each test, with the project in its
 * subdirectory p. It writes files relative to that project or under $XDG_CONFIG_HOME/zurno, then
 * either inspects the returned Config (task paths in load order, resolved directories, warnings,
 * TUI and keymap settings) or reduces the result to one error string. The expectations show a
 * split: a problem in the project file or its fragments fails the load, while a problem in the
 * user config becomes a warning over default settings. Table-driven cases compare messages
 * exactly, or by prefix when the tail comes from the YAML parser or the OS.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "support/temp_env.hpp"

namespace zurno::config {
namespace {

namespace fs = std::filesystem;

// root_ is canonicalized so that expected paths built from it are spelled the same way as the
// paths the loader reports, which the tests compare as strings.
class ProjectLoad : public ::testing::Test {
 protected:
  // The project sits one level below the environment root so tests can make siblings, such as
  // outside/, that lie beyond the project root.
  void SetUp() override {
    fs::create_directories(env_.root() / "p");
    root_ = fs::canonical(env_.root() / "p");
  }

  // Parent directories are created first so a nested fragment like services/deep/z.yaml needs one
  // call; std::ofstream truncates, so rewriting zurno.yaml between cases replaces it whole.
  void write(const fs::path& rel, std::string_view text) {
    fs::path path = root_ / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  // The user config, in $XDG_CONFIG_HOME/zurno.
  fs::path write_user(std::string_view text) {
    fs::path dir = fs::path(std::getenv("XDG_CONFIG_HOME")) / "zurno";
    fs::create_directories(dir);
    std::ofstream(dir / "config.yaml") << text;
    return dir / "config.yaml";
  }

  // Reduces a Config to its task paths in order, which is how tests check load order and mount
  // prefixes.
  std::vector<std::string> paths(const Config& c) {
    std::vector<std::string> out;
    for (const auto& t : c.tasks) out.push_back(t.path);
    return out;
  }

  // Returns the sentinel "loaded" on success, so a case that must succeed is one EXPECT_EQ against
  // "loaded" and a case that must fail compares the full error text.
  std::string error() {
    auto r = load_config(root_);
    return r ? "loaded" : r.error().full();
  }

  testing::TempEnv env_;
  fs::path root_;
};

// With neither a project file nor a user config, loading still succeeds with no tasks, no
// warnings, and TUI and keymap equal to their defaults.
TEST_F(ProjectLoad, NoProjectFileGivesUserSettingsOnly) {
  auto c = load_config(root_);
  ASSERT_TRUE(c) << c.error().full();
  EXPECT_TRUE(c->tasks.empty());
  EXPECT_TRUE(c->warnings.empty());
  EXPECT_EQ(c->tui, TuiConfig{});
  EXPECT_EQ(c->keymap, default_keymaps());
  EXPECT_FALSE(c->runner);
  EXPECT_FALSE(c->add_prompt_shell);
}

// A project file or user config that exists but cannot be looked at is not taken for a missing one.
TEST_F(ProjectLoad, FilesThatCannotBeLookedAtAreNotTakenForMissingOnes) {
  fs::path user = fs::path(std::getenv("XDG_CONFIG_HOME")) / "zurno/config.yaml";
  fs::create_directories(user.parent_path());
  fs::create_symlink(user, user);  // a loop: stat fails with ELOOP
  auto c = load_config(root_);
  ASSERT_TRUE(c) << c.error().full();
  // The unreadable user config is downgraded to exactly one warning naming the file; the tail of
  // the message comes from the OS and is matched by prefix.
  ASSERT_EQ(c->warnings.size(), 1u);
  EXPECT_TRUE(c->warnings[0].starts_with(fmt::format("ignoring the user config: failed to load {}: ", user.string())))
      << c->warnings[0];

  // The same loop used as the project file is not downgraded: the whole load fails.
  fs::create_symlink(root_ / "zurno.yaml", root_ / "zurno.yaml");
  std::string e = error();
  EXPECT_TRUE(e.starts_with(fmt::format("failed to load config {}: ", (root_ / "zurno.yaml").string()))) << e;

  // create_symlink throws if the name is taken, so the looping link is removed before the dangling
  // one is made.
  fs::remove(root_ / "zurno.yaml");
  fs::create_symlink(root_ / "gone.yaml", root_ / "zurno.yaml");  // dangling: no project file
  // Loading succeeds here, unlike with the loop at the same name, because the link's target does
  // not exist.
  c = load_config(root_);
  ASSERT_TRUE(c) << c.error().full();
  EXPECT_TRUE(c->tasks.empty());
}

TEST_F(ProjectLoad, FragmentsLoadDepthFirstInSortedOrderWithPathsFromTheirOwnFile) {
  // A glob string loads at no mount, while {file, at} puts every task of that file under the mount
  // web; log.file is relative to this file's directory.
  write("zurno.yaml",
        "load: ['services/*.yaml', {file: 'web/tasks.yaml', at: web}]\n"
        "log: {file: debug.log, level: debug}\n"
        "tasks: {own: {cmd: x, cwd: .}}\n");
  write("services/b.yaml", "tasks: {b: {cmd: x}}\n");
  write("services/a.yaml", "load: ['deep/*.yaml']\ntasks: {a: {cmd: x, cwd: data, log: logs}}\n");
  write("services/deep/z.yaml", "tasks: {z: {cmd: x}}\n");
  write("services/.hidden.yaml", "tasks: {hidden: {cmd: x}}\n");
  write("services/notes.txt", "not yaml: [");
  write("web/tasks.yaml", "tasks: {dev: {cmd: x, deps: [db, /db]}, db: {cmd: y}}\n");
  auto c = load_config(root_);
  ASSERT_TRUE(c) << c.error().full();
  EXPECT_EQ(paths(*c), (std::vector<std::string>{"own", "hidden", "a", "z", "b", "web/dev", "web/db"}));
  // cwd resolves against the directory of the file that declares the task: "." in zurno.yaml gives
  // root_/".", while "data" and the log dir "logs" in services/a.yaml resolve under services/.
  EXPECT_EQ(c->tasks[0].cwd, root_ / ".");
  EXPECT_EQ(c->tasks[2].cwd, root_ / "services/data");
  EXPECT_EQ(c->tasks[2].log->dir, root_ / "services/logs");
  // Under mount web, a bare dep "db" gets the prefix (web/db), while "/db" with a leading slash
  // names the top-level path db; the order is kept.
  EXPECT_EQ(c->tasks[5].deps, (std::vector<std::string>{"web/db", "db"}));
  EXPECT_EQ(c->log.file, root_ / "debug.log");
  EXPECT_EQ(c->log.level, "debug");
}

TEST_F(ProjectLoad, RecursiveGlobsAndSelfLoadsAndNestedMounts) {
  write("zurno.yaml", "load: [{file: 'mods/**/*.yaml', at: m}]\n");
  // '*.yaml' here is relative to mods/ and matches one.yaml itself; the expected list has a single
  // m/one and no cycle error, so a file loading itself adds nothing.
  write("mods/one.yaml", "load: ['*.yaml']\ntasks: {one: {cmd: x}}\n");
  // Mounts nest: sub/three.yaml is loaded at s inside a file already at m, so its task becomes
  // m/s/three.
  write("mods/x/two.yaml", "load: [{file: 'sub/*.yaml', at: s}]\ntasks: {two: {cmd: x}}\n");
  write("mods/x/sub/three.yaml", "tasks: {three: {cmd: x, deps: [two, /top]}}\n");
  auto c = load_config(root_);
  ASSERT_TRUE(c) << c.error().full();
  // Sorted component-wise: mods/one.yaml, mods/x/sub/three.yaml, mods/x/two.yaml; each fragment's
  // own fragments follow it at once. three.yaml is loaded twice, under two different mounts.
  EXPECT_EQ(paths(*c), (std::vector<std::string>{"m/one", "m/three", "m/two", "m/s/three"}));
  // In m/s/three, the bare dep two takes the fragment's whole mount (m/s/two), and /top drops it
  // (top).
  EXPECT_EQ(c->tasks[3].deps, (std::vector<std::string>{"m/s/two", "top"}));
  // The same fragment reached twice under the same mount collides.
  write("zurno.yaml", "load: ['mods/one.yaml', 'mods/*.yaml']\n");
  c = load_config(root_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().full(), fmt::format("in {}: duplicate task path 'one'", (root_ / "mods/one.yaml").string()));
  // Two load entries share mount m but reach different files, so no path repeats: one.yaml comes
  // from the first, and two.yaml with its sub/three comes from the second.
  write("zurno.yaml", "load: [{file: 'mods/*.yaml', at: m}, {file: 'mods/x/*.yaml', at: m}]\n");
  c = load_config(root_);
  ASSERT_TRUE(c) << c.error().full();
  EXPECT_EQ(paths(*c), (std::vector<std::string>{"m/one", "m/two", "m/s/three"}));
  EXPECT_EQ(c->tasks[2].deps, (std::vector<std::string>{"m/s/two", "top"}));
}

// Each case writes a project file and frag.yaml, then compares the load error. The expectations
// show that a fragment may not carry tui, defaults, kernel or on_idle, that fragment errors name
// the fragment, and that load entries are checked for type, pattern syntax, matches and mount
// names.
TEST_F(ProjectLoad, FragmentRefusals) {
  const std::string frag = (root_ / "frag.yaml").string();
  struct Case {
    std::string_view project, fragment;
    std::string message;
  };
  const Case cases[] = {
      {"load: [frag.yaml]", "tui: {}\n", fmt::format("in {}: unknown field 'tui' at <config>", frag)},
      {"load: [frag.yaml]", "defaults: {}\n", fmt::format("in {}: unknown field 'defaults' at <config>", frag)},
      {"load: [frag.yaml]", "kernel: npm\non_idle: {command: down}\n",
       fmt::format("in {}: unknown fields 'kernel', 'on_idle' at <config>", frag)},
      {"load: [frag.yaml]", "tasks: {web: {cmdd: x}}\n",
       fmt::format("in {}: unknown field 'cmdd' at <config>.tasks.web; did you mean 'cmd'?", frag)},
      {"load: [frag.yaml]", "- a\n", "expected object at <config>"},
      {"load: [frag.yaml]", "tasks: [\n", fmt::format("failed to load {}: ", frag)},
      {"load: [frag.yaml]", "tasks: {$js: 'x'}\n",
       fmt::format("failed to load {}: $js directive found but no JS evaluator is configured", frag)},
      {"load: ['services/*.yaml']", "",
       fmt::format("load pattern matched no files: {}/services/*.yaml at <config>.load.0", root_.string())},
      {"load: [missing.yaml]", "", fmt::format("load pattern matched no files: {}/missing.yaml at <config>.load.0", root_.string())},
      {"load: ['[ab']", "", "invalid load pattern: unclosed '[' in '[ab' at <config>.load.0"},
      {"load: ['a**/x.yaml']", "", "invalid load pattern: '**' must be a whole path component, in 'a**' at <config>.load.0"},
      {"load: [{file: frag.yaml, at: 'a b'}]", "",
       "invalid load mount 'a b': path contains invalid character: ' ' at <config>.load.0"},
      {"load: [{at: web}]", "", "missing required field 'file' at <config>.load.0"},
      {"load: [{file: frag.yaml, as: web}]", "", "unknown field 'as' at <config>.load.0; did you mean 'at'?"},
      {"load: [5]", "", "expected object at <config>.load.0"},
      {"load: ~", "", "expected array at <config>.load"},
      {"load: ['*']", "tasks: {}", fmt::format("failed to load {}/sub: Is a directory (os error 21)", root_.string())},
      {"load: frag.yaml", "", "expected array at <config>.load"},
  };
  // sub/ exists so that the pattern '*' also matches a directory, which the load refuses with the
  // OS's "Is a directory" text.
  fs::create_directories(root_ / "sub");
  for (const auto& c : cases) {
    write("zurno.yaml", c.project);
    write("frag.yaml", c.fragment);
    std::string e = error();
    // Messages ending in ": " carry a parser-specific tail, so they are checked as a prefix that
    // must be followed by something more; all other messages must match exactly.
    if (c.message.ends_with(": ")) EXPECT_TRUE(e.starts_with(c.message) && e.size() > c.message.size()) << e;
    else EXPECT_EQ(e, c.message) << c.project << " / " << c.fragment;
  }
}

TEST_F(ProjectLoad, ProjectDeclarationsCyclesAndEscapesAreRefused) {
  // A file named zurno.yaml below the root is refused as a fragment even though its content is
  // valid.
  write("zurno.yaml", "load: ['sub/zurno.yaml']\n");
  write("sub/zurno.yaml", "tasks: {}\n");
  EXPECT_EQ(error(), fmt::format("{} is a project declaration, not a config fragment; use a name such as zurno.fragment.yaml",
                                 (root_ / "sub/zurno.yaml").string()));

  // a.yaml and b.yaml load each other; the message lists the chain from the first file back to
  // itself.
  write("zurno.yaml", "load: [a.yaml]\n");
  write("a.yaml", "load: [b.yaml]\n");
  write("b.yaml", "load: [a.yaml]\n");
  EXPECT_EQ(error(), fmt::format("config load cycle: {} -> {} -> {}", (root_ / "a.yaml").string(),
                                 (root_ / "b.yaml").string(), (root_ / "a.yaml").string()));

  fs::create_directories(env_.root() / "outside");
  std::ofstream(env_.root() / "outside/x.yaml") << "tasks: {x: {cmd: x}}\n";
  // The link makes linked/x.yaml look as if it were inside the project; the message shows the
  // canonical target, so escape is judged after links are resolved.
  fs::create_symlink(env_.root() / "outside", root_ / "linked");
  write("zurno.yaml", "load: ['linked/*.yaml']\n");
  EXPECT_EQ(error(), fmt::format("config fragment escapes the project root: {}",
                                 fs::canonical(env_.root() / "outside/x.yaml").string()));
  // A plain ../ pattern is refused the same way, with the same canonical path.
  write("zurno.yaml", "load: ['../outside/x.yaml']\n");
  EXPECT_EQ(error(), fmt::format("config fragment escapes the project root: {}",
                                 fs::canonical(env_.root() / "outside/x.yaml").string()));
}

// Each file loading the next one twice doubles the work per level: refused once the load has read
// a bounded number of files, while a real cycle keeps its own message.
TEST_F(ProjectLoad, AFragmentLoadedFromManyPlacesIsRefusedBeforeTheWorkExplodes) {
  // Each of f1..f29 loads the next one twice, so level k is reached 2^k times and f30 would be
  // read 2^30 times; the refusal is expected long before that.
  constexpr int kLevels = 30;
  write("zurno.yaml", "load: [f1.yaml, f1.yaml]\n");
  for (int k = 1; k < kLevels; ++k) write(fmt::format("f{}.yaml", k), fmt::format("load: [f{0}.yaml, f{0}.yaml]\n", k + 1));
  write(fmt::format("f{}.yaml", kLevels), "tasks: {}\n");
  std::string e = error();
  EXPECT_TRUE(e.starts_with(fmt::format("config load reads more than {} files", kMaxConfigFiles))) << e;
  Config config = Config::make_default();
  LoadProgress progress;
  auto canon = fs::canonical(root_);
  // Calling load_config_file directly with its own LoadProgress lets the test read files_read
  // after the refusal.
  EXPECT_FALSE(load_config_file(config, canon, canon / "zurno.yaml", "", true, progress));
  EXPECT_EQ(progress.files_read, kMaxConfigFiles + 1) << "the file past the limit is refused before it is read";

  // Now f30 loads f1 again; the cycle lies on the first depth-first path f1..f30 -> f1, so its
  // message is expected instead of the file limit.
  write(fmt::format("f{}.yaml", kLevels), "load: [f1.yaml]\n");
  EXPECT_TRUE(error().starts_with("config load cycle: ")) << error();

  // Repeated loads within the limit are accepted: the project plus three times (f29 and two f30)
  // is 10 reads, and f30 has no tasks that could collide.
  write("zurno.yaml", "load: [f29.yaml, f29.yaml, f29.yaml]\n");
  write(fmt::format("f{}.yaml", kLevels), "tasks: {}\n");
  EXPECT_EQ(error(), "loaded");
}

// Every refusal says which file, and shows what it quotes without raw bytes a terminal would act on.
TEST_F(ProjectLoad, ErrorsNameTheFileAndShowBadTextEscaped) {
  using namespace std::string_literals;
  const std::string project = (root_ / "zurno.yaml").string();
  // The relative target makes loop.yaml point to itself, and the expected text is the OS's message
  // for that loop.
  fs::create_symlink("loop.yaml", root_ / "loop.yaml");
  write("zurno.yaml", "load: [loop.yaml]\n");
  EXPECT_EQ(error(), fmt::format("failed to load config {}: Too many levels of symbolic links (os error 40)", (root_ / "loop.yaml").string()));

  struct Case {
    std::string project;
    std::string message;
  };
  // The first two keys carry bytes that are not allowed in a task path, and the message quotes
  // each key with those bytes written as escapes. The rest embed a NUL, through YAML's \0 escape,
  // in cmd, an argv element, an env value or name, and defaults; each is refused with the path to
  // the value.
  const Case cases[] = {
      {"tasks: {\"a\xff" "b\": {cmd: x}}\n", "task 'a\\xffb': path contains invalid character: '\xEF\xBF\xBD'"},
      {"tasks: {\"a\x1b[2Jb\": {cmd: x}}\n", "task 'a\\x1b[2Jb': path contains invalid character: '\\x1b'"},
      {"tasks: {web: {cmd: \"a\\0b\"}}\n", "cmd contains a NUL character at <config>.tasks.web.cmd"},
      {"tasks: {web: {cmd: [a, \"b\\0\"]}}\n", "cmd[1] contains a NUL character at <config>.tasks.web.cmd"},
      {"tasks: {web: {cmd: x, env: {A: \"1\\0\"}}}\n", "string contains a NUL character at <config>.tasks.web.env.A"},
      {"tasks: {web: {cmd: x, env: {\"A\\0\": \"1\"}}}\n", "env name contains a NUL character at <config>.tasks.web.env"},
      {"defaults: {env: {A: \"\\0\"}}\n", "string contains a NUL character at <config>.defaults.env.A"},
  };
  for (const auto& c : cases) {
    write("zurno.yaml", c.project);
    // Every case is in the project file itself, so each message starts with "in" and that file's
    // path.
    EXPECT_EQ(error(), fmt::format("in {}: {}", project, c.message)) << c.project;
  }
}

TEST_F(ProjectLoad, ANamedPipeIsRefusedInsteadOfBlockingTheLoad) {
  // Opening a FIFO for reading blocks until a writer appears; the expected refusal shows the load
  // rejects it as not a regular file instead of hanging.
  ASSERT_EQ(::mkfifo((root_ / "pipe.yaml").c_str(), 0600), 0);
  write("zurno.yaml", "load: [pipe.yaml]\n");
  EXPECT_EQ(error(), fmt::format("failed to load {}: not a regular file", (root_ / "pipe.yaml").string()));
}

// A file is read whole whatever its size says: sized files of every length, and a file that
// reports no size but has content (as /proc's do).
TEST_F(ProjectLoad, AFileIsReadWholeWhateverItsSizeSays) {
  // The lengths include empty, one byte, both sides of 65536, and just over one MiB; the repeating
  // a..z content makes a lost, repeated or reordered stretch show up as a mismatch.
  for (size_t n : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{(1u << 20) + 3}}) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; ++i) text[i] = char('a' + i % 26);
    write("f.txt", text);
    auto got = read_regular_file(root_ / "f.txt");
    ASSERT_TRUE(got) << n;
    EXPECT_EQ(*got, text) << n;
  }
  // Files under /proc report a size of zero yet have content; VmRSS comes after Pid, so a read
  // that trusted the size or stopped early would miss it.
  auto status = read_regular_file("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("\nPid:"), std::string::npos);
  EXPECT_NE(status->find("\nVmRSS:"), std::string::npos) << "cut after " << status->size() << " bytes";
}

TEST_F(ProjectLoad, WholeListChecksRunAfterEveryFileIsRead) {
  // Each file alone is valid; only after both are read does 'web' in more.yaml sit above 'web/dev'
  // in zurno.yaml, and the expected message names no file.
  write("zurno.yaml", "load: [more.yaml]\ntasks: {web/dev: {cmd: x}}\n");
  write("more.yaml", "tasks: {web: {cmd: x}}\n");
  EXPECT_EQ(error(), "a task can't have tasks under it: 'web/dev' is under 'web'");
  write("more.yaml", "tasks: {web/dev: {cmd: x}}\n");
  // A duplicate across files is reported in the fragment, where the second copy is read after the
  // project's own tasks.
  EXPECT_EQ(error(), fmt::format("in {}: duplicate task path 'web/dev'", (root_ / "more.yaml").string()));

  write("zurno.yaml", "defaults: {autorestart: always}\ntasks: {svc: {cmd: x}, seed: {cmd: x, type: job}}\n");
  // Defaults reach every task, so autorestart: always reaches the job seed and is refused with a
  // message naming the defaults, while the service svc accepts it.
  EXPECT_EQ(error(), "task 'seed' is a job and can't use 'autorestart: always' from defaults");
  write("zurno.yaml", "defaults: {autorestart: always}\ntasks: {seed: {cmd: x, type: job, autorestart: never}}\n");
  // The job's own autorestart: never overrides the default, so the same defaults now load.
  EXPECT_EQ(error(), "loaded");
}

TEST_F(ProjectLoad, ProjectSectionsAndTheirRefusals) {
  // This is the prefix for errors inside zurno.yaml; the last two cases have none, because there
  // the document cannot be read as an object at all.
  const std::string in = "in " + (root_ / "zurno.yaml").string() + ": ";
  struct Case {
    std::string_view project;
    std::string message;
  };
  const Case cases[] = {
      {"defaults: {ready: {log: x}}", in + "a ready check belongs to a task, not 'defaults' at <config>.defaults.ready"},
      {"defaults: {ready_log: x}",
       in + "'ready_log' is now 'ready: {log: ...}', and a ready check belongs to a task, not 'defaults' at <config>.defaults.ready_log"},
      {"defaults: {shell: true, ready: {}}", in.substr(0) + "'shell' is not supported: 'cmd' runs a program without a shell; to use a shell, run it in 'cmd', as in [\"bash\", \"-c\", \"...\"] or, on Windows, [\"cmd\", \"/c\", \"...\"] at <config>.defaults.shell"},
      {"defaults: {label: x}", in + "unknown field 'label' at <config>.defaults"},
      {"defaults: {cmd: x, tags: [a]}", in + "unknown fields 'cmd', 'tags' at <config>.defaults; did you mean 'cwd'?"},
      {"defaults: {env: {PORT: 1}}", in + "expected string at <config>.defaults.env.PORT"},
      {"log: {file: null}", in + "expected string at <config>.log.file"},
      {"log: {lvl: debug}", in + "unknown field 'lvl' at <config>.log"},
      {"log: ~", in + "expected object at <config>.log"},
      {"kernel: pip", in + "unknown kernel 'pip'; expected 'npm' or {path: ...} at <config>.kernel"},
      {"kernel: {}", in + "missing required field 'path' at <config>.kernel"},
      {"kernel: {path: k, version: 2}", in + "unknown field 'version' at <config>.kernel"},
      {"kernel: 5", in + "expected object at <config>.kernel"},
      {"on_init: start", in + "invalid type: string \"start\", expected internally tagged enum Command"},
      {"on_idle: {command: stop}", in + "missing field `target`"},
      {"taks: {}", in + "unknown field 'taks' at <config>; did you mean 'tasks'?"},
      {"- a", "expected object at <config>"},
      {"tasks: [", "failed to load " + (root_ / "zurno.yaml").string() + ": "},
  };
  for (const auto& c : cases) {
    write("zurno.yaml", c.project);
    std::string e = error();
    if (c.message.ends_with(": ")) EXPECT_TRUE(e.starts_with(c.message) && e.size() > c.message.size()) << e;
    else EXPECT_EQ(e, c.message) << c.project;
  }

  // A valid file using the kernel path form, defaults, and two hooks in command form.
  write("zurno.yaml",
        "kernel: {path: bin/zurno}\n"
        "defaults: {env: {A: '1'}, stop: SIGINT, log: logs}\n"
        "on_init: {command: start, target: +ci}\n"
        "on_idle: {command: down}\n");
  auto c = load_config(root_);
  ASSERT_TRUE(c) << c.error().full();
  EXPECT_EQ(*c->defaults.env, (EnvList{{"A", "1"}}));
  // The defaults' log dir resolves against the project file's directory, as task fields do.
  EXPECT_EQ(c->defaults.log->dir, root_ / "logs");
  // The hook keeps its target through to_json.
  EXPECT_EQ(c->on_init->as_command()->to_json().dump(), R"({"command":"start","target":"+ci"})");
  EXPECT_EQ(c->on_idle->as_command()->verb, command::Command::Verb::Down);
}

TEST_F(ProjectLoad, PresentationKeysInTheProjectFileAreIgnoredWithAWarning) {
  // Presentation keys in the project file do not fail the load: each gives one warning, and the
  // settings stay at their defaults.
  write("zurno.yaml", "tui: {sidebar: {title: Mine}}\nkeymap: {tasks: {reset: true}}\ntasks: {web: {cmd: x}}\n");
  auto c = load_config(root_);
  ASSERT_TRUE(c) << c.error().full();
  const std::string file = (root_ / "zurno.yaml").string();
  EXPECT_EQ(c->warnings, (std::vector<std::string>{
                             fmt::format("'tui' in {} is ignored; presentation settings moved to the user config.yaml", file),
                             fmt::format("'keymap' in {} is ignored; presentation settings moved to the user config.yaml", file)}));
  EXPECT_EQ(c->tui, TuiConfig{});
  EXPECT_EQ(c->keymap, default_keymaps());
  EXPECT_EQ(paths(*c), std::vector<std::string>{"web"});
}

TEST_F(ProjectLoad, ScriptTasksResolveAgainstTheirFile) {
  write("zurno.yaml", "load: [tools/t.yaml]\n");
  // The script path is relative to tools/, the directory of t.yaml, not to the project root; the
  // script file must exist.
  write("tools/t.yaml", "tasks: {seed: {script: seed.mjs}}\n");
  write("tools/seed.mjs", "export default 1;\n");
  auto c = load_config(root_);
  ASSERT_TRUE(c) << c.error().full();
  EXPECT_EQ(*c->tasks.at(0).cmd->script(), (root_ / "tools/seed.mjs").string());
  // Extension checks are exact and case-sensitive: .js passes, while .JS and .cjs do not.
  EXPECT_TRUE(is_js_script("a.js"));
  EXPECT_FALSE(is_js_script("a.JS"));
  EXPECT_FALSE(is_js_script("a.cjs"));
  // join_mount_path drops the separator when either side is empty.
  EXPECT_EQ(join_mount_path("web", "dev"), "web/dev");
  EXPECT_EQ(join_mount_path("", "dev"), "dev");
  EXPECT_EQ(join_mount_path("web", ""), "web");
}

// --- the user config ----------------------------------------------------------------------------

TEST_F(ProjectLoad, UserConfigErrorsSkipTheirSectionWithOneWarning) {
  using K = Action::Kind;
  // One user file holds an unknown top-level key, a bad tui value and a bad key name; each problem
  // costs one warning and only the section it is in.
  auto file = write_user(
      "theme: dark\n"
      "tui: {sidebar: {title: Services, width: -1}, zoom_tip: false}\n"
      "keymap:\n"
      "  tasks: {'<e>': null, '<q>': restart-task, '<C-r>': restart-all}\n"
      "  term: {'<C-b>': zoom, '<bogus>': zoom, '<C-x>': quit}\n"
      "  term_copy: {reset: true}\n");
  auto c = load_config(root_);
  ASSERT_TRUE(c);
  const std::string name = file.string();
  EXPECT_EQ(c->warnings,
            (std::vector<std::string>{
                fmt::format("ignoring unknown key 'theme' in {}", name),
                fmt::format("ignoring 'tui' in {}: expected unsigned integer at <config>.tui.sidebar.width", name),
                fmt::format("ignoring 'keymap' in {}: Wrong key code: \"bogus\"", name)}));
  // values read before the error stay; later ones are not read
  EXPECT_EQ(c->tui.sidebar_title, "Services");
  // Reading stopped at the bad width, so sidebar_width keeps 30 and zoom_tip stays true even
  // though the file sets it false.
  EXPECT_EQ(c->tui.sidebar_width, 30u);
  EXPECT_TRUE(c->tui.zoom_tip);
  Keymap defaults = default_keymaps();
  auto key = [](std::string_view k) { return *term::parse_key(k); };
  const auto& tasks = c->keymap.tasks.bindings();
  // Trace for tasks: <e> is removed, <q> is rebound in place at index 1, and <C-r> is appended, so
  // the count equals the defaults'.
  EXPECT_EQ(tasks.size(), defaults.tasks.bindings().size());  // one removed, one added
  EXPECT_EQ(tasks.at(1).first, key("<q>"));
  EXPECT_EQ(tasks.at(1).second, Action::of(K::RestartTask));
  EXPECT_EQ(tasks.back().first, key("<C-r>"));
  EXPECT_EQ(c->keymap.tasks.find(key("<e>")), nullptr);
  EXPECT_EQ(tasks.at(16).first, key("<R>"));
  EXPECT_EQ(tasks.at(17).first, key("<C-c>"));  // <e> was between them
  // term ends with two bindings, including <C-b> mapped to zoom; term_copy, which comes after the
  // failing key, keeps the defaults, so its reset: true is never applied.
  EXPECT_EQ(c->keymap.term.bindings().size(), 2u);
  EXPECT_EQ(*c->keymap.term.find(key("<C-b>")), Action::of(K::Zoom));
  EXPECT_EQ(c->keymap.term_copy, defaults.term_copy);
}

TEST_F(ProjectLoad, UserConfigResetsRebindsAndReadsTui) {
  // reset: true clears the tasks defaults even though it is written after <C-r>, which still
  // survives as the only binding.
  write_user(
      "tui: {sidebar: {title: null, width: 42}, tips: {show: false}}\n"
      "keymap:\n"
      "  tasks: {'<C-r>': restart-task, reset: true}\n"
      "  term_copy: {'<q>': {action: copy-mode-move, dir: Up}, '<v>': null}\n");
  write("zurno.yaml", "tasks: {web: {cmd: x}}\n");
  auto c = load_config(root_);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->warnings.empty()) << c->warnings.at(0);
  // title: null falls back to "Tasks", width 42 is taken, and no warnings arise.
  EXPECT_EQ(c->tui, (TuiConfig{"Tasks", 42, false, true}));
  ASSERT_EQ(c->keymap.tasks.bindings().size(), 1u);
  EXPECT_EQ(c->keymap.tasks.bindings()[0].second, Action::of(Action::Kind::RestartTask));
  EXPECT_EQ(c->keymap.term, default_keymaps().term);
  // In term_copy, <q> ends up last with its copy-mode move and <v> is removed, leaving the same
  // count as the defaults.
  EXPECT_EQ(c->keymap.term_copy.bindings().back().second, Action::copy_move(MoveDir::Up));
  EXPECT_EQ(c->keymap.term_copy.bindings().size(), default_keymaps().term_copy.bindings().size());
}

TEST_F(ProjectLoad, BrokenUserConfigFilesGiveOneWarningAndTheDefaults) {
  // A file that fails to parse yields one warning, drops the whole user config, and leaves TUI at
  // its defaults.
  auto file = write_user("tui: [\n");
  auto c = load_config(root_);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->warnings.size(), 1u);
  EXPECT_TRUE(c->warnings[0].starts_with(fmt::format("ignoring the user config: failed to load {}: ", file.string())))
      << c->warnings[0];
  EXPECT_EQ(c->tui, TuiConfig{});

  write_user("- just a list\n");
  c = load_config(root_);
  EXPECT_EQ(c->warnings, std::vector<std::string>{"ignoring the user config: expected object at <config>"});
  write_user("tui: {$js: 'x'}\n");
  c = load_config(root_);
  EXPECT_EQ(c->warnings, std::vector<std::string>{fmt::format(
                             "ignoring the user config: failed to load {}: $js directive found but no JS evaluator is configured",
                             file.string())});
  // Errors in two sections give two warnings, one for each section, each naming the file.
  write_user("tui: {sidebar: {titel: x}}\nkeymap: {tasks: {'<a>': {action: select-task}}}\n");
  c = load_config(root_);
  EXPECT_EQ(c->warnings,
            (std::vector<std::string>{
                fmt::format("ignoring 'tui' in {}: unknown field 'titel' at <config>.tui.sidebar; did you mean 'title'?",
                            file.string()),
                fmt::format("ignoring 'keymap' in {}: missing field `index`", file.string())}));
}

// The expected lookup order is $XDG_CONFIG_HOME/zurno, then $HOME/.config/zurno, then an error
// once neither is set.
TEST(UserDir, EnvironmentVariableThenHome) {
  testing::TempEnv env;
  auto dir = user_config_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, fs::path(std::getenv("XDG_CONFIG_HOME")) / "zurno");
  std::string home = std::getenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*user_config_dir(), fs::path(home) / ".config/zurno");
  ::unsetenv("HOME");
  auto none = user_config_dir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "could not determine the user config directory");
}

}  // namespace
}  // namespace zurno::config
