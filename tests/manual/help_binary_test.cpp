// `zurno help` end to end: the built executable on a pseudo-terminal (styled text, widths,
// colours, the pager) and piped (markdown, JSON, a topic not found), and every runnable example
// of the command pages.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/cli_tree.hpp"
#include "manual/compile.hpp"
#include "support/run_zurno.hpp"
#include "support/send_signal.hpp"
#include "support/temp_env.hpp"

extern char** environ;

namespace zurno::manual {
namespace {

namespace fs = std::filesystem;
using testing::run_zurno;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;  // none: unset

struct PtyRan {
  int status = -1;
  std::string out;  // CR LF turned into LF
};

// Runs the built zurno with its standard input and output on a pseudo-terminal of `cols` columns.
PtyRan run_on_pty(const std::vector<std::string>& args, unsigned short cols, const Env& env) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (std::none_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; })) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env)
    if (value) env_strings.push_back(name + "=" + *value);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = {ZURNO_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  winsize ws{};
  ws.ws_row = 40;
  ws.ws_col = cols;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::close(master);
    ::close(slave);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  PtyRan ran;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    pollfd p{master, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0 || ::poll(&p, 1, left) <= 0) {
      zurno::testing::send_signal(pid, SIGKILL);
      break;
    }
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child and its pager are gone
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] != '\r') ran.out += buf[i];
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

std::string strip_sgr(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

size_t columns(const std::string& line) {
  size_t n = 0;
  for (unsigned char c : line) n += (c & 0xC0) != 0x80;
  return n;
}

// The widest line of the page that is not a code line (code is never wrapped).
size_t widest_prose(const std::string& text) {
  size_t widest = 0;
  for (const auto& l : lines_of(strip_sgr(text)))
    if (!l.starts_with("    ")) widest = std::max(widest, columns(l));
  return widest;
}

const Env kDirect = {{"PAGER", ""}, {"NO_COLOR", std::nullopt}, {"TERM", "xterm"}};

TEST(HelpOnTerminal, WrapsToTheColumnsCappedAtHundred) {
  PtyRan narrow = run_on_pty({"help", "runner", "upgrade"}, 60, kDirect);
  ASSERT_EQ(narrow.status, 0) << narrow.out;
  EXPECT_TRUE(strip_sgr(narrow.out).starts_with("zurno runner upgrade\n")) << narrow.out;
  EXPECT_LE(widest_prose(narrow.out), 60u);
  EXPECT_GT(widest_prose(narrow.out), 50u);
  PtyRan wide = run_on_pty({"help", "runner", "upgrade"}, 200, kDirect);
  ASSERT_EQ(wide.status, 0);
  EXPECT_LE(widest_prose(wide.out), 100u);
  EXPECT_GT(widest_prose(wide.out), 90u);
  // The index is styled text too, not markdown.
  PtyRan index = run_on_pty({"help"}, 80, kDirect);
  EXPECT_TRUE(strip_sgr(index.out).starts_with("zurno help\nDocumentation topics.")) << index.out;
}

TEST(HelpOnTerminal, ColoursUnlessNoColorOrDumbTerminal) {
  struct Case {
    Env env;
    bool color;
  };
  for (const Case& c : std::vector<Case>{
           {kDirect, true},
           {{{"PAGER", ""}, {"NO_COLOR", "1"}, {"TERM", "xterm"}}, false},
           {{{"PAGER", ""}, {"NO_COLOR", ""}, {"TERM", "xterm"}}, true},
           {{{"PAGER", ""}, {"NO_COLOR", std::nullopt}, {"TERM", "dumb"}}, false},
       }) {
    PtyRan ran = run_on_pty({"help", "ls"}, 80, c.env);
    ASSERT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out.find('\x1b') != std::string::npos, c.color) << ran.out.substr(0, 200);
    EXPECT_TRUE(strip_sgr(ran.out).starts_with("zurno ls\nList tasks\n")) << ran.out;
  }
}

