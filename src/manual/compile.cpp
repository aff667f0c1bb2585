/*
 * Compiles the embedded manual pages and the section manifest into `Docs`, or returns every
 * problem found, sorted by file and line. `Compiler::run` reads the manifest, then each page's
 * frontmatter and raw blocks, and checks the sections. It then compiles each kept page into a
 * `Topic` and builds the navigation, the command and field indexes, and the link checks, in that
 * order. Problems accumulate in `problems_` all the way through, and any problem at all makes the
 * run fail after every step has reported. `tag_index_` gathers the tags of headings, items and
 * pages as topics are compiled, and `check_links` relies on it being complete.
 */
#include "manual/compile.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "cfg/yaml_value.hpp"
#include "cli/cli_tree.hpp"
#include "manual/parse.hpp"
#include "manual/usage.hpp"

namespace zurno::manual {

namespace {

using cfg::YamlMapping;
using cfg::YamlValue;
constexpr std::string_view kManifest = "index.yaml";

// The YAML reader names the place of a syntax error in its message ("... error at line 3,
// column 5: what"); the line is taken from there and the message keeps only what went wrong.
struct YamlProblem {
  std::optional<int> line;
  std::string message;
};
YamlProblem yaml_problem(const Error& e) {
  const std::string& m = e.message();
  YamlProblem p{std::nullopt, m};
  auto at = m.find("error at line ");
  if (at == std::string::npos) return p;
  size_t i = at + 14;
  int line = 0;
  bool any = false;
  while (i < m.size() && m[i] >= '0' && m[i] <= '9') {
    line = line * 10 + (m[i++] - '0');
    any = true;
  }
  // With no digits after the marker, the line stays unset and callers fall back to their own
  // default line.
  if (any) p.line = line;
  if (auto colon = m.find(": ", i); colon != std::string::npos) p.message = m.substr(colon + 2);
  return p;
}

// The pieces of `text` between the separators (one piece when there is none).
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    // Each separator adds a piece, so "a//b" gives ["a", "", "b"] and an empty text gives [""];
    // callers rely on there always being at least one piece.
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// A scalar's text (booleans and numbers as written by the core schema), else none.
std::optional<std::string> scalar_text(const YamlValue& v) {
  if (auto* s = v.as_string()) return *s;
  if (auto* b = v.as_bool()) return std::string(*b ? "true" : "false");
  if (auto* n = v.as_number()) {
    switch (n->kind) {
      case cfg::YamlNumber::Kind::Unsigned: return fmt::format("{}", n->u);
      case cfg::YamlNumber::Kind::Signed: return fmt::format("{}", n->i);
      case cfg::YamlNumber::Kind::Float: return fmt::format("{}", n->f);
    }
  }
  return std::nullopt;
}

std::string key_text(const YamlValue& key) {
  auto* s = key.as_string();
  return s ? *s : std::string();
}

// Returns the value itself rather than its string, so callers can test it and read `as_string()`
// in one step.
const YamlValue* non_empty_string(const YamlValue* v) {
  if (!v) return nullptr;
  auto* s = v->as_string();
  return s && !s->empty() ? v : nullptr;
}

// What one page gave before its body is compiled.
struct Page {
  std::string file;
  std::string id;
  std::string section;
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> cli;
  std::vector<std::string> tags;
  std::vector<std::string> related;
  // Defaults to 0, so pages without an order sort among themselves by name in the navigation.
  double order = 0;
  bool hidden = false;
  Blocks raw;
};

// `file` and `line` are kept so that a later duplicate can name where the first registration was
// made.
struct Registration {
  std::string tag;
  TagTarget target;
  std::string file;
  int line;
};

class Compiler {
 public:
  Compiler(const cli::CommandSpec& tree, std::span<const EmbeddedPage> pages, std::string_view manifest,
           std::string_view version)
      : tree_(tree), pages_(pages), manifest_(manifest), version_(version) {}

