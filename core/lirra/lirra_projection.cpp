// A companion import turned into a document body. Everything here is a pure
// function of the payload: the same cloud version gives the same title and
// the same block ids on every device, so two devices that import it hold
// identical documents and a later version's blocks never reuse an id.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <utility>

#include "core/hash/sha256.h"
#include "core/lirra/lirra_payload.h"
#include "core/result.h"
#include "core/sealed/sealed_object.h"
#include "core/text/utf8.h"

namespace orvo::core::lirra {
namespace {

using model::BlockKind;

// Every check in this document's projection and validation fails through here, so a refusal
// carries only a message and no code a caller could branch on.
std::unexpected<LirraPayloadError> lirra_refused(std::string message) {
  return std::unexpected(LirraPayloadError{std::move(message)});
}

// DEL (0x7F) is not a C0 control, but the second range starts there, so it is refused together
// with 0x80 to 0x9F.
bool is_c0_or_c1(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Whether some character of the text is one `refuse` rejects (a malformed
// sequence counts as one).
template <class Refuse>
bool holds_character(std::string_view text, Refuse refuse) {
  for (std::size_t offset = 0; offset < text.size();) {
    // Decoding by code point matters for the C1 range: U+0085 is stored as the bytes C2 85, and a
    // byte-wise test would also hit continuation bytes of ordinary letters.
    auto decoded = text::decode_utf8_at(text, offset);
    if (!decoded || refuse(decoded->code_point)) return true;
    offset += decoded->length;
  }
  return false;
}

// The projected list under construction, with the two values every id needs.
class BlockList {
 public:
  // Both values are kept as views, so the strings behind them must stay alive and unmoved until
  // the last append.
  BlockList(std::string_view document_id, std::string_view content_hash)
      : m_document_id(document_id), m_content_hash(content_hash) {}

  // The id takes the current list size as its index, so ids count up from 0 without gaps, and a
  // refused block uses no index. The limit is tested before the block is added, so a list may hold
  // exactly kMaxLirraBlocks.
  LirraResult<void> append(model::BlockContent content) {
    if (m_blocks.size() >= kMaxLirraBlocks) return lirra_refused("more than 20,000 projected blocks");
    std::string id = lirra_block_id(m_document_id, m_content_hash, m_blocks.size());
    auto block = model::Block::with_id(std::move(id), std::move(content));
    if (!block) return lirra_refused("a projected block was refused: " + block.error().message());
    m_blocks.push_back(*std::move(block));
    return {};
  }

  // The text is stored as given; callers pass either a fixed heading or text that has already been
  // normalised.
  LirraResult<void> append(BlockKind kind, std::string text) {
    model::BlockContent content;
    content.kind = kind;
    content.content = std::move(text);
    return append(std::move(content));
  }

  // The normalised text as one block of `kind`, at most 4,096 bytes.
  LirraResult<void> heading(BlockKind kind, std::string_view text) {
    // Blank text is an error here, not a skipped heading, so callers with an optional title test
    // it for blankness first. The limit applies after trimming and line-ending changes.
    std::string normalized = TRY(normalized_lirra_text(text));
    if (normalized.size() > kMaxLirraHeadingBytes)
      return lirra_refused("a heading is longer than 4,096 bytes");
    return append(kind, std::move(normalized));
  }

  // The normalised text cut into blocks of `kind` of at most 256 KiB, each
  // ending after a line feed in the second half of its span when there is one.
  LirraResult<void> text_chunks(BlockKind kind, std::string_view text) {
    // Normalising the whole text before cutting means no cut can fall between a CR and its LF,
    // which would otherwise turn one line break into two. Blank text is refused, so one blank
    // bullet fails the whole projection.
    const std::string normalized = TRY(normalized_lirra_text(text));
    std::string_view rest = normalized;
    while (!rest.empty()) {
      std::size_t cut = rest.size();
      if (rest.size() > kMaxLirraChunkBytes) {
        // The limit may fall inside a multi-byte character, so the cut steps back to a boundary;
        // in valid UTF-8 that is at most three bytes.
        cut = kMaxLirraChunkBytes;
        while (!text::is_char_boundary(rest, cut)) --cut;
        // Searching from cut - 1 keeps the line feed inside the span, so moving the cut just past
        // it can never exceed the limit.
        const std::size_t line_feed = rest.rfind('\n', cut - 1);
        // A line feed below the floor is ignored, to avoid a tiny block followed by a full one.
        // With a 256 KiB span, a last line feed at 200,000 gives a cut at 200,001, while one at
        // 1,000 leaves the cut at 262,144.
        if (line_feed != std::string_view::npos && line_feed >= kLirraChunkLineFloor) cut = line_feed + 1;
      }
      // Whitespace around a cut is dropped, so the blocks joined together need not equal the
      // normalised text.
      const std::string_view piece = text::trim_unicode_whitespace(rest.substr(0, cut));
      if (!piece.empty()) TRY(append(kind, std::string(piece)));
      rest = text::trim_start_unicode_whitespace(rest.substr(cut));
    }
    return {};
  }

  // A transcript as paragraphs: one line per segment with text ("label：text"
  // when the speaker has a label), else the full text.
  LirraResult<void> transcript_parts(std::string_view full_text,
                                     const std::vector<LirraCloudTranscriptSegment>& segments) {
    bool any = false;
    for (const LirraCloudTranscriptSegment& segment : segments) {
      // The blank test comes before the id check, so a malformed id on a segment without text does
      // not refuse the import.
      if (text::is_blank(segment.text)) continue;
      if (!segment.segment_id.empty()) TRY(validate_lirra_external_id(segment.segment_id));
      std::string line = TRY(normalized_lirra_text(segment.text));
      // The label limit covers the label alone. Label "A" and text "hi" give "A：hi"; that line is
      // normalised again in text_chunks, which leaves it unchanged but applies the overall text
      // limit to label and text together.
      if (segment.speaker && !text::is_blank(segment.speaker->label)) {
        std::string label = TRY(normalized_lirra_text(segment.speaker->label));
        if (label.size() > kMaxLirraLabelBytes)
          return lirra_refused("a speaker label is longer than 1,024 bytes");
        line = label + "：" + line;
      }
      TRY(text_chunks(BlockKind::Paragraph, line));
      any = true;
    }
    // The full text is used only when no segment gave a line; the two are never mixed. If it is
    // blank as well, text_chunks refuses it, so callers first make sure that one of the two has
    // text.
    if (!any) TRY(text_chunks(BlockKind::Paragraph, full_text));
    return {};
  }

  // Callable only on an rvalue, because it moves the blocks out; the next index comes from the
  // list size, so nothing may be appended afterwards.
  model::Blocks take() && { return std::move(m_blocks); }

 private:
  std::string_view m_document_id;
  std::string_view m_content_hash;
  model::Blocks m_blocks;
};

bool segments_have_text(const std::vector<LirraCloudTranscriptSegment>& segments) {
  for (const LirraCloudTranscriptSegment& segment : segments) {
    if (!text::is_blank(segment.text)) return true;
  }
  return false;
}

bool lirra_transcript_has_text(const LirraCloudTranscriptContent& content) {
  return !text::is_blank(content.full_text) || segments_have_text(content.segments);
}

// Pointers into the cloud result, not copies; they are valid only while that result lives and is
// not changed.
struct TranscriptParts {
  const std::string* full_text;
  const std::vector<LirraCloudTranscriptSegment>* segments;
};

// The clean transcript's own content, its original, the entry of its locale,
// then the first entry in key order: the first of these with text.
std::optional<TranscriptParts> lirra_clean_transcript_parts(const LirraCloudCleanTranscript& clean) {
  // Full text and segments are taken from the same source as a pair, so a transcript is never put
  // together from two versions.
  if (!text::is_blank(clean.full_text) || segments_have_text(clean.segments))
    return TranscriptParts{&clean.full_text, &clean.segments};
  auto parts_of = [](const LirraCloudTranscriptContent& content) {
    return TranscriptParts{&content.full_text, &content.segments};
  };
  if (clean.original && lirra_transcript_has_text(*clean.original)) return parts_of(*clean.original);
  if (auto found = clean.localized.find(clean.locale);
      found != clean.localized.end() && lirra_transcript_has_text(found->second))
    return parts_of(found->second);
  // The iteration order decides which text is imported, so it has to be the same on every device
  // or equal ids would carry different content.
  for (const auto& [key, content] : clean.localized) {
    if (lirra_transcript_has_text(content)) return parts_of(content);
  }
  return std::nullopt;
}

// The choice is all or nothing: one entry in the result's own list hides the whole list of the
// original analysis. The returned reference points into the arguments, so both must outlive its
// use.
template <class T>
const std::vector<T>& chosen_list(const std::vector<T>& own, const LirraCloudResult& result,
                                  std::vector<T> LirraCloudAnalysisContent::*field) {
  if (!own.empty() || !result.analysis || !result.analysis->original) return own;
  return (*result.analysis->original).*field;
}

LirraResult<void> append_summary(BlockList& list, const LirraCloudResult& result) {
  const auto& entries = chosen_list(result.summary, result, &LirraCloudAnalysisContent::summary);
  // Returning before the heading is added keeps an empty section out of the document and leaves
  // the indexes of later blocks unaffected.
  if (entries.empty()) return {};
  TRY(list.append(BlockKind::Heading2, "云端纪要"));
  for (const LirraCloudSummary& entry : entries) {
    // A blank title is optional and skipped, but a blank bullet below is refused by the
    // normalisation.
    if (!text::is_blank(entry.title)) TRY(list.heading(BlockKind::Heading3, entry.title));
    for (const std::string& bullet : entry.bullets)
      TRY(list.text_chunks(BlockKind::UnorderedListItem, bullet));
  }
  return {};
}

LirraResult<void> append_todos(BlockList& list, const LirraCloudResult& result) {
  const auto& todos = chosen_list(result.todos, result, &LirraCloudAnalysisContent::todos);
  if (todos.empty()) return {};
  TRY(list.append(BlockKind::Heading2, "云端待办"));
  for (const LirraCloudTodo& todo : todos) {
    model::BlockContent content;
    content.kind = BlockKind::Todo;
    // A to-do stays one block and is not cut into chunks, since its checked state and owner belong
    // to the text as a whole.
    content.content = TRY(normalized_lirra_text(todo.text));
    // This reference points into `content`, so both properties must be set before the content is
    // moved into the list.
    nlohmann::json& properties = content.properties.mutable_value();
    properties["checked"] = todo.completed;
    if (!text::is_blank(todo.owner)) {
      std::string owner = TRY(normalized_lirra_text(todo.owner));
      if (owner.size() > kMaxLirraLabelBytes)
        return lirra_refused("a to-do owner is longer than 1,024 bytes");
      properties["owner"] = std::move(owner);
    }
    TRY(list.append(std::move(content)));
  }
  return {};
}

LirraResult<void> append_chapters(BlockList& list, const LirraCloudResult& result) {
  if (result.chapters.empty()) return {};
  TRY(list.append(BlockKind::Heading2, "云端章节"));
  for (const LirraCloudChapter& chapter : result.chapters) {
    // A chapter of zero length is allowed. Refusing negative times here also keeps them away from
    // lirra_clock_text, which has no form for them.
    if (chapter.start_ms < 0 || chapter.end_ms < chapter.start_ms)
      return lirra_refused("a chapter's times are out of order");
    std::string title = TRY(normalized_lirra_text(chapter.title));
    if (title.size() > kMaxLirraHeadingBytes)
      return lirra_refused("a chapter title is longer than 4,096 bytes");
    // Each end picks its own clock form: 61,000 to 3,600,000 ms with the title "Intro" gives
    // "01:01–01:00:00  Intro".
    const std::string line =
        lirra_clock_text(chapter.start_ms) + "–" + lirra_clock_text(chapter.end_ms) + "  " + title;
    TRY(list.text_chunks(BlockKind::UnorderedListItem, line));
  }
  return {};
}

LirraResult<void> append_analysis(BlockList& list, const LirraCloudResult& result) {
  if (!result.ai_extended_analysis) return {};
  const LirraCloudExtendedAnalysis& analysis = *result.ai_extended_analysis;
  const bool overview = !text::is_blank(analysis.overview);
  // The heading needs an overview or at least one section; a section counts even when it has no
  // title and no items.
  if (!overview && analysis.sections.empty()) return {};
  TRY(list.append(BlockKind::Heading2, "云端分析"));
  if (overview) TRY(list.text_chunks(BlockKind::Paragraph, analysis.overview));
  for (const LirraCloudAnalysisSection& section : analysis.sections) {
    if (!text::is_blank(section.title)) TRY(list.heading(BlockKind::Heading3, section.title));
    for (const LirraCloudAnalysisItem& item : section.items) {
      std::string line = TRY(normalized_lirra_text(item.text));
      // The basis joins its item after a line feed, so both share one list item unless the
      // combined text is long enough to be cut.
      if (!text::is_blank(item.basis)) line += "\n依据：" + TRY(normalized_lirra_text(item.basis));
      TRY(list.text_chunks(BlockKind::UnorderedListItem, line));
    }
  }
  return {};
}

bool is_sync_id(std::string_view text) { return sealed::is_sync_identifier(text); }

}  // namespace

// Surrounding whitespace is refused instead of trimmed, so an accepted identifier is kept byte for
// byte as it came. Tabs and line breaks are refused too, unlike in normalised text.
LirraResult<void> validate_lirra_external_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxLirraExternalIdBytes || !text::is_valid_utf8(text) ||
      text::trim_unicode_whitespace(text).size() != text.size() || holds_character(text, is_c0_or_c1))
    return lirra_refused("an external identifier is malformed");
  return {};
}

// Blankness and length are judged after trimming, so outer whitespace does not count towards the
// limit. Control characters other than tab, LF and CR are refused, not removed, and normalising a
// result again changes nothing.
LirraResult<std::string> normalized_lirra_text(std::string_view raw) {
  if (!text::is_valid_utf8(raw)) return lirra_refused("a text is not UTF-8");
  const std::string_view trimmed = text::trim_unicode_whitespace(raw);
  if (trimmed.empty()) return lirra_refused("a text is blank");
  if (trimmed.size() > kMaxLirraTextBytes) return lirra_refused("a text is longer than 8 MiB");
  if (holds_character(trimmed,
                      [](char32_t c) { return is_c0_or_c1(c) && c != '\t' && c != '\n' && c != '\r'; }))
    return lirra_refused("a text holds a control character");
  std::string out;
  out.reserve(trimmed.size());
  // CR LF and a lone CR both become one LF: "a\r\nb\rc" turns into "a\nb\nc". Going byte by byte
  // is sound because a CR byte never occurs inside a multi-byte UTF-8 character.
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if (trimmed[i] != '\r') {
      out.push_back(trimmed[i]);
    } else {
      out.push_back('\n');
      if (i + 1 < trimmed.size() && trimmed[i + 1] == '\n') ++i;
    }
  }
  return out;
}