TEST(HelpOnTerminal, PagerRules) {
  testing::TempEnv env;
  fs::path script = env.root() / "pager.sh";
  fs::path record = env.root() / "record";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\nprintf 'LESS=%s\\n' \"${LESS-unset}\" > \"$1\"\nprintf 'pager saw: ' && cat\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  auto shown = [](const PtyRan& r) { return strip_sgr(r.out).starts_with("zurno ls\n"); };
  // No pager word, `cat` (with an option) and a pager that cannot start: the page is printed directly.
  for (const char* pager : {"", "   ", "cat", "cat -v", "/nonexistent/pager --flag"}) {
    PtyRan ran = run_on_pty({"help", "ls"}, 80, {{"PAGER", pager}, {"TERM", "xterm"}});
    EXPECT_EQ(ran.status, 0) << pager;
    EXPECT_TRUE(shown(ran)) << "PAGER='" << pager << "': " << ran.out.substr(0, 200);
  }
  // A pager gets the page on its standard input, its arguments, and LESS=FRX when LESS is unset.
  PtyRan paged = run_on_pty({"help", "ls"}, 80, {{"PAGER", script.string() + " " + record.string()}, {"LESS", std::nullopt}});
  EXPECT_EQ(paged.status, 0);
  EXPECT_TRUE(strip_sgr(paged.out).starts_with("pager saw: zurno ls\n")) << paged.out.substr(0, 200);
  std::ifstream in(record);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "LESS=FRX");
  run_on_pty({"help", "ls"}, 80, {{"PAGER", script.string() + " " + record.string()}, {"LESS", "-X"}});
  std::ifstream again(record);
  std::getline(again, line);
  EXPECT_EQ(line, "LESS=-X");
  // Ctrl-C reaches the whole foreground group: the command waits for its pager instead of dying.
  fs::path interrupts = env.root() / "interrupts.sh";
  std::ofstream(interrupts) << "#!/bin/sh\nkill -INT $PPID\nkill -QUIT $PPID\ncat > /dev/null\n";
  fs::permissions(interrupts, fs::perms::owner_all);
  PtyRan interrupted = run_on_pty({"help", "ls"}, 80, {{"PAGER", interrupts.string()}});
  EXPECT_EQ(interrupted.status, 0) << interrupted.out;
  // A pager that quits without reading does not fail the command.
  PtyRan quits = run_on_pty({"help", "runner", "upgrade"}, 80, {{"PAGER", "true"}});
  EXPECT_EQ(quits.status, 0) << quits.out;
}

TEST(HelpPiped, MarkdownJsonAndNotFound) {
  testing::TempEnv env;
  auto md = run_zurno({"help", "ls"});
  EXPECT_EQ(md.status, 0);
  EXPECT_TRUE(md.out.starts_with("# zurno ls\n\nList tasks\n\n")) << md.out;
  EXPECT_EQ(md.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(md.err, "");
  // Only blanks as topic words: the index.
  auto index = run_zurno({"help", " ", "  "});
  EXPECT_TRUE(index.out.starts_with("# zurno help\n\n")) << index.out;
  EXPECT_EQ(index.out.find("`index`"), std::string::npos);

  auto topic = run_zurno({"--json", "help", "runner", "stop"});
  ASSERT_EQ(topic.status, 0) << topic.err;
  ASSERT_TRUE(topic.out.ends_with("}\n"));
  auto j = nlohmann::ordered_json::parse(topic.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "slug", "section", "summary", "tags", "related", "headings",
                                            "blocks", "source"}));
  EXPECT_EQ(j["source"], "cli/runner/stop.md");
  EXPECT_EQ(j["blocks"][1]["type"], "code");
  EXPECT_EQ(j["blocks"][1]["text"], "zurno runner stop [OPTIONS] [RUNNER]");

  auto whole = run_zurno({"help", "--json"});
  auto all = nlohmann::ordered_json::parse(whole.out);
  keys.clear();
  for (const auto& [k, v] : all.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "zurno", "home", "topics", "nav", "tags", "commands", "fields"}));
  EXPECT_EQ(all["nav"][1]["id"], "cli");

  for (const auto& args : {std::vector<std::string>{"help", "no-such-topic"}, std::vector<std::string>{"--json", "help", "no-such-topic"}}) {
    auto missing = run_zurno(args);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "no help topic 'no-such-topic'.\nRun `zurno help` for the index.\n");
  }
}