  // Every step runs even after problems are found, so one run reports as much as it can. Only when
  // there are no problems are the topics sorted by the section's place in the manifest, with the
  // home topic (which has no section) last.
  std::expected<Docs, DocErrors> run() {
    read_manifest();
    for (const auto& page : pages_) read_page(page);
    check_sections();
    std::vector<Topic> topics;
    for (const auto& page : read_) topics.push_back(compile_page(page));
    check_home(topics);
    docs_.nav = navigation(topics);
    index_items(topics);
    check_links(topics);
    if (!problems_.empty()) return std::unexpected(sorted_problems());
    std::stable_sort(topics.begin(), topics.end(), [&](const Topic& a, const Topic& b) {
      return section_rank(a.section) < section_rank(b.section);
    });
    docs_.version = 1;
    docs_.zurno = std::string(version_);
    docs_.home = "index";
    docs_.topics = std::move(topics);
    // `tag_index_` is a std::map, so `docs_.tags` is filled in tag order.
    for (auto& [tag, reg] : tag_index_) docs_.tags.emplace(tag, reg.target);
    return std::move(docs_);
  }

 private:
  const cli::CommandSpec& tree_;
  std::span<const EmbeddedPage> pages_;
  std::string_view manifest_;
  std::string_view version_;
  DocErrors problems_;
  std::vector<std::pair<std::string, std::string>> sections_;  // dir, title
  std::vector<Page> read_;
  std::map<std::string, Registration> tag_index_;
  Docs docs_;

  void report(std::string file, int line, std::string message) {
    problems_.push_back({std::move(file), line, std::nullopt, std::move(message)});
  }
  void report_all(const DocErrors& more) { problems_.insert(problems_.end(), more.begin(), more.end()); }

  DocErrors sorted_problems() {
    // A stable sort keeps problems with the same file and line in the order they were reported,
    // and `unique` then removes adjacent repeats of the same problem.
    std::stable_sort(problems_.begin(), problems_.end(), [](const DocError& a, const DocError& b) {
      if (a.file != b.file) return a.file < b.file;
      return a.line < b.line;
    });
    problems_.erase(std::unique(problems_.begin(), problems_.end()), problems_.end());
    return std::move(problems_);
  }

  // A section missing from the manifest, including the empty section of index.md, ranks after
  // every listed one.
  size_t section_rank(const std::string& section) const {
    for (size_t i = 0; i < sections_.size(); ++i)
      if (sections_[i].first == section) return i;
    return sections_.size();
  }

  // ---- manifest ----

  void read_manifest() {
    std::string file(kManifest);
    auto parsed = cfg::parse_yaml(manifest_);
    if (!parsed) {
      auto p = yaml_problem(parsed.error());
      report(file, p.line.value_or(1), p.message);
      return;
    }
    const YamlMapping* map = parsed->as_mapping();
    if (!map) {
      report(file, 1, "expected a YAML mapping");
      return;
    }
    for (const auto& e : *map)
      if (key_text(e.key) != "sections") report(file, 1, fmt::format("unknown manifest key \"{}\"", key_text(e.key)));
    const YamlValue* sections = parsed->find("sections");
    if (!sections) {
      report(file, 1, "sections is required");
      return;
    }
    const auto* seq = sections->as_sequence();
    if (!seq) {
      report(file, 1, "expected a YAML sequence");
      return;
    }
    for (const auto& item : *seq) {
      const YamlMapping* m = item.as_mapping();
      if (!m) {
        report(file, 1, "expected a YAML mapping");
        continue;
      }
      for (const auto& e : *m) {
        std::string k = key_text(e.key);
        if (k != "dir" && k != "title") report(file, 1, fmt::format("unknown section key \"{}\"", k));
      }
      const YamlValue* dir = non_empty_string(item.find("dir"));
      const YamlValue* title = non_empty_string(item.find("title"));
      if (!dir) report(file, 1, "dir must be a non-empty string");
      if (!title) report(file, 1, "title must be a non-empty string");
      if (dir && !is_slug(*dir->as_string()))
        report(file, 1, fmt::format("section dir \"{}\" must be lowercase letters, digits, and hyphens", *dir->as_string()));
      // A duplicate dir is reported once and skipped, so the first entry keeps its place and
      // title.
      if (dir && std::any_of(sections_.begin(), sections_.end(), [&](const auto& s) { return s.first == *dir->as_string(); })) {
        report(file, 1, fmt::format("duplicate section \"{}\"", *dir->as_string()));
        continue;
      }
      // An entry missing a dir or a title is not added, so pages under it later fail with "not in
      // index.yaml".
      if (dir && title) sections_.emplace_back(*dir->as_string(), *title->as_string());
    }
  }

  // ---- pages ----

