/*
 * Parses manual page bodies in two layers. BlockParser classifies each line with classify_line and
 * dispatches to handlers, each of which returns the index of the next unconsumed line.
 * InlineParser turns the text of headings, paragraphs, list items and footnotes into Inline runs.
 * Both collect problems instead of stopping, so one pass yields every block and every DocError.
 * Block problems carry only a line; inline problems also carry a column. A callout reparses its
 * body with a nested BlockParser that rejects further containers.
 */
#include "manual/parse.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "cfg/cfg.hpp"
#include "term/cell.hpp"

namespace zurno::manual {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Takes a code point but accepts ASCII letters and digits only. The _em_ rules use it, so a
// non-ASCII letter beside '_' does not block emphasis.
bool is_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view trim_left(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

// Needs exactly two or three '#', a space and some non-blank text. "## Use" qualifies; "#### Use",
// "##Use" and "## " do not.
bool is_heading_line(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == '#') ++n;
  if (n != 2 && n != 3) return false;
  if (n >= line.size() || line[n] != ' ') return false;
  return !trim(line.substr(n + 1)).empty();
}

bool is_ordered_item(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && is_digit(line[n])) ++n;
  return n > 0 && line.substr(n).starts_with(". ");
}

struct ImageParts {
  std::string_view alt, src;
};
// The whole line is `![alt](src)`: src non-empty and without ')'.
std::optional<ImageParts> image_line(std::string_view line) {
  if (!line.starts_with("![") || !line.ends_with(")")) return std::nullopt;
  size_t mid = line.find("](", 2);
  if (mid == std::string_view::npos) return std::nullopt;
  // For "![a](b.png)", mid is 3, so src starts at 5 and spans 11-3-3 = 5 characters, "b.png",
  // leaving out the final ')'. alt is the single character at index 2.
  std::string_view src = line.substr(mid + 2, line.size() - mid - 3);
  if (src.empty() || src.find(')') != std::string_view::npos) return std::nullopt;
  return ImageParts{line.substr(2, mid - 2), src};
}

// Spaces are skipped and the three mark characters may be mixed, so "- - -" and "*-_" both count.
// More than two marks are needed.
bool is_thematic_break(std::string_view line) {
  size_t marks = 0;
  for (char c : line) {
    if (c == ' ') continue;
    if (c != '*' && c != '-' && c != '_') return false;
    ++marks;
  }
  return marks > 2;
}

// A following paragraph line of more than 2 characters made only of '=' or only of '-'.
bool is_setext_underline(std::string_view line) {
  if (line.size() <= 2) return false;
  return std::all_of(line.begin(), line.end(), [](char c) { return c == '='; }) ||
         std::all_of(line.begin(), line.end(), [](char c) { return c == '-'; });
}

std::string join(const std::vector<std::string_view>& lines, size_t from, size_t to, std::string_view sep) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += sep;
    out += lines[i];
  }
  return out;
}

// ---- containers ---------------------------------------------------------------------------------

struct Header {
  std::string type;
  std::vector<std::pair<std::string, std::string>> args;  // key=value, in order
  std::optional<std::string> bare;
  bool empty = false;
};

Header read_header(std::string_view opener, const std::function<void(std::string)>& report) {
  // Drops the ':::' after any indentation, then splits on spaces only, so a tab stays inside a
  // token. A '"' right after '=' keeps spaces until the next '"'. For example, `:::callout tip
  // title="Be careful"` gives type callout, bare argument tip and title=Be careful.
  std::string_view rest = trim(trim_left(opener).substr(3));
  std::vector<std::string> tokens;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (quoted) {
      cur += c;
      if (c == '"') quoted = false;
      continue;
    }
    if (c == ' ') {
      if (!cur.empty()) tokens.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    if (c == '"' && !cur.empty() && cur.back() == '=') quoted = true;
    cur += c;
  }
  if (!cur.empty()) tokens.push_back(std::move(cur));
  Header h;
  if (tokens.empty()) {
    h.empty = true;
    return h;
  }
  h.type = tokens.front();
  for (size_t i = 1; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    auto eq = t.find('=');
    if (eq == std::string::npos) {
      // Only the first token without '=' becomes the bare argument; each later one is reported.
      if (h.bare)
        report(fmt::format("unexpected extra argument \"{}\"", t));
      else
        h.bare = t;
      continue;
    }
    std::string value = t.substr(eq + 1);
    // Quotes are stripped only when both ends have one, so an unterminated value keeps its opening
    // quote. Repeated keys are all kept, and the arg lookup takes the first.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    h.args.emplace_back(t.substr(0, eq), std::move(value));
  }
  return h;
}

