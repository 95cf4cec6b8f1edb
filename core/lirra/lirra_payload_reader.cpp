// Readers of the companion payloads over a parsed tree. The tree keeps every
// occurrence of a repeated key; these readers see only the last one, as the
// service's generic JSON value does.

#include <fmt/format.h>

#include <unordered_map>

#include "core/lirra/lirra_payload.h"
#include "core/result.h"

namespace orvo::core::lirra {
namespace {

using json::FieldSpec;
using json::JsonError;
using json::JsonResult;
using json::Node;
using json::NodeType;
using json::read_list;
using json::store_into;
using json::store_into_optional;

enum class OtherKeys : std::uint8_t { Refuse, Skip };

// One record from an object: the last occurrence of each key is read by its
// field's rule in text order; a key no field names fails the record or is
// skipped unread; a required field that never occurred fails it afterwards.
JsonResult<void> read_lirra_object(const Node& node, std::string_view expecting, OtherKeys other,
                                   std::span<const FieldSpec> fields) {
  if (node.type != NodeType::Object) return std::unexpected(json::invalid_type(node, expecting));
  std::unordered_map<std::string_view, std::size_t> last;
  last.reserve(node.members.size());
  for (std::size_t i = 0; i < node.members.size(); ++i) last[node.members[i].key] = i;
  std::vector<bool> seen(fields.size(), false);
  for (std::size_t i = 0; i < node.members.size(); ++i) {
    const json::Member& member = node.members[i];
    if (last[member.key] != i) continue;
    std::size_t field = 0;
    while (field < fields.size() && fields[field].name != member.key) ++field;
    if (field == fields.size()) {
      if (other == OtherKeys::Refuse)
        return std::unexpected(JsonError{fmt::format("unknown field `{}` in {}", member.key, expecting)});
      continue;
    }
    seen[field] = true;
    TRY(fields[field].read(member.value));
  }
  for (std::size_t field = 0; field < fields.size(); ++field) {
    if (fields[field].required && !seen[field])
      return std::unexpected(
          JsonError{fmt::format("missing field `{}` in {}", fields[field].name, expecting)});
  }
  return {};
}

JsonResult<std::string> lirra_text(const Node& node) { return json::read_string(node); }

template <class Read>
auto lirra_list_of(Read read) {
  return [read](const Node& node) { return read_list(node, read); };
}

JsonResult<LirraCloudSpeaker> read_lirra_part_speaker(const Node& node) {
  LirraCloudSpeaker out;
  const FieldSpec fields[] = {{"label", false, store_into(out.label, lirra_text)}};
  TRY(read_lirra_object(node, "struct LirraCloudSpeaker", OtherKeys::Skip, fields));
  return out;
}

JsonResult<LirraCloudTranscriptSegment> read_lirra_part_segment(const Node& node) {
  LirraCloudTranscriptSegment out;
  const FieldSpec fields[] = {
      {"segment_id", false, store_into(out.segment_id, lirra_text)},
      {"text", false, store_into(out.text, lirra_text)},
      {"speaker", false, store_into_optional(out.speaker, read_lirra_part_speaker)},
  };
  TRY(read_lirra_object(node, "struct LirraCloudTranscriptSegment", OtherKeys::Skip, fields));
  return out;
}

JsonResult<LirraCloudTranscriptContent> read_lirra_part_content(const Node& node,
                                                                std::string_view expecting) {
  LirraCloudTranscriptContent out;
  const FieldSpec fields[] = {
      {"full_text", false, store_into(out.full_text, lirra_text)},
      {"segments", false, store_into(out.segments, lirra_list_of(read_lirra_part_segment))},
  };
  TRY(read_lirra_object(node, expecting, OtherKeys::Skip, fields));
  return out;
}

JsonResult<LirraCloudCleanTranscript> read_lirra_part_clean_transcript(const Node& node) {
  LirraCloudCleanTranscript out;
  const FieldSpec fields[] = {
      {"locale", false, store_into(out.locale, lirra_text)},
      {"full_text", false, store_into(out.full_text, lirra_text)},
      {"segments", false, store_into(out.segments, lirra_list_of(read_lirra_part_segment))},
      {"original", false, store_into_optional(out.original, read_lirra_transcript_content)},
      {"localized", false, store_into(out.localized, read_lirra_localized_map)},
  };
  TRY(read_lirra_object(node, "struct LirraCloudCleanTranscript", OtherKeys::Skip, fields));
  return out;
}

JsonResult<LirraCloudSummary> read_lirra_part_summary(const Node& node) {
  LirraCloudSummary out;
  const FieldSpec fields[] = {
      {"title", false, store_into(out.title, lirra_text)},
      {"bullets", false, store_into(out.bullets, lirra_list_of(lirra_text))},
  };
  TRY(read_lirra_object(node, "struct LirraCloudSummary", OtherKeys::Skip, fields));
  return out;
}

JsonResult<LirraCloudTodo> read_lirra_part_todo(const Node& node) {
  LirraCloudTodo out;
  const FieldSpec fields[] = {
      {"text", true, store_into(out.text, lirra_text)},
      {"owner", false, store_into(out.owner, lirra_text)},
      {"completed", false, store_into(out.completed, json::read_bool)},
  };
  TRY(read_lirra_object(node, "struct LirraCloudTodo", OtherKeys::Skip, fields));
  return out;
}

JsonResult<LirraCloudChapter> read_lirra_part_chapter(const Node& node) {
  LirraCloudChapter out;
  const FieldSpec fields[] = {
      {"title", true, store_into(out.title, lirra_text)},
      {"start_ms", false, store_into(out.start_ms, json::read_i64)},
      {"end_ms", false, store_into(out.end_ms, json::read_i64)},
  };
  TRY(read_lirra_object(node, "struct LirraCloudChapter", OtherKeys::Skip, fields));
  return out;
}

JsonResult<LirraCloudAnalysisContent> read_lirra_part_analysis_content(const Node& node) {
  LirraCloudAnalysisContent out;
  const FieldSpec fields[] = {
      {"summary", false, store_into(out.summary, lirra_list_of(read_lirra_part_summary))},
      {"todos", false, store_into(out.todos, lirra_list_of(read_lirra_part_todo))},
  };
  TRY(read_lirra_object(node, "struct LirraCloudAnalysisContent", OtherKeys::Skip, fields));
  return out;
}

JsonResult<LirraCloudAnalysisBundle> read_lirra_part_analysis_bundle(const Node& node) {
  LirraCloudAnalysisBundle out;
  const FieldSpec fields[] = {
      {"original", false, store_into_optional(out.original, read_lirra_part_analysis_content)}};
  TRY(read_lirra_object(node, "struct LirraCloudAnalysisBundle", OtherKeys::Skip, fields));
  return out;
}

JsonResult<LirraCloudAnalysisItem> read_lirra_part_analysis_item(const Node& node) {
  LirraCloudAnalysisItem out;
  const FieldSpec fields[] = {
      {"text", true, store_into(out.text, lirra_text)},
      {"basis", false, store_into(out.basis, lirra_text)},
  };
  TRY(read_lirra_object(node, "struct LirraCloudAnalysisItem", OtherKeys::Skip, fields));
  return out;
}

JsonResult<LirraCloudAnalysisSection> read_lirra_part_analysis_section(const Node& node) {
  LirraCloudAnalysisSection out;
  const FieldSpec fields[] = {
      {"title", false, store_into(out.title, lirra_text)},
      {"items", false, store_into(out.items, lirra_list_of(read_lirra_part_analysis_item))},
  };
  TRY(read_lirra_object(node, "struct LirraCloudAnalysisSection", OtherKeys::Skip, fields));
  return out;
}

JsonResult<LirraCloudExtendedAnalysis> read_lirra_part_extended_analysis(const Node& node) {
  LirraCloudExtendedAnalysis out;
  const FieldSpec fields[] = {
      {"overview", false, store_into(out.overview, lirra_text)},
      {"sections", false, store_into(out.sections, lirra_list_of(read_lirra_part_analysis_section))},
  };
  TRY(read_lirra_object(node, "struct LirraCloudExtendedAnalysis", OtherKeys::Skip, fields));
  return out;
}

JsonResult<LirraCloudDocument> read_lirra_part_cloud_document(const Node& node) {
  LirraCloudDocument out;
  const FieldSpec fields[] = {{"title", true, store_into(out.title, lirra_text)}};
  TRY(read_lirra_object(node, "struct LirraCloudDocument", OtherKeys::Skip, fields));
  return out;
}

JsonResult<LirraCloudTranscript> read_lirra_part_transcript(const Node& node) {
  return read_lirra_part_content(node, "struct LirraCloudTranscript");
}

JsonResult<LirraCloudResult> read_lirra_part_cloud_result(const Node& node) {
  LirraCloudResult out;
  const FieldSpec fields[] = {
      {"task_id", true, store_into(out.task_id, lirra_text)},
      {"cloud_content_hash", true, store_into(out.cloud_content_hash, lirra_text)},
      {"updated_at", true, store_into(out.updated_at, json::read_timestamp)},
      {"document", true, store_into(out.document, read_lirra_part_cloud_document)},
      {"transcript", true, store_into(out.transcript, read_lirra_part_transcript)},
      {"clean_transcript", false,
       store_into_optional(out.clean_transcript, read_lirra_part_clean_transcript)},
      {"summary", false, store_into(out.summary, lirra_list_of(read_lirra_part_summary))},
      {"todos", false, store_into(out.todos, lirra_list_of(read_lirra_part_todo))},
      {"chapters", false, store_into(out.chapters, lirra_list_of(read_lirra_part_chapter))},
      {"analysis", false, store_into_optional(out.analysis, read_lirra_part_analysis_bundle)},
      {"ai_extended_analysis", false,
       store_into_optional(out.ai_extended_analysis, read_lirra_part_extended_analysis)},
  };
  TRY(read_lirra_object(node, "struct LirraCloudResult", OtherKeys::Skip, fields));
  return out;
}

JsonResult<LirraImportSource> read_lirra_part_import_source(const Node& node) {
  LirraImportSource out;
  const FieldSpec fields[] = {
      {"provider", true, store_into(out.provider, lirra_text)},
      {"syncSubjectId", true, store_into(out.sync_subject_id, lirra_text)},
      {"taskId", true, store_into(out.task_id, lirra_text)},
      {"cloudContentHash", true, store_into(out.cloud_content_hash, lirra_text)},
      {"sourceUpdatedAt", true, store_into(out.source_updated_at, json::read_timestamp)},
  };
  TRY(read_lirra_object(node, "struct LirraImportSource", OtherKeys::Refuse, fields));
  return out;
}

JsonResult<LirraUnavailableSource> read_lirra_part_unavailable_source(const Node& node) {
  LirraUnavailableSource out;
  const FieldSpec fields[] = {
      {"provider", true, store_into(out.provider, lirra_text)},
      {"syncSubjectId", true, store_into(out.sync_subject_id, lirra_text)},
      {"taskId", true, store_into(out.task_id, lirra_text)},
      {"deletedAt", true, store_into(out.deleted_at, json::read_timestamp)},
  };
  TRY(read_lirra_object(node, "struct LirraUnavailableSource", OtherKeys::Refuse, fields));
  return out;
}

}  // namespace

JsonResult<LirraCloudTranscriptContent> read_lirra_transcript_content(const Node& node) {
  return read_lirra_part_content(node, "struct LirraCloudTranscriptContent");
}

JsonResult<std::map<std::string, LirraCloudTranscriptContent>> read_lirra_localized_map(const Node& node) {
  if (node.type != NodeType::Object) return std::unexpected(json::invalid_type(node, "a map"));
  std::map<std::string, LirraCloudTranscriptContent> out;
  std::unordered_map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < node.members.size(); ++i) last[node.members[i].key] = i;
  for (std::size_t i = 0; i < node.members.size(); ++i) {
    const json::Member& member = node.members[i];
    if (last[member.key] != i) continue;
    out.insert_or_assign(member.key, TRY(read_lirra_transcript_content(member.value)));
  }
  return out;
}

