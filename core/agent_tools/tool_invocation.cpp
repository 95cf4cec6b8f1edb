/*
 * Turns a model's tool call into a typed, checked invocation, and writes an invocation back as
 * JSON. parse_invocation tests the name against the registry and the catalogue, then
 * parse_for_tool hands the arguments to one parser per tool. Each parser decodes a record, checks
 * it and moves its fields into one alternative of the invocation variant; the first failure ends
 * the parse with a DocumentAgentToolInputError. The validators outside the anonymous namespace
 * hold rules on plan steps, cursors, fragment maps and unit results. invocation_json goes the
 * other way, visiting the variant with one overload per alternative.
 */
#include "core/agent_tools/tool_invocation.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <tuple>

#include "core/agent_tools/tool_block_content.h"
#include "core/agent_tools/tool_registry.h"
#include "core/agent_tools/tool_validators.h"
#include "core/json/canonical_json.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/text/utf8.h"

namespace orvo::core::agent_tools {
namespace {

using E = DocumentAgentToolInputError;
using Json = nlohmann::json;
namespace inv = invocation;

inline constexpr std::uint64_t kMaxDocumentCursor = 1'000'000;
// Serves the paging tools as both the upper bound and the default, whereas searches default to 8
// and may ask for 20.
inline constexpr std::uint64_t kMaxPageLimit = 16;
inline constexpr std::uint64_t kMaxSearchLimit = 20;
inline constexpr std::uint64_t kDefaultSearchLimit = 8;
// Caps more than identifier lists: the operations of a draft patch and the fragments of one read
// use it too.
inline constexpr std::size_t kMaxIds = 16;
inline constexpr std::size_t kMaxQueryBytes = 2048;
inline constexpr std::size_t kMaxLongTextBytes = 4000;
inline constexpr std::size_t kMaxAnswerBytes = 64'000;
inline constexpr std::size_t kMaxCitationIds = 32;
inline constexpr std::size_t kMaxCitations = 64;
inline constexpr std::size_t kMaxPlanSteps = 8;
inline constexpr std::size_t kMaxStepBytes = 512;
inline constexpr std::size_t kMaxCursorBytes = 256;
inline constexpr std::size_t kMaxCoverageResults = 4;
// Measured on the JSON text of a whole fragment map or unit result, so key names, quotes and
// escapes count as well.
inline constexpr std::size_t kMaxRecordJsonBytes = 2048;
// Tighter than the limits on single texts: two claims of 320 ASCII characters fit
// kMaxShortTextChars, yet their 640 bytes exceed this total.
inline constexpr std::size_t kMaxDigestContentBytes = 512;
inline constexpr std::size_t kMaxEvidenceRanges = 4;
inline constexpr std::size_t kMaxShortTexts = 8;
inline constexpr std::size_t kMaxShortTextChars = 320;
inline constexpr std::size_t kMaxSummaryChars = 96;
inline constexpr std::size_t kMaxDigestIds = 4;

template <class Record>
ToolResult<Record> read_record(const Json& arguments) {
  // Whatever keeps the arguments from fitting the record becomes one error code, so the parsers
  // below start from typed fields and check only values.
  auto record = read_arguments<Record>(arguments);
  if (!record) return std::unexpected(E::ToolArgumentsInvalid);  // the reader's message is dropped
  return *std::move(record);
}

// An absent limit yields `when_none` without a range check, so the caller must pass a default
// within range. A given limit is refused, not clamped: with a maximum of 20, both 0 and 21 give
// ToolArgumentLimitExceeded.
ToolResult<std::uint64_t> bounded_limit(const std::optional<std::uint64_t>& limit, std::uint64_t max,
                                        std::uint64_t when_none) {
  if (!limit) return when_none;
  if (*limit < 1 || *limit > max) return std::unexpected(E::ToolArgumentLimitExceeded);
  return *limit;
}

// Fixes the error that normalized_text reports, so the parsers need to give only the text and its
// limit.
ToolResult<std::string> normalized(std::string_view text, std::size_t limit) {
  return normalized_text(text, limit, E::ToolArgumentLimitExceeded);
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_any_hex(char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); }

// Bare lowercase hex without a "sha256:" prefix. This is the form of the block hashes in a draft
// operation; fragment hashes go through is_domain_hash_v1 instead.
bool is_content_hash(std::string_view hash) {
  return hash.size() == 64 && std::ranges::all_of(hash, is_lower_hex);
}

// 67 is the three characters of "fd_" plus 64 hex digits. The length test comes first, so
// substr(3) starts inside the text.
bool is_fragment_digest_id(std::string_view id) {
  return id.size() == 67 && id.starts_with("fd_") && std::ranges::all_of(id.substr(3), is_any_hex);
}

// Non-empty when trimmed, equal to its trimmed form, free of NUL.
bool is_clean_text(std::string_view text) {
  return text::is_valid_utf8(text) && !text::is_blank(text) && text::trim_unicode_whitespace(text) == text &&
         text.find('\0') == std::string_view::npos;
}

// Checks the three parts of a fragment's address in one call. The error of validate_resource_ids
// is replaced, so a bad locator is always ToolArgumentsInvalid.
ToolResult<void> validate_locator(const std::string& resource_id, const std::string& unit_id,
                                  const std::string& fragment_id) {
  const std::array ids = {resource_id, unit_id, fragment_id};
  if (!validate_resource_ids(ids, ids.size())) return std::unexpected(E::ToolArgumentsInvalid);
  return {};
}

// --- Per tool ---

ToolResult<DocumentAgentToolInvocation> parse_inspect_document(const Json& a) {
  const auto r = TRY(read_record<InspectDocumentArguments>(a));
  const std::uint64_t limit = TRY(bounded_limit(r.limit, kMaxPageLimit, kMaxPageLimit));
  // The bound is inclusive: 1,000,000 passes and 1,000,001 does not.
  if (r.cursor > kMaxDocumentCursor) return std::unexpected(E::ToolArgumentLimitExceeded);
  return inv::InspectDocument{.cursor = r.cursor, .limit = limit};
}

ToolResult<DocumentAgentToolInvocation> parse_read_blocks(const Json& a) {
  auto r = TRY(read_record<ReadBlocksArguments>(a));
  TRY(validate_ids(r.block_ids, kMaxIds));
  return inv::ReadBlocks{std::move(r.block_ids)};
}

ToolResult<DocumentAgentToolInvocation> parse_search_document(const Json& a) {
  const auto r = TRY(read_record<SearchDocumentArguments>(a));
  // The invocation carries the result of normalized, not the text the model sent, so later steps
  // see only that form.
  std::string query = TRY(normalized(r.query, kMaxQueryBytes));
  const std::uint64_t limit = TRY(bounded_limit(r.limit, kMaxSearchLimit, kDefaultSearchLimit));
  return inv::SearchDocument{.limit = limit, .query = std::move(query)};
}

ToolResult<DocumentAgentToolInvocation> parse_search_sources(const Json& a) {
  auto r = TRY(read_record<SearchSourcesArguments>(a));
  TRY(validate_ids(r.source_file_ids, kMaxIds));
  std::string query = TRY(normalized(r.query, kMaxQueryBytes));
  const std::uint64_t limit = TRY(bounded_limit(r.limit, kMaxSearchLimit, kDefaultSearchLimit));
  return inv::SearchSources{
      .limit = limit, .query = std::move(query), .source_file_ids = std::move(r.source_file_ids)};
}

ToolResult<DocumentAgentToolInvocation> parse_read_source_chunks(const Json& a) {
  auto r = TRY(read_record<ReadSourceChunksArguments>(a));
  TRY(validate_ids(r.chunk_ids, kMaxIds));
  return inv::ReadSourceChunks{std::move(r.chunk_ids)};
}

ToolResult<DocumentAgentToolInvocation> parse_read_draft(const Json& a) {
  auto r = TRY(read_record<ReadDraftArguments>(a));
  // The schema lets blockIds be empty, so an empty list skips validate_ids and reaches the
  // invocation as it is.
  if (!r.block_ids.empty()) TRY(validate_ids(r.block_ids, kMaxIds));
  return inv::ReadDraft{.include_diff_summary = r.include_diff_summary, .block_ids = std::move(r.block_ids)};
}

ToolResult<DocumentAgentToolInvocation> parse_apply_draft_patch(const Json& a) {
  auto r = TRY(read_record<ApplyDraftPatchArguments>(a));
  if (r.operations.empty() || r.operations.size() > kMaxIds)
    return std::unexpected(E::ToolArgumentLimitExceeded);
  // Replacements may repeat up to the cap, but a second insert refuses the whole patch. Counting
  // first means no operation is converted for a patch that will be refused.
  if (std::ranges::count(r.operations, DraftOperationTag::InsertBlock, &DraftOperationArguments::operation) >
      1) {
    return std::unexpected(E::ToolArgumentLimitExceeded);
  }
  inv::ApplyDraftPatch out;
  out.patch.draft_revision = r.draft_revision;
  // Operations are taken by non-const reference so that their markdown, which can be large, is
  // moved. Order is kept, and one failing operation drops the whole patch.
  for (DraftOperationArguments& operation : r.operations) {
    out.patch.operations.push_back(TRY(into_domain(std::move(operation))));
  }
  return out;
}

ToolResult<DocumentAgentToolInvocation> parse_update_plan(const Json& a) {
  auto r = TRY(read_record<UpdatePlanArguments>(a));
  if (r.steps.empty() || r.steps.size() > kMaxPlanSteps) return std::unexpected(E::ToolArgumentLimitExceeded);
  // A plan may have no step in progress, but not two: completed, in_progress, pending passes.
  if (std::ranges::count(r.steps, DocumentAgentPlanStepStatus::InProgress, &DocumentAgentPlanStep::status) >
      1) {
    return std::unexpected(E::ToolArgumentLimitExceeded);
  }
  inv::UpdatePlan out;
  for (const PlanStepArguments& step : r.steps) {
    out.steps.push_back({.step = TRY(normalized(step.step, kMaxStepBytes)), .status = step.status});
  }
  return out;
}

ToolResult<DocumentAgentToolInvocation> parse_submit_proposal(const Json& a) {
  auto r = TRY(read_record<SubmitProposalArguments>(a));
  // Tested ahead of validate_ids so that too many citations always report
  // ToolArgumentLimitExceeded. An empty list is accepted.
  if (r.citation_ids.size() > kMaxCitationIds) return std::unexpected(E::ToolArgumentLimitExceeded);
  if (!r.citation_ids.empty()) TRY(validate_ids(r.citation_ids, kMaxCitationIds));
  std::string summary = TRY(normalized(r.summary, kMaxLongTextBytes));
  return inv::SubmitProposal{.summary = std::move(summary), .citation_ids = std::move(r.citation_ids)};
}

ToolResult<DocumentAgentToolInvocation> parse_finish_without_changes(const Json& a) {
  const auto r = TRY(read_record<FinishWithoutChangesArguments>(a));
  std::string reason = TRY(normalized(r.reason, kMaxLongTextBytes));
  return inv::FinishWithoutChanges{.status = r.status, .reason = std::move(reason)};
}

ToolResult<DocumentAgentToolInvocation> parse_inspect_resources(const Json& a) {
  auto r = TRY(read_record<InspectResourcesArguments>(a));
  TRY(validate_optional_cursor(r.cursor));
  const std::uint64_t limit = TRY(bounded_limit(r.limit, kMaxPageLimit, kMaxPageLimit));
  return inv::InspectResources{.limit = limit, .cursor = std::move(r.cursor)};
}

ToolResult<DocumentAgentToolInvocation> parse_inspect_resource(const Json& a) {
  auto r = TRY(read_record<InspectResourceArguments>(a));
  // A span over the single string reuses the list validator without copying the identifier. As in
  // validate_locator, its own error is replaced by ToolArgumentsInvalid.
  if (!validate_resource_ids(std::span(&r.resource_id, 1), 1))
    return std::unexpected(E::ToolArgumentsInvalid);
  TRY(validate_optional_cursor(r.cursor));
  const std::uint64_t limit = TRY(bounded_limit(r.limit, kMaxPageLimit, kMaxPageLimit));
  return inv::InspectResource{
      .limit = limit, .cursor = std::move(r.cursor), .resource_id = std::move(r.resource_id)};
}

ToolResult<DocumentAgentToolInvocation> parse_search_resources(const Json& a) {
  auto r = TRY(read_record<SearchResourcesArguments>(a));
  // Empty means all resources, by the tool's description, so only a non-empty list is validated.
  // Here the validator's own error is passed on.
  if (!r.resource_ids.empty()) TRY(validate_resource_ids(r.resource_ids, kMaxIds));
  std::string query = TRY(normalized(r.query, kMaxQueryBytes));
  const std::uint64_t limit = TRY(bounded_limit(r.limit, kMaxSearchLimit, kDefaultSearchLimit));
  return inv::SearchResources{
      .limit = limit, .query = std::move(query), .resource_ids = std::move(r.resource_ids)};
}

ToolResult<DocumentAgentToolInvocation> parse_read_resource_fragments(const Json& a) {
  auto r = TRY(read_record<ReadResourceFragmentsArguments>(a));
  if (r.fragments.empty() || r.fragments.size() > kMaxIds)
    return std::unexpected(E::ToolArgumentLimitExceeded);
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  inv::ReadResourceFragments out;
  for (ResourceFragmentArguments& f : r.fragments) {
    TRY(validate_locator(f.resource_id, f.unit_id, f.fragment_id));
    if (!canonical_json::is_domain_hash_v1(f.expected_fragment_hash))
      return std::unexpected(E::ToolArgumentsInvalid);
    // The key leaves out the hash, so the same fragment asked for twice with different hashes is
    // still a repeat. emplace copies the three identifiers and must run before the moves below, or
    // the set would hold moved-from strings.
    if (!seen.emplace(f.resource_id, f.unit_id, f.fragment_id).second) {
      return std::unexpected(E::ToolArgumentsInvalid);
    }
    out.fragments.push_back({std::move(f.resource_id), std::move(f.unit_id), std::move(f.fragment_id),
                             std::move(f.expected_fragment_hash)});
  }
  return out;
}

ToolResult<DocumentAgentToolInvocation> parse_submit_answer(const Json& a) {
  auto r = TRY(read_record<SubmitAnswerArguments>(a));
  if (r.citations.size() > kMaxCitations) return std::unexpected(E::ToolArgumentLimitExceeded);
  // Exact citations repeat when resource, unit, fragment and both offsets
  // are equal; their hashes are not compared.
  std::set<std::tuple<std::string, std::string, std::string, std::uint64_t, std::uint64_t>> seen_exact;
  std::set<std::string> seen_digests;
  for (const DocumentAgentAnswerCitation& citation : r.citations) {
    if (const auto* exact = std::get_if<task::DocumentAgentAnswerCitation>(&citation)) {
      TRY(validate_locator(exact->resource_id, exact->unit_id, exact->fragment_id));
      // The tests run left to right, so a citation enters the set only once its hash and range
      // have passed. Ranges 0 to 10 and 5 to 20 of one fragment count as two citations; overlap is
      // not checked.
      if (!canonical_json::is_domain_hash_v1(exact->expected_fragment_hash) ||
          exact->byte_start >= exact->byte_end ||
          !seen_exact
               .emplace(exact->resource_id, exact->unit_id, exact->fragment_id, exact->byte_start,
                        exact->byte_end)
               .second) {
        return std::unexpected(E::ToolArgumentsInvalid);
      }
    } else {
      // Digest citations have a set of their own, so the two forms may be mixed in one answer and
      // are compared only with their own kind.
      const std::string& id = std::get<CoverageDigestCitation>(citation).fragment_digest_id;
      if (!is_fragment_digest_id(id) || !seen_digests.insert(id).second) {
        return std::unexpected(E::ToolArgumentsInvalid);
      }
    }
  }
  // The answer text is normalized last, so an error in a citation is reported ahead of one in the
  // answer.
  std::string answer = TRY(normalized(r.answer, kMaxAnswerBytes));
  return inv::SubmitAnswer{.answer = std::move(answer), .citations = std::move(r.citations)};
}

ToolResult<DocumentAgentToolInvocation> parse_submit_fragment_maps(const Json& a) {
  auto r = TRY(read_record<SubmitFragmentMapsArguments>(a));
  // Validation only reads the records, which are then moved on unchanged; no text in them is
  // normalized, so an untrimmed claim is refused and not repaired.
  TRY(validate_fragment_maps(r.results));
  return inv::SubmitFragmentMaps{std::move(r.results)};
}

ToolResult<DocumentAgentToolInvocation> parse_finalize_coverage_units(const Json& a) {
  auto r = TRY(read_record<FinalizeCoverageUnitsArguments>(a));
  TRY(validate_unit_finalizations(r.results));
  return inv::FinalizeCoverageUnits{std::move(r.results)};
}

// Every enumerator has its case and there is no default. A new tool needs a case here, a parser,
// an invocation alternative and an overload in InvocationWriter.
ToolResult<DocumentAgentToolInvocation> parse_for_tool(DocumentAgentTool tool, const Json& a) {
  switch (tool) {
    case DocumentAgentTool::InspectDocument: return parse_inspect_document(a);
    case DocumentAgentTool::ReadBlocks: return parse_read_blocks(a);
    case DocumentAgentTool::SearchDocument: return parse_search_document(a);
    case DocumentAgentTool::SearchSources: return parse_search_sources(a);
    case DocumentAgentTool::ReadSourceChunks: return parse_read_source_chunks(a);
    case DocumentAgentTool::ReadDraft: return parse_read_draft(a);
    case DocumentAgentTool::ApplyDraftPatch: return parse_apply_draft_patch(a);
    case DocumentAgentTool::UpdatePlan: return parse_update_plan(a);
    case DocumentAgentTool::SubmitProposal: return parse_submit_proposal(a);
    case DocumentAgentTool::FinishWithoutChanges: return parse_finish_without_changes(a);
    case DocumentAgentTool::InspectResources: return parse_inspect_resources(a);
    case DocumentAgentTool::InspectResource: return parse_inspect_resource(a);
    case DocumentAgentTool::SearchResources: return parse_search_resources(a);
    case DocumentAgentTool::ReadResourceFragments: return parse_read_resource_fragments(a);
    case DocumentAgentTool::SubmitAnswer: return parse_submit_answer(a);
    case DocumentAgentTool::SubmitFragmentMaps: return parse_submit_fragment_maps(a);
    case DocumentAgentTool::FinalizeCoverageUnits: return parse_finalize_coverage_units(a);
  }
  broken_invariant("tool out of range");
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The digest content: what the finalize phase shows of a map besides its
// identifier, keys in ascending byte order.
std::string digest_content_json(const DocumentQaFragmentMap& map) {
  // Json stores object keys sorted, so the order of these assignments does not affect the text.
  // The evidence ranges are left out and do not count towards kMaxDigestContentBytes.
  Json content = Json::object();
  content["relevance"] = relevance_name(map.relevance);
  content["claims"] = map.claims;
  content["entities"] = map.entities;
  content["stances"] = map.stances;
  content["classificationSignals"] = map.classification_signals;
  content["counterEvidence"] = map.counter_evidence;
  content["exclusions"] = map.exclusions;
  return dump_compact(content);
}

// Reports ToolArgumentLimitExceeded for a text that is blank, untrimmed or contains NUL, just as
// for one that is too long. Length is in code points, so 320 three-byte characters pass although
// they take 960 bytes. An empty list passes.
ToolResult<void> validate_short_texts(const std::vector<std::string>& texts) {
  if (texts.size() > kMaxShortTexts) return std::unexpected(E::ToolArgumentLimitExceeded);
  for (const std::string& text : texts) {
    if (!is_clean_text(text) || text::count_code_points(text) > kMaxShortTextChars) {
      return std::unexpected(E::ToolArgumentLimitExceeded);
    }
  }
  return {};
}

// Covers the range below space, which includes tab and line breaks, then DEL and the range 0x80 to
// 0x9F. A unit summary is therefore a single line.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Works on decoded code points, since a byte test would misfire: "À" is C3 80 in UTF-8, and its
// second byte alone looks like a control. Text that cannot be decoded counts as having one, which
// also ends the loop where no length is known to step by.
bool has_control_character(std::string_view text) {
  for (std::size_t offset = 0; offset < text.size();) {
    const auto decoded = text::decode_utf8_at(text, offset);
    if (!decoded || is_control(decoded->code_point)) return true;
    offset += decoded->length;
  }
  return false;
}

}  // namespace

DocumentAgentModelToolCall make_model_tool_call(std::string id, std::string name, const Json& arguments,
                                                std::string argument_hash) {
  // The arguments are copied once into a shared constant value, so copies of the call share them
  // and none can change them. The hash is stored as given and is not computed here.
  return {std::move(id), std::move(name), std::make_shared<const Json>(arguments), std::move(argument_hash)};
}

// Converts one to one and in order. The vector is taken by value so that its strings can be moved
// out.
std::vector<ResourceFragmentRequest> to_provider_requests(std::vector<ResourceFragmentToolRequest> requests) {
  std::vector<ResourceFragmentRequest> out;
  out.reserve(requests.size());
  for (ResourceFragmentToolRequest& r : requests) {
    out.push_back({std::move(r.resource_id), std::move(r.unit_id), std::move(r.fragment_id),
                   std::move(r.expected_fragment_hash)});
  }
  return out;
}

ToolResult<DocumentAgentToolInvocation> parse_invocation(const DocumentAgentToolRegistry& registry,
                                                         const DocumentAgentModelToolCall& call) {
  // The registry decides first: a tool that exists in the catalogue but is not in this registry is
  // answered with UnknownTool, the same as a name nobody knows.
  if (!registry.contains(call.name)) return std::unexpected(E::UnknownTool);
  const std::optional<DocumentAgentTool> tool = tool_from_name(call.name);
  if (!tool) return std::unexpected(E::UnknownTool);
  // A call without arguments is read as JSON null and goes through the same record reader as any
  // other value.
  const Json arguments = call.arguments ? *call.arguments : Json();  // a copy; the call stays as it was
  return parse_for_tool(*tool, arguments);
}

// Checks the parts common to both operations, then picks the alternative by tag. Block content is
// built after the identifier, hash and properties have passed, so their errors come before those
// of block_content.
ToolResult<agent_draft::DocumentAgentDraftOperation> into_domain(DraftOperationArguments operation) {
  const std::array target = {operation.target_block_id};
  TRY(validate_ids(target, 1));
  if (!is_content_hash(operation.expected_hash)) return std::unexpected(E::ToolArgumentsInvalid);
  // With exceptions off, text that does not parse gives a discarded value, for which is_object is
  // false. The next test thus catches both broken JSON and valid JSON of another type, such as []
  // or null.
  Json properties = Json::parse(operation.properties_json, nullptr, false);
  if (!properties.is_object()) return std::unexpected(E::ToolArgumentsInvalid);
  model::BlockContent content =
      TRY(block_content(operation.kind, std::move(operation.markdown), std::move(properties)));
  // One target field serves both cases: here it names the block to replace, and below the block
  // after which the new one goes.
  if (operation.operation == DraftOperationTag::ReplaceBlock) {
    return agent_draft::DraftReplaceBlock{.block_id = std::move(operation.target_block_id),
                                          .expected_hash = std::move(operation.expected_hash),
                                          .content = std::move(content)};
  }
  return agent_draft::DraftInsertBlock{.after_block_id = std::move(operation.target_block_id),
                                       .expected_after_hash = std::move(operation.expected_hash),
                                       .content = std::move(content)};
}

// Tests finished steps without altering them, whereas parse_update_plan first passes each text
// through normalized. The length is in bytes: 170 three-byte characters make 510 and pass, 171
// make 513 and fail.
bool validate_plan_steps(std::span<const DocumentAgentPlanStep> steps) {
  if (steps.empty() || steps.size() > kMaxPlanSteps) return false;
  if (std::ranges::count(steps, DocumentAgentPlanStepStatus::InProgress, &DocumentAgentPlanStep::status) >
      1) {
    return false;
  }
  return std::ranges::all_of(steps, [](const DocumentAgentPlanStep& s) {
    return is_clean_text(s.step) && s.step.size() <= kMaxStepBytes;
  });
}

// No cursor is valid, but an empty one is not. Surrounding whitespace is refused instead of
// trimmed, so a cursor that passes is exactly the text the model sent.
ToolResult<void> validate_optional_cursor(const std::optional<std::string>& cursor) {
  if (!cursor) return {};
  if (cursor->empty() || cursor->size() > kMaxCursorBytes || cursor->find('\0') != std::string::npos ||
      !text::is_valid_utf8(*cursor) || text::trim_unicode_whitespace(*cursor) != *cursor) {
    return std::unexpected(E::ToolArgumentsInvalid);
  }
  return {};
}

ToolResult<void> validate_fragment_maps(std::span<const DocumentQaFragmentMap> maps) {
  if (maps.empty() || maps.size() > kMaxCoverageResults) return std::unexpected(E::ToolArgumentLimitExceeded);
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const DocumentQaFragmentMap& map : maps) {
    // The size checks precede the checks on content, so an oversized map with a bad locator
    // reports ToolArgumentLimitExceeded, not ToolArgumentsInvalid.
    if (fragment_map_json(map).size() > kMaxRecordJsonBytes)
      return std::unexpected(E::ToolArgumentLimitExceeded);
    if (digest_content_json(map).size() > kMaxDigestContentBytes) {
      return std::unexpected(E::ToolArgumentLimitExceeded);
    }
    TRY(validate_locator(map.resource_id, map.unit_id, map.fragment_id));
    if (!canonical_json::is_domain_hash_v1(map.expected_fragment_hash))
      return std::unexpected(E::ToolArgumentsInvalid);
    // Repeats are sought across the whole batch, by address only: two maps for the same fragment
    // fail even if their hashes or contents differ.
    if (!seen.emplace(map.resource_id, map.unit_id, map.fragment_id).second) {
      return std::unexpected(E::ToolArgumentsInvalid);
    }
    if (map.evidence.size() > kMaxEvidenceRanges) return std::unexpected(E::ToolArgumentsInvalid);
    for (const DocumentQaEvidenceRange& range : map.evidence) {
      // Rejects empty and reversed ranges, such as 5 to 5 or 9 to 3. Whether a range lies inside
      // the fragment is not known here.
      if (range.byte_start >= range.byte_end) return std::unexpected(E::ToolArgumentsInvalid);
    }
    // A list of pointers lets one loop cover the six vectors without copying them.
    for (const auto* list : {&map.claims, &map.entities, &map.stances, &map.classification_signals,
                             &map.counter_evidence, &map.exclusions}) {
      TRY(validate_short_texts(*list));
    }
    // A relevant map must point to at least one range. The reverse is not required: a map marked
    // as no match may still carry evidence.
    if (map.relevance == DocumentQaRelevance::Relevant && map.evidence.empty()) {
      return std::unexpected(E::ToolArgumentsInvalid);
    }
  }
  return {};
}

ToolResult<void> validate_unit_finalizations(std::span<const DocumentQaUnitFinalize> finalizations) {
  if (finalizations.empty() || finalizations.size() > kMaxCoverageResults) {
    return std::unexpected(E::ToolArgumentLimitExceeded);
  }
  std::set<std::pair<std::string, std::string>> seen;
  for (const DocumentQaUnitFinalize& f : finalizations) {
    if (unit_finalize_json(f).size() > kMaxRecordJsonBytes)
      return std::unexpected(E::ToolArgumentLimitExceeded);
    const std::array ids = {f.resource_id, f.unit_id};
    // The pair is the key, so the same unit identifier may appear under two resources. The format
    // check runs first, and a pair enters the set only if it passes.
    if (!validate_resource_ids(ids, ids.size()) || !seen.emplace(f.resource_id, f.unit_id).second) {
      return std::unexpected(E::ToolArgumentsInvalid);
    }
    // Trimmed and non-empty (the NUL test is the control test's).
    if (!text::is_valid_utf8(f.summary) || text::is_blank(f.summary) ||
        text::trim_unicode_whitespace(f.summary) != f.summary || has_control_character(f.summary) ||
        text::count_code_points(f.summary) > kMaxSummaryChars) {
      // A summary that is too long gives ToolArgumentsInvalid as well, unlike the short texts of a
      // fragment map, which report a limit error.
      return std::unexpected(E::ToolArgumentsInvalid);
    }
    if (f.fragment_digest_ids.empty() || f.fragment_digest_ids.size() > kMaxDigestIds) {
      return std::unexpected(E::ToolArgumentsInvalid);
    }
    // Made anew for each unit, so repeats are sought within one unit only. The views point into
    // `f`, which outlives the set and is not changed.
    std::set<std::string_view> ids_seen;
    for (const std::string& id : f.fragment_digest_ids) {
      if (!is_fragment_digest_id(id) || !ids_seen.insert(id).second)
        return std::unexpected(E::ToolArgumentsInvalid);
    }
  }
  return {};
}

// --- The invocation as JSON ---

namespace {

void write_ids(json::JsonWriter& w, std::string_view key, const std::vector<std::string>& ids) {
  w.key(key).begin_array();
  for (const std::string& id : ids) w.string(id);
  w.end_array();
}

// Writes null for an absent value, so the key is present either way.
void write_optional_text(json::JsonWriter& w, std::string_view key, const std::optional<std::string>& text) {
  w.key(key);
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

// The visitor for invocation_json. Each overload adds members to an object that the caller has
// already opened, beginning with "tool", and must leave that object open. std::visit needs an
// overload for every alternative, so a new invocation type without one does not compile. The tool
// names are literals here and must stay equal to those in kCatalogue.
struct InvocationWriter {
  json::JsonWriter& w;
  void operator()(const inv::InspectDocument& v) const {
    w.key("tool").string("inspect_document");
    w.key("cursor").unsigned_integer(v.cursor);
    w.key("limit").unsigned_integer(v.limit);
  }
  void operator()(const inv::ReadBlocks& v) const {
    w.key("tool").string("read_blocks");
    write_ids(w, "blockIds", v.block_ids);
  }
  void operator()(const inv::SearchDocument& v) const {
    w.key("tool").string("search_document");
    w.key("limit").unsigned_integer(v.limit);
    w.key("query").string(v.query);
  }
  void operator()(const inv::SearchSources& v) const {
    w.key("tool").string("search_sources");
    w.key("limit").unsigned_integer(v.limit);
    w.key("query").string(v.query);
    write_ids(w, "sourceFileIds", v.source_file_ids);
  }
  void operator()(const inv::ReadSourceChunks& v) const {
    w.key("tool").string("read_source_chunks");
    write_ids(w, "chunkIds", v.chunk_ids);
  }
  void operator()(const inv::InspectResources& v) const {
    w.key("tool").string("inspect_resources");
    w.key("limit").unsigned_integer(v.limit);
    write_optional_text(w, "cursor", v.cursor);
  }
  void operator()(const inv::InspectResource& v) const {
    w.key("tool").string("inspect_resource");
    w.key("limit").unsigned_integer(v.limit);
    write_optional_text(w, "cursor", v.cursor);
    w.key("resourceId").string(v.resource_id);
  }
  void operator()(const inv::SearchResources& v) const {
    w.key("tool").string("search_resources");
    w.key("limit").unsigned_integer(v.limit);
    w.key("query").string(v.query);
    write_ids(w, "resourceIds", v.resource_ids);
  }
  void operator()(const inv::ReadResourceFragments& v) const {
    w.key("tool").string("read_resource_fragments");
    w.key("fragments").begin_array();
    for (const ResourceFragmentToolRequest& f : v.fragments) {
      w.begin_object();
      w.key("resourceId").string(f.resource_id);
      w.key("unitId").string(f.unit_id);
      w.key("fragmentId").string(f.fragment_id);
      w.key("expectedFragmentHash").string(f.expected_fragment_hash);
      w.end_object();
    }
    w.end_array();
  }
  void operator()(const inv::ReadDraft& v) const {
    w.key("tool").string("read_draft");
    w.key("includeDiffSummary").boolean(v.include_diff_summary);
    write_ids(w, "blockIds", v.block_ids);
  }
  // Writes an outline of the patch: the operation, its target, the expected hash and the block
  // kind. Markdown and properties are not included, so the patch cannot be rebuilt from this text.
  void operator()(const inv::ApplyDraftPatch& v) const {
    w.key("tool").string("apply_draft_patch");
    w.key("draftRevision").unsigned_integer(v.patch.draft_revision);
    w.key("operations").begin_array();
    for (const agent_draft::DocumentAgentDraftOperation& op : v.patch.operations) {
      w.begin_object();
      if (const auto* replace = std::get_if<agent_draft::DraftReplaceBlock>(&op)) {
        w.key("operation").string("replace_block");
        w.key("blockId").string(replace->block_id);
        w.key("expectedHash").string(replace->expected_hash);
        w.key("kind").string(model::block_kind_name(replace->content.kind));
      } else {
        // Whatever is not a replacement is taken as an insert; a third kind of operation would
        // make std::get throw here.
        const auto& insert = std::get<agent_draft::DraftInsertBlock>(op);
        w.key("operation").string("insert_block");
        w.key("afterBlockId").string(insert.after_block_id);
        w.key("expectedAfterHash").string(insert.expected_after_hash);
        w.key("kind").string(model::block_kind_name(insert.content.kind));
      }
      w.end_object();
    }
    w.end_array();
  }
  void operator()(const inv::UpdatePlan& v) const {
    w.key("tool").string("update_plan");
    w.key("steps").begin_array();
    for (const DocumentAgentPlanStep& step : v.steps) write_plan_step(w, step);
    w.end_array();
  }
  void operator()(const inv::SubmitProposal& v) const {
    w.key("tool").string("submit_proposal");
    w.key("summary").string(v.summary);
    write_ids(w, "citationIds", v.citation_ids);
  }
  void operator()(const inv::SubmitAnswer& v) const {
    w.key("tool").string("submit_answer");
    w.key("answer").string(v.answer);
    w.key("citations").begin_array();
    for (const DocumentAgentAnswerCitation& c : v.citations) write_answer_citation(w, c);
    w.end_array();
  }
  void operator()(const inv::SubmitFragmentMaps& v) const {
    w.key("tool").string("submit_fragment_maps");
    w.key("results").begin_array();
    for (const DocumentQaFragmentMap& m : v.results) write_fragment_map(w, m);
    w.end_array();
  }
  void operator()(const inv::FinalizeCoverageUnits& v) const {
    w.key("tool").string("finalize_coverage_units");
    w.key("results").begin_array();
    for (const DocumentQaUnitFinalize& f : v.results) write_unit_finalize(w, f);
    w.end_array();
  }
  void operator()(const inv::FinishWithoutChanges& v) const {
    w.key("tool").string("finish_without_changes");
    w.key("status").string(finish_status_name(v.status));
    w.key("reason").string(v.reason);
  }
};

}  // namespace

std::string invocation_json(const DocumentAgentToolInvocation& invocation) {
  json::JsonWriter w;
  w.begin_object();
  // The visitor keeps a reference to `w`, so all members land between begin_object and end_object,
  // and take is called only once the object is closed.
  std::visit(InvocationWriter{w}, invocation);
  w.end_object();
  return w.take();
}

}  // namespace orvo::core::agent_tools