// Holds references to the caller's lines and context, so both must outlive run(). out_ is moved
// out at the end of run(), so each parser runs once.
class BlockParser {
 public:
  BlockParser(const std::vector<std::string_view>& lines, int first_line, const ParseContext& ctx)
      : lines_(lines), first_(first_line), ctx_(ctx) {}

  Parsed run() {
    bool title_rule = !ctx_.nested;
    size_t i = 0;
    while (i < lines_.size()) {
      std::string_view l = lines_[i];
      LineKind kind = classify_line(l);
      if (kind == LineKind::Blank) {
        ++i;
        continue;
      }
      // Only at top level: a "# " line before any block is added is the page title. It must equal
      // ctx_.title byte for byte and is left out of the body. A later "# " line classifies as
      // OtherHeading and is reported.
      if (title_rule && out_.blocks.empty() && l.starts_with("# ")) {
        if (l.substr(2) != ctx_.title) report(i, fmt::format("leading h1 must match title \"{}\"", ctx_.title));
        title_rule = false;
        ++i;
        continue;
      }
      i = block(i, kind);
    }
    return std::move(out_);
  }

 private:
  const std::vector<std::string_view>& lines_;
  int first_;
  const ParseContext& ctx_;
  Parsed out_;

  int line_no(size_t i) const { return first_ + static_cast<int>(i); }
  void report(size_t i, std::string message) { out_.problems.push_back({ctx_.file, line_no(i), std::nullopt, std::move(message)}); }
  Inlines inlines(std::string_view text, size_t i) {
    auto p = parse_inlines(text, ctx_.file, line_no(i));
    out_.problems.insert(out_.problems.end(), p.problems.begin(), p.problems.end());
    return std::move(p.inlines);
  }
  // The returned reference is invalidated by the next add, so each handler fills its block before
  // adding another.
  Block& add(Block::Kind kind, size_t i) {
    Block b;
    b.kind = kind;
    b.line = line_no(i);
    out_.blocks.push_back(std::move(b));
    return out_.blocks.back();
  }

  // The index of the next closer at or after `from`, or the end.
  size_t closer_from(size_t from) const {
    for (size_t j = from; j < lines_.size(); ++j)
      if (classify_line(lines_[j]) == LineKind::ContainerCloser) return j;
    return lines_.size();
  }

  // Handles the construct starting at line i; returns the index of the next line to look at.
  size_t block(size_t i, LineKind kind) {
    std::string_view l = lines_[i];
    switch (kind) {
      case LineKind::ContainerCloser: report(i, "stray container closer"); return i + 1;
      case LineKind::ContainerOpener:
        if (ctx_.nested) {
          report(i, "nested containers are forbidden");
          // Skips through the matching closer so the body is not parsed as loose lines. With no
          // closer, min clamps the result and the rest is skipped.
          return std::min(closer_from(i + 1) + 1, lines_.size());
        }
        return container(i);
      case LineKind::Fence: return fence(i);
      case LineKind::Heading: {
        size_t n = l.find(' ');
        std::string_view text = l.substr(n + 1);
        Block& b = add(Block::Kind::Heading, i);
        // n is the index of the first space. That equals the count of '#', because classify_line
        // accepted this line as a heading with two or three '#'.
        b.level = static_cast<int>(n);
        if (text.ends_with('}')) {
          // A trailing " {#id}" sets the explicit id. For "Install {#setup}", split is 7 and the
          // id is the 16-7-4 = 5 characters from index 10, "setup". The id is not validated here.
          if (auto split = text.find(" {#"); split != std::string_view::npos) {
            b.id = std::string(text.substr(split + 3, text.size() - split - 4));
            text = text.substr(0, split);
          }
        }
        b.inlines = inlines(text, i);
        return i + 1;
      }
      case LineKind::OtherHeading: report(i, "only ## / ### headings are allowed in the body"); return i + 1;
      case LineKind::Blockquote: report(i, "blockquotes are forbidden; use :::callout"); return i + 1;
      case LineKind::Html: report(i, "HTML is forbidden"); return i + 1;
      // A whole-line |tag| becomes a paragraph of its own, since paragraph() continues only over
      // Text lines.
      case LineKind::BareTagLink: add(Block::Kind::Paragraph, i).inlines = inlines(l, i); return i + 1;
      case LineKind::Table: report(i, "GFM tables are forbidden; use :::commands or :::fields"); return i + 1;
      case LineKind::ThematicBreak: report(i, "thematic breaks are forbidden"); return i + 1;
      case LineKind::LinkDefinition: report(i, "reference-style link definitions are forbidden"); return i + 1;
      case LineKind::BulletItem:
      case LineKind::OrderedItem: return list(i, kind);
      case LineKind::StarItem: report(i, "use '- ' for unordered lists, not '* '"); return i + 1;
      case LineKind::ImageLine: {
        auto parts = image_line(l);
        Block& b = add(Block::Kind::Image, i);
        b.alt = std::string(parts->alt);
        b.src = std::string(parts->src);
        return i + 1;
      }
      case LineKind::Blank:
      case LineKind::Text: return paragraph(i);
    }
    return i + 1;
  }