  void read_page(const EmbeddedPage& embedded) {
    std::string file(embedded.path);
    std::string_view path = embedded.path;
    // README files anywhere in the tree are skipped without any report.
    if (path == "README.md" || path.ends_with("/README.md")) return;
    if (!path.ends_with(".md")) {
      report(file, 1, "topic files must end in .md");
      return;
    }
    std::vector<std::string> segments;
    for (auto s : split(path.substr(0, path.size() - 3), '/')) segments.emplace_back(s);
    for (const auto& s : segments) {
      if (!is_path_segment(s)) {
        report(file, 1, fmt::format("path segment \"{}\" must be lowercase letters, digits, and hyphens", s));
        return;
      }
    }
    // For example, "guide/start.md" gives section "guide" and id "guide/start", "guide/index.md"
    // gives id "guide", and "index.md" gives id "index" with no section.
    if (segments.size() == 1 && segments.front() != "index") {
      report(file, 1, "only index.md may sit at the top level; put the topic in a section directory");
      return;
    }
    Page page;
    page.file = file;
    page.section = segments.size() > 1 ? segments.front() : std::string();
    if (segments.size() > 1 && segments.back() == "index") segments.pop_back();
    for (size_t i = 0; i < segments.size(); ++i) page.id += (i ? "/" : "") + segments[i];

    // The cap is checked on the raw embedded text, before the byte-order mark is removed.
    if (embedded.text.size() > kPageByteCap) {
      report(file, 1, fmt::format("file exceeds {} byte cap", kPageByteCap));
      return;
    }
    std::string text(embedded.text);
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    std::string normal;
    // Lone CR and CRLF both become a single LF, so the frontmatter and body lines are split the
    // same way whatever the line endings were.
    if (text.find('\r') == std::string::npos) {
      normal = std::move(text);
    } else {
      normal.reserve(text.size());
      for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
          normal += '\n';
          if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
          normal += text[i];
        }
      }
    }
    std::vector<std::string_view> lines = split(normal, '\n');
    // The first line must be exactly "---"; a leading blank line or trailing spaces fail.
    if (lines.front() != "---") {
      report(file, 1, "file must start with --- frontmatter");
      return;
    }
    size_t close = 1;
    while (close < lines.size() && lines[close] != "---") ++close;
    if (close == lines.size()) {
      report(file, 1, "unclosed frontmatter");
      return;
    }
    std::string fm;
    for (size_t i = 1; i < close; ++i) fm += std::string(lines[i]) + "\n";
    auto parsed = cfg::parse_yaml(fm);
    if (!parsed) {
      auto p = yaml_problem(parsed.error());
      report(file, p.line ? *p.line + 1 : 2, p.message);
      return;
    }
    if (!read_frontmatter(page, *parsed)) return;

    size_t body = close + 1;
    // One blank line after the closing "---" is skipped. `body` is a 0-based index, so `body + 1`
    // is the file line of the first body line. The `min` covers a file that ends right at the
    // closing marker.
    if (body < lines.size() && lines[body].empty()) ++body;
    std::vector<std::string_view> body_lines(lines.begin() + static_cast<std::ptrdiff_t>(std::min(body, lines.size())), lines.end());
    // A page without a title was already reported by `read_frontmatter`; its body is not parsed
    // and the page is not kept.
    if (!page.title.empty()) {
      Parsed blocks = parse_blocks(body_lines, static_cast<int>(body) + 1, ParseContext{file, page.title, false});
      report_all(blocks.problems);
      page.raw = std::move(blocks.blocks);
    } else {
      return;
    }
    for (const auto& earlier : read_) {
      if (earlier.id == page.id) {
        // A page with a duplicate id is dropped, and the first page with that id stays.
        report(file, 1, fmt::format("duplicate topic \"{}\" (also {})", page.id, earlier.file));
        return;
      }
    }
    if (page.cli) {
      for (const auto& earlier : read_) {
        if (earlier.cli == page.cli) {
          // A duplicate cli is reported, but the page is still kept.
          report(file, 2, fmt::format("cli \"{}\" is already documented by {}", *page.cli, earlier.file));
          break;
        }
      }
    }
    read_.push_back(std::move(page));
  }

