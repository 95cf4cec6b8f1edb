/*
 * Follows a model's tool call from its name and JSON arguments to a typed invocation, and the
 * typed values back to JSON. A registry built from a list of tools looks up the name first and
 * then reads the arguments into one alternative of a variant, which the tests take out with
 * std::get. The remaining tests call the validators, readers and writers directly, and where both
 * directions exist they check that what is written reads back equal.
 */
#include "core/agent_tools/tool_invocation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/agent_tools/tool_registry.h"
#include "core/json/json_writer.h"

namespace orvo::core::agent_tools {
namespace {

using Json = nlohmann::json;

// Fragment hashes carry the sha256: prefix, whereas block content hashes are the bare 64 digits;
// the two forms are not interchangeable, as the bad hash row of the into_domain test shows.
const std::string kInvocationFragmentHash = "sha256:" + std::string(64, 'a');
const std::string kInvocationContentHash(64, 'b');

DocumentAgentToolRegistry invocation_registry_of(std::vector<DocumentAgentTool> tools) {
  return DocumentAgentToolRegistry{std::move(tools)};
}

// A template because parse_invocation, into_domain and validate_optional_cursor return different
// result types; it needs only a test for success and an error() that tool_input_error_code
// accepts.
template <class R>
std::string invocation_code(const R& result) {
  return result ? std::string("ok") : std::string(tool_input_error_code(result.error()));
}

TEST(ToolInvocation, NamesOutsideTheRegistryAreUnknownBeforeTheArgumentsAreRead) {
  const DocumentAgentToolRegistry registry =
      invocation_registry_of({DocumentAgentTool::ReadBlocks, DocumentAgentTool::SearchDocument});
  struct Row {
    std::string name;
    Json arguments;
    std::string code;
  };
  // The same kind of bad argument, a bare string, gives UNKNOWN_TOOL under a name outside the
  // registry and TOOL_ARGUMENTS_INVALID under one inside it, which shows that the name is decided
  // first. The last row wraps the block list in an outer array: read_blocks does not take its
  // arguments by position.
  const std::vector<Row> rows = {
      {"read_blocks", {{"blockIds", {"b1"}}}, "ok"},
      {"search_sources", {{"query", "x"}, {"sourceFileIds", {"s1"}}}, "UNKNOWN_TOOL"},
      {"Read_blocks", {{"blockIds", {"b1"}}}, "UNKNOWN_TOOL"},
      {"read_blocks ", {{"blockIds", {"b1"}}}, "UNKNOWN_TOOL"},
      {"search_sources", "not even an object", "UNKNOWN_TOOL"},
      {"read_blocks", "not an object", "TOOL_ARGUMENTS_INVALID"},
      {"read_blocks", Json::array({Json::array({"b1"})}), "TOOL_ARGUMENTS_INVALID"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(invocation_code(registry.parse_invocation(make_model_tool_call("c1", row.name, row.arguments))),
              row.code)
        << row.name << " " << row.arguments.dump();
  }
  // With an empty registry even a well-formed call to an existing tool is unknown.
  EXPECT_EQ(invocation_code(invocation_registry_of({}).parse_invocation(
                make_model_tool_call("c1", "read_blocks", Json{{"blockIds", {"b1"}}}))),
            "UNKNOWN_TOOL");
}

// Parsing trims the query in the invocation it returns, not in the call, so the same call can be
// parsed again with the same result.
TEST(ToolInvocation, TheCallIsLeftAsItWas) {
  const DocumentAgentToolRegistry registry = invocation_registry_of({DocumentAgentTool::SearchDocument});
  const Json arguments = {{"query", "  padded  "}};
  const DocumentAgentModelToolCall call = make_model_tool_call("c1", "search_document", arguments, "h");
  const auto first = registry.parse_invocation(call);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<invocation::SearchDocument>(*first).query, "padded");
  EXPECT_EQ(*call.arguments, arguments);
  EXPECT_EQ(invocation_json(*registry.parse_invocation(call)), invocation_json(*first));
}

TEST(ToolInvocation, DraftOperationsBecomeTheDraftsOperationsInOrder) {
  // The two operations arrive in different shapes: the first as an object with named keys, the
  // second as an array read by position as operation, block id, expected hash, kind and markdown.
  const DocumentAgentToolRegistry registry = invocation_registry_of({DocumentAgentTool::ApplyDraftPatch});
  const Json arguments = {
      {"draftRevision", 7},
      {"operations",
       {{{"operation", "replace_block"},
         {"blockId", "b1"},
         {"expectedHash", kInvocationContentHash},
         {"kind", "codeBlock"},
         {"markdown", "int x;"},
         {"properties", {{"language", "cpp"}}}},
        Json::array({"insert_block", "b1", kInvocationContentHash, "paragraph", "**bold**"})}}};
  const auto parsed = registry.parse_invocation(make_model_tool_call("c1", "apply_draft_patch", arguments));
  ASSERT_TRUE(parsed) << tool_input_error_code(parsed.error());
  const agent_draft::DocumentAgentDraftPatch& patch = std::get<invocation::ApplyDraftPatch>(*parsed).patch;
  EXPECT_EQ(patch.draft_revision, 7U);
  ASSERT_EQ(patch.operations.size(), 2U);
  // std::get throws if the variant holds another alternative, so this also checks that
  // replace_block became a replacement and kept its place in the list.
  const auto& replace = std::get<agent_draft::DraftReplaceBlock>(patch.operations[0]);
  EXPECT_EQ(replace.block_id, "b1");
  EXPECT_EQ(replace.expected_hash, kInvocationContentHash);
  EXPECT_EQ(replace.content.kind, model::BlockKind::CodeBlock);
  EXPECT_EQ(replace.content,
            *block_content(model::BlockKind::CodeBlock, "int x;", Json{{"language", "cpp"}}));
  // The same block id argument means the block to replace in one operation and the block to insert
  // after in the other.
  const auto& insert = std::get<agent_draft::DraftInsertBlock>(patch.operations[1]);
  EXPECT_EQ(insert.after_block_id, "b1");
  // The array form gave no properties, and the result equals content built with an empty object.
  EXPECT_EQ(insert.content, *block_content(model::BlockKind::Paragraph, "**bold**", Json::object()));
}

TEST(ToolInvocation, IntoDomainChecksTheIdentifierThenTheHashThenTheContent) {
  struct Row {
    std::string name;
    std::string block_id;
    std::string hash;
    model::BlockKind kind;
    std::string code;
  };
  // Image alone would give TOOL_BLOCK_KIND_UNSUPPORTED, so pairing it with a bad id or a bad hash
  // shows that both are checked before the content. A hash must be exactly 64 lower-case digits
  // without a prefix: upper case, a 65th digit and sha256: are each refused.
  const std::vector<Row> rows = {
      {"valid", "b1", kInvocationContentHash, model::BlockKind::Paragraph, "ok"},
      {"bad id and unwritable kind", "b1 ", kInvocationContentHash, model::BlockKind::Image,
       "TOOL_ARGUMENTS_INVALID"},
      {"bad hash and unwritable kind", "b1", "sha256:" + kInvocationContentHash, model::BlockKind::Image,
       "TOOL_ARGUMENTS_INVALID"},
      {"upper-case hash", "b1", std::string(64, 'B'), model::BlockKind::Paragraph, "TOOL_ARGUMENTS_INVALID"},
      {"65 digits", "b1", kInvocationContentHash + "b", model::BlockKind::Paragraph,
       "TOOL_ARGUMENTS_INVALID"},
      {"unwritable kind", "b1", kInvocationContentHash, model::BlockKind::ThematicBreak,
       "TOOL_BLOCK_KIND_UNSUPPORTED"},
  };
  for (const Row& row : rows) {
    DraftOperationArguments op;
    op.target_block_id = row.block_id;
    op.expected_hash = row.hash;
    op.kind = row.kind;
    op.markdown = "text";
    EXPECT_EQ(invocation_code(into_domain(op)), row.code) << row.name;
  }
}

TEST(ToolInvocation, StoredPlansAreCheckedAgain) {
  using S = DocumentAgentPlanStepStatus;
  struct Row {
    std::string name;
    std::vector<DocumentAgentPlanStep> steps;
    bool valid;
  };
  // A plan holds one to eight steps, and two steps in progress at once are refused. Step text must
  // be trimmed, not blank, free of NUL and at most 512 bytes, so 512 passes and 513 does not.
  const std::vector<Row> rows = {
      {"one step", {{"read", S::Pending}}, true},
      {"empty plan", {}, false},
      {"eight steps", std::vector<DocumentAgentPlanStep>(8, {"s", S::Completed}), true},
      {"nine steps", std::vector<DocumentAgentPlanStep>(9, {"s", S::Completed}), false},
      {"two in progress", {{"a", S::InProgress}, {"b", S::InProgress}}, false},
      {"untrimmed text", {{" read", S::Pending}}, false},
      {"blank text", {{" ", S::Pending}}, false},
      {"NUL", {{std::string("a\0b", 3), S::Pending}}, false},
      {"512 bytes", {{std::string(512, 'a'), S::Pending}}, true},
      {"513 bytes", {{std::string(513, 'a'), S::Pending}}, false},
  };
  for (const Row& row : rows) EXPECT_EQ(validate_plan_steps(row.steps), row.valid) << row.name;
}

TEST(ToolInvocation, FragmentMapsAndUnitsAreWrittenWithEveryKey) {
  // Only five keys are given. The seven lists left out are read as empty and still written as
  // empty arrays, which makes the twelve keys counted below.
  const auto map = read_fragment_map(Json{{"resourceId", "r1"},
                                          {"unitId", "u1"},
                                          {"fragmentId", "f1"},
                                          {"expectedFragmentHash", kInvocationFragmentHash},
                                          {"relevance", "no_match"}});
  ASSERT_TRUE(map);
  // The writer emits keys in its own fixed order, resourceId first, not sorted, so the whole text
  // can be compared.
  EXPECT_EQ(
      fragment_map_json(*map),
      R"({"resourceId":"r1","unitId":"u1","fragmentId":"f1","expectedFragmentHash":")" +
          kInvocationFragmentHash +
          R"(","relevance":"no_match","claims":[],"entities":[],"stances":[],"classificationSignals":[],)"
          R"("counterEvidence":[],"exclusions":[],"evidence":[]})");
  EXPECT_EQ(fragment_map_value(*map).size(), 12U);
  // What is written reads back equal.
  EXPECT_EQ(read_fragment_map(Json::parse(fragment_map_json(*map))), map);