// A title is a single line, so tabs and line breaks inside it are refused, while those at its ends
// are trimmed off first.
LirraResult<std::string> normalized_lirra_title(std::string_view raw) {
  if (!text::is_valid_utf8(raw)) return lirra_refused("the title is not UTF-8");
  const std::string_view trimmed = text::trim_unicode_whitespace(raw);
  if (trimmed.empty() || trimmed.size() > kMaxLirraTitleBytes)
    return lirra_refused("the title is blank or longer than 4,096 bytes");
  if (holds_character(trimmed, is_c0_or_c1)) return lirra_refused("the title holds a control character");
  return std::string(trimmed);
}

// The hashed input is the label, document id, content hash and index, parted by NUL bytes so that
// "ab" with "c" differs from "a" with "bc". Any change to this layout gives every block a new id.
std::string lirra_block_id(std::string_view source_document_id, std::string_view content_hash,
                           std::uint64_t index) {
  std::string input;
  // The 11 extra bytes are the three NUL separators and the eight index bytes.
  input.reserve(kLirraBlockIdLabel.size() + source_document_id.size() + content_hash.size() + 11);
  input.append(kLirraBlockIdLabel);
  input.push_back('\0');
  input.append(source_document_id);
  input.push_back('\0');
  input.append(content_hash);
  input.push_back('\0');
  // The index goes in as eight bytes, highest first, so the result does not depend on the
  // machine's byte order; index 258 ends in the bytes 1 and 2.
  for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<char>((index >> shift) & 0xFF));
  return "lirra-block-" + hash::sha256_hex(input);
}