  // Steps on the frontmatter mapping; false when the page can't become a topic.
  bool read_frontmatter(Page& page, const YamlValue& value) {
    const std::string& file = page.file;
    const YamlMapping* map = value.as_mapping();
    if (!map) {
      // This is the only case that returns false; every other frontmatter problem is reported and
      // the page goes on.
      report(file, 2, "expected a YAML mapping");
      return false;
    }
    static constexpr std::string_view kKeys[] = {"title", "summary", "cli", "tags", "related", "order", "hidden"};
    for (const auto& e : *map) {
      std::string k = key_text(e.key);
      if (std::find(std::begin(kKeys), std::end(kKeys), k) == std::end(kKeys))
        report(file, 2, fmt::format("unknown frontmatter key \"{}\"", k));
    }
    if (const YamlValue* t = non_empty_string(value.find("title")))
      page.title = *t->as_string();
    else
      report(file, 2, "title must be a non-empty string");
    // A key that is present but not a non-empty string is reported and leaves the slot empty.
    for (auto [name, slot] : {std::pair{"summary", &page.summary}, std::pair{"cli", &page.cli}}) {
      const YamlValue* v = value.find(name);
      if (!v) continue;
      if (non_empty_string(v))
        *slot = *v->as_string();
      else
        report(file, 2, fmt::format("{} must be a non-empty string", name));
    }
    for (auto [name, list] : {std::pair{"tags", &page.tags}, std::pair{"related", &page.related}}) {
      const YamlValue* v = value.find(name);
      if (!v) continue;
      const auto* seq = v->as_sequence();
      if (!seq) {
        report(file, 2, "expected a YAML sequence");
        continue;
      }
      // Non-string items are reported once each and left out; the rest of the list is kept.
      for (const auto& item : *seq) {
        if (!item.as_string()) {
          report(file, 2, fmt::format("{} items must be strings", name));
          continue;
        }
        list->push_back(*item.as_string());
      }
    }
    for (const auto& tag : page.tags)
      if (!is_slug(tag)) report(file, 2, fmt::format("tag \"{}\" must be lowercase letters, digits, and hyphens", tag));
    if (const YamlValue* v = value.find("order")) {
      if (const auto* n = v->as_number()) {
        page.order = n->kind == cfg::YamlNumber::Kind::Float    ? n->f
                     : n->kind == cfg::YamlNumber::Kind::Signed ? static_cast<double>(n->i)
                                                                : static_cast<double>(n->u);
      } else {
        report(file, 2, "order must be a number");
      }
    }
    if (const YamlValue* v = value.find("hidden")) {
      if (const bool* b = v->as_bool())
        page.hidden = *b;
      else
        report(file, 2, "hidden must be a boolean");
    }
    // A topic has either a summary or a cli, never both and never neither: a cli topic takes its
    // summary from the command.
    if (!page.cli && !page.summary) report(file, 2, "summary is required");
    if (page.cli && page.summary)
      report(file, 2, "summary is forbidden on a cli topic; the command's about line is its summary");
    if (page.cli) {
      // The first word, split on blanks, must be "zurno"; the full text is then looked up in the
      // command tree.
      std::istringstream in(*page.cli);
      std::string first;
      in >> first;
      if (first != "zurno")
        report(file, 2, "cli must be \"zurno\" or \"zurno <command> ...\"");
      else if (!find_command(tree_, *page.cli))
        report(file, 2, fmt::format("cli \"{}\" is not a zurno command", *page.cli));
    }
    return true;
  }

  void check_sections() {
    for (const auto& page : read_) {
      if (page.section.empty()) continue;
      if (section_rank(page.section) == sections_.size())
        report(page.file, 1, fmt::format("section \"{}\" is not in {}", page.section, kManifest));
    }
    // A section whose pages were all dropped earlier also counts as having no topics.
    for (const auto& [dir, title] : sections_) {
      if (std::none_of(read_.begin(), read_.end(), [&](const Page& p) { return p.section == dir; }))
        report(std::string(kManifest), 1, fmt::format("section \"{}\" has no topics", dir));
    }
  }

  // ---- topics ----

  struct TopicWork {
    const Page& page;
    Topic& topic;
    std::vector<Registration> registrations;
    std::set<std::string> heading_ids;
    bool has_usage = false;
  };

  // The first registration of a tag wins; each later one is reported with the place of the first.
  void register_tag(const Registration& r) {
    auto it = tag_index_.find(r.tag);
    if (it != tag_index_.end()) {
      report(r.file, r.line, fmt::format("duplicate tag \"{}\" (also {}:{})", r.tag, it->second.file, it->second.line));
      return;
    }
    tag_index_.emplace(r.tag, r);
  }