TEST(HelpPiped, UsageAgreesWithDashDashHelp) {
  testing::TempEnv env;
  for (const auto& words : {std::vector<std::string>{"ls"}, std::vector<std::string>{"runner", "upgrade"},
                            std::vector<std::string>{"spawn"}, std::vector<std::string>{}}) {
    auto args = words;
    args.push_back("--help");
    auto flags = run_zurno(args);
    auto usage = flags.out.find("Usage: ");
    ASSERT_NE(usage, std::string::npos) << flags.out;
    std::string line = flags.out.substr(usage + 7, flags.out.find('\n', usage) - usage - 7);
    auto help_args = words;
    help_args.insert(help_args.begin(), "help");
    if (words.empty()) help_args.push_back("zurno");
    auto page = run_zurno(help_args);
    EXPECT_NE(page.out.find("```\n" + line + "\n```\n"), std::string::npos) << line << "\n" << page.out;
  }
}

// One `$ zurno ...` line of a console example (words split at blanks), the whole output it shows (every line up to the
// next `$ ` line) and its exit status (from a following `$ echo $?`, else 0). A line that runs a
// script (`$ zurno name.js`) runs the page's ```js block whose first line is `// name.js`.
struct Example {
  std::string page;
  std::vector<std::string> args;
  std::vector<std::string> expected;
  int status = 0;
};

std::vector<Example> console_examples(const Docs& docs) {
  std::vector<Example> out;
  for (const auto& t : docs.topics) {
    for (const auto& b : t.blocks) {
      if (b.kind != Block::Kind::Code || b.lang != "console") continue;
      auto lines = lines_of(b.text);
      for (size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].starts_with("$ zurno")) continue;
        Example ex{t.source, {}, {}, 0};
        std::istringstream words(lines[i].substr(8));
        // A word in single quotes, as a shell needs `'w*'`, is given without them.
        for (std::string w; words >> w;)
          ex.args.push_back(w.size() >= 2 && w.front() == '\'' && w.back() == '\'' ? w.substr(1, w.size() - 2) : w);
        size_t j = i + 1;
        for (; j < lines.size() && !lines[j].starts_with("$ "); ++j) ex.expected.push_back(lines[j]);
        if (j + 1 < lines.size() && lines[j] == "$ echo $?") ex.status = std::stoi(lines[j + 1]);
        out.push_back(std::move(ex));
      }
    }
  }
  return out;
}

bool runs_script(const Example& ex) { return !ex.args.empty() && ex.args[0].ends_with(".js"); }

// Where the pages show the executable's own path, as an installed zurno would print it.
constexpr std::string_view kShownBinary = "/usr/local/bin/zurno";

// What a run printed as a page shows it: standard output, then standard error, with the path of the
// executable under test written as the installed one.
std::string as_shown(const testing::Ran& ran) {
  std::string printed = ran.out + ran.err;
  const std::string binary = fs::canonical(ZURNO_BINARY).string();
  for (size_t at = printed.find(binary); at != std::string::npos; at = printed.find(binary, at + kShownBinary.size()))
    printed.replace(at, binary.size(), kShownBinary);
  return printed;
}

// The whole shown output against the whole printed one: every line, none missing, none extra.
bool shown_whole(const std::vector<std::string>& shown, const std::string& printed) { return lines_of(printed) == shown; }

