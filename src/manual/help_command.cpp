/*
 * Implements `zurno help`. It compiles the embedded manual on every run, joins the words into a
 * query, and resolves the query to a topic through `find_topic`. An empty query shows the index,
 * and any other query shows one topic. Either is printed as JSON when asked, as styled lines sent
 * through the pager when stdout is a terminal, and otherwise as plain markdown. A query that
 * matches nothing prints suggestions to stderr and returns exit code 1.
 */
#include "manual/help_command.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "cli/output.hpp"
#include "manual/compile.hpp"
#include "manual/help_json.hpp"
#include "manual/pager.hpp"
#include "term/cell.hpp"

namespace zurno::manual {

namespace {

// The terminal index uses these plain strings; `index_markdown` hard-codes the same sentences with
// backticks, so wording changes belong in both places.
constexpr std::string_view kIndexIntro =
    "Documentation topics. Open one with zurno help <topic>; a command's name, a page name, or a tag all work.";
constexpr std::string_view kIndexOutro =
    "zurno <command> --help shows a command's flags only; zurno help <command> shows its page.";

// Lowercases ASCII only; bytes outside A–Z, including UTF-8 multibyte sequences, pass through
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// All-whitespace input yields an empty string, so `zurno help "  "` shows the index rather than a
// lookup failure.
std::string trim(std::string_view s) {
  auto first = s.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t\n\r\f\v");
  return std::string(s.substr(first, last - first + 1));
}

std::size_t width_of(std::string_view s) { return static_cast<std::size_t>(term::text_width(s)); }

// "cli/runner/stop" gives "stop"; an id without a slash is returned whole.
std::string last_segment(const std::string& id) {
  auto slash = id.rfind('/');
  return slash == std::string::npos ? id : id.substr(slash + 1);
}

// Recurses only into Callout children, so commands and fields written inside callouts are still
// visited by `suggests`.
template <class F>
void each_block(const Blocks& blocks, F&& f) {
  for (const auto& b : blocks) {
    f(b);
    if (b.kind == Block::Kind::Callout) each_block(b.blocks, f);
  }
}

// `q` arrives already lowercased. Titles, headings, command text and field keys are lowercased
// before the substring test; id, tags and cli are compared as stored.
bool suggests(const Topic& t, const std::string& q) {
  auto has = [&](std::string_view s) { return s.find(q) != std::string_view::npos; };
  if (has(t.id) || has(lower(t.title))) return true;
  if (std::any_of(t.tags.begin(), t.tags.end(), has)) return true;
  if (std::any_of(t.headings.begin(), t.headings.end(), [&](const HeadingEntry& h) { return has(lower(h.text)); }))
    return true;
  if (t.cli && has(*t.cli)) return true;
  // The callback cannot stop `each_block`, so the result accumulates; the short-circuit `||` skips
  // further lowering once a match is found.
  bool found = false;
  each_block(t.blocks, [&](const Block& b) {
    for (const auto& c : b.commands) found = found || has(lower(c.cmd));
    for (const auto& f : b.fields) found = found || has(lower(f.key));
  });
  return found;
}

// Related ids that don't resolve to a topic are dropped, so the Related section lists only
// reachable pages.
std::vector<const Topic*> related_topics(const Docs& docs, const Topic& topic) {
  std::vector<const Topic*> out;
  for (const auto& id : topic.related)
    if (const Topic* r = docs.find(id)) out.push_back(r);
  return out;
}

// Returns nullopt when stdout is not a terminal or the ioctl fails; a reported width of 0 is left
// for `help_width` to handle.
std::optional<int> terminal_columns() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return ws.ws_col;
}

Result<> show_lines(const std::vector<Line>& lines) { return page_output(render_lines(lines, use_color())); }

}  // namespace

// Absent or non-positive widths fall back to 80, and larger ones are capped at 100: 60 stays 60,
// while 200 becomes 100.
std::size_t help_width(std::optional<int> columns) {
  if (!columns || *columns <= 0) return 80;
  return static_cast<std::size_t>(std::min(*columns, 100));
}