JsonResult<LirraImportPayload> read_lirra_import_payload(const Node& node) {
  LirraImportPayload out;
  const FieldSpec fields[] = {
      {"source", true, store_into(out.source, read_lirra_part_import_source)},
      {"sourceDocumentId", true, store_into(out.source_document_id, lirra_text)},
      {"suggestedUpdateDocumentId", true, store_into(out.suggested_update_document_id, lirra_text)},
      {"applyPolicy", true, store_into(out.apply_policy, lirra_text)},
      {"disclaimer", true, store_into(out.disclaimer, lirra_text)},
      {"cloudResult", true, store_into(out.cloud_result, read_lirra_part_cloud_result)},
  };
  TRY(read_lirra_object(node, "struct LirraImportPayload", OtherKeys::Refuse, fields));
  return out;
}

JsonResult<LirraSourceUnavailablePayload> read_lirra_unavailable_payload(const Node& node) {
  LirraSourceUnavailablePayload out;
  const FieldSpec fields[] = {
      {"source", true, store_into(out.source, read_lirra_part_unavailable_source)},
      {"sourceDocumentId", true, store_into(out.source_document_id, lirra_text)},
      {"applyPolicy", true, store_into(out.apply_policy, lirra_text)},
      {"disclaimer", true, store_into(out.disclaimer, lirra_text)},
  };
  TRY(read_lirra_object(node, "struct LirraSourceUnavailablePayload", OtherKeys::Refuse, fields));
  return out;
}

}  // namespace orvo::core::lirra