  size_t fence(size_t i) {
    std::string_view l = lines_[i];
    size_t n = 0;
    while (n < l.size() && l[n] == '`') ++n;
    std::string_view fence_run = l.substr(0, n);
    std::string_view lang = trim(l.substr(n));
    size_t j = i + 1;
    for (; j < lines_.size(); ++j)
      if (lines_[j].starts_with(fence_run) && trim(lines_[j].substr(n)).empty()) break;
    if (j == lines_.size()) {
      // An unclosed fence consumes every remaining line and adds no block.
      report(i, "unclosed code fence");
      return j;
    }
    Block& b = add(Block::Kind::Code, i);
    if (!lang.empty()) b.lang = std::string(lang);
    b.text = join(lines_, i + 1, j, "\n");
    return j + 1;
  }

  size_t list(size_t i, LineKind kind) {
    Block& b = add(Block::Kind::List, i);
    b.ordered = kind == LineKind::OrderedItem;
    size_t j = i;
    while (j < lines_.size()) {
      // Only lines of the opening kind are taken. A blank line, or an item of the other list kind,
      // ends the list, so "- a", a blank line, then "- b" makes two lists.
      LineKind k = classify_line(lines_[j]);
      if (k == kind) {
        std::string_view l = lines_[j];
        // For ordered items, everything through the first ". " is dropped; the numbers are not
        // kept, only the ordered flag.
        std::string_view text = kind == LineKind::BulletItem ? l.substr(2) : l.substr(l.find(". ") + 2);
        b.items.push_back(inlines(text, j));
        ++j;
      } else if (k == LineKind::StarItem && kind == LineKind::BulletItem) {
        report(j, "use '- ' for unordered lists, not '* '");
        ++j;
      } else if (k == LineKind::Text) {
        report(j, "nested list / paragraph content is forbidden");
        ++j;
      } else {
        break;
      }
    }
    return j;
  }

  size_t paragraph(size_t i) {
    size_t j = i + 1;
    size_t end = 0;
    for (;; ++j) {
      if (j >= lines_.size()) {
        end = j;
        break;
      }
      // Checked before classify_line, so a "---" underline is reported as a setext heading and
      // consumed instead of becoming a thematic break.
      if (is_setext_underline(lines_[j])) {
        report(j, "setext headings are forbidden");
        end = j;
        ++j;
        break;
      }
      if (classify_line(lines_[j]) != LineKind::Text) {
        end = j;
        break;
      }
    }
    // Consecutive Text lines are joined with single spaces. Inline problems then carry the first
    // line's number and a column counted into the joined text.
    add(Block::Kind::Paragraph, i).inlines = inlines(join(lines_, i, end, " "), i);
    return j;
  }

