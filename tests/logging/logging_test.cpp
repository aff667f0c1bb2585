/*
 * Tests the logging module end to end: how a filter spec is parsed into a default level plus
 * per-module levels, which lines a filter admits, and how a line is formatted. They also check
 * where `init_logging` takes its spec and file from, in order of precedence, and how a set-up
 * behaves once installed. ScopedEnv puts the process environment back after each test, so one
 * test's variables never leak into the next. Each set-up test holds its handle only inside its own
 * body; while a handle lives, a second `init_logging` is refused.
 */
#include "logging/log_file.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace zurno::logging {
namespace {

namespace fs = std::filesystem;

// Sets or unsets environment variables for one test and puts them back afterwards.
class ScopedEnv {
 public:
  // Records the current value before changing it, so the destructor can restore it. Calling this
  // twice for one name adds two entries.
  ScopedEnv& set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    // `std::getenv` returns null for an unset variable; that is kept as nullopt so the destructor
    // unsets it rather than setting it to an empty string.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
    return *this;
  }
  ~ScopedEnv() {
    // Restores in reverse order, so the earliest saved value of a name wins. For example,
    // ZURNO_LOG set to nullopt, then "trace", then "": the destructor sets "trace", then unsets,
    // then restores the value from before the test.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  // One entry per `set` call: the name and its value before that call, or nullopt if it was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Reads the whole file into one string, so tests can compare logged lines byte for byte, newlines
// included.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// With this set-up and no file setting, the log file is `dir / "zurno.log"`.
LogInit zurno_init(fs::path dir) {
  LogInit init;
  init.app = "zurno";
  init.level_env = "ZURNO_LOG";
  init.file_env = "ZURNO_LOG_FILE";
  init.default_dir = std::move(dir);
  return init;
}

// Level names ignore case. A module given without a level gets Trace. A spec that names only
// modules leaves the default at Off. Spaces around parts and empty parts are skipped, and an empty
// spec means Off.
TEST(LogFilter, ParsesSpecifications) {
  struct Case {
    const char* spec;
    Filter want;
  };
  const Case cases[] = {
      {"error", Filter::plain(Level::Error)},
      {"DeBuG", Filter::plain(Level::Debug)},
      {"off", Filter::plain(Level::Off)},
      {"lib::kernel::kernel=debug", {Level::Off, {{"lib::kernel::kernel", Level::Debug}}}},
      {" warn , lib::zurno = TRACE ,, ", {Level::Warn, {{"lib::zurno", Level::Trace}}}},
      {"lib::console", {Level::Off, {{"lib::console", Level::Trace}}}},
      {"", Filter::plain(Level::Off)},
  };
  for (const auto& c : cases) {
    auto f = parse_filter(c.spec);
    ASSERT_TRUE(f) << c.spec;
    EXPECT_EQ(*f, c.want) << c.spec;
  }
}

// Each bad part gets its own message, in spec order, and any one bad part fails the whole parse.
TEST(LogFilter, RefusesBadPartsWithAnAccountOfEach) {
  struct Case {
    const char* spec;
    std::vector<std::string> account;
  };
  const Case cases[] = {
      {"a=b=debug", {"invalid part in log spec 'a=b=debug', ignoring it"}},
      {"info,lib=loud, =warn",
       {"invalid part in log spec 'lib=loud', ignoring it", "invalid part in log spec '=warn', ignoring it"}},
      {"lib/foo", {"invalid log spec 'lib/foo' (too many '/'s), ignoring it"}},
  };
  for (const auto& c : cases) {
    auto f = parse_filter(c.spec);
    ASSERT_FALSE(f) << c.spec;
    EXPECT_EQ(f.error(), c.account) << c.spec;
  }
}

// `max()` is the most verbose level any rule admits, here Debug from `lib::kernel`. A target
// matches a module only at `::` boundaries, so `lib::kernelish` falls back to the default Warn. An
// empty target also uses the default, and Off is never admitted.
TEST(LogFilter, TheLongestModuleWinsAndPrefixesFollowPathComponents) {
  Filter f = *parse_filter("warn,lib::kernel=debug,lib::kernel::path_trie=error");
  EXPECT_EQ(f.max(), Level::Debug);
  struct Case {
    Level level;
    const char* target;
    bool admitted;
  };
  const Case cases[] = {
      {Level::Debug, "lib::kernel", true},
      {Level::Debug, "lib::kernel::kernel", true},
      {Level::Trace, "lib::kernel::kernel", false},
      {Level::Warn, "lib::kernel::path_trie", false},
      {Level::Error, "lib::kernel::path_trie", true},
      {Level::Debug, "lib::kernelish", false},  // not under lib::kernel
      {Level::Warn, "lib::kernelish", true},
      {Level::Info, "", false},
      {Level::Off, "lib::kernel", false},
  };
  for (const auto& c : cases) EXPECT_EQ(f.admits(c.level, c.target), c.admitted) << c.target;
}

// Each line is "LEVEL [target] message", with no time stamp. An empty target prints as
// `<unnamed>`, and an empty message still leaves the space after the bracket.
TEST(LogFormat, LevelModuleMessageWithoutTimeStamp) {
  EXPECT_EQ(format_line(Level::Warn, "lib::kernel::kernel", "x y"), "WARN [lib::kernel::kernel] x y");
  EXPECT_EQ(format_line(Level::Error, "", "m"), "ERROR [<unnamed>] m");
  EXPECT_EQ(format_line(Level::Trace, "a", ""), "TRACE [a] ");
}

// Spec precedence, as traced below: explicit_level, then the app's variable, then
// kGeneralFilterEnv, then config_level, then "error". File precedence: file_env, then config_file,
// then default_dir joined with "<app>.log".
TEST(LogInitSources, SpecificationAndFileFollowTheirPrecedence) {
  testing::TempEnv env;
  ScopedEnv vars;
  vars.set("ZURNO_LOG", std::nullopt).set(kGeneralFilterEnv, std::nullopt).set("ZURNO_LOG_FILE", std::nullopt);
  LogInit init = zurno_init(env.root() / "proj");
  EXPECT_EQ(log_spec(init), "error");
  EXPECT_EQ(log_path(init), env.root() / "proj" / "zurno.log");
  init.config_level = "info";
  init.config_file = "/var/x.log";
  EXPECT_EQ(log_spec(init), "info");
  EXPECT_EQ(log_path(init), "/var/x.log");
  vars.set(kGeneralFilterEnv, "warn");
  EXPECT_EQ(log_spec(init), "warn");
  vars.set("ZURNO_LOG", "trace");
  EXPECT_EQ(log_spec(init), "trace");
  init.explicit_level = "debug";
  EXPECT_EQ(log_spec(init), "debug");
  vars.set("ZURNO_LOG", "");  // present but empty still counts
  init.explicit_level.reset();
  EXPECT_EQ(log_spec(init), "");
  vars.set("ZURNO_LOG_FILE", "rel/z.log");
  EXPECT_EQ(log_path(init), "rel/z.log");

  // A set-up with no default_dir puts the file under ".", and one with no level_env skips that
  // source.
  LogInit legacy;
  legacy.app = "wimsel";
  legacy.file_env = "WIMSEL_LOG_FILE";
  vars.set("WIMSEL_LOG_FILE", std::nullopt);
  EXPECT_EQ(log_path(legacy), fs::path(".") / "wimsel.log");

  // A plain level is its own ceiling. A spec with module rules gives Trace, and the filter does
  // the finer cut.
  EXPECT_EQ(writer_ceiling("Info"), Level::Info);
  EXPECT_EQ(writer_ceiling("lib::kernel::kernel=debug"), Level::Trace);
}

// A spec of "off", in any case, succeeds with an empty handle: no writer, so the macro writes
// nothing and no file appears.
TEST(LogInitSetUp, OffInstallsNothing) {
  testing::TempEnv env;
  ScopedEnv vars;
  vars.set("ZURNO_LOG", "OfF").set("ZURNO_LOG_FILE", std::nullopt);
  auto handle = init_logging(zurno_init(env.root()));
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->has_value());
  ZLOG_ERROR("lib::kernel", "nothing");
  EXPECT_FALSE(fs::exists(env.root() / "zurno.log"));
}

// The '/' check on the whole spec is reported before any per-part problem. The error text is
// "Failed to parse log specification: " followed by the parser's first message.
TEST(LogInitSetUp, ARejectedSpecificationFailsAndInstallsNothing) {
  testing::TempEnv env;
  ScopedEnv vars;
  vars.set("ZURNO_LOG", std::nullopt).set("ZURNO_LOG_FILE", std::nullopt);
  LogInit init = zurno_init(env.root());
  init.explicit_level = "a=b=c,x/y";
  auto handle = init_logging(init);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().full(),
            "Failed to parse log specification: invalid log spec 'a=b=c,x/y' (too many '/'s), ignoring it");
  init.explicit_level = "a=b=c,info";
  auto second = init_logging(init);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().full(), "Failed to parse log specification: invalid part in log spec 'a=b=c', ignoring it");
  // Nothing was installed: a valid set-up still works.
  init.explicit_level = "info";
  EXPECT_TRUE(init_logging(init));
}