  Topic compile_page(const Page& page) {
    Topic topic;
    topic.id = page.id;
    topic.title = page.title;
    topic.slug = page.id;
    topic.section = page.section;
    topic.related = page.related;
    topic.source = page.file;
    topic.cli = page.cli;
    topic.order = page.order;
    topic.hidden = page.hidden;
    if (page.cli) {
      // When the command is not found (already reported by `read_frontmatter`), the summary stays
      // empty.
      if (auto path = find_command(tree_, *page.cli)) topic.summary = path->back()->about;
    } else {
      topic.summary = page.summary.value_or("");
    }
    TopicWork work{page, topic, {}, {}, false};
    for (const auto& raw : page.raw) compile_block(work, raw, topic.blocks);

    // Counts only top-level blocks, so a footnote inside a callout is neither counted nor required
    // to come last.
    size_t footnotes = std::count_if(topic.blocks.begin(), topic.blocks.end(),
                                     [](const Block& b) { return b.kind == Block::Kind::Footnote; });
    if (footnotes > 1) report(page.file, 1, "at most one :::footnote per topic");
    if (footnotes == 1 && topic.blocks.back().kind != Block::Kind::Footnote)
      report(page.file, 1, ":::footnote must be the last block");
    if (page.cli && !work.has_usage) report(page.file, 2, "a cli topic must contain :::usage");

    // Registration order decides which duplicate is reported: the page's heading and item tags,
    // then the page id, then its frontmatter tags.
    for (const auto& r : work.registrations) register_tag(r);
    register_tag({page.id, {page.id, std::nullopt}, page.file, 2});
    topic.tags.push_back(page.id);
    for (const auto& tag : page.tags) {
      // A tag equal to the id would be reported as a duplicate of the id's own registration, so it
      // is skipped with its own message instead.
      if (tag == page.id) {
        report(page.file, 2, "do not repeat the id in tags");
        continue;
      }
      register_tag({tag, {page.id, std::nullopt}, page.file, 2});
      topic.tags.push_back(tag);
    }
    return topic;
  }

  void compile_block(TopicWork& w, const Block& raw, Blocks& out) {
    const std::string& file = w.page.file;
    switch (raw.kind) {
      case Block::Kind::Heading: {
        Block b = raw;
        std::string id;
        if (raw.id) {
          id = *raw.id;
          if (!is_slug(id))
            report(file, raw.line, fmt::format("heading id \"{}\" must be lowercase letters, digits, and hyphens", id));
        } else {
          // For example, "Getting Started" gives the id "getting-started". Text that yields
          // nothing is reported, and "missing" keeps the block in place (the run fails anyway).
          id = slugify(plain_text(raw.inlines));
          if (id.empty()) {
            report(file, raw.line, "heading has no slugifiable text; add {#id}");
            id = "missing";
          }
        }
        if (!w.heading_ids.insert(id).second)
          report(file, raw.line, fmt::format("duplicate heading id \"{}\"; add {{#id}}", id));
        b.id = id;
        w.topic.headings.push_back({id, raw.level, plain_text(raw.inlines)});
        // A heading becomes linkable as "<page id>#<heading id>", for example
        // "guide/start#install".
        w.registrations.push_back({w.page.id + "#" + id, {w.page.id, id}, file, raw.line});
        out.push_back(std::move(b));
        return;
      }
      case Block::Kind::Image:
        if (!raw.src.starts_with("https://") && !raw.src.starts_with("http://"))
          report(file, raw.line, "image src must be an https:// or http:// URL");
        out.push_back(raw);
        return;
      case Block::Kind::Callout: {
        Block b = raw;
        b.blocks.clear();
        // Inner blocks share the same `TopicWork`, so heading ids and registrations inside
        // callouts count toward the whole page.
        for (const auto& inner : raw.blocks) compile_block(w, inner, b.blocks);
        out.push_back(std::move(b));
        return;
      }
      case Block::Kind::Commands: {
        Block b = raw;
        b.commands = command_items(w, raw);
        out.push_back(std::move(b));
        return;
      }
      case Block::Kind::Fields: {
        Block b = raw;
        b.fields = field_items(w, raw);
        out.push_back(std::move(b));
        return;
      }
      case Block::Kind::Usage:
        // Set even without a cli, so a page with a stray :::usage gets only the "needs a cli"
        // problem.
        w.has_usage = true;
        if (!w.page.cli) {
          report(file, raw.line, ":::usage needs a cli: key in the frontmatter");
          return;
        }
        // The block is replaced by the generated usage blocks, each given the line of the :::usage
        // marker.
        for (auto& b : cli_usage_block(tree_, *w.page.cli, w.page.id)) {
          b.line = raw.line;
          out.push_back(std::move(b));
        }
        return;
      case Block::Kind::Paragraph:
      case Block::Kind::List:
      case Block::Kind::Code:
      case Block::Kind::Footnote: out.push_back(raw); return;
    }
  }