TEST(ManualExamples, ShownOutputMustBeWhole) {
  struct Case {
    std::vector<std::string> shown;
    std::string printed;
    bool same;
  };
  for (const Case& c : std::vector<Case>{
           {{"failed: Error: fs.read: gone"}, "failed: Error: fs.read: gone\n", true},
           {{"failed:"}, "failed: Error: fs.read: gone\n", false},                  // a prefix of the line
           {{"Error: one"}, "Error: one\n    at <anonymous> (f.js:1:1)\n", false},  // a line left out
           {{"a", "b"}, "a\n", false},                                               // a line never printed
           {{"a", ""}, "a\n\n", true},                                               // a printed empty line
           {{}, "", true},
       })
    EXPECT_EQ(shown_whole(c.shown, c.printed), c.same) << c.printed;
}

// Checks that the run printed what the page shows, whole, and exited as the page says.
void expect_as_shown(const Example& ex, const testing::Ran& ran) {
  std::string shown = "zurno";
  for (const auto& a : ex.args) shown += " " + a;
  EXPECT_EQ(ran.status, ex.status) << ex.page << ": " << shown << "\n" << ran.out << ran.err;
  std::string page_text;
  for (const auto& l : ex.expected) page_text += l + "\n";
  std::string printed = as_shown(ran);
  EXPECT_TRUE(shown_whole(ex.expected, printed)) << ex.page << ": `" << shown << "` shows\n"
                                                  << page_text << "but prints\n" << printed;
}

TEST(ManualExamples, EveryConsoleExampleRunsAsThePageSays) {
  static const cli::CommandSpec tree = cli::build_cli();
  auto docs = compile_docs(tree);
  ASSERT_TRUE(docs.has_value());
  auto examples = console_examples(*docs);
  ASSERT_GT(examples.size(), 10u);
  testing::TempEnv env;
  fs::path project = env.root() / "project";
  fs::create_directories(project);
  std::ofstream(project / "zurno.yaml") << "tasks:\n  web:\n    cmd: [sleep, \"600\"]\n";
  for (const auto& ex : examples)
    if (!runs_script(ex)) expect_as_shown(ex, run_zurno(ex.args, project));
  // An example that starts the runner stops it again: none may be left.
  EXPECT_EQ(run_zurno({"runner", "list"}, project).out, "No runners found.\n");
}

TEST(ManualExamples, EveryScriptExampleRunsAsThePageSays) {
  static const cli::CommandSpec tree = cli::build_cli();
  auto docs = compile_docs(tree);
  ASSERT_TRUE(docs.has_value());
  testing::TempEnv env;
  fs::path project = env.root() / "project";
  fs::create_directories(project);
  std::ofstream(project / "zurno.yaml") << "tasks:\n  web:\n    cmd: [sleep, \"600\"]\n";
  std::set<std::string> scripts;
  for (const auto& t : docs->topics)
    for (const auto& b : t.blocks) {
      if (b.kind != Block::Kind::Code || b.lang != "js") continue;
      ASSERT_TRUE(b.text.starts_with("// ") && b.text.find(".js\n") != std::string::npos)
          << t.source << ": a script example starts with `// name.js`\n" << b.text;
      std::string name = b.text.substr(3, b.text.find('\n') - 3);
      EXPECT_TRUE(scripts.insert(name).second) << t.source << ": " << name << " is shown twice";
      std::ofstream(project / name) << b.text;
    }
  size_t ran_scripts = 0;
  for (const auto& ex : console_examples(*docs)) {
    if (!runs_script(ex)) continue;
    EXPECT_TRUE(scripts.contains(ex.args[0])) << ex.page << ": no ```js block for " << ex.args[0];
    expect_as_shown(ex, run_zurno(ex.args, project));
    scripts.erase(ex.args[0]);
    ++ran_scripts;
  }
  EXPECT_TRUE(scripts.empty()) << "shown but never run: " << *scripts.begin();
  EXPECT_GE(ran_scripts, 9u);
  // The std.zurno examples started the project's runner; nothing may outlive the test.
  run_zurno({"runner", "stop"}, project);
  EXPECT_EQ(run_zurno({"runner", "list"}, project).out, "No runners found.\n");
}

}  // namespace
}  // namespace zurno::manual