// Fractions of a second are cut off, not rounded: 59,999 ms gives "00:59" and 3,599,999 ms gives
// "59:59". Hours are not capped, so 360,000,000 ms gives "100:00:00". Callers must pass zero or
// more.
std::string lirra_clock_text(std::int64_t milliseconds) {
  const std::int64_t seconds = milliseconds / 1000;
  if (milliseconds < 3'600'000) return fmt::format("{:02}:{:02}", seconds / 60, seconds % 60);
  return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// The order of the sections is part of the result: a block's position goes into its id, so moving
// or inserting a section changes the ids of the blocks after it.
LirraResult<model::Blocks> project_lirra_blocks(std::string_view source_document_id,
                                                std::string_view content_hash,
                                                const LirraCloudResult& result) {
  BlockList list(source_document_id, content_hash);
  TRY(list.append(BlockKind::Quote, std::string(kLirraDisclaimer)));
  TRY(append_summary(list, result));
  TRY(append_todos(list, result));
  TRY(append_chapters(list, result));
  TRY(append_analysis(list, result));
  if (result.clean_transcript) {
    // A clean transcript without text only drops its section, whereas a raw transcript without
    // text refuses the whole import.
    if (auto parts = lirra_clean_transcript_parts(*result.clean_transcript)) {
      TRY(list.append(BlockKind::Heading2, "云端校对全文"));
      TRY(list.transcript_parts(*parts->full_text, *parts->segments));
    }
  }
  if (!lirra_transcript_has_text(result.transcript)) return lirra_refused("the raw transcript has no text");
  TRY(list.append(BlockKind::Heading2, "云端原始全文"));
  TRY(list.transcript_parts(result.transcript.full_text, result.transcript.segments));
  return std::move(list).take();
}

LirraResult<void> validate_lirra_disclaimer(std::string_view text) {
  // Both wordings are accepted, but the projection writes kLirraDisclaimer in either case, so the
  // first block does not depend on which one the payload carried.
  if (text != kLirraDisclaimer && text != kLirraFormerDisclaimer) return lirra_refused("unknown disclaimer");
  return {};
}

// All checks and the projection run before any member is moved, so a refusal leaves the payload as
// it was.
LirraResult<LirraImportedDocument> LirraImportPayload::into_imported_document(std::string change_id) && {
  if (!is_sync_id(change_id)) return lirra_refused("the change id is malformed");
  if (source.provider != kLirraProvider) return lirra_refused("unknown provider");
  TRY(validate_lirra_external_id(source.sync_subject_id));
  TRY(validate_lirra_external_id(source.task_id));
  // The hash goes into every block id as text, so only lower-case digits are accepted; another
  // spelling of the same digest would give other ids.
  if (!sealed::is_lower_hex_digest(source.cloud_content_hash))
    return lirra_refused("the content hash is malformed");
  if (!is_sync_id(source_document_id) || !is_sync_id(suggested_update_document_id))
    return lirra_refused("a document id is malformed");
  if (apply_policy != kLirraImportPolicy) return lirra_refused("unknown apply policy");
  TRY(validate_lirra_disclaimer(disclaimer));
  // The result repeats the task id, hash and update time of its source; all three must agree, or
  // the ids would be derived from a hash that belongs to other content.
  if (cloud_result.task_id != source.task_id ||
      cloud_result.cloud_content_hash != source.cloud_content_hash ||
      cloud_result.updated_at != source.source_updated_at)
    return lirra_refused("the cloud result does not match its source");
  std::string title = TRY(normalized_lirra_title(cloud_result.document.title));
  // This reads the document id and the content hash through views, so it has to finish before the
  // moves below empty those strings.
  model::Blocks blocks =
      TRY(project_lirra_blocks(source_document_id, source.cloud_content_hash, cloud_result));
  return LirraImportedDocument{
      .change_id = std::move(change_id),
      .sync_subject_id = std::move(source.sync_subject_id),
      .task_id = std::move(source.task_id),
      .source_document_id = std::move(source_document_id),
      .suggested_update_document_id = std::move(suggested_update_document_id),
      .cloud_content_hash = std::move(source.cloud_content_hash),
      .title = std::move(title),
      .blocks = std::move(blocks),
      .source_updated_at = source.source_updated_at,
  };
}

// The disclaimer and identifier rules are those of an import, but the policy is a different
// constant and there is no cloud result to compare. The first failed check decides the message.
LirraResult<void> validate_lirra_unavailable_payload(const LirraSourceUnavailablePayload& payload) {
  if (payload.source.provider != kLirraProvider) return lirra_refused("unknown provider");
  if (payload.apply_policy != kLirraUnavailablePolicy) return lirra_refused("unknown apply policy");
  TRY(validate_lirra_disclaimer(payload.disclaimer));
  if (!is_sync_id(payload.source_document_id)) return lirra_refused("the source document id is malformed");
  TRY(validate_lirra_external_id(payload.source.sync_subject_id));
  TRY(validate_lirra_external_id(payload.source.task_id));
  return {};
}

}  // namespace orvo::core::lirra