  // The mappings of the container's YAML sequence; anything else is reported and left out, and so
  // is each key outside `allowed` (reported with `unknown`, given the key).
  std::vector<YamlValue> mapping_items(const std::string& file, const Block& raw, const std::vector<std::string_view>& allowed,
                                       const std::function<std::string(const std::string&)>& unknown) {
    std::vector<YamlValue> out;
    auto parsed = cfg::parse_yaml(raw.text);
    if (!parsed) {
      auto p = yaml_problem(parsed.error());
      // YAML line n of the block body is file line `body_line + n - 1`.
      report(file, p.line ? raw.body_line + *p.line - 1 : raw.body_line, p.message);
      return out;
    }
    const auto* seq = parsed->as_sequence();
    if (!seq) {
      report(file, raw.body_line, "expected a YAML sequence");
      return out;
    }
    for (const auto& item : *seq) {
      const YamlMapping* m = item.as_mapping();
      if (!m) {
        report(file, raw.body_line, "expected a YAML mapping");
        continue;
      }
      for (const auto& e : *m) {
        std::string k = key_text(e.key);
        // An unknown key is reported, but the item is still returned; callers read only the keys
        // they know.
        if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) report(file, raw.body_line, unknown(k));
      }
      out.push_back(item);
    }
    return out;
  }

  // Reads an item's tag: registered when present and a string; refused text still counts.
  std::optional<std::string> item_tag(TopicWork& w, const Block& raw, const YamlValue& item) {
    const YamlValue* tag = item.find("tag");
    if (!tag) return std::nullopt;
    auto text = scalar_text(*tag);
    // A number or boolean tag is reported, yet its text is still returned and registered, so links
    // to it do not cause a second "unknown tag" problem; a collection has no text and gives none.
    if (!text || text->empty() || !tag->as_string() || !is_record_tag(*text))
      report(w.page.file, raw.body_line, fmt::format("record tag \"{}\" is invalid", text.value_or("")));
    if (!text) return std::nullopt;
    return text;
  }

  std::optional<std::string> required_text(TopicWork& w, const Block& raw, const YamlValue& item, std::string_view key) {
    const YamlValue* v = non_empty_string(item.find(key));
    if (!v) {
      report(w.page.file, raw.body_line, fmt::format("{} must be a non-empty string", key));
      return std::nullopt;
    }
    return *v->as_string();
  }

  std::vector<CommandItem> command_items(TopicWork& w, const Block& raw) {
    std::vector<CommandItem> out;
    auto unknown = [](const std::string& k) { return fmt::format("unknown command key \"{}\"", k); };
    // All three keys are read before the item is skipped, so a missing cmd and a missing desc are
    // both reported.
    for (const auto& item : mapping_items(w.page.file, raw, {"cmd", "desc", "tag"}, unknown)) {
      auto cmd = required_text(w, raw, item, "cmd");
      auto desc = required_text(w, raw, item, "desc");
      auto tag = item_tag(w, raw, item);
      if (!cmd || !desc) continue;
      if (tag) w.registrations.push_back({*tag, {w.page.id, std::nullopt}, w.page.file, raw.body_line});
      out.push_back(CommandItem{*cmd, *desc, w.page.id, tag});
    }
    return out;
  }

  std::vector<FieldItem> field_items(TopicWork& w, const Block& raw) {
    std::vector<FieldItem> out;
    std::vector<std::string_view> allowed;
    // The allowed keys depend on the kind, for example "signature" only for Js. `scalar` reads
    // only allowed keys, so a disallowed one is reported as unknown and ignored.
    switch (raw.field_kind) {
      case FieldKind::Config: allowed = {"key", "type", "desc", "default", "required", "tag"}; break;
      case FieldKind::Js: allowed = {"key", "signature", "desc", "tag"}; break;
      case FieldKind::CliFlag: allowed = {"key", "desc", "type", "tag"}; break;
    }
    auto has = [&](std::string_view k) { return std::find(allowed.begin(), allowed.end(), k) != allowed.end(); };
    auto unknown = [&](const std::string& k) {
      return fmt::format("unknown field key \"{}\" for kind {}", k, field_kind_name(raw.field_kind));
    };
    for (const auto& item : mapping_items(w.page.file, raw, allowed, unknown)) {
      auto key = required_text(w, raw, item, "key");
      auto desc = required_text(w, raw, item, "desc");
      FieldItem f;
      f.kind = raw.field_kind;
      auto scalar = [&](std::string_view k) -> std::optional<std::string> {
        const YamlValue* v = has(k) ? item.find(k) : nullptr;
        return v ? scalar_text(*v) : std::nullopt;
      };
      f.type = scalar("type");
      f.default_value = scalar("default");
      f.signature = scalar("signature");
      if (const YamlValue* r = has("required") ? item.find("required") : nullptr) {
        if (const bool* b = r->as_bool())
          f.required = *b;
        else
          report(w.page.file, raw.body_line, "required must be a boolean");
      }
      // The type and signature requirements are checked before items without a key or desc are
      // dropped, so every problem of an item is reported.
      if (raw.field_kind == FieldKind::Config && !f.type) report(w.page.file, raw.body_line, "config fields require type");
      if (raw.field_kind == FieldKind::Js && !f.signature) report(w.page.file, raw.body_line, "js fields require signature");
      f.tag = item_tag(w, raw, item);
      if (!key || !desc) continue;
      f.key = *key;
      f.desc = *desc;
      f.topic = w.page.id;
      if (f.tag) w.registrations.push_back({*f.tag, {w.page.id, std::nullopt}, w.page.file, raw.body_line});
      out.push_back(std::move(f));
    }
    return out;
  }

  // ---- the manual as a whole ----

  void check_home(const std::vector<Topic>& topics) {
    auto home = std::find_if(topics.begin(), topics.end(), [](const Topic& t) { return t.id == "index"; });
    if (home == topics.end())
      report("index.md", 1, "the home topic index.md is missing");
    else if (home->hidden)
      report(home->source, 1, "the home topic cannot be hidden");
  }

  std::vector<NavSection> navigation(const std::vector<Topic>& topics) {
    std::map<std::string, double> orders;
    for (const auto& t : topics) orders.emplace(t.id, t.order);
    using Key = std::vector<std::pair<double, std::string>>;
    // Each segment is keyed by the order of the topic whose id is that prefix, or 0 when no such
    // topic exists. For example, "guide/setup/linux" gives [(order of "guide", "guide"), (order of
    // "guide/setup", "setup"), (its own order, "linux")].
    auto key_of = [&](const std::string& id) {
      Key key;
      std::string prefix;
      for (auto seg : split(id, '/')) {
        prefix += (prefix.empty() ? "" : "/") + std::string(seg);
        auto it = orders.find(prefix);
        key.emplace_back(it == orders.end() ? 0.0 : it->second, std::string(seg));
      }
      return key;
    };
    // Compares segment by segment, by order and then by name; a parent's key is a prefix of its
    // children's keys, so a parent sorts before its children.
    auto less = [](const Key& a, const Key& b) {
      for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i].first < b[i].first) return true;
        if (b[i].first < a[i].first) return false;
        if (a[i].second != b[i].second) return a[i].second < b[i].second;
      }
      return a.size() < b.size();
    };
    std::vector<NavSection> nav;
    // Sections follow the manifest order; hidden topics and the home topic never appear in the
    // navigation.
    for (const auto& [dir, title] : sections_) {
      std::vector<std::pair<Key, std::string>> entries;
      for (const auto& t : topics)
        if (t.section == dir && !t.hidden) entries.emplace_back(key_of(t.id), t.id);
      std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) { return less(a.first, b.first); });
      NavSection s{dir, title, {}};
      for (auto& e : entries) s.topics.push_back(std::move(e.second));
      nav.push_back(std::move(s));
    }
    return nav;
  }

  static void walk_blocks(const Blocks& blocks, const std::function<void(const Block&)>& f) {
    for (const auto& b : blocks) {
      f(b);
      if (b.kind == Block::Kind::Callout) walk_blocks(b.blocks, f);
    }
  }

  void index_items(const std::vector<Topic>& topics) {
    std::vector<const Topic*> order;
    auto by_id = [&](const std::string& id) -> const Topic* {
      for (const auto& t : topics)
        if (t.id == id) return &t;
      return nullptr;
    };
    // The home topic comes first and then the navigation order, so hidden topics contribute no
    // commands or fields to the indexes.
    if (const Topic* home = by_id("index"); home && !home->hidden) order.push_back(home);
    for (const auto& s : docs_.nav)
      for (const auto& id : s.topics)
        if (const Topic* t = by_id(id)) order.push_back(t);
    std::set<std::string> seen_commands, seen_fields;
    for (const Topic* t : order) {
      walk_blocks(t->blocks, [&](const Block& b) {
        for (const auto& c : b.commands)
          if (seen_commands.insert(c.tag.value_or(c.cmd)).second) docs_.commands.push_back(c);
        for (const auto& f : b.fields) {
          // Untagged fields are deduplicated by "<kind>:<key>", so the same key under two kinds is
          // kept twice.
          std::string key = f.tag ? *f.tag : std::string(field_kind_name(f.kind)) + ":" + f.key;
          if (seen_fields.insert(key).second) docs_.fields.push_back(f);
        }
      });
    }
  }

  static void tag_links(const Inlines& inlines, std::vector<std::string>& out) {
    for (const auto& i : inlines) {
      if (i.kind == Inline::Kind::TagLink) out.push_back(i.text);
      tag_links(i.children, out);
    }
  }

  void check_links(const std::vector<Topic>& topics) {
    // An id matching no topic counts as not hidden; `tag_index_` targets are always ids of
    // compiled topics.
    auto hidden_topic = [&](const std::string& id) {
      for (const auto& t : topics)
        if (t.id == id) return t.hidden;
      return false;
    };
    for (const auto& t : topics) {
      std::vector<std::string> links;
      walk_blocks(t.blocks, [&](const Block& b) {
        tag_links(b.inlines, links);
        for (const auto& item : b.items) tag_links(item, links);
      });
      for (const auto& tag : links) {
        auto it = tag_index_.find(tag);
        if (it == tag_index_.end())
          report(t.source, 1, fmt::format("unknown tag \"{}\"", tag));
        else if (!t.hidden && hidden_topic(it->second.target.topic))
          report(t.source, 1, fmt::format("\"{}\" is hidden; a visible page cannot link to it", tag));
      }
      for (const auto& id : t.related) {
        auto r = std::find_if(topics.begin(), topics.end(), [&](const Topic& o) { return o.id == id; });
        if (r == topics.end())
          report(t.source, 1, fmt::format("related topic \"{}\" does not exist", id));
        else if (!t.hidden && r->hidden)
          report(t.source, 1, fmt::format("related topic \"{}\" is hidden", id));
      }
    }
  }
};

}  // namespace