  size_t container(size_t i) {
    Header h = read_header(lines_[i], [&](std::string m) { report(i, std::move(m)); });
    if (h.empty) {
      report(i, "missing container type");
      return std::min(closer_from(i + 1) + 1, lines_.size());
    }
    auto unknown_keys = [&](std::string_view type, std::initializer_list<std::string_view> known) {
      for (const auto& [key, value] : h.args)
        if (std::find(known.begin(), known.end(), key) == known.end())
          report(i, fmt::format("unknown {} key \"{}\"", type, key));
    };
    auto arg = [&](std::string_view key) -> std::optional<std::string> {
      for (const auto& [k, v] : h.args)
        if (k == key) return v;
      return std::nullopt;
    };
    // usage and image take a single line and no closer is searched for, so a ':::' right after
    // them is reported as stray.
    if (h.type == "usage") {
      if (!h.args.empty() || h.bare) report(i, ":::usage takes no arguments");
      add(Block::Kind::Usage, i);
      return i + 1;
    }
    if (h.type == "image") {
      unknown_keys("image", {"src", "alt"});
      if (h.bare) report(i, ":::image takes no bare argument");
      auto src = arg("src"), alt = arg("alt");
      // Empty values such as src= still count as given. Only a missing key fails, and then no
      // block is added.
      if (!src || !alt) {
        report(i, ":::image requires src and alt");
        return i + 1;
      }
      Block& b = add(Block::Kind::Image, i);
      b.src = *src;
      b.alt = *alt;
      return i + 1;
    }
    size_t close = closer_from(i + 1);
    if (close == lines_.size()) report(i, "unclosed container");
    size_t next = std::min(close + 1, lines_.size());
    std::vector<std::string_view> body(lines_.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                       lines_.begin() + static_cast<std::ptrdiff_t>(close));
    if (h.type == "callout") {
      CalloutVariant variant = CalloutVariant::Note;
      if (h.bare) {
        if (*h.bare == "tip")
          variant = CalloutVariant::Tip;
        else if (*h.bare == "warning")
          variant = CalloutVariant::Warning;
        else if (*h.bare != "note")
          report(i, fmt::format("unknown callout variant \"{}\"", *h.bare));
      }
      unknown_keys("callout", {"title"});
      // The nested context turns off the title rule and rejects containers inside the callout.
      // Line numbers continue from the body's first line.
      ParseContext nested{ctx_.file, ctx_.title, true};
      Parsed inner = BlockParser(body, line_no(i + 1), nested).run();
      out_.problems.insert(out_.problems.end(), inner.problems.begin(), inner.problems.end());
      Blocks kept;
      bool refused = false;
      // Blocks other than paragraph, list and code are dropped, with one report for all of them.
      // That report follows the inner problems already added, so the list is not sorted by line.
      for (auto& b : inner.blocks) {
        if (b.kind == Block::Kind::Paragraph || b.kind == Block::Kind::List || b.kind == Block::Kind::Code)
          kept.push_back(std::move(b));
        else
          refused = true;
      }
      if (refused) report(i, "callout body may only contain paragraph, list, or code");
      Block& b = add(Block::Kind::Callout, i);
      b.variant = variant;
      b.title = arg("title");
      b.blocks = std::move(kept);
      return next;
    }
    if (h.type == "footnote") {
      if (!h.args.empty() || h.bare) report(i, ":::footnote takes no arguments");
      std::string text;
      bool bad = false;
      // Blank lines are skipped. Every other line, even one shaped like a block, is joined as
      // text. Inline problems then carry the opener's line and a column into the joined text.
      for (std::string_view l : body) {
        LineKind k = classify_line(l);
        if (k == LineKind::Blank) continue;
        if (k != LineKind::Text && k != LineKind::BareTagLink) bad = true;
        if (!text.empty()) text += ' ';
        text += l;
      }
      if (bad) report(i, ":::footnote body must be inlines (no nested blocks)");
      add(Block::Kind::Footnote, i).inlines = inlines(text, i);
      return next;
    }
    if (h.type == "commands") {
      if (!h.args.empty() || h.bare) report(i, ":::commands takes no arguments");
      Block& b = add(Block::Kind::Commands, i);
      // The body is stored raw, with body_line set, for the compiler to turn into items; nothing
      // in it is parsed here.
      b.text = join(body, 0, body.size(), "\n");
      b.body_line = line_no(i + 1);
      return next;
    }
    if (h.type == "fields") {
      unknown_keys("fields", {"kind"});
      if (h.bare) report(i, ":::fields takes no bare argument");
      auto kind = arg("kind");
      std::optional<FieldKind> fk;
      // The comparisons are false when kind is absent, so a missing or unknown kind leaves fk
      // empty. The whole container is then skipped with no block.
      if (kind == "config") fk = FieldKind::Config;
      if (kind == "js") fk = FieldKind::Js;
      if (kind == "cli-flag") fk = FieldKind::CliFlag;
      if (!fk) {
        report(i, ":::fields requires kind=config|js|cli-flag");
        return next;
      }
      Block& b = add(Block::Kind::Fields, i);
      b.field_kind = *fk;
      b.text = join(body, 0, body.size(), "\n");
      b.body_line = line_no(i + 1);
      return next;
    }
    report(i, fmt::format("unknown container \"{}\"", h.type));
    return next;
  }
};

