/*
 * Pins the exact list of tool names a run gets for each tried mix of task scope, resource
 * selection and delivery mode, and the cases where building a registry is refused.
 * registry_outcome folds a registry or its error into one string, so a single equality covers the
 * names, their order and the error code. Scopes come from shared fixtures and are altered before
 * use. The expected lists serve twice: as the result of building from a scope, and as the stored
 * input that for_persisted_scope has to recognise.
 */
#include "core/agent_tools/tool_registry.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/resource_workspace/resource_selection.h"
#include "core/result.h"
#include "tests/core/agent_draft/agent_draft_fixtures.h"

namespace orvo::core::agent_tools {
namespace {

using agent_draft::testing::abc_document;
using agent_draft::testing::edit_scope;
using agent_draft::testing::kDraftClock;
using agent_draft::testing::read_only_scope;
using agent_run::DocumentAgentDeliveryMode;
using resource_workspace::ResourceRetrievalPolicy;
using resource_workspace::ResourceSelection;

// Names are joined by commas in registry order, so a reordered set fails the comparison just as a
// missing name does. A refusal gives its error code instead.
std::string registry_outcome(const ToolResult<DocumentAgentToolRegistry>& result) {
  if (!result) return std::string(tool_input_error_code(result.error()));
  std::string out;
  for (const std::string& name : result->names()) out += (out.empty() ? "" : ",") + name;
  return out;
}

// The schema is filled in for CoverageFirst and left empty for SearchFirst. The clock is the same
// one the tests pass to the registry.
ResourceSelection selection_for(const scope::TaskScope& s, ResourceRetrievalPolicy policy) {
  std::optional<resource_workspace::CoverageSchemaRef> schema;
  if (policy == ResourceRetrievalPolicy::CoverageFirst) {
    schema = resource_workspace::CoverageSchemaRef{resource_workspace::CoverageSchemaId::DocumentQaV1, 1};
  }
  return MUST(ResourceSelection::create(s, "d", policy, schema, {}, kDraftClock));
}

// Works on its own copy, so the caller's scope stays unchanged. The id list and the frozen record
// both name "src"; the two 64-character strings are fillers.
scope::TaskScope with_source_file(scope::TaskScope s) {
  s.read_scope.source_file_ids = {"src"};
  s.read_scope.frozen_source_files = {scope::FrozenSourceFile{
      "src", std::string(64, 'a'), 1, std::string(64, 'b'), source::SourceParseStatus::Ready}};
  return s;
}

// Adjacent literals join without a separator, so each comma has to stand inside the quotes.
constexpr std::string_view kEdit8 =
    "inspect_document,read_blocks,search_document,read_draft,apply_draft_patch,"
    "update_plan,submit_proposal,"
    "finish_without_changes";
// The edit set plus search_sources and read_source_chunks, right after search_document. A literal
// may break inside a name, as it does here, because the pieces are glued together.
constexpr std::string_view kEdit10 =
    "inspect_document,read_blocks,search_document,search_sources,read_source_"
    "chunks,read_draft,apply_draft_patch,"
    "update_plan,submit_proposal,finish_without_changes";
// Four resource tools replace the three document reading tools of the edit set; from read_draft on
// the two lists are the same.
constexpr std::string_view kProposal9 =
    "inspect_resources,inspect_resource,search_resources,read_resource_"
    "fragments,read_draft,apply_draft_patch,"
    "update_plan,submit_proposal,finish_without_changes";
// The same four resource tools, but no draft tools, and submit_answer as the way to end.
constexpr std::string_view kQuestion6 =
    "inspect_resources,inspect_resource,search_resources,read_resource_"
    "fragments,update_plan,submit_answer";
// Differs from the question set through the CoverageFirst policy alone: scope and delivery mode
// are the same in both cases.
constexpr std::string_view kCoverage3 = "submit_fragment_maps,finalize_coverage_units,submit_answer";

TEST(ToolRegistry, FixtureScopesGiveTheFiveSets) {
  const model::Document d = abc_document();
  const scope::TaskScope edit = edit_scope(d);
  const scope::TaskScope answer = read_only_scope(d);
  EXPECT_EQ(registry_outcome(DocumentAgentToolRegistry::for_scope(edit, kDraftClock)), kEdit8);
  EXPECT_EQ(registry_outcome(DocumentAgentToolRegistry::for_scope(with_source_file(edit), kDraftClock)),
            kEdit10);
  // The same edit scope that gave eight document tools gives the resource set here, so the factory
  // called matters as well as the scope.
  EXPECT_EQ(registry_outcome(DocumentAgentToolRegistry::for_resource_workspace(
                edit, selection_for(edit, ResourceRetrievalPolicy::SearchFirst),
                DocumentAgentDeliveryMode::Proposal, kDraftClock)),
            kProposal9);
  EXPECT_EQ(registry_outcome(DocumentAgentToolRegistry::for_resource_workspace(
                answer, selection_for(answer, ResourceRetrievalPolicy::SearchFirst),
                DocumentAgentDeliveryMode::Answer, kDraftClock)),
            kQuestion6);
  EXPECT_EQ(registry_outcome(DocumentAgentToolRegistry::for_resource_workspace(
                answer, selection_for(answer, ResourceRetrievalPolicy::CoverageFirst),
                DocumentAgentDeliveryMode::Answer, kDraftClock)),
            kCoverage3);
}

TEST(ToolRegistry, ScopesOfTheWrongShapeAreRefused) {
  struct Row {
    std::string name;
    std::function<void(scope::TaskScope&)> change;
  };
  const std::vector<Row> rows = {
      {"replaceSelection",
       [](auto& s) { s.document_write_mode = scope::DocumentWriteMode::ReplaceSelection; }},
      {"no write mode", [](auto& s) { s.document_write_mode.reset(); }},
      {"two documents written", [](auto& s) { s.write_scope.note_ids.push_back("e"); }},
      {"not yet frozen", [](auto& s) { s.read_scope.frozen_at = Timestamp::from_unix(1'900'000'000); }},
  };
  // Every row starts from a fresh edit scope, which is accepted unchanged in the test above, so
  // the refusal comes from the row's one change.
  for (const Row& row : rows) {
    scope::TaskScope s = edit_scope(abc_document());
    row.change(s);
    EXPECT_EQ(registry_outcome(DocumentAgentToolRegistry::for_scope(s, kDraftClock)), "TOOL_REGISTRY_INVALID")
        << row.name;
  }
  // An answer run over a scope that may insert or create a draft.
  scope::TaskScope answer = read_only_scope(abc_document());
  // The selection is made while the scope is still read-only and the flag is set afterwards, so
  // the refusal under test comes from the registry and not from creating the selection.
  const ResourceSelection selection = selection_for(answer, ResourceRetrievalPolicy::SearchFirst);
  answer.write_scope.allow_create_draft = true;
  EXPECT_EQ(registry_outcome(DocumentAgentToolRegistry::for_resource_workspace(
                answer, selection, DocumentAgentDeliveryMode::Answer, kDraftClock)),
            "TOOL_REGISTRY_INVALID");
}

// Splits at commas: "a,b" gives "a", then "b". An empty list gives no names.
std::vector<std::string> split_names(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    out.emplace_back(list.substr(0, comma));
    // For the last name find returns npos. Adding 1 to it would wrap to 0 and repeat the same name
    // forever, so the rest is set to empty, which ends the loop.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return out;
}

// A stored list is accepted when it equals, name for name and in order, a set that fits the scope.
// One scope can fit several: the edit scope accepts both kEdit8 and kProposal9, and the stored
// list tells which is meant.
TEST(ToolRegistry, PersistedListsDecideTheTest) {
  const scope::TaskScope edit = edit_scope(abc_document());
  const scope::TaskScope answer = read_only_scope(abc_document());
  struct Row {
    std::string name;
    // Points at a scope local to the test, which has to outlive the rows.
    const scope::TaskScope* scope;
    std::vector<std::string> stored;
    std::string outcome;
  };
  auto reordered = split_names(kEdit8);
  std::swap(reordered[0], reordered[1]);
  auto foreign = split_names(kEdit8);
  // Keeps the length at eight, so a check of the count alone would let this list through.
  foreign.back() = "delete_document";
  const scope::TaskScope edit_with_source = with_source_file(edit);
  const std::vector<Row> rows = {
      {"document-edit set", &edit, split_names(kEdit8), std::string(kEdit8)},
      {"document-edit set, reordered", &edit, reordered, "TOOL_REGISTRY_INVALID"},
      {"document-edit set, foreign name", &edit, foreign, "TOOL_REGISTRY_INVALID"},
      {"eight tools once the scope reads a source", &edit_with_source, split_names(kEdit8),
       "TOOL_REGISTRY_INVALID"},
      {"ten tools without a source", &edit, split_names(kEdit10), "TOOL_REGISTRY_INVALID"},
      {"resource proposal set", &edit, split_names(kProposal9), std::string(kProposal9)},
      {"resource question set", &answer, split_names(kQuestion6), std::string(kQuestion6)},
      {"full-coverage set", &answer, split_names(kCoverage3), std::string(kCoverage3)},
      {"question set on an edit scope", &edit, split_names(kQuestion6), "TOOL_REGISTRY_INVALID"},
      {"empty list", &edit, {}, "TOOL_REGISTRY_INVALID"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(
        registry_outcome(DocumentAgentToolRegistry::for_persisted_scope(*row.scope, row.stored, kDraftClock)),
        row.outcome)
        << row.name;
  }
}

// Names match byte for byte, so a trailing blank or a capital letter is a different name.
// is_terminal does not depend on a registry: submit_answer is terminal although this edit registry
// does not contain it.
TEST(ToolRegistry, ContainsAndTerminal) {
  const auto registry = MUST(DocumentAgentToolRegistry::for_scope(edit_scope(abc_document()), kDraftClock));
  EXPECT_TRUE(registry.contains("read_draft"));
  EXPECT_FALSE(registry.contains("read_draft "));
  EXPECT_FALSE(registry.contains("Read_draft"));
  EXPECT_FALSE(registry.contains("submit_answer"));
  EXPECT_TRUE(is_terminal("submit_answer"));
  EXPECT_TRUE(is_terminal("submit_proposal"));
  EXPECT_TRUE(is_terminal("finish_without_changes"));
  EXPECT_FALSE(is_terminal("apply_draft_patch"));
  EXPECT_FALSE(is_terminal("submit_answer "));
}

}  // namespace
}  // namespace orvo::core::agent_tools