// Spaces and hyphens become a single dash between kept characters, other non-alphanumeric bytes
// (including non-ASCII) are dropped, and letters are lowered. For example, "Hello, World!" gives
// "hello-world" and "2 Steps" gives "h-2-steps".
std::string slugify(std::string_view text) {
  std::string out;
  bool pending_dash = false;
  for (char c : text) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (c == ' ' || c == '-') {
      // Set only when something has already been kept, so leading blanks and dashes give no dash;
      // a pending dash at the end is never written.
      pending_dash = !out.empty();
      continue;
    }
    if (!letter && !digit) continue;
    if (pending_dash) out += '-';
    pending_dash = false;
    out += letter && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (!out.empty() && out.front() >= '0' && out.front() <= '9') out = "h-" + out;
  return out;
}

std::expected<Docs, DocErrors> compile_docs(const cli::CommandSpec& tree, std::span<const EmbeddedPage> pages,
                                            std::string_view manifest, std::string_view version) {
  return Compiler(tree, pages, manifest, version).run();
}

std::expected<Docs, DocErrors> compile_docs(const cli::CommandSpec& tree) {
  // Compiles the pages and manifest built into the program, stamped with the CLI's version.
  return compile_docs(tree, embedded_pages(), embedded_manifest(), cli::kVersion);
}

}  // namespace zurno::manual
