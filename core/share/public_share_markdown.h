#pragma once
// The Markdown of a public document share: what a stranger with the share's
// URL may read. Internal references ("[[…]]"), local file, application and
// attachment addresses, and every link or image whose destination is not a
// public http(s) host (other private documents, pictures of attachments,
// hosts on the owner's own network) are replaced by fixed texts, the link's
// text with it. Raw HTML is written as the text it reads as, never as
// markup; a piece of it holding a target that is not public (an element, a
// comment or the like, a style sheet, an attribute) is replaced whole, as
// such a Markdown link or image is (private_html_targets.h). Lists are laid out as
// CommonMark readers nest them. Pure functions over text; none fails.

#include <string>
#include <string_view>

#include "core/model/document.h"

namespace orvo::core::share {

// Replacement texts (UTF-8).
inline constexpr std::string_view kInternalReferencePlaceholder = "[内部引用不可公开读取]";
inline constexpr std::string_view kPrivateUriPlaceholder = "[本地路径不可公开读取]";
inline constexpr std::string_view kPrivateLinkPlaceholder = "[不可公开读取的本地链接]";
inline constexpr std::string_view kPrivateImagePlaceholder = "[本地附件不可公开读取]";
inline constexpr std::string_view kUntitledShareTitle = "未命名文稿";

// "# " title, a blank line, the body, one line feed. Before the body is
// exported, its link references are read with the document's definitions
// (those whose destination is public are kept, written once, their
// references written as references again), every piece of raw HTML
// holding a target that is not public becomes its placeholder and the
// rest of its raw HTML the text its escapes and character references spell,
// every link or image that is not public becomes its placeholder, however
// the export then writes the block, and each list item is indented to the
// text of the item it nests under (never four columns past what holds it,
// which a reader takes for code). The title's HTML pieces holding a target
// that is not public are replaced the same way. Title (as its heading line) and body
// are then read as the share's reader reads them: HTML as text, every link
// or image that is not public replaced whole first, then the three text
// passes below in order over the words as written (an escape in a text run
// counts as the character it escapes, and goes with it when that character
// is replaced); the whole text then through `neutralize_share_markup`. A
// replacement takes the private part alone: a placeholder right before
// "(", "[" or ":" is written with its brackets escaped, so that it joins
// nothing after it into a link or a definition; every placeholder is
// sealed for the passes after it; a private address in marks or code ends
// with them (and a letter after the closing markers is written as a
// character reference, so that they still close after the placeholder).
[[nodiscard]] std::string public_share_markdown(const model::Document& document);

// Every "[[" through the next "]]" (not nested) becomes the internal-reference
// placeholder; an unclosed "[[" and all after it stay.
[[nodiscard]] std::string replace_internal_references(std::string_view text);

// Every token starting at "file://", "orvo-plen://" or "attachment://" (also
// inside a word) up to white space, ")", ">" or "]" becomes the private-URI
// placeholder.
[[nodiscard]] std::string replace_private_uri_tokens(std::string_view text);

// Every "[text](destination)" or "![text](destination)" whose destination is
// not public becomes the link or image placeholder, text included. Looks only
// at "](": reference links, autolinks and raw HTML pass unexamined. Its "["
// is the one a Markdown reader pairs with the "](": the nearest one no "]"
// closed already, in the same paragraph, and none before a link made
// earlier; a "](" with no such "[", or whose ")" lies past the paragraph,
// changes nothing.
[[nodiscard]] std::string sanitize_markdown_destinations(std::string_view text);

// True for an in-page anchor ("#...") and for an absolute http(s) URL without
// user name or password on a public host: a dotted domain that is not
// "localhost", "*.localhost" or "*.local" (trailing dots ignored), or an IPv4
// or IPv6 address outside the private, loopback, link-local, shared,
// documentation, benchmarking and multicast ranges.
[[nodiscard]] bool is_public_http_destination(std::string_view destination);

// Reads `markdown` as CommonMark and writes every raw HTML node as literal
// text ("<" as "&lt;") and every link, image or autolink (reference links
// included) whose resolved destination is not public as the link or image
// placeholder, and takes out every link reference definition between its
// top-level blocks whose destination is not public, again until the text
// holds none. It reads the text as a reader with GFM's autolink extension
// too: an address ("http://", "https://", "ftp://", "www.") that reader would
// link up to a "<" (taking in the backslash that escapes it, or the backtick
// of a code span around it) or over a backtick (opening a code span whose
// text would then read as Markdown) is written so that it links nothing
// ("\:" or "www\."). Every other definition between the top-level blocks
// is written on one line (a line of a title that begins "<source" opens an
// HTML block to CommonMark 0.30 readers). Text without such content comes
// back unchanged.
[[nodiscard]] std::string neutralize_share_markup(std::string markdown);

}  // namespace orvo::core::share