Error compile_failure(const DocErrors& problems) {
  std::string text = "the embedded docs failed to compile:";
  for (const auto& p : problems) text += "\n" + to_string(p);
  return Error(std::move(text));
}

// The first rule that hits wins: a tag equal to the whole query, a cli match, an exact id, a tag
// equal to the part before '#', a unique last id segment, then a case-insensitive title. For
// example, "stop#flags" reduces to "stop" and is found by segment if only one id ends in "stop".
const Topic* find_topic(const Docs& docs, std::string_view query) {
  std::string q(query);
  auto tagged = [&](const std::string& tag) -> const Topic* {
    auto it = docs.tags.find(tag);
    return it == docs.tags.end() ? nullptr : docs.find(it->second.topic);
  };
  // The full query is tried as a tag before '#' is stripped, so tags that contain '#' still match.
  if (const Topic* t = tagged(q)) return t;
  std::string base = q.substr(0, q.find('#'));
  for (const auto& t : docs.topics)
    if (t.cli && (*t.cli == "zurno " + base || *t.cli == base)) return &t;
  if (const Topic* t = docs.find(base)) return t;
  if (const Topic* t = tagged(base)) return t;
  const Topic* by_segment = nullptr;
  int segment_matches = 0;
  for (const auto& t : docs.topics) {
    if (last_segment(t.id) == base) {
      by_segment = &t;
      ++segment_matches;
    }
  }
  // When two ids end in the same segment, neither is chosen and the lookup falls through to
  // titles.
  if (segment_matches == 1) return by_segment;
  std::string lowered = lower(base);
  for (const auto& t : docs.topics)
    if (lower(t.title) == lowered) return &t;
  return nullptr;
}

std::string not_found_text(const Docs& docs, std::string_view query) {
  std::string out = fmt::format("no help topic '{}'.\n", query);
  std::string q = lower(query);
  std::string suggestions;
  // Hidden topics are never suggested, but `find_topic` can still open them by exact query.
  for (const auto& t : docs.topics)
    if (!t.hidden && suggests(t, q)) suggestions += fmt::format("  {:<28} {}\n", t.id, t.title);
  if (!suggestions.empty()) out += "Did you mean:\n" + suggestions;
  out += "Run `zurno help` for the index.\n";
  return out;
}

std::string topic_markdown(const Docs& docs, const Topic& topic) {
  std::string out = fmt::format("# {}\n", topic.title);
  if (!topic.summary.empty()) out += fmt::format("\n{}\n", topic.summary);
  render_markdown(topic.blocks, "", out);
  auto related = related_topics(docs, topic);
  if (!related.empty()) {
    out += "\n## Related\n\n";
    for (const Topic* r : related) out += fmt::format("- `zurno help {}` \u2014 {}\n", r->id, r->title);
  }
  return out;
}

std::vector<Line> topic_lines(const Docs& docs, const Topic& topic, std::size_t width) {
  std::vector<Line> lines;
  lines.push_back(Line{Span{topic.title, bold_style()}});
  if (!topic.summary.empty()) {
    for (auto& l : console::wrap_spans(Line{Span{topic.summary, Attrs{}}}, width, {}, {})) lines.push_back(std::move(l));
  }
  lines.emplace_back();
  render_terminal(topic.blocks, width, lines);
  auto related = related_topics(docs, topic);
  if (!related.empty()) {
    std::size_t widest = 0;
    // Padding is `widest + 2 - width_of(id)`, which is at least 2. For ids "a" and "abc", the pads
    // are 4 and 2, so both titles start in the same column.
    for (const Topic* r : related) widest = std::max(widest, width_of(r->id));
    lines.emplace_back();
    lines.push_back(Line{Span{"Related", bold_style()}});
    for (const Topic* r : related) {
      lines.push_back(Line{Span{"  ", Attrs{}}, Span{"zurno help " + r->id, command_style()},
                           Span{std::string(widest + 2 - width_of(r->id), ' '), Attrs{}},
                           Span{r->title, faint_style()}});
    }
  }
  return lines;
}

