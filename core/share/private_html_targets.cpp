#include "core/share/private_html_targets.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/commonmark/commonmark_parser.h"
#include "core/share/public_share_markdown.h"

namespace orvo::core::share {
namespace {

constexpr std::array<std::string_view, 12> kTargetAttributes = {
    "href",   "xlink:href", "src",  "srcset",     "data",     "poster",
    "action", "formaction", "cite", "background", "longdesc", "ping"};
// Attributes whose target is a picture or a medium.
constexpr std::array<std::string_view, 5> kPictureAttributes = {"src", "srcset", "data", "poster",
                                                                "background"};
// Elements of pictures, media and frames.
constexpr std::array<std::string_view, 12> kPictureElements = {"img",    "image",  "picture", "source",
                                                               "video",  "audio",  "track",   "embed",
                                                               "object", "iframe", "frame",   "input"};
// Elements whose content is what their target stands for: a link's text, a
// medium's or frame's fallback.
constexpr std::array<std::string_view, 6> kWholeElements = {"a",      "audio",  "video",
                                                            "object", "iframe", "picture"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

struct HtmlTag {
  std::size_t start = 0;
  std::size_t end = 0;
  bool closing = false;
  bool self_closing = false;
  std::string name;                                             // lower case
  std::vector<std::pair<std::string, std::string>> attributes;  // lower-case names, values as written
};

// The end of the construct that starts at `from` and ends with `terminator`,
// or the end of the text.
std::size_t skip_past(std::string_view html, std::size_t from, std::string_view terminator) {
  const std::size_t at = html.find(terminator, from);
  return at == std::string_view::npos ? html.size() : at + terminator.size();
}

// The next start or end tag at or after `pos`, read as leniently as a
// browser reads one: a tag that never ends runs to the end of the text, and
// so does an attribute value whose quote never closes. Comments, processing
// instructions, declarations and CDATA sections are skipped.
std::optional<HtmlTag> next_tag(std::string_view html, std::size_t pos) {
  while (true) {
    pos = html.find('<', pos);
    if (pos == std::string_view::npos || pos + 1 >= html.size()) return std::nullopt;
    const std::string_view rest = html.substr(pos);
    if (rest.starts_with("<!--")) {
      pos = skip_past(html, pos + 4, "-->");
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      pos = skip_past(html, pos + 9, "]]>");
      continue;
    }
    if (rest[1] == '!' || rest[1] == '?') {
      pos = skip_past(html, pos + 2, ">");
      continue;
    }
    HtmlTag tag;
    tag.start = pos;
    std::size_t i = pos + 1;
    if (html[i] == '/') {
      tag.closing = true;
      ++i;
    }
    if (i >= html.size() || !is_ascii_letter(html[i])) {
      ++pos;
      continue;
    }
    while (i < html.size() && !is_html_space(html[i]) && html[i] != '/' && html[i] != '>')
      tag.name += lower(html[i++]);
    while (i < html.size() && html[i] != '>') {
      if (is_html_space(html[i]) || html[i] == '/') {
        tag.self_closing = html[i] == '/';
        ++i;
        continue;
      }
      tag.self_closing = false;
      std::string name;
      while (i < html.size() && !is_html_space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=')
        name += lower(html[i++]);
      if (name.empty()) name += html[i++];  // a stray "=": a name of its own, as browsers read it
      std::size_t j = i;
      while (j < html.size() && is_html_space(html[j])) ++j;
      std::string value;
      if (j < html.size() && html[j] == '=') {
        ++j;
        while (j < html.size() && is_html_space(html[j])) ++j;
        if (j < html.size() && (html[j] == '"' || html[j] == '\'')) {
          const char quote = html[j++];
          const std::size_t close = std::min(html.find(quote, j), html.size());
          value = html.substr(j, close - j);
          j = std::min(close + 1, html.size());
        } else {
          const std::size_t start = j;
          while (j < html.size() && !is_html_space(html[j]) && html[j] != '>') ++j;
          value = html.substr(start, j - start);
        }
        i = j;
      }
      tag.attributes.emplace_back(std::move(name), std::move(value));
    }
    tag.end = std::min(i + 1, html.size());
    return tag;
  }
}

// The URLs an attribute's value names: a candidate list's first pieces for
// "srcset", the white-space separated pieces for "ping", else the value.
std::vector<std::string_view> target_urls(std::string_view attribute, std::string_view value) {
  std::vector<std::string_view> urls;
  const auto pieces = [&](std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && is_html_space(text[i])) ++i;
      const std::size_t start = i;
      while (i < text.size() && !is_html_space(text[i])) ++i;
      if (i > start) urls.push_back(text.substr(start, i - start));
      if (attribute == "srcset") return;
    }
  };
  if (attribute == "srcset") {
    for (std::size_t start = 0; start <= value.size();) {
      const std::size_t comma = std::min(value.find(',', start), value.size());
      pieces(value.substr(start, comma - start));
      start = comma + 1;
    }
  } else if (attribute == "ping") {
    pieces(value);
  } else {
    urls.push_back(value);
  }
  return urls;
}

bool public_target(std::string_view url) {
  return is_public_http_destination(url) && is_public_http_destination(markdown::resolve_escapes(url));
}

// Whether a start tag carries a target that is not public, and of what kind.
enum class Target : std::uint8_t { None, Link, Picture };

Target private_target(const HtmlTag& tag) {
  if (tag.closing) return Target::None;
  for (const auto& [name, value] : tag.attributes) {
    if (!listed(kTargetAttributes, name)) continue;
    const std::vector<std::string_view> urls = target_urls(name, value);
    if (std::all_of(urls.begin(), urls.end(), public_target)) continue;
    return listed(kPictureElements, tag.name) || listed(kPictureAttributes, name) ? Target::Picture
                                                                                  : Target::Link;
  }
  return Target::None;
}

// One pass over a text's nodes in order, carrying the element being taken
// out from node to node until its end tag.
class TargetReplacer {
 public:
  bool replace(rich_text::InlineNodes& nodes, bool in_link) {
    rich_text::InlineNodes out;
    out.reserve(nodes.size());
    for (rich_text::InlineNode& node : nodes) {
      if (node.node.kind == rich_text::InlineKind::RawExtension) {
        html(node, in_link, out);
        continue;
      }
      if (node.node.is_container()) {
        const bool erasing = m_erasing.has_value();
        replace(node.children, in_link || node.node.kind == rich_text::InlineKind::Link);
        // A container the element began before keeps what follows its end.
        if (erasing && node.children.empty()) continue;
        out.push_back(std::move(node));
        continue;
      }
      if (m_erasing) {
        m_changed = true;
        continue;
      }
      out.push_back(std::move(node));
    }
    nodes = std::move(out);
    return m_changed;
  }