// ---- inlines ------------------------------------------------------------------------------------

using Chars = std::u32string;

std::string encode(const Chars& s, size_t from, size_t to) {
  std::string out;
  to = std::min(to, s.size());
  if (from < to) out.reserve(to - from);
  for (size_t i = from; i < to; ++i) {
    if (s[i] < 0x80)
      out += static_cast<char>(s[i]);
    else
      term::append_utf8(out, s[i]);
  }
  return out;
}

bool starts_with_at(const Chars& s, size_t i, std::u32string_view what) {
  return s.size() >= i + what.size() && std::u32string_view(s).substr(i, what.size()) == what;
}

size_t find_from(const Chars& s, size_t from, std::u32string_view what) {
  if (from > s.size()) return Chars::npos;
  return s.find(what, from);
}

struct LinkShape {
  size_t end;  // one past the ')'
  size_t label_from, label_to, url_from, url_to;
};
// `[label](url)` starting at i: the label runs to the first ']', which must be followed at once by
// '('; the url runs to the first ')' after it.
std::optional<LinkShape> link_at(const Chars& s, size_t i) {
  if (i >= s.size() || s[i] != U'[') return std::nullopt;
  size_t close = find_from(s, i + 1, U"]");
  if (close == Chars::npos || close + 1 >= s.size() || s[close + 1] != U'(') return std::nullopt;
  size_t paren = find_from(s, close + 2, U")");
  if (paren == Chars::npos) return std::nullopt;
  return LinkShape{paren + 1, i + 1, close, close + 2, paren};
}

// Appends problems to the caller's DocErrors and reports every one at line_. Each column is a
// 1-based code-point index, not a byte offset, into the text being parsed.
class InlineParser {
 public:
  InlineParser(const std::string& file, int line, DocErrors& problems) : file_(file), line_(line), problems_(problems) {}

