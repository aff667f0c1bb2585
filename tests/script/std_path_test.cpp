// std.path's text rules as a table, and std.path and std.env as a script sees them.
#include "script/std_path.hpp"

#include <gtest/gtest.h>

#include "script/script_fixture.hpp"

namespace zurno::script {
namespace {

using testing::run_in_process;
using testing::run_js;
using ::zurno::testing::TempEnv;

// The first argument is a base, and the parts are pushed onto it in turn. An absolute part
// replaces everything before it, an empty part adds a trailing '/', and nothing is normalised, so
// '..', './' and '//' stay.
TEST(StdPath, JoinPushesEachPart) {
  struct Case {
    std::vector<std::string> parts;
    const char* want;
  };
  // For example, {"a", "/b"} gives "/b" because the absolute part discards "a", and {"a", ""}
  // gives "a/".
  const Case cases[] = {
      {{}, ""},          {{"src", "main.ts"}, "src/main.ts"}, {{"a", ""}, "a/"}, {{"", "b"}, "b"},
      {{"a/", "b"}, "a/b"}, {{"a", "/b"}, "/b"},             {{"a", "../b"}, "a/../b"},
      {{"/x", "y"}, "/x/y"}, {{"a//", "./b"}, "a//./b"},
  };
  // Streams the expected text so a failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(path_join("", c.parts), c.want) << c.want;
  // A non-empty base with one empty part still gains the trailing '/'.
  EXPECT_EQ(path_join("/home/u", std::vector<std::string>{""}), "/home/u/");
}

// The same path goes through all three functions, so each row fixes how they agree.
TEST(StdPath, DirnameBasenameExtname) {
  struct Case {
    const char* path;
    const char* dirname;
    const char* basename;
    const char* extname;
  };
  // Trailing '/' and '.' parts are skipped, so "a/b/" has basename "b". A final ".." gives an
  // empty basename. A leading dot does not start an extension, so ".bashrc" has none while
  // "..bashrc" has ".bashrc". "a." gives ".".
  const Case cases[] = {
      {"a/b/c", "a/b", "c", ""},         {"a/b/", "a", "b", ""},        {"a", "", "a", ""},
      {"/a", "/", "a", ""},              {"/", "", "", ""},             {"", "", "", ""},
      {"./a", ".", "a", ""},             {"a/./b", "a", "b", ""},       {"a/b/..", "a/b", "", ""},
      {"a/b.txt", "a", "b.txt", ".txt"}, {"a/..", "a", "", ""},         {".", "", "", ""},
      {"src/main.ts", "src", "main.ts", ".ts"}, {"a.tar.gz", "", "a.tar.gz", ".gz"},
      {".bashrc", "", ".bashrc", ""},    {"a.", "", "a.", "."},         {"..bashrc", "", "..bashrc", ".bashrc"},
      {"dir.d/", "", "dir.d", ".d"},     {"a/.", "", "a", ""},          {"//a", "/", "a", ""},
  };
  // Each field is checked separately, with the input path as the message.
  for (const auto& c : cases) {
    EXPECT_EQ(path_dirname(c.path), c.dirname) << c.path;
    EXPECT_EQ(path_basename(c.path), c.basename) << c.path;
    EXPECT_EQ(path_extname(c.path), c.extname) << c.path;
  }
  // Only a leading '/' makes a path absolute, and the empty path is not.
  EXPECT_FALSE(path_is_absolute(""));
  EXPECT_TRUE(path_is_absolute("/x"));
  EXPECT_FALSE(path_is_absolute("x/"));
}

// The variables are set in this process before `run_js`, so the child inherits them, and they are
// removed afterwards.
TEST(StdPath, FromAScript) {
  TempEnv env;
  ::setenv("ZURNO_TEST_SET", "value", 1);
  ::setenv("ZURNO_TEST_EMPTY", "", 1);
  ::unsetenv("ZURNO_TEST_UNSET");
  // `resolve('')` ends in '/' for the same reason a join with an empty part does. `env.get` gives
  // undefined for both an unset name and a name containing NUL, but "" for a variable set to
  // empty.
  auto ran = run_js(env,
                    "const p = std.path;\n"
                    "std.log(p.resolve() === std.process.cwd(), p.resolve('') === std.process.cwd() + '/', p.resolve('/x', 'y'));\n"
                    "std.log(p.join('a', 'b'), p.isAbsolute('/x'), typeof p.isAbsolute(''));\n"
                    "try { p.join('a', 1, 'c') } catch (e) { std.log(e.message) }\n"
                    "std.log(std.env.get('ZURNO_TEST_SET'), JSON.stringify(std.env.get('ZURNO_TEST_EMPTY')),\n"
                    "        std.env.get('ZURNO_TEST_UNSET'), std.env.get('A\\0B'));\n"
                    "try { std.env.get() } catch (e) { std.log(e.message) }\n");
  ::unsetenv("ZURNO_TEST_SET");
  ::unsetenv("ZURNO_TEST_EMPTY");
  // Each line of the log corresponds to one `std.log` or caught error in the script.
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err,
            "true true /x/y\n"
            "a/b true boolean\n"
            "Error converting from js 'int' into type 'string'\n"
            "value \"\" undefined undefined\n"
            "Error calling function with 0 argument(s) while 1 where expected\n");
}

// A join is sized, in UTF-8 bytes, before anything is copied, and one longer than the engine's
// limit (1,000 bytes here) is its RangeError; parts before an absolute one take no room.
TEST(StdPath, JoinLongerThanTheEnginesLimitIsItsRangeError) {
  // With a limit of 1000, 500 + '/' + 499 is exactly 1000 and 500 + '/' + 500 is 1001. 250+250 é's
  // are 501 units but 1001 bytes. An absolute '/c' or '/y' discards the parts before it, so the
  // result is 2 long however long they were.
  auto out = run_in_process(R"JS(
    const lines = [];
    const t = (label, f) => { try { lines.push(`${label} ${f().length}`) } catch (e) { lines.push(`${label} ${e.name}: ${e.message}`) } };
    const p = std.path;
    t('at the limit', () => p.join('a'.repeat(500), 'b'.repeat(499)));
    t('one past', () => p.join('a'.repeat(500), 'b'.repeat(500)));
    t('bytes, not units', () => p.join('é'.repeat(250), 'é'.repeat(250)));
    t('parts before an absolute one', () => p.join('a'.repeat(900), 'b'.repeat(900), '/c'));
    t('resolve past it', () => p.resolve('x'.repeat(1000)));
    t('resolve to an absolute part', () => p.resolve('x'.repeat(1000), '/y'));
    export const out = lines.join('\n');
  )JS", 1000);
  // `resolve` prefixes the working directory, so a 1000-byte relative part alone already passes
  // the limit.
  EXPECT_EQ(out,
            "at the limit 1000\n"
            "one past RangeError: invalid string length\n"
            "bytes, not units RangeError: invalid string length\n"
            "parts before an absolute one 2\n"
            "resolve past it RangeError: invalid string length\n"
            "resolve to an absolute part 2");
}

}  // namespace
}  // namespace zurno::script
