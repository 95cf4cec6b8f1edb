/*
 * Builds JSON requests for quick-task model calls, sends them through the shared call method and
 * turns the replies into checked drafts. The public request methods refuse a blank instruction
 * first, then build the request, call the model and run their checks inside a local lambda. Those
 * checks go from envelope to model JSON to content limits and citations, and the first failure
 * decides the error. Reply keeps the body and the call's ids together until the checks end, so a
 * refused reply can still be traced. The client holds no state between calls beyond its model and
 * debug pointers.
 */
#include "desktop/agent_model/gateway_agent_client.h"

#include <nlohmann/json.hpp>

#include <set>
#include <utility>

#include "core/id/new_id.h"
#include "core/quick_task/replies.h"
#include "core/quick_task/requests.h"
#include "core/quick_task/structured_replacement.h"
#include "core/result.h"
#include "core/text/secret_text.h"
#include "core/text/utf8.h"
#include "desktop/agent_model/gateway_agent_prompts.h"
#include "desktop/client_debug/client_debug.h"

namespace orvo::desktop::agent_model {
namespace {

namespace qt = core::quick_task;
using core::model::BlockKind;
using nlohmann::json;
using qt::AgentClientError;
using qt::AgentClientErrorKind;
using qt::InvalidGenerationReason;
using IdSet = std::set<std::string, std::less<>>;

// Returning the unexpected value itself lets checks with different result types share this helper.
std::unexpected<AgentClientError> invalid(InvalidGenerationReason reason) {
  return std::unexpected(AgentClientError::invalid_generation(reason));
}

// Every block kind a drafted block may take: all but thematic breaks, images
// and file references.
constexpr BlockKind kAllowedKinds[] = {
    BlockKind::Paragraph,       BlockKind::Heading1, BlockKind::Heading2, BlockKind::Heading3,
    BlockKind::Heading4,        BlockKind::Heading5, BlockKind::Heading6, BlockKind::UnorderedListItem,
    BlockKind::OrderedListItem, BlockKind::Todo,     BlockKind::Quote,    BlockKind::CodeBlock,
    BlockKind::Table,
};

// Names the refused kinds, while kAllowedKinds names the offered ones. Keep the two in step: a
// kind added to the enum would be accepted here without being offered to the model.
bool allowed_kind(BlockKind kind) {
  return kind != BlockKind::ThematicBreak && kind != BlockKind::Image && kind != BlockKind::FileReference;
}

json allowed_kinds_value() {
  json kinds = json::array();
  for (BlockKind kind : kAllowedKinds) kinds.push_back(core::model::block_kind_name(kind));
  return kinds;
}

// Relies on the enumerators Heading1 to Heading6 standing next to one another in that order.
bool is_heading(BlockKind kind) { return kind >= BlockKind::Heading1 && kind <= BlockKind::Heading6; }

// Searches the whole view for the character, so a NUL in the middle is found as well as one at the
// end.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The common model request: the system prompt, the payload as compact JSON
// text, a JSON-object reply, streamed at temperature 0.2. A payload that
// cannot be written (invalid UTF-8 in an input) is Internal: nothing is sent.
AgentResult<json> model_request(std::string_view system_prompt, const json& payload,
                                std::uint64_t max_output_tokens) {
  std::string payload_text;
  try {
    payload_text = payload.dump();
  } catch (const json::exception&) {
    return std::unexpected(AgentClientError::internal());
  }
  // The payload goes in as a string, not as a nested object, so its quotes are escaped again when
  // the whole request is written out.
  return json{{"messages", json::array({json{{"role", "system"}, {"content", std::string(system_prompt)}},
                                        json{{"role", "user"}, {"content", std::move(payload_text)}}})},
              {"responseFormat", json{{"type", "json_object"}}},
              {"maxOutputTokens", max_output_tokens},
              {"temperature", 0.2},
              {"stream", true}};
}

// Starting from an explicit array makes an empty span come out as [] and not as null.
json documents_value(std::span<const qt::AgentDocumentContext> documents) {
  json values = json::array();
  for (const auto& document : documents) values.push_back(qt::document_value(document));
  return values;
}

json sources_value(std::span<const qt::AgentSourceContext> sources) {
  json values = json::array();
  for (const auto& source : sources) values.push_back(qt::source_value(source));
  return values;
}

// The ids a reply may cite as chunks. Sources repeating a chunk id collapse into one entry.
IdSet offered_chunk_ids(std::span<const qt::AgentSourceContext> sources) {
  IdSet ids;
  for (const auto& source : sources) ids.insert(source.chunk.id);
  return ids;
}

// Adds the id of the file behind a chunk, not the chunk's own id; several chunks of one file add a
// single entry.
void add_source_files(IdSet& ids, std::span<const qt::AgentSourceContext> sources) {
  for (const auto& source : sources) ids.insert(source.source.id);
}

void add_document(IdSet& ids, const qt::AgentDocumentContext& document) {
  for (std::string& id : qt::document_identifiers(document)) ids.insert(std::move(id));
}

// The title text at most 80 characters long, its whitespace runs folded into
// single blanks and its ends trimmed.
std::string settled_title(std::string_view text) {
  // Folding comes before the cut, so runs of blanks do not use up the 80 characters: "Plan \n  B"
  // counts as the 6 characters of "Plan B". The copy is made within the same expression, while the
  // folded text still exists.
  return std::string(
      core::text::code_point_prefix(core::text::collapse_unicode_whitespace(text), kMaxTitleCodePoints));
}

}  // namespace

// What call hands back for checking. It stays a local of the calling method, so the body lives
// through the checks that view it and is released on return.
struct GatewayAgentClient::Reply {
  std::string model_call_id;
  core::gateway::GatewayResponse response;  // its body is wiped when released
  std::optional<std::string> record_id;