  const DocumentQaUnitFinalize unit{"r1", "u1", DocumentQaUnitStatus::Relevant, "summary", {"fd_1"}};
  EXPECT_EQ(
      unit_finalize_json(unit),
      R"({"resourceId":"r1","unitId":"u1","status":"relevant","summary":"summary","fragmentDigestIds":["fd_1"]})");
  EXPECT_EQ(read_unit_finalize(unit_finalize_value(unit)), unit);
}

TEST(ToolInvocation, CitationsAreWrittenInTheirOwnForms) {
  // A citation is either a coverage digest, written with its id alone, or a fragment with its hash
  // and a byte range. The keys present tell the reader which form it has.
  const std::vector<DocumentAgentAnswerCitation> citations = {
      CoverageDigestCitation{"fd_" + std::string(64, 'c')},
      task::DocumentAgentAnswerCitation{"r1", "u1", "f1", kInvocationFragmentHash, 2, 9},
  };
  // Each citation is appended to the shared writer, so the caller must open and close the array
  // around them before taking the text.
  json::JsonWriter w;
  w.begin_array();
  for (const DocumentAgentAnswerCitation& c : citations) write_answer_citation(w, c);
  w.end_array();
  const std::string text = w.take();
  EXPECT_EQ(text, R"([{"fragmentDigestId":"fd_)" + std::string(64, 'c') +
                      R"("},{"resourceId":"r1","unitId":"u1","fragmentId":"f1","expectedFragmentHash":")" +
                      kInvocationFragmentHash + R"(","byteStart":2,"byteEnd":9}])");
  const Json value = Json::parse(text);
  for (std::size_t i = 0; i < citations.size(); ++i) EXPECT_EQ(read_answer_citation(value[i]), citations[i]);
}

