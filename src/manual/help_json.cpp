/*
 * Serializes one topic, or the whole compiled manual, to JSON through json::Writer. write_topic
 * builds each topic object and hands its body to write_blocks. write_blocks/write_block and
 * write_inlines/write_inline call each other, so callout bodies and nested emphasis nest in the
 * output. docs_json adds nav, the tag map and the command and field indexes, and leaves out hidden
 * topics and tags that point into them. Some optional values omit their key and others are written
 * as null; which one a key gets is part of the format.
 */
#include "manual/help_json.hpp"

#include "json/json_writer.hpp"

namespace zurno::manual {

namespace {

using json::Writer;

void write_strings(Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.value(s);
  w.end_array();
}

// An absent value leaves the key out entirely. The lang and title keys in write_block write null
// instead, so the two conventions must not be swapped.
void write_optional(Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.member(key, *v);
}

void write_inlines(Writer& w, const Inlines& inlines);

// Each run becomes one object with a "type" discriminator. Strong, Em and UrlLink recurse through
// write_inlines for their children. UrlLink writes its href, which is held in Inline::text, beside
// its children.
void write_inline(Writer& w, const Inline& i) {
  w.begin_object();
  switch (i.kind) {
    case Inline::Kind::Text: w.member("type", "text").member("text", i.text); break;
    case Inline::Kind::Code: w.member("type", "code").member("text", i.text); break;
    case Inline::Kind::Strong:
      w.member("type", "strong").key("children");
      write_inlines(w, i.children);
      break;
    case Inline::Kind::Em:
      w.member("type", "em").key("children");
      write_inlines(w, i.children);
      break;
    case Inline::Kind::UrlLink:
      w.member("type", "url-link").member("href", i.text).key("children");
      write_inlines(w, i.children);
      break;
    case Inline::Kind::TagLink: w.member("type", "tag-link").member("tag", i.text); break;
  }
  w.end_object();
}

void write_inlines(Writer& w, const Inlines& inlines) {
  w.begin_array();
  for (const auto& i : inlines) write_inline(w, i);
  w.end_array();
}

void write_command(Writer& w, const CommandItem& c) {
  w.begin_object().member("cmd", c.cmd).member("desc", c.desc).member("topic", c.topic);
  write_optional(w, "tag", c.tag);
  w.end_object();
}

void write_field(Writer& w, const FieldItem& f) {
  w.begin_object()
      .member("kind", field_kind_name(f.kind))
      .member("key", f.key)
      .member("desc", f.desc)
      .member("topic", f.topic);
  write_optional(w, "type", f.type);
  write_optional(w, "default", f.default_value);
  if (f.required) w.member("required", *f.required);
  write_optional(w, "signature", f.signature);
  write_optional(w, "tag", f.tag);
  w.end_object();
}

void write_block(Writer& w, const Block& b);

// Usage blocks are dropped here instead of being written as empty objects. Callout bodies come
// back through this function, so they are filtered the same way.
void write_blocks(Writer& w, const Blocks& blocks) {
  w.begin_array();
  for (const auto& b : blocks)
    if (b.kind != Block::Kind::Usage) write_block(w, b);
  w.end_array();
}

void write_block(Writer& w, const Block& b) {
  w.begin_object();
  switch (b.kind) {
    case Block::Kind::Heading:
      // A heading without an id still gets the key, written as an empty string.
      w.member("type", "heading").member("level", b.level).member("id", b.id.value_or("")).key("inlines");
      write_inlines(w, b.inlines);
      break;
    case Block::Kind::Paragraph:
    case Block::Kind::Footnote:
      w.member("type", b.kind == Block::Kind::Paragraph ? "paragraph" : "footnote").key("inlines");
      write_inlines(w, b.inlines);
      break;
    case Block::Kind::List:
      w.member("type", "list").member("ordered", b.ordered).key("items").begin_array();
      for (const auto& item : b.items) write_inlines(w, item);
      w.end_array();
      break;
    case Block::Kind::Code:
      w.member("type", "code").key("lang");
      if (b.lang)
        w.value(*b.lang);
      else
        w.null();
      w.member("text", b.text);
      break;
    case Block::Kind::Callout:
      w.member("type", "callout").member("variant", variant_name(b.variant)).key("title");
      if (b.title)
        w.value(*b.title);
      else
        w.null();
      w.key("blocks");
      write_blocks(w, b.blocks);
      break;
    // Every image is written with webOnly set to true.
    case Block::Kind::Image: w.member("type", "image").member("src", b.src).member("alt", b.alt).member("webOnly", true); break;
    case Block::Kind::Commands:
      w.member("type", "commands").key("items").begin_array();
      for (const auto& c : b.commands) write_command(w, c);
      w.end_array();
      break;
    case Block::Kind::Fields:
      w.member("type", "fields").member("kind", field_kind_name(b.field_kind)).key("items").begin_array();
      for (const auto& f : b.fields) write_field(w, f);
      w.end_array();
      break;
    case Block::Kind::Usage: break;
  }
  w.end_object();
}

// Keys come out in this fixed order. The cli, order and hidden members of Topic are not written.
void write_topic(Writer& w, const Topic& t) {
  w.begin_object()
      .member("id", t.id)
      .member("title", t.title)
      .member("slug", t.slug)
      .member("section", t.section)
      .member("summary", t.summary)
      .key("tags");
  write_strings(w, t.tags);
  w.key("related");
  write_strings(w, t.related);
  w.key("headings").begin_array();
  for (const auto& h : t.headings) w.begin_object().member("id", h.id).member("level", h.level).member("text", h.text).end_object();
  w.end_array();
  w.key("blocks");
  write_blocks(w, t.blocks);
  w.member("source", t.source);
  w.end_object();
}

}  // namespace

void topic_json(const Topic& topic, std::string& out) {
  Writer w(out);
  write_topic(w, topic);
}

void docs_json(const Docs& docs, std::string& out) {
  // A tag counts as hidden only when its target topic exists and is hidden. A tag naming an
  // unknown topic is still written.
  auto hidden = [&](const std::string& id) {
    const Topic* t = docs.find(id);
    return t && t->hidden;
  };
  Writer w(out);
  w.begin_object().member("version", docs.version).member("zurno", docs.zurno).member("home", docs.home).key("topics");
  w.begin_array();
  for (const auto& t : docs.topics)
    if (!t.hidden) write_topic(w, t);
  w.end_array();
  w.key("nav").begin_array();
  // Nav sections and their topic id lists are written as stored, without the hidden filter that
  // topics and tags get.
  for (const auto& s : docs.nav) {
    w.begin_object().member("id", s.id).member("title", s.title).key("topics");
    write_strings(w, s.topics);
    w.end_object();
  }
  w.end_array();
  w.key("tags").begin_object();
  // docs.tags is a std::map, so tags come out in byte order of the key, e.g. "a-b" before "a.b"
  // before "ab".
  for (const auto& [tag, target] : docs.tags) {
    if (hidden(target.topic)) continue;
    w.key(tag).begin_object().member("topic", target.topic);
    write_optional(w, "heading", target.heading);
    w.end_object();
  }
  w.end_object();
  // Commands and fields are written without filtering, including those whose topic is hidden.
  w.key("commands").begin_array();
  for (const auto& c : docs.commands) write_command(w, c);
  w.end_array();
  w.key("fields").begin_array();
  for (const auto& f : docs.fields) write_field(w, f);
  w.end_array();
  w.end_object();
}

}  // namespace zurno::manual