  // An invalid reply's error with the call's ids attached.
  [[nodiscard]] AgentClientError with_context(AgentClientError error) const {
    // For errors found while checking a received reply; failed calls get their ids from the
    // mapping in call instead. The record id is absent when no debug runtime was there to record.
    return AgentClientError::with_debug_context(std::move(error), model_call_id, response.request_id,
                                                record_id);
  }
};

// Keeps a reference and a raw pointer, so the model access and a given debug runtime must outlive
// the client.
GatewayAgentClient::GatewayAgentClient(AgentModelContext& model, client_debug::ClientDebugRuntime* debug)
    : m_model(model), m_debug(debug) {}

// The one path to the model for the methods below. It judges only whether the call succeeded; what
// the reply says is left to the caller's checks.
AgentResult<GatewayAgentClient::Reply> GatewayAgentClient::call(
    std::string_view operation, const json& request, std::optional<std::chrono::nanoseconds> time_limit,
    const account::GatewayProgressCallback& progress) {
  Reply reply;
  reply.model_call_id = core::new_id();
  // Guards against an empty callback, which would throw when invoked. It captures progress by
  // reference, so it must not be kept beyond this call.
  account::GatewayProgressCallback forward = [&progress](account::GatewayStreamProgress tick) {
    if (progress) progress(tick);
  };
  ModelCallResult result =
      time_limit ? m_model.invoke_stream_with_timeout(reply.model_call_id, request, *time_limit, forward)
                 : m_model.invoke_stream(reply.model_call_id, request, forward);
  if (!result) {
    // The id made above is passed along, so a failed call can be traced even though no Reply
    // reaches the caller.
    return std::unexpected(qt::map_gateway_request_error(account::code(result.error().error),
                                                         result.error().request_id, reply.model_call_id));
  }
  reply.response = *std::move(result);
  // A runtime given at construction wins. Otherwise the process's runtime is looked up on each
  // call, so one initialised after this client was built is still found.
  client_debug::ClientDebugRuntime* debug = m_debug != nullptr ? m_debug : client_debug::runtime();
  if (debug != nullptr) {
    // Recording happens before any check, so replies that are later refused are recorded as well.
    reply.record_id =
        debug->record(operation, reply.model_call_id, reply.response.request_id, reply.response.body.view());
  }
  return reply;
}

// ---- conversation answer ----

AgentResult<AgentConversationAnswer> GatewayAgentClient::answer_in_context(
    std::string_view instruction, std::span<const core::task::TaskMessage> history,
    const qt::AgentDocumentContext& document, std::span<const qt::AgentSourceContext> sources,
    std::uint64_t max_output_tokens, std::chrono::nanoseconds time_limit,
    const account::GatewayProgressCallback& progress) {
  std::string_view trimmed = core::text::trim_unicode_whitespace(instruction);
  // Refused before a request is built, so a blank instruction costs no model call.
  if (trimmed.empty()) return std::unexpected(AgentClientError::of(AgentClientErrorKind::EmptyInstruction));
  json request = TRY(qt::conversation_request(trimmed, history, document, sources, max_output_tokens));
  Reply reply = TRY(call("answerInContext", request, time_limit, progress));

  // The checks run in a lambda so that a failing TRY leaves the lambda and not the method. Their
  // errors then meet in one place below, where the call's ids are attached.
  auto checked = [&]() -> AgentResult<AgentConversationAnswer> {
    core::SecretText content(TRY(qt::read_gateway_envelope(reply.response.body.view())));
    qt::ModelConversationAnswer answer = TRY(qt::read_conversation_answer(content.view()));
    // Both limits are inclusive. 16,000 characters of four bytes make exactly 64,000 bytes and
    // pass, while 16,001 ASCII characters fail on the count. The byte test comes first, so an
    // oversized answer is refused without counting its characters.
    if (core::text::is_blank(answer.answer) || answer.answer.size() > kMaxAnswerBytes ||
        core::text::count_code_points(answer.answer) > kMaxAnswerCodePoints || has_nul(answer.answer)) {
      return invalid(InvalidGenerationReason::Answer);
    }
    // Ids that name the document or a source file and not a chunk. They are passed apart from the
    // offered chunk ids, so validation can tell the two groups apart.
    IdSet tolerated;
    add_document(tolerated, document);
    IdSet seen_files;
    std::size_t references = 0;
    for (const auto& source : sources) {
      // Numbers files by first appearance: chunks from files A, A and B add s1 for the first A,
      // nothing for the second and s2 for B. The counter moves only when the file is new.
      if (seen_files.insert(source.source.id).second) tolerated.insert("s" + std::to_string(++references));
    }
    add_source_files(tolerated, sources);
    std::vector<std::string> cited =
        TRY(qt::validate_scoped_citation_ids(answer.cited_chunk_ids, offered_chunk_ids(sources), tolerated));
    return AgentConversationAnswer{std::move(answer.answer), std::move(cited)};
  }();
  // Only the error is moved out here; a successful answer keeps its value and is returned as it
  // is.
  if (!checked) return std::unexpected(reply.with_context(std::move(checked).error()));
  return checked;
}

// Shares conversation_request with answer_in_context, so the measured size follows changes to that
// request. A blank instruction is not refused here.
AgentResult<qt::RequestSize> GatewayAgentClient::answer_request_size(
    std::string_view instruction, std::span<const core::task::TaskMessage> history,
    const qt::AgentDocumentContext& document, std::span<const qt::AgentSourceContext> sources,
    std::uint64_t max_output_tokens) {
  json request = TRY(qt::conversation_request(instruction, history, document, sources, max_output_tokens));
  return qt::request_size(request);
}

// ---- block generation ----

AgentResult<AgentDraft> GatewayAgentClient::replace_block_in_context(
    std::string_view instruction, const core::model::Block& target,
    std::span<const qt::AgentSourceContext> sources,
    std::span<const qt::AgentDocumentContext> source_documents,
    const account::GatewayProgressCallback& progress) {
  // The request takes its own copies of the block, documents and sources. Its current_document
  // stays unset, so the payload carries null for it.
  BlockGenerationRequest request;
  request.operation = "replaceBlock";
  request.instruction = std::string(instruction);
  request.target = target;
  request.source_documents.assign(source_documents.begin(), source_documents.end());
  request.sources.assign(sources.begin(), sources.end());
  // Kept apart from the target because generate_in_context compares the drafted kind with the
  // carried kind to decide whether these properties survive.
  request.carried_properties = target.properties;
  request.carried_kind = target.kind;
  return generate_in_context(request, progress);
}

// The shared body of block generation. The operation text serves both as a payload field and as
// the label the reply is recorded under.
AgentResult<AgentDraft> GatewayAgentClient::generate_in_context(
    const BlockGenerationRequest& input, const account::GatewayProgressCallback& progress) {
  std::string_view trimmed = core::text::trim_unicode_whitespace(input.instruction);
  if (trimmed.empty()) return std::unexpected(AgentClientError::of(AgentClientErrorKind::EmptyInstruction));
  json payload{
      {"operation", input.operation},
      {"instruction", std::string(trimmed)},
      {"target", json{{"blockId", input.target.id},
                      {"kind", core::model::block_kind_name(input.target.kind)},
                      {"content", input.target.content},
                      {"properties", input.target.properties.value()}}},
      {"currentDocument",
       input.current_document ? qt::document_value(*input.current_document) : json(nullptr)},
      {"sourceDocuments", documents_value(input.source_documents)},
      {"sources", sources_value(input.sources)},
      {"allowedKinds", allowed_kinds_value()},
  };
  json request = TRY(model_request(kBlockGenerationPrompt, payload, kBlockGenerationOutputTokens));
  // No time limit is passed, so call takes the stream overload without one.
  Reply reply = TRY(call(input.operation, request, std::nullopt, progress));

  auto checked = [&]() -> AgentResult<AgentDraft> {
    core::SecretText content(TRY(qt::read_gateway_envelope(reply.response.body.view())));
    qt::ModelDraft draft = TRY(qt::read_model_draft(content.view()));
    if (core::text::is_blank(draft.content) || draft.content.size() > kMaxDraftBytes ||
        has_nul(draft.content)) {
      return invalid(InvalidGenerationReason::DraftContent);
    }
    // A reply that names no kind keeps the carried one. The test below covers that case too: a
    // carried Image with no kind in the reply is refused.
    BlockKind kind = draft.kind.value_or(input.carried_kind);
    if (!allowed_kind(kind)) return invalid(InvalidGenerationReason::BlockKind);
    core::model::BlockProperties properties =
        kind == input.carried_kind ? input.carried_properties : core::model::BlockProperties{};

    // The target's own id is in the payload, so it joins the ids of the shown documents and files
    // as a non-chunk id.
    IdSet tolerated{input.target.id};
    if (input.current_document) add_document(tolerated, *input.current_document);
    for (const auto& document : input.source_documents) add_document(tolerated, document);
    add_source_files(tolerated, input.sources);
    std::vector<std::string> chunks = TRY(
        qt::validate_scoped_citation_ids(draft.cited_chunk_ids, offered_chunk_ids(input.sources), tolerated));

    // Moves the content out of the draft, so the checks after this may use only its other fields.
    // Chunk citations were checked earlier, so their error wins over a Markdown error.
    auto block = qt::structured_replacement(kind, std::move(draft.content), properties);
    if (!block) return invalid(InvalidGenerationReason::StructuredMarkdown);
    std::vector<std::string> documents =
        TRY(qt::validate_cited_document_ids(draft.cited_document_ids, input.source_documents, input.sources,
                                            input.target.id, input.current_document));
    return AgentDraft{*std::move(block), std::move(chunks), std::move(documents)};
  }();
  if (!checked) return std::unexpected(reply.with_context(std::move(checked).error()));
  return checked;
}

// ---- selection replacement ----

AgentResult<AgentSelectionDraft> GatewayAgentClient::replace_targets_in_context(
    std::string_view instruction, std::span<const qt::AgentSelectionTarget> targets,
    std::span<const qt::AgentSourceContext> sources,
    std::span<const qt::AgentDocumentContext> source_documents, std::string_view operation,
    std::string_view system_prompt, std::uint64_t max_output_tokens,
    const account::GatewayProgressCallback& progress) {
  std::string_view trimmed = core::text::trim_unicode_whitespace(instruction);
  if (trimmed.empty()) return std::unexpected(AgentClientError::of(AgentClientErrorKind::EmptyInstruction));
  // No targets is reported as an internal error and not as a bad reply, since the model has not
  // been asked yet.
  if (targets.empty()) return std::unexpected(AgentClientError::internal());
  json target_values = json::array();
  // One target that cannot be turned into a value ends the method here, before anything is sent.
  for (const auto& target : targets) target_values.push_back(TRY(qt::selection_target_value(target)));
  json payload{
      {"operation", std::string(operation)}, {"instruction", std::string(trimmed)},
      {"targets", std::move(target_values)}, {"sourceDocuments", documents_value(source_documents)},
      {"sources", sources_value(sources)},
  };
  json request = TRY(model_request(system_prompt, payload, max_output_tokens));
  Reply reply = TRY(call(operation, request, std::nullopt, progress));

  auto checked = [&]() -> AgentResult<AgentSelectionDraft> {
    core::SecretText content(TRY(qt::read_gateway_envelope(reply.response.body.view())));
    qt::ModelSelectionDraft draft = TRY(qt::read_selection_draft(content.view()));
    // Replacements are paired with targets by position, so the counts must agree before the loop
    // indexes both lists.
    if (draft.replacements.size() != targets.size()) return invalid(InvalidGenerationReason::Selection);
    AgentSelectionDraft result;
    result.replacements.reserve(targets.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const qt::AgentSelectionTarget& target = targets[i];
      qt::ModelSelectionReplacement& replacement = draft.replacements[i];
      // Position and id must both match. A reply with the right blocks in another order is
      // refused, so text cannot land in the wrong block.
      if (replacement.block_id != target.block.id || has_nul(replacement.selected_markdown)) {
        return invalid(InvalidGenerationReason::Selection);
      }
      // The limit is shared by the replacements of one reply: two of 600,000 bytes reach
      // 1,200,000, so the second fails against 1,048,576. Only the model's text is counted, not
      // the text kept around it.
      total += replacement.selected_markdown.size();
      if (total > kMaxDraftBytes) return invalid(InvalidGenerationReason::DraftContent);
      // The offsets are checked and applied against this same text: the Markdown source where the
      // block has one, otherwise its content.
      std::string_view base = target.block.markdown_source ? std::string_view(*target.block.markdown_source)
                                                           : std::string_view(target.block.content);
      // Runs before the splice because a reversed range would duplicate text, and an offset inside
      // a multi-byte character would leave broken UTF-8.
      if (target.start > target.end || !core::text::is_char_boundary(base, target.start) ||
          !core::text::is_char_boundary(base, target.end)) {
        return invalid(InvalidGenerationReason::Selection);
      }
      // For "Hello world" with start 6, end 11 and the replacement "there", 6 + 5 + 0 = 11 bytes
      // are reserved and the result is "Hello there". With start equal to end, the replacement is
      // inserted and nothing is removed.
      std::string spliced;
      spliced.reserve(target.start + replacement.selected_markdown.size() + (base.size() - target.end));
      spliced.append(base.substr(0, target.start));
      spliced.append(replacement.selected_markdown);
      spliced.append(base.substr(target.end));
      // Kind and properties come from the target, so a selection rewrite changes a block's text
      // but does not take a kind from the model. The whole spliced text is parsed, not just the
      // replaced part.
      auto block = qt::structured_replacement(target.block.kind, std::move(spliced), target.block.properties);
      if (!block) return invalid(InvalidGenerationReason::StructuredMarkdown);
      result.replacements.push_back(qt::AgentBlockDraft{target.block.id, *std::move(block)});
    }
    IdSet tolerated;
    for (const auto& target : targets) tolerated.insert(target.block.id);
    for (const auto& document : source_documents) add_document(tolerated, document);
    add_source_files(tolerated, sources);
    // Citations belong to the whole reply, so they are checked once, after the last block is
    // built.
    result.cited_chunk_ids =
        TRY(qt::validate_scoped_citation_ids(draft.cited_chunk_ids, offered_chunk_ids(sources), tolerated));
    return result;
  }();
  if (!checked) return std::unexpected(reply.with_context(std::move(checked).error()));
  return checked;
}

// ---- document composition ----

AgentResult<AgentDocumentDraft> GatewayAgentClient::compose_document_in_context(
    std::string_view instruction, const DocumentCompositionRequest& input,
    std::span<const qt::AgentSourceContext> sources, const account::GatewayProgressCallback& progress) {
  std::string_view trimmed = core::text::trim_unicode_whitespace(instruction);
  if (trimmed.empty()) return std::unexpected(AgentClientError::of(AgentClientErrorKind::EmptyInstruction));
  json previous = json::array();
  for (const auto& block : input.previous_draft_blocks)
    previous.push_back(qt::composition_block_value(block));
  // The anchor is shown by id, kind and content, without its properties. The block limit sent here
  // is the constant that the reply is checked against below.
  json payload{
      {"allowedKinds", allowed_kinds_value()},
      {"currentDocument", qt::document_value(input.current_document)},
      {"insertionAnchor", json{{"blockId", input.anchor.id},
                               {"kind", core::model::block_kind_name(input.anchor.kind)},
                               {"content", input.anchor.content}}},
      {"instruction", std::string(trimmed)},
      {"maximumBlocks", kMaxComposedBlocks},
      {"operation", "insertBlocksAfterAnchor"},
      {"previousDraftBlocks", std::move(previous)},
      {"sources", sources_value(sources)},
  };
  json request = TRY(model_request(kDocumentCompositionPrompt, payload, kDocumentCompositionOutputTokens));
  Reply reply = TRY(call("insertBlocksAfterAnchor", request, std::nullopt, progress));

  auto checked = [&]() -> AgentResult<AgentDocumentDraft> {
    core::SecretText content(TRY(qt::read_gateway_envelope(reply.response.body.view())));
    qt::ModelDocumentDraft draft = TRY(qt::read_document_draft(content.view()));
    // Accepts the single-block shape too: content with no blocks becomes a list of one, with the
    // draft's kind passed on. If blocks are present, the top-level content is ignored.
    if (draft.blocks.empty() && draft.content) {
      draft.blocks.push_back(qt::ModelDocumentBlock{*std::move(draft.content), draft.kind});
    }
    // One to 16 blocks pass; none or 17 are refused. The title fallback below relies on at least
    // one block being there.
    if (draft.blocks.empty() || draft.blocks.size() > kMaxComposedBlocks) {
      return invalid(InvalidGenerationReason::DocumentBlocks);
    }
    AgentDocumentDraft result;
    result.blocks.reserve(draft.blocks.size());
    std::size_t total = 0;
    for (qt::ModelDocumentBlock& block : draft.blocks) {
      total += block.content.size();
      // The size is a running sum over the blocks, so a small block can be the one that fails once
      // earlier ones have used up the limit.
      if (core::text::is_blank(block.content) || has_nul(block.content) || total > kMaxDraftBytes) {
        return invalid(InvalidGenerationReason::DraftContent);
      }
      result.blocks.push_back(TRY(qt::structured_document_replacement(block.kind, std::move(block.content))));
    }

    // A NUL is refused before the blank test, so such a title is an error and does not fall back
    // to the block text.
    if (draft.title && has_nul(*draft.title)) return invalid(InvalidGenerationReason::Title);
    // Views either the draft's title or a built block's content, so neither may change until
    // settled_title has made its copy.
    std::string_view source;
    if (draft.title && !core::text::is_blank(*draft.title)) {
      source = *draft.title;
    } else {
      // Without a usable title, the first heading supplies it, and the first block does if there
      // is no heading: a Paragraph "Intro" followed by a Heading2 "Plan" gives "Plan".
      source = result.blocks.front().content;
      for (const auto& block : result.blocks) {
        if (is_heading(block.kind)) {
          source = block.content;
          break;
        }
      }
    }
    result.title = settled_title(source);
    // Checked after settling, because the chosen text may come from a block and have nothing left
    // once its whitespace is folded.
    if (result.title.empty()) return invalid(InvalidGenerationReason::Title);

    // The anchor's id is in the payload, so it is listed with the non-chunk ids. Previous draft
    // blocks add nothing, as they are shown without ids.
    IdSet tolerated{input.anchor.id};
    add_document(tolerated, input.current_document);
    add_source_files(tolerated, sources);
    result.cited_chunk_ids =
        TRY(qt::validate_scoped_citation_ids(draft.cited_chunk_ids, offered_chunk_ids(sources), tolerated));
    return result;
  }();
  if (!checked) return std::unexpected(reply.with_context(std::move(checked).error()));
  return checked;
}

}  // namespace orvo::desktop::agent_model