  Inlines parse(const Chars& s) {
    Inlines out;
    std::string text;
    auto flush = [&] {
      if (!text.empty()) out.push_back(Inline{Inline::Kind::Text, std::move(text), {}});
      text.clear();
    };
    auto rest_plain = [&](size_t from) { text += encode(s, from, s.size()); };
    size_t i = 0;
    while (i < s.size()) {
      char32_t c = s[i];
      if (c == U'`') {
        size_t k = 0;
        while (i + k < s.size() && s[i + k] == U'`') ++k;
        Chars run(k, U'`');
        size_t close = find_from(s, i + k, run);
        if (close == Chars::npos) {
          report(i, "unclosed code span");
          // On an unclosed construct the rest of the text, marker included, stays plain and
          // parsing stops. In "a `b **c**" the strong run is never recognised.
          rest_plain(i);
          break;
        }
        flush();
        out.push_back(Inline{Inline::Kind::Code, encode(s, i + k, close), {}});
        i = close + k;
        continue;
      }
      if (starts_with_at(s, i, U"**")) {
        size_t close = find_from(s, i + 2, U"**");
        if (close == Chars::npos) {
          report(i, "unclosed **strong**");
          rest_plain(i);
          break;
        }
        flush();
        // Strong and Em children are parsed recursively from the inner substring. Columns of
        // problems found inside count from that substring's start.
        out.push_back(Inline{Inline::Kind::Strong, {}, parse(s.substr(i + 2, close - i - 2))});
        i = close + 2;
        continue;
      }
      // '_' opens emphasis only at the start or after a character that is not ASCII-alphanumeric,
      // and only when a non-blank character follows. It closes at the first later '_' not after a
      // blank and not before an alphanumeric. In "see _this_ now" the children are "this"; in
      // "snake_case" the '_' stays literal.
      if (c == U'_' && (i == 0 || !is_alnum(s[i - 1])) && i + 1 < s.size() && s[i + 1] != U' ' && s[i + 1] != U'\t') {
        size_t close = Chars::npos;
        for (size_t j = i + 1; j < s.size(); ++j) {
          if (s[j] != U'_') continue;
          if (s[j - 1] == U' ' || s[j - 1] == U'\t') continue;
          if (j + 1 < s.size() && is_alnum(s[j + 1])) continue;
          close = j;
          break;
        }
        if (close == Chars::npos) {
          report(i, "unclosed _em_");
          rest_plain(i);
          break;
        }
        flush();
        out.push_back(Inline{Inline::Kind::Em, {}, parse(s.substr(i + 1, close - i - 1))});
        i = close + 1;
        continue;
      }
      if (c == U'[') {
        if (auto link = link_at(s, i)) {
          std::string url = encode(s, link->url_from, link->url_to);
          // A non-http(s) link is reported and skipped whole, label included. An accepted link
          // keeps its label as one unparsed Text child.
          if (!url.starts_with("http://") && !url.starts_with("https://")) {
            report(i, "url-link must be http or https; use |tag| for internal links");
          } else {
            flush();
            Inline label{Inline::Kind::Text, encode(s, link->label_from, link->label_to), {}};
            out.push_back(Inline{Inline::Kind::UrlLink, std::move(url), {std::move(label)}});
          }
          i = link->end;
          continue;
        }
        size_t close = find_from(s, i + 1, U"]");
        // With no link shape, "[a][b]" is skipped through the second ']' as a reference link. Any
        // other '[' falls through and stays literal.
        if (close != Chars::npos && close + 1 < s.size() && s[close + 1] == U'[') {
          size_t later = find_from(s, close + 2, U"]");
          if (later != Chars::npos) {
            report(i, "reference-style links are forbidden");
            i = later + 1;
            continue;
          }
        }
      }
      if (c == U'!') {
        if (auto link = link_at(s, i + 1)) {
          report(i, "images are a block (whole-line ![alt](src) or :::image), not an inline");
          i = link->end;
          continue;
        }
      }
      if (c == U'<') {
        size_t close = find_from(s, i + 1, U">");
        // Only an opener that starts with one of these schemes counts; it is skipped up to the
        // first later '>'. "<3" stays literal.
        if (close != Chars::npos && (starts_with_at(s, i + 1, U"https://") || starts_with_at(s, i + 1, U"http://") ||
                                     starts_with_at(s, i + 1, U"mailto:"))) {
          report(i, "autolinks are forbidden; use [label](https://...)");
          i = close + 1;
          continue;
        }
      }
      if (c == U'|') {
        size_t close = find_from(s, i + 1, U"|");
        // Pipes form a tag link only around a tag target. "|config#hooks|" does; in "a | b | c"
        // the pipes stay literal, since " b " contains spaces.
        if (close != Chars::npos && close > i + 1) {
          std::string target = encode(s, i + 1, close);
          if (is_tag_target(target)) {
            flush();
            out.push_back(Inline{Inline::Kind::TagLink, std::move(target), {}});
            i = close + 1;
            continue;
          }
        }
      }
      term::append_utf8(text, c);
      ++i;
    }
    flush();
    return out;
  }

 private:
  const std::string& file_;
  int line_;
  DocErrors& problems_;

  void report(size_t i, std::string message) {
    problems_.push_back({file_, line_, static_cast<int>(i + 1), std::move(message)});
  }
};

}  // namespace

bool is_slug(std::string_view s) {
  if (s.empty() || !is_lower(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return is_lower(c) || is_digit(c) || c == '-'; });
}