 private:
  struct Erasing {
    std::string name;
    std::size_t depth = 1;
  };

  void html(const rich_text::InlineNode& node, bool in_link, rich_text::InlineNodes& out) {
    const std::string_view text = node.node.value;
    std::size_t kept_from = 0;
    const auto keep = [&](std::size_t end) {
      if (end > kept_from) {
        out.push_back(
            {rich_text::InlineNodeKind::raw_extension(std::string(text.substr(kept_from, end - kept_from))),
             node.source_range,
             {}});
      }
    };
    std::size_t pos = 0;
    for (std::optional<HtmlTag> tag = next_tag(text, pos); tag; tag = next_tag(text, pos)) {
      pos = tag->end;
      if (m_erasing) {
        if (tag->name != m_erasing->name || tag->self_closing) continue;
        if (!tag->closing) {
          ++m_erasing->depth;
        } else if (--m_erasing->depth == 0) {
          m_erasing.reset();
          kept_from = tag->end;
        }
        continue;
      }
      const Target target = private_target(*tag);
      if (target == Target::None) continue;
      keep(tag->start);
      out.push_back(private_target_node(target == Target::Picture, in_link, node.source_range));
      m_changed = true;
      kept_from = tag->end;
      if (listed(kWholeElements, tag->name) && !tag->self_closing) m_erasing = Erasing{tag->name};
    }
    if (m_erasing) {
      m_changed = m_changed || kept_from < text.size();
      return;
    }
    keep(text.size());
  }

  std::optional<Erasing> m_erasing;
  bool m_changed = false;
};

}  // namespace

rich_text::InlineNode private_target_node(bool image, bool in_link, rich_text::SourceRange range) {
  rich_text::InlineNode placeholder{rich_text::InlineNodeKind::text(std::string(
                                        image ? kPrivateImagePlaceholder : kPrivateLinkPlaceholder)),
                                    range,
                                    {}};
  if (in_link) return placeholder;
  return {image ? rich_text::InlineNodeKind::image("", "") : rich_text::InlineNodeKind::link("", ""),
          range,
          {std::move(placeholder)}};
}

bool replace_private_html_targets(rich_text::InlineNodes& nodes) {
  return TargetReplacer().replace(nodes, false);
}

}  // namespace orvo::core::share