std::string index_markdown(const Docs& docs) {
  std::string out =
      "# zurno help\n\nDocumentation topics. Open one with `zurno help <topic>`; a command's name, a page name, or a "
      "tag all work.\n";
  for (const auto& section : docs.nav) {
    out += fmt::format("\n## {}\n\n", section.title);
    for (const auto& id : section.topics)
      if (const Topic* t = docs.find(id)) out += fmt::format("- `{}` \u2014 {}\n", t->id, t->summary);
  }
  out += "\n`zurno <command> --help` shows a command's flags only; `zurno help <command>` shows its page.\n";
  return out;
}

std::vector<Line> index_lines(const Docs& docs, std::size_t width) {
  std::vector<Line> lines;
  auto wrapped = [&](std::string_view text) {
    for (auto& l : console::wrap_spans(Line{Span{std::string(text), Attrs{}}}, width, {}, {})) lines.push_back(std::move(l));
  };
  lines.push_back(Line{Span{"zurno help", bold_style()}});
  wrapped(kIndexIntro);
  for (const auto& section : docs.nav) {
    lines.emplace_back();
    lines.push_back(Line{Span{section.title, bold_style()}});
    std::size_t widest = 0;
    for (const auto& id : section.topics) widest = std::max(widest, width_of(id));
    // `widest + 4` covers the two-space indent, the widest id and the two-space gap, so wrapped
    // summary lines align under the first.
    Line rest{Span{std::string(widest + 4, ' '), Attrs{}}};
    for (const auto& id : section.topics) {
      const Topic* t = docs.find(id);
      if (!t) continue;
      Line first{Span{"  ", Attrs{}}, Span{id, command_style()}, Span{std::string(widest + 2 - width_of(id), ' '), Attrs{}}};
      auto summary = console::wrap_spans(Line{Span{t->summary, Attrs{}}}, width, first, rest);
      // If wrapping yields no lines, the id line is still emitted so the topic stays listed.
      if (summary.empty()) summary.push_back(first);
      for (auto& l : summary) lines.push_back(std::move(l));
    }
  }
  lines.emplace_back();
  wrapped(kIndexOutro);
  return lines;
}

Result<int> help_command(const cli::CommandSpec& tree, const std::vector<std::string>& words, bool json) {
  auto compiled = compile_docs(tree);
  // A manual that fails to compile produces an error listing every problem instead of partial
  // output.
  if (!compiled) return fail(compile_failure(compiled.error()));
  const Docs& docs = *compiled;
  std::string joined;
  // Words are joined with single spaces so that `help runner stop` can match a multi-word command.
  for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
  std::string query = trim(joined);
  // JSON takes precedence over this check; otherwise a terminal gets styled, paged lines and pipes
  // or files get markdown.
  bool terminal = ::isatty(STDOUT_FILENO) == 1;

  if (query.empty()) {
    if (json) {
      std::string out;
      docs_json(docs, out);
      TRY(cli::print_out(out + "\n"));
    } else if (terminal) {
      TRY(show_lines(index_lines(docs, help_width(terminal_columns()))));
    } else {
      TRY(cli::print_out(index_markdown(docs)));
    }
    return 0;
  }
  const Topic* topic = find_topic(docs, query);
  // An unknown topic goes to stderr with exit code 1, so scripts can detect it.
  if (!topic) {
    TRY(cli::print_err(not_found_text(docs, query)));
    return 1;
  }
  if (json) {
    std::string out;
    topic_json(*topic, out);
    TRY(cli::print_out(out + "\n"));
  } else if (terminal) {
    TRY(show_lines(topic_lines(docs, *topic, help_width(terminal_columns()))));
  } else {
    TRY(cli::print_out(topic_markdown(docs, *topic)));
  }
  return 0;
}

}  // namespace zurno::manual