TEST(ToolInvocation, PlanStepsReadAndWriteTheSameForm) {
  const DocumentAgentPlanStep step{"check", DocumentAgentPlanStepStatus::InProgress};
  json::JsonWriter w;
  write_plan_step(w, step);
  const std::string text = w.take();
  EXPECT_EQ(text, R"({"step":"check","status":"in_progress"})");
  EXPECT_EQ(read_plan_step(Json::parse(text)), step);
  // Both keys are required and no others are allowed: a missing status and an extra note each make
  // the read fail.
  EXPECT_FALSE(read_plan_step(Json{{"step", "check"}}));
  EXPECT_FALSE(read_plan_step(Json{{"step", "check"}, {"status", "in_progress"}, {"note", 1}}));
}

TEST(ToolInvocation, FragmentRequestsGoToTheProviderUnchangedInOrder) {
  std::vector<ResourceFragmentToolRequest> requests;
  // The ids are deliberately out of sorted order, so a conversion that sorted them would fail.
  for (const char* id : {"f3", "f1", "f2"}) requests.push_back({"r1", "u1", id, kInvocationFragmentHash});
  const std::vector<ResourceFragmentRequest> provider = to_provider_requests(requests);
  ASSERT_EQ(provider.size(), 3U);
  for (std::size_t i = 0; i < provider.size(); ++i) {
    // The outer parentheses keep the commas inside the braces from being taken as separate macro
    // arguments.
    EXPECT_EQ(provider[i],
              (ResourceFragmentRequest{"r1", "u1", requests[i].fragment_id, kInvocationFragmentHash}));
  }
}

TEST(ToolInvocation, OptionalCursors) {
  struct Row {
    std::string name;
    std::optional<std::string> cursor;
    std::string code;
  };
  // An absent cursor is fine, but an empty one is not. A cursor that is present must have 1 to 256
  // bytes, no blank at either end and no NUL.
  const std::vector<Row> rows = {
      {"absent", std::nullopt, "ok"},
      {"256 bytes", std::string(256, 'c'), "ok"},
      {"257 bytes", std::string(257, 'c'), "TOOL_ARGUMENTS_INVALID"},
      {"empty", std::string(), "TOOL_ARGUMENTS_INVALID"},
      {"leading blank", std::string(" c"), "TOOL_ARGUMENTS_INVALID"},
      {"trailing blank", std::string("c "), "TOOL_ARGUMENTS_INVALID"},
      {"NUL", std::string("c\0d", 3), "TOOL_ARGUMENTS_INVALID"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(invocation_code(validate_optional_cursor(row.cursor)), row.code) << row.name;
}

}  // namespace
}  // namespace orvo::core::agent_tools