// The file and its missing parent directories are created only when the first admitted line is
// written. The writer's ceiling is Trace, yet the filter still drops the trace line for
// `lib::kernel::kernel`.
TEST(LogInitSetUp, WritesLazilyIntoACreatedDirectoryWithTheModuleFilter) {
  testing::TempEnv env;
  ScopedEnv vars;
  fs::path file = env.root() / "a" / "b" / "runner.log";
  vars.set("ZURNO_LOG", "lib::kernel::kernel=debug").set("ZURNO_LOG_FILE", file.string());
  auto handle = init_logging(zurno_init(env.root()));
  ASSERT_TRUE(handle && handle->has_value());
  EXPECT_EQ((*handle)->writer().max_level(), Level::Trace);
  EXPECT_FALSE(fs::exists(env.root() / "a"));  // no file until the first line
  ZLOG_INFO("lib::zurno::server", "not admitted");
  ZLOG_TRACE("lib::kernel::kernel", "too verbose");
  EXPECT_FALSE(fs::exists(file));
  ZLOG_DEBUG("lib::kernel::kernel", "settled {} tasks", 3);
  ZLOG_ERROR("lib::kernel::kernel", "second");
  EXPECT_EQ(read_file(file), "DEBUG [lib::kernel::kernel] settled 3 tasks\nERROR [lib::kernel::kernel] second\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // `umask` can only be read by setting it, so the lambda sets 0 and at once puts the old mask
  // back. The file must then carry 0666 minus that mask.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  // A second logger in the same process is refused.
  EXPECT_FALSE(init_logging(zurno_init(env.root())));
}

// The default spec is "error", so the warning is dropped. The existing "old" line stays because
// the file is opened for appending.
TEST(LogInitSetUp, AppendsAcrossRunsAndHonoursThePlainLevel) {
  testing::TempEnv env;
  ScopedEnv vars;
  vars.set("ZURNO_LOG", std::nullopt).set(kGeneralFilterEnv, std::nullopt).set("ZURNO_LOG_FILE", std::nullopt);
  fs::path file = env.root() / "zurno.log";
  {
    std::ofstream(file) << "old\n";
    auto handle = init_logging(zurno_init(env.root()));
    ASSERT_TRUE(handle && handle->has_value());
    ZLOG_WARN("lib::kernel", "dropped at the default level");
    ZLOG_ERROR("lib::kernel", "kept");
  }
  EXPECT_EQ(read_file(file), "old\nERROR [lib::kernel] kept\n");
}

// The path's parent is a regular file, so opening it must fail. Two error lines must produce
// exactly one stderr report.
TEST(LogInitSetUp, AFileThatCannotBeOpenedIsReportedOnceThenLinesAreDropped) {
  testing::TempEnv env;
  ScopedEnv vars;
  fs::path blocker = env.root() / "plain-file";
  std::ofstream(blocker) << "x";
  fs::path file = blocker / "sub" / "z.log";
  vars.set("ZURNO_LOG", "info").set("ZURNO_LOG_FILE", file.string());
  auto handle = init_logging(zurno_init(env.root()));
  ASSERT_TRUE(handle && handle->has_value());
  ::testing::internal::CaptureStderr();
  ZLOG_ERROR("lib::x", "one");
  ZLOG_ERROR("lib::x", "two");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Failed to open log file " + file.string() + ": ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
}  // namespace zurno::logging
