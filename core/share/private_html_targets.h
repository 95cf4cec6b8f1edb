#pragma once
// Raw HTML in a public share whose link or image target is not public. The
// share writes raw HTML as text, which would show such a target (a document
// id, an attachment id, a host on the owner's network) and the text it
// stands for, and so would everything a browser skips: comments, CDATA
// sections, processing instructions, declarations, style sheets, scripts,
// attribute values. So a piece of raw HTML that holds one goes whole, as a
// Markdown link or image with such a target does: a start tag, a comment or
// the like, or a "style" or "script" element with its content, becomes the
// link or image placeholder, and for an element whose content is what the
// target stands for ("a", "audio", "video", "object", "iframe", "picture")
// everything up to its end tag goes too, across the nodes of the text
// between; where its end tag never comes, its start tag alone goes, what
// follows being the document's own text.
// Targets: the URLs of "href", "xlink:href", "src", "srcset", "data",
// "poster", "action", "formaction", "cite", "background", "longdesc" and
// "ping"; a style's "url(…)" and "@import" (CSS escapes resolved); the
// document in "srcdoc", read as HTML; and in every attribute, comment and
// the like, style sheet and script, every address written out (a scheme
// with "//", "http:", a network path "//host", any "orvo-" scheme) whose
// host is not public. Each is read both as written and with its character
// references and backslash escapes resolved. A CDATA section, a processing
// instruction or a declaration is read as a browser reads the tags in it
// too (browsers end such constructs earlier than a Markdown reader does, at
// differing places), so an element opened in one and not closed inside is
// taken out through its end tag; a comment ends at its "-->" for every
// reader, and what follows it stays, unless a "--!>" (where a browser ends
// it) comes first. A document in "srcdoc" nested past three levels is not
// read and counts as private. An element of pictures, media and frames,
// or a picture's, medium's, style's or frame document's attribute, takes
// the image placeholder, any other the link's. Each piece is read once, in
// time linear in its length. Pure functions; any thread may call them.

#include <optional>
#include <string_view>

#include "core/rich_text/inline_node.h"

namespace orvo::core::share {

// The node that stands for a link or image whose destination is not public:
// a link (or image) to nowhere holding the placeholder, which the export
// writes however it writes the rest of the block and the share then reads
// whole; inside another link's text, where a link cannot stand, the
// placeholder as text.
[[nodiscard]] rich_text::InlineNode private_target_node(bool image, bool in_link,
                                                        rich_text::SourceRange range);

// Replaces, in one text's inline nodes (a block's or a table cell's), every
// element of raw HTML whose target is not public, as above. Returns whether
// anything changed.
bool replace_private_html_targets(rich_text::InlineNodes& nodes);

// The placeholder for raw HTML that holds a target that is not public
// anywhere in it (read as above), or nothing.
[[nodiscard]] std::optional<std::string_view> private_html_placeholder(std::string_view html);

}  // namespace orvo::core::share