// Dash-separated pieces, each made of lowercase letters or digits and never empty. "run-2" passes;
// "-a", "a-" and "a--b" fail; a leading digit is allowed.
bool is_path_segment(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dash = s.find('-', start);
    std::string_view piece = s.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return is_lower(c) || is_digit(c); }))
      return false;
    if (dash == std::string_view::npos) return true;
    start = dash + 1;
  }
}

bool is_record_tag(std::string_view s) {
  if (s.empty() || !is_lower(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return is_lower(c) || is_digit(c) || c == '-' || c == '.' || c == ':' || c == '_';
  });
}

// The part before the first '#' must start with a lowercase letter and use only the listed
// characters. An anchor after '#' must be a slug, so "config#hooks" passes while "#hooks",
// "config#" and "a#b#c" fail.
bool is_tag_target(std::string_view s) {
  auto hash = s.find('#');
  std::string_view base = s.substr(0, hash);
  if (base.empty() || !is_lower(base.front())) return false;
  bool ok = std::all_of(base.begin(), base.end(), [](char c) {
    return is_lower(c) || is_digit(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
  });
  if (!ok) return false;
  return hash == std::string_view::npos || is_slug(s.substr(hash + 1));
}

LineKind classify_line(std::string_view l) {
  // Tests run in this order and the first match wins. ':::' lines and thematic breaks are matched
  // after leading spaces; every other kind only at column 0.
  std::string_view t = trim(l);
  if (t.empty()) return LineKind::Blank;
  if (t == ":::") return LineKind::ContainerCloser;
  if (trim_left(l).starts_with(":::")) return LineKind::ContainerOpener;
  if (l.starts_with("```")) return LineKind::Fence;
  if (is_heading_line(l)) return LineKind::Heading;
  if (l.starts_with('#')) return LineKind::OtherHeading;
  if (l.starts_with('>')) return LineKind::Blockquote;
  if (l.starts_with("<!--")) return LineKind::Html;
  if (l.starts_with('<')) {
    size_t k = l.size() > 1 && l[1] == '/' ? 2 : 1;
    if (k < l.size() && ((l[k] >= 'a' && l[k] <= 'z') || (l[k] >= 'A' && l[k] <= 'Z'))) return LineKind::Html;
  }
  // Checked before the table rule, so "|a|" is a tag-link line while "| a | b |" is a table. "|a
  // b|" matches neither and is Text.
  if (l.size() >= 3 && l.front() == '|' && l.back() == '|' && is_tag_target(l.substr(1, l.size() - 2)))
    return LineKind::BareTagLink;
  if (l.starts_with('|') && (std::count(l.begin(), l.end(), '|') >= 3 || (l.size() > 1 && is_space(l[1]))))
    return LineKind::Table;
  // Checked before the list rules, so "- - -" and "* * *" are thematic breaks, not items.
  if (is_thematic_break(l)) return LineKind::ThematicBreak;
  if (l.starts_with('[')) {
    size_t close = l.find(']');
    if (close != std::string_view::npos && close + 2 < l.size() && l[close + 1] == ':' && is_space(l[close + 2]))
      return LineKind::LinkDefinition;
  }
  if (l.starts_with("- ")) return LineKind::BulletItem;
  if (l.starts_with("* ")) return LineKind::StarItem;
  if (is_ordered_item(l)) return LineKind::OrderedItem;
  if (image_line(l)) return LineKind::ImageLine;
  return LineKind::Text;
}

Parsed parse_blocks(const std::vector<std::string_view>& lines, int first_line, const ParseContext& context) {
  return BlockParser(lines, first_line, context).run();
}

ParsedInlines parse_inlines(std::string_view text, const std::string& file, int line) {
  ParsedInlines out;
  out.inlines = InlineParser(file, line, out.problems).parse(cfg::decode_utf8(text));
  return out;
}

// Flattens runs to their visible text. Tag links give their tag as written, and URL links give
// their label, never the href.
std::string plain_text(const Inlines& inlines) {
  std::string out;
  for (const auto& i : inlines) {
    switch (i.kind) {
      case Inline::Kind::Text:
      case Inline::Kind::Code:
      case Inline::Kind::TagLink: out += i.text; break;
      case Inline::Kind::Strong:
      case Inline::Kind::Em:
      case Inline::Kind::UrlLink: out += plain_text(i.children); break;
    }
  }
  return out;
}

}  // namespace zurno::manual
