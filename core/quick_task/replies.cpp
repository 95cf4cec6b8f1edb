/*
 * Reads model replies in two stages and then checks what they cite. The envelope reader yields the
 * content string, and one of the record readers parses that string as a JSON document of its own.
 * Private readers return detailed JSON errors, which the public functions reduce to a single
 * reason. The citation checks are a separate step on ids already read: an offered id is kept, a
 * tolerated one is dropped, and an unknown one refuses the whole list.
 */
#include "core/quick_task/replies.h"

#include "core/json/json_reader.h"
#include "core/result.h"

namespace orvo::core::quick_task {
namespace {

using json::Node;
using json::ObjectReader;

// The JSON error is discarded here and replaced by the reason, so no detail of the reply travels
// further. The value is moved out, not copied.
template <class T>
AgentResult<T> as_reason(json::JsonResult<T> value, InvalidGenerationReason reason) {
  if (!value) return std::unexpected(AgentClientError::invalid_generation(reason));
  return *std::move(value);
}

// A list member: absent reads as empty, null and other types fail.
template <class Read>
auto list_member(ObjectReader& reader, std::string_view key, Read read)
    -> json::JsonResult<std::vector<typename std::invoke_result_t<Read, const Node&>::value_type>> {
  using Element = typename std::invoke_result_t<Read, const Node&>::value_type;
  auto node = reader.present(key);
  if (!node) return std::unexpected(node.error());
  // *node is the pointer held by the result and is null only for an absent key; **node is the JSON
  // node. An explicit null therefore arrives as a real node and fails in read_list.
  if (*node == nullptr) return std::vector<Element>{};
  return json::read_list(**node, read);
}

json::JsonResult<std::vector<std::string>> id_list(ObjectReader& reader, std::string_view key) {
  return list_member(reader, key, json::read_string);
}

// Absent and null both mean no kind was given, but a kind that cannot be read fails the record
// that contains it. Drafts, document blocks and document drafts share this rule.
json::JsonResult<std::optional<model::BlockKind>> optional_kind(ObjectReader& reader) {
  auto node = reader.optional("kind");
  if (!node) return std::unexpected(node.error());
  if (*node == nullptr) return std::optional<model::BlockKind>{};
  auto kind = model::read_block_kind(**node);
  if (!kind) return std::unexpected(kind.error());
  return std::optional<model::BlockKind>(*kind);
}

// The one place where the records of these replies are opened, so a change of the unknown-key
// policy here affects the envelope and every record at once.
json::JsonResult<ObjectReader> open_record(const Node& node, std::string_view name) {
  return ObjectReader::open(node, name, json::UnknownKeys::Ignore);
}

// Content is required as a string, so a message whose content is null or absent fails as an
// envelope error, before any record is parsed.
json::JsonResult<std::string> envelope_content(std::string_view body) {
  auto root = TRY(json::parse(body));
  auto envelope = TRY(open_record(root, "struct GatewayEnvelope"));
  auto message_node = TRY(envelope.required("message"));
  auto message = TRY(open_record(*message_node, "struct GatewayMessage"));
  return message.required_string("content");
}

json::JsonResult<ModelConversationAnswer> answer_of(const Node& root) {
  auto reader = TRY(open_record(root, "struct ModelConversationAnswer"));
  ModelConversationAnswer out;
  auto answer = TRY(reader.required_string("answer"));
  auto cited = TRY(id_list(reader, "citedChunkIds"));
  out.answer = std::move(answer);
  out.cited_chunk_ids = std::move(cited);
  return out;
}

json::JsonResult<ModelDraft> draft_of(const Node& root) {
  auto reader = TRY(open_record(root, "struct ModelDraft"));
  ModelDraft out;
  auto content = TRY(reader.required_string("content"));
  auto kind = TRY(optional_kind(reader));
  // Both lists are only read here. Whether the ids were offered is decided by the validate
  // functions, which the caller has to run itself.
  auto chunks = TRY(id_list(reader, "citedChunkIds"));
  auto documents = TRY(id_list(reader, "citedDocumentIds"));
  out.content = std::move(content);
  out.kind = kind;
  out.cited_chunk_ids = std::move(chunks);
  out.cited_document_ids = std::move(documents);
  return out;
}

json::JsonResult<ModelSelectionReplacement> replacement_of(const Node& node) {
  auto reader = TRY(open_record(node, "struct ModelSelectionReplacement"));
  auto block_id = TRY(reader.required_string("blockId"));
  auto selected = TRY(reader.required_string("selectedMarkdown"));
  return ModelSelectionReplacement{std::move(block_id), std::move(selected)};
}

json::JsonResult<ModelSelectionDraft> selection_draft_of(const Node& root) {
  auto reader = TRY(open_record(root, "struct ModelSelectionDraft"));
  // Required, unlike the citation list: a reply without this key fails. An empty list still reads
  // successfully, so the caller has to handle a draft with no replacements.
  auto replacements_node = TRY(reader.required("replacements"));
  auto replacements = TRY(json::read_list(*replacements_node, replacement_of));
  auto cited = TRY(id_list(reader, "citedChunkIds"));
  return ModelSelectionDraft{std::move(replacements), std::move(cited)};
}

json::JsonResult<ModelDocumentBlock> document_block_of(const Node& node) {
  auto reader = TRY(open_record(node, "struct ModelDocumentBlock"));
  auto content = TRY(reader.required_string("content"));
  auto kind = TRY(optional_kind(reader));
  return ModelDocumentBlock{std::move(content), kind};
}

// Every member may be absent, so the object {} reads as an empty draft. Content and blocks may
// also both be present; choosing between them, or refusing neither, is left to the caller.
json::JsonResult<ModelDocumentDraft> document_draft_of(const Node& root) {
  auto reader = TRY(open_record(root, "struct ModelDocumentDraft"));
  ModelDocumentDraft out;
  auto title = TRY(reader.optional_string("title"));
  auto kind = TRY(optional_kind(reader));
  auto content = TRY(reader.optional_string("content"));
  auto blocks = TRY(list_member(reader, "blocks", document_block_of));
  auto cited = TRY(id_list(reader, "citedChunkIds"));
  out.title = std::move(title);
  out.kind = kind;
  out.content = std::move(content);
  out.blocks = std::move(blocks);
  out.cited_chunk_ids = std::move(cited);
  return out;
}

// Record must be named by the caller, as it appears only in the return type, while Read is
// deduced. Text that is not JSON and JSON of the wrong shape give the same reason, so callers
// cannot tell them apart.
template <class Record, class Read>
AgentResult<Record> read_content(std::string_view content, Read read) {
  auto root = json::parse(content);
  if (!root)
    return std::unexpected(AgentClientError::invalid_generation(InvalidGenerationReason::ReplyRecord));
  return as_reason(read(*root), InvalidGenerationReason::ReplyRecord);
}

}  // namespace

AgentResult<std::string> read_gateway_envelope(std::string_view body) {
  return as_reason(envelope_content(body), InvalidGenerationReason::Envelope);
}

AgentResult<ModelConversationAnswer> read_conversation_answer(std::string_view content) {
  return read_content<ModelConversationAnswer>(content, answer_of);
}

AgentResult<ModelDraft> read_model_draft(std::string_view content) {
  return read_content<ModelDraft>(content, draft_of);
}

AgentResult<ModelSelectionDraft> read_selection_draft(std::string_view content) {
  return read_content<ModelSelectionDraft>(content, selection_draft_of);
}

AgentResult<ModelDocumentDraft> read_document_draft(std::string_view content) {
  return read_content<ModelDocumentDraft>(content, document_draft_of);
}

// With c1 and c2 offered and d1 tolerated, the list c2, d1, c1, d1 gives c2, c1: order is kept and
// a repeated tolerated id does no harm. The list c1, c1 is refused.
AgentResult<std::vector<std::string>> validate_scoped_citation_ids(
    std::span<const std::string> cited, const std::set<std::string, std::less<>>& offered,
    const std::set<std::string, std::less<>>& tolerated) {
  const auto refused = [] {
    return std::unexpected(AgentClientError::invalid_generation(InvalidGenerationReason::Citation));
  };
  // Counts the list as cited, before tolerated ids are dropped, so 65 ids are refused even if few
  // of them would be kept.
  if (cited.size() > kMaxCitedIds) return refused();
  std::vector<std::string> kept;
  std::set<std::string, std::less<>> seen;
  for (const auto& id : cited) {
    // Offered is tested before tolerated, so an id in both sets is kept and also falls under the
    // duplicate rule.
    if (offered.contains(id)) {
      if (!seen.insert(id).second) return refused();
      kept.push_back(id);
    } else if (!tolerated.contains(id)) {
      return refused();
    }
  }
  return kept;
}

// Only sorts the known ids into the two sets; the limit, the duplicate rule and the order of the
// result come from validate_scoped_citation_ids.
AgentResult<std::vector<std::string>> validate_cited_document_ids(
    std::span<const std::string> cited, std::span<const AgentDocumentContext> related,
    std::span<const AgentSourceContext> sources, std::string_view target_block_id,
    const std::optional<AgentDocumentContext>& current) {
  std::set<std::string, std::less<>> offered;
  std::set<std::string, std::less<>> tolerated;
  tolerated.emplace(target_block_id);
  if (current) {
    // The function returns a fresh vector that lives for the whole loop, so its strings can be
    // moved into the set.
    for (auto& id : document_identifiers(*current)) tolerated.insert(std::move(id));
  }
  for (const auto& document : related) {
    // If the current document is also listed as related, its id lands in both sets and counts as
    // offered.
    offered.insert(document.id);
    for (const auto& block : document.blocks) tolerated.insert(block.block_id);
  }
  for (const auto& source : sources) {
    tolerated.insert(source.chunk.id);
    tolerated.insert(source.source.id);
  }
  return validate_scoped_citation_ids(cited, offered, tolerated);
}

}  // namespace orvo::core::quick_task
