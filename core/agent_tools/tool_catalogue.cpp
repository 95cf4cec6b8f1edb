/*
 * Holds one constexpr table that ties each tool to its name and description, and builds the JSON
 * Schema of each tool's arguments. tool_definition joins the two: entry_of finds the row,
 * tool_input_schema picks the schema, and the schema is written out as compact text. Small helpers
 * such as text_schema, array_of and object_schema supply the repeated pieces, and the larger
 * schemas nest them. Rows are found by enumerator value, so the table and the enumeration must
 * keep the same order. The limits here are literals, while tool_invocation.cpp checks the parsed
 * arguments against its own constants, so a changed limit concerns both places.
 */
#include "core/agent_tools/tool_catalogue.h"

#include <nlohmann/json.hpp>

#include "core/json/json_writer.h"
#include "core/model/block_kind.h"
#include "core/result.h"

namespace orvo::core::agent_tools {
namespace {

using Json = nlohmann::json;
using T = DocumentAgentTool;

// The views point at string literals, which live as long as the program, so tool_name and
// tool_description can return them without copying.
struct CatalogueEntry {
  DocumentAgentTool tool;
  std::string_view name;
  std::string_view description;
};

// The one table of names and descriptions, in catalogue order.
constexpr std::array<CatalogueEntry, kDocumentAgentToolCount> kCatalogue = {{
    {T::InspectDocument, "inspect_document",
     "分页查看当前 Scope 已授权 Block 的 ID、类型、短摘要和相对顺序。"},
    {T::ReadBlocks, "read_blocks", "读取当前 Scope 内指定 Block 的权威 Markdown、版本和内容 Hash。"},
    {T::SearchDocument, "search_document", "只在当前 Scope 已授权 Block 中搜索文字。"},
    {T::SearchSources, "search_sources", "只在任务冻结的来源文件中搜索 Chunk。"},
    {T::ReadSourceChunks, "read_source_chunks", "读取任务 Scope 中精确 Chunk ID 对应的冻结来源片段。"},
    {T::ReadDraft, "read_draft", "读取当前 Task-local Draft；不读取真实文档的新版本。"},
    {T::ApplyDraftPatch, "apply_draft_patch",
     "原子修改 Task-local Draft。仅支持 ReplaceBlock 和单个相邻 InsertBlock。"},
    {T::UpdatePlan, "update_plan", "更新用户可见的最多八步执行计划；不扩大 Scope。"},
    {T::SubmitProposal, "submit_proposal",
     "从已验证 Draft Journal 生成一个现有 Proposal；不能直接提交 Patch。"},
    {T::FinishWithoutChanges, "finish_without_changes",
     "明确说明无需修改，或因现有上下文不足而暂停；不会创建空 Proposal。"},
    {T::InspectResources, "inspect_resources", "分页查看本次 Run 的冻结资源清单；结果不包含资源正文。"},
    {T::InspectResource, "inspect_resource",
     "分页查看一个不透明 Resource 的 Unit、Fragment ID 和内容 Hash；不返回正文。"},
    {T::SearchResources, "search_resources",
     "只在冻结 ResourceManifest 内检索相关 Fragment；空 resourceIds 表示全部资源。"},
    {T::ReadResourceFragments, "read_resource_fragments",
     "按不透明 Resource/Unit/Fragment locator 和预期 Hash 读取冻结正文。"},
    {T::SubmitAnswer, "submit_answer",
     "提交只读答案与引用。Coverage 阶段使用 fragmentDigestId；其他阶段使用完整 Resource/Hash/UTF-8 范围。"},
    {T::SubmitFragmentMaps, "submit_fragment_maps",
     "为调度器指定的每个 Fragment 独立提交 document-qa-v1 Map 结果和 UTF-8 证据范围。"},
    {T::FinalizeCoverageUnits, "finalize_coverage_units",
     "聚合调度器指定 Unit 的全部 Fragment Digest；不得遗漏或加入其他 Unit。"},
}};

// Filled from kCatalogue at compile time, so the list behind all_tools follows the table and needs
// no edit of its own when a row is added.
constexpr std::array<DocumentAgentTool, kDocumentAgentToolCount> kAllTools = [] {
  std::array<DocumentAgentTool, kDocumentAgentToolCount> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kCatalogue[i].tool;
  return out;
}();

// The enumerator's value is the row index: ReadBlocks has value 1 and reads kCatalogue[1]. A row
// out of place is found when it is looked up, not when the table is compiled.
const CatalogueEntry& entry_of(DocumentAgentTool tool) {
  const auto index = static_cast<std::size_t>(tool);
  // The range test must stand first, because the second test already indexes the table.
  if (index >= kCatalogue.size() || kCatalogue[index].tool != tool) {
    broken_invariant("registry contains only fixed first-party tools");
  }
  return kCatalogue[index];
}

// In JSON Schema maxLength counts characters, not bytes. The outer braces hold only pairs that
// start with a string, which nlohmann::json turns into an object; the other helpers here rely on
// the same rule.
Json text_schema(std::uint64_t max_length) {
  return {{"type", "string"}, {"minLength", 1}, {"maxLength", max_length}};
}

Json integer_schema(std::uint64_t minimum) { return {{"type", "integer"}, {"minimum", minimum}}; }

Json integer_schema(std::uint64_t minimum, std::uint64_t maximum) {
  return {{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
}

// The values are pushed one by one into an explicit array, since a brace list of strings could not
// be built from a run-time initializer_list.
Json enum_schema(std::initializer_list<std::string_view> values) {
  Json list = Json::array();
  for (std::string_view value : values) list.push_back(value);
  return {{"type", "string"}, {"enum", std::move(list)}};
}

Json pattern_schema(std::string_view pattern) { return {{"type", "string"}, {"pattern", pattern}}; }

// Has no minItems, unlike id_array_schema, so an empty list is accepted. It serves the optional
// lists: blockIds of read_draft and citationIds of submit_proposal.
Json open_id_list_schema(std::uint64_t max_items) {
  return {{"type", "array"}, {"maxItems", max_items}, {"uniqueItems", true}, {"items", text_schema(160)}};
}

// A fragment hash carries the "sha256:" prefix, whereas the block hashes in draft_operation_schema
// are 64 bare hex digits; the two forms are not interchangeable.
Json fragment_hash_schema() { return pattern_schema("^sha256:[0-9a-f]{64}$"); }
Json fragment_digest_id_schema() { return pattern_schema("^fd_[0-9a-f]{64}$"); }

Json array_of(Json items, std::uint64_t min_items, std::uint64_t max_items) {
  return {{"type", "array"}, {"minItems", min_items}, {"maxItems", max_items}, {"items", std::move(items)}};
}

// byteEnd starts at 1 because the shortest range that passes is 0 to 1. The schema cannot compare
// two members, so 5 to 5 fits it and is refused later, by parse_submit_answer.
Json exact_citation_schema() {
  return object_schema(
      {{"resourceId", resource_id_schema()},
       {"unitId", resource_id_schema()},
       {"fragmentId", resource_id_schema()},
       {"expectedFragmentHash", fragment_hash_schema()},
       {"byteStart", integer_schema(0)},
       {"byteEnd", integer_schema(1)}},
      {"resourceId", "unitId", "fragmentId", "expectedFragmentHash", "byteStart", "byteEnd"});
}

// Builds one branch of the oneOf in apply_draft_patch_schema. Both branches have the same shape;
// the caller supplies the tag and the names of the target and hash members, so "replace_block"
// gets blockId and expectedHash. The const on "operation" tells the branches apart.
Json draft_operation_schema(std::string_view tag, std::string_view target, std::string_view hash) {
  Json kinds = Json::array();
  // Offers the kinds with values 0 up to and including Table. A kind numbered after Table would
  // stay out of the schema until this bound is moved.
  for (int i = 0; i <= static_cast<int>(model::BlockKind::Table); ++i) {
    kinds.push_back(model::block_kind_name(static_cast<model::BlockKind>(i)));
  }
  // "properties" is left out of the required list, so the model may omit it. Markdown has no
  // minLength, so an empty text fits the schema.
  return object_schema({{"operation", {{"const", tag}}},
                        {target, text_schema(160)},
                        {hash, pattern_schema("^[0-9a-f]{64}$")},
                        {"kind", {{"type", "string"}, {"enum", std::move(kinds)}}},
                        {"markdown", {{"type", "string"}, {"maxLength", 1'048'576}}},
                        {"properties", {{"type", "object"}}}},
                       {"operation", target, hash, "kind", "markdown"});
}

}  // namespace

// The span views a static array, so callers may keep it for the life of the program.
std::span<const DocumentAgentTool> all_tools() { return kAllTools; }

std::string_view tool_name(DocumentAgentTool tool) { return entry_of(tool).name; }

// A linear scan with exact comparison: "Read_Blocks" finds nothing. parse_invocation turns nullopt
// into UnknownTool.
std::optional<DocumentAgentTool> tool_from_name(std::string_view name) {
  for (const CatalogueEntry& entry : kCatalogue) {
    if (entry.name == name) return entry.tool;
  }
  return std::nullopt;
}

std::string_view tool_description(DocumentAgentTool tool) { return entry_of(tool).description; }

Json object_schema(Json properties, std::initializer_list<std::string_view> required) {
  // Starting from an explicit array makes an empty `required` come out as [] instead of null.
  Json names = Json::array();
  for (std::string_view name : required) names.push_back(name);
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", std::move(names)},
          {"properties", std::move(properties)}};
}

Json id_array_schema() {
  // array_of has no parameter for uniqueness, so the keyword is added to the finished object.
  Json schema = array_of(text_schema(160), 1, 16);
  schema["uniqueItems"] = true;
  return schema;
}

Json resource_id_schema() {
  return {{"type", "string"}, {"minLength", 1}, {"maxLength", 64}, {"pattern", "^[A-Za-z0-9._:-]+$"}};
}

// The numbers match kMaxShortTexts and kMaxShortTextChars, which validate_short_texts applies to
// the parsed lists.
Json bounded_text_list_schema() { return {{"type", "array"}, {"maxItems", 8}, {"items", text_schema(320)}}; }

// The schema allows 1 to 16 operations in any mix. That only one of them may be an insert is not
// expressed here; parse_apply_draft_patch enforces it.
Json apply_draft_patch_schema() {
  Json operations = array_of(
      {{"oneOf", Json::array({draft_operation_schema("replace_block", "blockId", "expectedHash"),
                              draft_operation_schema("insert_block", "afterBlockId", "expectedAfterHash")})}},
      1, 16);
  return object_schema({{"draftRevision", integer_schema(0)}, {"operations", std::move(operations)}},
                       {"draftRevision", "operations"});
}

Json document_qa_fragment_map_schema() {
  Json evidence = object_schema({{"byteStart", integer_schema(0)}, {"byteEnd", integer_schema(1)}},
                                {"byteStart", "byteEnd"});
  // Every member is required, so a map with nothing to say about stances sends an empty array
  // instead of dropping the key. evidence may be empty as far as the schema goes, but
  // validate_fragment_maps refuses that for a relevant map.
  return object_schema(
      {{"resourceId", resource_id_schema()},
       {"unitId", resource_id_schema()},
       {"fragmentId", resource_id_schema()},
       {"expectedFragmentHash", fragment_hash_schema()},
       {"relevance", enum_schema({"relevant", "no_match"})},
       {"claims", bounded_text_list_schema()},
       {"entities", bounded_text_list_schema()},
       {"stances", bounded_text_list_schema()},
       {"classificationSignals", bounded_text_list_schema()},
       {"counterEvidence", bounded_text_list_schema()},
       {"exclusions", bounded_text_list_schema()},
       {"evidence", {{"type", "array"}, {"maxItems", 4}, {"items", std::move(evidence)}}}},
      {"resourceId", "unitId", "fragmentId", "expectedFragmentHash", "relevance", "claims", "entities",
       "stances", "classificationSignals", "counterEvidence", "exclusions", "evidence"});
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new tool without a schema. A value outside the enumeration falls through to broken_invariant.
Json tool_input_schema(DocumentAgentTool tool) {
  switch (tool) {
    case T::InspectDocument:
      // The required list is empty, so {} is a complete call. The cursor is a number for this
      // tool, but text of up to 256 characters for inspect_resources and inspect_resource.
      return object_schema({{"cursor", integer_schema(0)}, {"limit", integer_schema(1, 16)}}, {});
    case T::ReadBlocks: return object_schema({{"blockIds", id_array_schema()}}, {"blockIds"});
    case T::SearchDocument:
      return object_schema({{"query", text_schema(2048)}, {"limit", integer_schema(1, 20)}}, {"query"});
    case T::SearchSources:
      return object_schema({{"query", text_schema(2048)},
                            {"sourceFileIds", id_array_schema()},
                            {"limit", integer_schema(1, 20)}},
                           {"query", "sourceFileIds"});
    case T::ReadSourceChunks: return object_schema({{"chunkIds", id_array_schema()}}, {"chunkIds"});
    case T::ReadDraft:
      return object_schema(
          {{"blockIds", open_id_list_schema(16)}, {"includeDiffSummary", {{"type", "boolean"}}}}, {});
    case T::ApplyDraftPatch: return apply_draft_patch_schema();
    case T::UpdatePlan: {
      Json step = object_schema(
          {{"step", text_schema(512)}, {"status", enum_schema({"pending", "in_progress", "completed"})}},
          {"step", "status"});
      return object_schema({{"steps", array_of(std::move(step), 1, 8)}}, {"steps"});
    }
    case T::SubmitProposal:
      return object_schema({{"summary", text_schema(4000)}, {"citationIds", open_id_list_schema(32)}},
                           {"summary"});
    case T::FinishWithoutChanges:
      return object_schema({{"reason", text_schema(4000)},
                            {"status", enum_schema({"no_changes_needed", "insufficient_context"})}},
                           {"reason", "status"});
    case T::InspectResources:
      return object_schema({{"cursor", text_schema(256)}, {"limit", integer_schema(1, 16)}}, {});
    case T::InspectResource:
      return object_schema({{"resourceId", resource_id_schema()},
                            {"cursor", text_schema(256)},
                            {"limit", integer_schema(1, 16)}},
                           {"resourceId"});
    case T::SearchResources:
      // resourceIds may be absent or empty, which the tool's description defines as a search over
      // all resources; hence no minItems.
      return object_schema(
          {{"query", text_schema(2048)},
           {"resourceIds",
            {{"type", "array"}, {"maxItems", 16}, {"uniqueItems", true}, {"items", resource_id_schema()}}},
           {"limit", integer_schema(1, 20)}},
          {"query"});
    case T::ReadResourceFragments: {
      Json locator = object_schema({{"resourceId", resource_id_schema()},
                                    {"unitId", resource_id_schema()},
                                    {"fragmentId", resource_id_schema()},
                                    {"expectedFragmentHash", fragment_hash_schema()}},
                                   {"resourceId", "unitId", "fragmentId", "expectedFragmentHash"});
      return object_schema({{"fragments", array_of(std::move(locator), 1, 16)}}, {"fragments"});
    }
    case T::SubmitAnswer: {
      // The two citation forms have different required members and both forbid additional ones, so
      // an item can match only one branch, as oneOf demands. An item that mixes fragmentDigestId
      // with resourceId matches neither.
      Json digest = object_schema({{"fragmentDigestId", fragment_digest_id_schema()}}, {"fragmentDigestId"});
      Json citations = {{"type", "array"},
                        {"maxItems", 64},
                        {"uniqueItems", true},
                        {"items", {{"oneOf", Json::array({exact_citation_schema(), std::move(digest)})}}}};
      return object_schema({{"answer", text_schema(64000)}, {"citations", std::move(citations)}},
                           {"answer", "citations"});
    }
    case T::SubmitFragmentMaps:
      return object_schema({{"results", array_of(document_qa_fragment_map_schema(), 1, 4)}}, {"results"});
    case T::FinalizeCoverageUnits: {
      // Between 1 and 4 digests per unit, and the outer array takes 1 to 4 units, so one call can
      // name at most 16 digests.
      Json digests = array_of(fragment_digest_id_schema(), 1, 4);
      digests["uniqueItems"] = true;
      Json unit = object_schema({{"resourceId", resource_id_schema()},
                                 {"unitId", resource_id_schema()},
                                 {"status", enum_schema({"relevant", "no_match"})},
                                 {"summary", text_schema(96)},
                                 {"fragmentDigestIds", std::move(digests)}},
                                {"resourceId", "unitId", "status", "summary", "fragmentDigestIds"});
      return object_schema({{"results", array_of(std::move(unit), 1, 4)}}, {"results"});
    }
  }
  broken_invariant("registry contains only fixed first-party tools");
}

DocumentAgentToolDefinition tool_definition(DocumentAgentTool tool) {
  // Looking up the row first means a bad enumerator stops in entry_of before a schema is built.
  // The strings are copied, so the definition owns its text.
  const CatalogueEntry& entry = entry_of(tool);
  return DocumentAgentToolDefinition{std::string(entry.name), std::string(entry.description),
                                     json::to_json_text(tool_input_schema(tool))};
}

}  // namespace orvo::core::agent_tools
