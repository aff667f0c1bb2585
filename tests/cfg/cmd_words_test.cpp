/*
 * Tests how a cmd turns into argv words without a shell. split_cmd applies quoting and backslash
 * escapes like a shell but refuses anything a shell would interpret, with a message saying what to
 * do instead. read_cmd takes a cmd node as either a string, which goes through split_cmd, or an
 * array of strings taken as they are. cmd_or_script then picks exactly one of cmd or script and
 * refuses a shell setting. Messages are compared whole, and the needs helper builds the shared
 * "needs quotes" text.
 */
#include "cfg/cmd_words.hpp"

#include <gtest/gtest.h>

namespace zurno::cfg {
namespace {

const std::string kNeedsQuotesTail = " needs quotes: cmd runs one program without a shell, so it has no ";
std::string needs(std::string_view shown, std::string_view category) {
  // The shown character comes first, then the fixed tail, the category and the hint about running
  // a shell.
  return fmt::format("{}{}{}; to use a shell, run one, as in `bash -c '...'`", shown, kNeedsQuotesTail, category);
}

TEST(SplitCmd, QuotingAndEscapesMakeWords) {
  struct Case {
    std::string_view text;
    Argv want;
  };
  const Case cases[] = {
      {"npm run dev", {"npm", "run", "dev"}},
      {"tail -f 'var/log/api server.log'", {"tail", "-f", "var/log/api server.log"}},
      {"echo '' \"\"", {"echo", "", ""}},
      {"echo a\"\"b", {"echo", "ab"}},
      {"say \"hi\"", {"say", "hi"}},
      {"echo \"\\$HOME\"", {"echo", "$HOME"}},
      {"echo \"a\\nb\"", {"echo", "a\\nb"}},
      {"echo \"q\\\"q\\\\\\`\"", {"echo", "q\"q\\`"}},
      {"echo \"a\\\nb\"", {"echo", "ab"}},
      {"a\\ b", {"a b"}},
      {"C:\\data", {"C:data"}},
      {"server.exe --data 'C:\\data'", {"server.exe", "--data", "C:\\data"}},
      {"a \\\n b", {"a", "b"}},
      {"a\n", {"a"}},
      {"\n\n a  \t b \n \n", {"a", "b"}},
      {"'a\nb'", {"a\nb"}},
      {"x\rb", {"x\rb"}},
      {"node FOO=1", {"node", "FOO=1"}},
      {"'FOO'=1 x", {"FOO=1", "x"}},
      {"--opt=1", {"--opt=1"}},
      {"a.b=c", {"a.b=c"}},
      {"echo if", {"echo", "if"}},
      {"'if'", {"if"}},
      {"echo a]b {x} ! %", {"echo", "a]b", "{x}", "!", "%"}},
      {"a#b x~y", {"a#b", "x~y"}},
      {"echo '$(x) | y'", {"echo", "$(x) | y"}},
  };
  for (const auto& c : cases) {
    auto r = split_cmd(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

// A `cmd` can come from a protocol client; blank lines after the words are looked at once, not
// once per newline (which took minutes on this input).
TEST(SplitCmd, TrailingBlankLinesAreScannedOnce) {
  // 300,000 newlines then 300,000 spaces after the words are accepted as nothing more to read.
  const std::string trailing = "serve --port 1" + std::string(300'000, '\n') + std::string(300'000, ' ');
  auto r = split_cmd(trailing);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Argv{"serve", "--port", "1"}));
  // A word after the blank lines turns them into a line break, so the newline refusal applies.
  auto late_word = split_cmd("a" + std::string(300'000, '\n') + "b");
  ASSERT_FALSE(late_word);
  EXPECT_EQ(late_word.error().substr(0, 40), "a newline would end the command in a she");
}

TEST(SplitCmd, ShellSyntaxIsRefusedWithWhatToDoInstead) {
  const std::string newline =
      "a newline would end the command in a shell; cmd runs one program, so keep it on one line or end the line with `\\`";
  struct Case {
    std::string_view text;
    std::string message;
  };
  // For a two-character operator such as && the first character is shown; a trailing backslash
  // inside an open double quote is reported as the missing quote, outside quotes as escaping
  // nothing; input holding only blanks or newlines is empty.
  const Case cases[] = {
      {"a | b", needs("`|`", "operators")},
      {"a && b", needs("`&`", "operators")},
      {"a; b", needs("`;`", "operators")},
      {"a > out", needs("`>`", "operators")},
      {"a < in", needs("`<`", "operators")},
      {"(a)", needs("`(`", "operators")},
      {"a)", needs("`)`", "operators")},
      {"echo $HOME", needs("`$`", "variables")},
      {"ls *.js", needs("`*`", "globs")},
      {"ls a?", needs("`?`", "globs")},
      {"ls [ab]", needs("`[`", "globs")},
      {"echo `date`", needs("`` ` ``", "command substitution")},
      {"cat ~/x", needs("`~`", "home directory expansion")},
      {"echo #x", needs("`#`", "comments")},
      {"# comment", needs("`#`", "comments")},
      {"a\nb", newline},
      {"a \n b", newline},
      {"echo 'x", "missing closing single quote"},
      {"echo \"x", "missing closing double quote"},
      {"echo \"x\\", "missing closing double quote"},
      {"echo x\\", "a trailing `\\` escapes nothing"},
      {"echo \"$HOME\"", "`$` inside \"...\" would expand in a shell; escape it with `\\`, or use '...'"},
      {"echo \"`date`\"", "`` ` `` inside \"...\" would expand in a shell; escape it with `\\`, or use '...'"},
      {"FOO=1 node app.js",
       "`FOO=` would set a variable in a shell; cmd runs one program without a shell, so set it in `env`, or quote the word"},
      {"_x9=1", "`_x9=` would set a variable in a shell; cmd runs one program without a shell, so set it in `env`, or quote the word"},
      {"if true", "`if` is a shell keyword; cmd runs one program without a shell, so quote it to run a program named `if`"},
      {"! x", "`!` is a shell keyword; cmd runs one program without a shell, so quote it to run a program named `!`"},
      {"while", "`while` is a shell keyword; cmd runs one program without a shell, so quote it to run a program named `while`"},
      {"", "cmd string is empty"},
      {"   ", "cmd string is empty"},
      {"\n", "cmd string is empty"},
  };
  for (const auto& c : cases) {
    auto r = split_cmd(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
  // The inside-quotes message: the shown character, then 71 characters.
  auto r = split_cmd("\"$\"");
  EXPECT_EQ(r.error().size(), 3u + 71u);
}

TEST(CmdValue, ArraysAreTakenExactlyAndOtherKindsRefused) {
  auto read = [](std::string_view yaml_text) -> std::string {
    auto doc = parse_yaml(yaml_text);
    auto r = read_cmd(*CfgNode::root(*doc).object()->get("cmd"));
    // Words are joined with | to compare them as one string, so "a b||$x|y" means three words, one
    // of them empty.
    return r ? fmt::format("{}", fmt::join(*r, "|")) : r.error().message();
  };
  // Array items are not checked for shell syntax: $x|y and the empty string pass through.
  EXPECT_EQ(read("cmd: ['a b', '', '$x|y']"), "a b||$x|y");
  EXPECT_EQ(read("cmd: 'npm start'"), "npm|start");
  EXPECT_EQ(read("cmd: ''"), "cmd string is empty at <config>.cmd");
  EXPECT_EQ(read("cmd: '   '"), "cmd string is empty at <config>.cmd");
  EXPECT_EQ(read("cmd: []"), "cmd is empty at <config>.cmd");
  // Only numbers and booleans get the put-it-in-quotes hint; the index in cmd[N] counts from zero.
  EXPECT_EQ(read("cmd: ['serve', '--port', 3000]"), "cmd[2] is a number, not a string; put it in quotes at <config>.cmd");
  EXPECT_EQ(read("cmd: [x, true]"), "cmd[1] is a boolean, not a string; put it in quotes at <config>.cmd");
  EXPECT_EQ(read("cmd: [~]"), "cmd[0] is null, not a string at <config>.cmd");
  EXPECT_EQ(read("cmd: [x, [y]]"), "cmd[1] is an array, not a string at <config>.cmd");
  EXPECT_EQ(read("cmd: [{a: b}]"), "cmd[0] is an object, not a string at <config>.cmd");
  EXPECT_EQ(read("cmd: [!t x]"), "cmd[0] is a tagged value, not a string at <config>.cmd");
  EXPECT_EQ(read("cmd: 42"), "expected a string or an array of strings, found a number at <config>.cmd");
  EXPECT_EQ(read("cmd: ~"), "expected a string or an array of strings, found null at <config>.cmd");
  EXPECT_EQ(read("cmd: {a: b}"), "expected a string or an array of strings, found an object at <config>.cmd");
  // A string cmd is refused with the split_cmd message plus the node path.
  EXPECT_EQ(read("cmd: 'a & b'"),
            needs("`&`", "operators") + " at <config>.cmd");
}

TEST(CmdOrScript, ShellBeatsEverythingAndExactlyOneProgramIsNeeded) {
  auto msg = [](CmdGroup g) {
    auto r = cmd_or_script(std::move(g));
    return r ? std::string() : r.error();
  };
  // The fields are the cmd, the script and the shell flag; a shell setting is refused even when a
  // valid cmd is present.
  EXPECT_EQ(msg({Argv{"x"}, std::nullopt, true}), std::string(kShellRefusal));
  EXPECT_EQ(kShellRefusal.size(), 161u);
  EXPECT_EQ(msg({std::nullopt, std::nullopt, false}), "expected 'cmd' or 'script'");
  EXPECT_EQ(msg({Argv{"x"}, "a.js", false}), "expected only one of 'cmd' or 'script'");
  // With only one of the two set, the result holds that cmd or that script.
  EXPECT_EQ(*cmd_or_script({Argv{"x"}, std::nullopt, false}), (CmdOrScript{CmdOrScript::Cmd{{"x"}}}));
  EXPECT_EQ(*cmd_or_script({std::nullopt, "a.js", false})->script(), "a.js");
}

}  // namespace
}  // namespace zurno::cfg
