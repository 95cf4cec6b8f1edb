#pragma once
// Raw HTML in a public share whose link or image target is not public. The
// share writes raw HTML as text, which would show such a target (a document
// id, an attachment id, a host on the owner's network) and the text it
// stands for. So an element that carries one goes whole, as a Markdown link
// or image with such a target does: its tag becomes the link or image
// placeholder, and for an element whose content is what the target stands
// for ("a", "audio", "video", "object", "iframe", "picture") everything up to
// its end tag goes too, across the nodes of the text between, or to the end
// of the block's text where it never ends. The targets are the URLs of
// "href", "xlink:href", "src", "srcset", "data", "poster", "action",
// "formaction", "cite", "background", "longdesc" and "ping", read both as
// written and with their character references and backslash escapes
// resolved; an element of pictures, media or frames, or a picture's or
// medium's attribute, takes the image placeholder, any other the link's.
// Pure functions; any thread may call them.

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

}  // namespace orvo::core::share
