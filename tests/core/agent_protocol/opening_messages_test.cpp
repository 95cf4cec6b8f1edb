/*
 * Checks the two opening messages of a document agent run, a system text and then a user text,
 * built either from a task scope alone or from a resource selection and manifest. Helpers make a
 * scope and a contract that match, a builder turns them into messages, and the tests strip the
 * fixed user prefix and compare the JSON after it with exact text, with jq output and with parsed
 * fields. The contract stores a hash of the scope, so a scope has to be final before its contract
 * is made, or the hash has to be taken again. The golden files and the jq and sha256sum commands
 * must be present when the tests run.
 */
#include "core/agent_protocol/opening_messages.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "core/agent_run/run_contract.h"
#include "core/coverage/coverage_ledger.h"
#include "core/hash/sha256.h"
#include "core/scope/scope_hash.h"
#include "tests/core/coverage/coverage_fixtures.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_paths.h"

namespace orvo::core::agent_protocol::context {
namespace {

namespace rw = resource_workspace;
using coverage::CoverageEntryKind;
using coverage::CoverageEntryState;

std::string opening_golden_path(std::string_view name) {
  return std::string(ORVO_SOURCE_DIR) + "/tests/reference/golden/document_agent/" + std::string(name);
}

// Binary mode keeps the bytes as stored, which the length checks depend on. A file that cannot be
// opened yields an empty string, so a missing fixture shows up as a failed comparison and not as a
// read error.
std::string opening_golden(std::string_view name) {
  std::ifstream file(opening_golden_path(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A write scope over document "d" with Blocks b1 (writable) and b2.
scope::TaskScope opening_scope() {
  scope::TaskScope scope;
  scope.task_id = "task-1";
  // The spaces around the text matter: SingleDocumentTaskData expects them unchanged in "goal", so
  // trimming anywhere on the way would be noticed.
  scope.instruction = "  改写第一段 ";
  scope.level = scope::ScopeLevel::Blocks;
  scope.read_scope.note_ids = {"d"};
  scope.read_scope.block_ids = {"b1", "b2"};
  scope.read_scope.mode = scope::ReadMode::Relevant;
  scope.read_scope.frozen_at = Timestamp::from_unix(1'800'000'000, 0);
  scope.write_scope.note_ids = {"d"};
  // Only b1 is writable while b1 and b2 are readable, so the two lists in the JSON differ and
  // swapping them would fail the test.
  scope.write_scope.block_ids = {"b1"};
  return scope;
}

agent_run::DocumentAgentRunContract opening_contract(const scope::TaskScope& scope) {
  agent_run::DocumentAgentRunContract contract;
  contract.protocol_version = std::string(agent_run::kDocumentLoopV1);
  contract.run_id = "run-1";
  contract.task_id = scope.task_id;
  contract.attempt = 1;
  // The hash is taken from the scope as it is now. A caller that edits the scope afterwards must
  // store a new hash, or the builders refuse the contract.
  contract.scope_hash = scope::scope_hash(scope).value();
  // These come back in the JSON as documentId "d" and baseRevision 7.
  contract.target = {"d", 7};
  contract.budget = agent_run::DocumentAgentBudget::hard_limits();
  return contract;
}

// The JSON after the prefix, as jq reads it, compact and in its key order.
std::string opening_jq(const std::string& data) {
  orvo::testing::TempDirectory dir;
  const auto path = dir.file("data.json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before jq opens it. A named stream could still hold the data in its buffer.
  std::ofstream(path, std::ios::binary) << data;
  // Compact output with sorted keys equals the input plus a newline only if the builder already
  // wrote sorted keys and no spaces, so comparing the two checks the layout as well as the syntax.
  const auto out =
      orvo::testing::run_command("jq -c --sort-keys . " + orvo::testing::shell_quote(path.string()));
  EXPECT_EQ(out.exit_code, 0) << data;
  return out.out;
}

TEST(DocumentAgentOpeningMessages, SystemTextMatchesTheFixture) {
  const std::string fixture = opening_golden("system_text.txt");
  EXPECT_EQ(system_text().size(), 569U);
  EXPECT_EQ(system_text(), fixture);
  const auto sum = orvo::testing::run_command(
      "sha256sum " + orvo::testing::shell_quote(opening_golden_path("system_text.txt")));
  ASSERT_EQ(sum.exit_code, 0);
  // sha256sum prints 64 hex digits and then the file name, so the first 64 characters are the
  // digest. This compares the project's own hash function with an independent tool.
  EXPECT_EQ(hash::sha256_hex(system_text()), sum.out.substr(0, 64));
  EXPECT_EQ(document_user_prefix(), opening_golden("document_prefix.txt"));
  EXPECT_EQ(document_user_prefix().size(), 55U);
  EXPECT_EQ(resource_user_prefix(), opening_golden("resource_prefix.txt"));
  EXPECT_EQ(resource_user_prefix().size(), 121U);
}

TEST(DocumentAgentOpeningMessages, SingleDocumentTaskData) {
  const scope::TaskScope scope = opening_scope();
  const auto messages = initial_messages(opening_contract(scope), scope);
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 2U);
  EXPECT_EQ((*messages)[0], DocumentAgentModelMessage::system(std::string(system_text())));
  const DocumentAgentModelMessage& user = (*messages)[1];
  EXPECT_EQ(user.role, DocumentAgentModelRole::User);
  EXPECT_TRUE(user.tool_calls.empty());
  EXPECT_FALSE(user.tool_call_id);
  ASSERT_TRUE(user.content);
  // The brace is part of the expected start, so nothing may stand between the prefix and the JSON.
  ASSERT_TRUE(user.content->starts_with(std::string(document_user_prefix()) + "{"));
  const std::string data = user.content->substr(document_user_prefix().size());
  // Compared as raw text, which fixes key order, spacing and the unescaped UTF-8 of the goal. The
  // limits 80, 160 and 4 come from hard_limits(), and documentWriteMode is null because the
  // contract sets no mode.
  EXPECT_EQ(
      data,
      R"({"goal":"  改写第一段 ","limits":{"maxModelTurns":80,"maxToolCalls":160,"maxToolCallsPerTurn":4},)"
      R"("scope":{"allowInsertAdjacent":false,"documentWriteMode":null,"readMode":"relevant",)"
      R"("readableBlockIds":["b1","b2"],"sourceFileIds":[],"writableBlockIds":["b1"]},)"
      R"("target":{"baseRevision":7,"documentId":"d"}})");
  // jq ends its output with a newline that the builder does not write.
  EXPECT_EQ(opening_jq(data), data + "\n");
}

TEST(DocumentAgentOpeningMessages, SingleDocumentRefusals) {
  struct Row {
    std::string name;
    // Takes both objects because a change to the scope usually needs a new hash in the contract
    // too.
    std::function<void(agent_run::DocumentAgentRunContract&, scope::TaskScope&)> change;
  };
  const std::vector<Row> rows = {
      {"another task", [](auto& c, auto&) { c.task_id = "task-2"; }},
      {"scope hash off by one character",
       [](auto& c, auto&) { c.scope_hash.back() = c.scope_hash.back() == '0' ? '1' : '0'; }},
      {"empty write scope",
       [](auto& c, auto& s) {
         s.write_scope.note_ids.clear();
         s.write_scope.block_ids.clear();
         // Hashing again keeps the contract in step with the edited scope, so the refusal comes
         // from the empty write scope and not from a stale hash. The rows below do the same.
         c.scope_hash = scope::scope_hash(s).value();
       }},
      {"another document first",
       [](auto& c, auto& s) {
         // The target "d" is still listed, but second, so being somewhere in the write scope is
         // not enough.
         s.write_scope.note_ids = {"e", "d"};
         c.scope_hash = scope::scope_hash(s).value();
       }},
      {"blank instruction",
       [](auto& c, auto& s) {
         // An ASCII space followed by the ideographic space U+3000. A blank check that knew only
         // ASCII whitespace would let this through.
         s.instruction = " \u3000";
         c.scope_hash = scope::scope_hash(s).value();
       }},
      {"instruction with NUL",
       [](auto& c, auto& s) {
         // The explicit length keeps the NUL and the "b"; built from the literal alone, the string
         // would end after "a".
         s.instruction = std::string("a\0b", 3);
         c.scope_hash = scope::scope_hash(s).value();
       }},
  };
  for (const Row& row : rows) {
    // Each row gets a new scope and contract, so one row's edits cannot cause the next row's
    // refusal.
    scope::TaskScope scope = opening_scope();
    agent_run::DocumentAgentRunContract contract = opening_contract(scope);
    row.change(contract, scope);
    EXPECT_FALSE(initial_messages(contract, scope)) << row.name;
  }
  scope::TaskScope scope = opening_scope();
  agent_run::DocumentAgentRunContract contract = opening_contract(scope);
  // The mode belongs to the contract and not to the scope, so the scope hash stays valid and the
  // build succeeds.
  contract.document_write_mode = scope::DocumentWriteMode::EditBlocks;
  const auto messages = initial_messages(contract, scope);
  ASSERT_TRUE(messages);
  EXPECT_NE((*messages)[1].content->find(R"("documentWriteMode":"editBlocks")"), std::string::npos);
}

// A coverage-first workspace over target "d" (two Blocks, the first
// writable) and an optional reference document "r".
coverage::testing::CoverageWorld opening_world() {
  std::vector<model::Document> documents = {rw::testing::doc_of("d", {"first", "second"}),
                                            rw::testing::doc_of("r", {"ref"})};
  coverage::testing::CoverageWorld world({"first", "second"});
  world.documents = documents;
  world.references = {rw::testing::doc_ref("r")};
  world.scope = rw::testing::scope_over(documents);
  // The scope has to be narrowed before the selection and the workspace are created below, because
  // both are built from it.
  world.scope.level = scope::ScopeLevel::Blocks;
  world.scope.write_scope.note_ids = {"d"};
  world.scope.write_scope.block_ids = {"d-b0"};
  world.selection =
      rw::ResourceSelection::create(world.scope, "d", rw::ResourceRetrievalPolicy::CoverageFirst,
                                    rw::testing::qa_schema(), world.references, rw::testing::held())
          .value();
  world.workspace =
      rw::ResourceWorkspace::build_with_document_parser(world.scope, world.selection, documents, {},
                                                        rw::kDocumentBlocksParser, rw::testing::held())
          .value();
  return world;
}

coverage::CoverageLedger opening_ledger(const rw::ResourceManifest& manifest) {
  coverage::CoverageLedger ledger;
  // A fixed value, not computed from the payload. The builder still accepts this ledger and copies
  // the hash into ledgerHash.
  ledger.hash = "sha256:" + std::string(64, 'e');
  // Must name the manifest that is passed along with the ledger; ResourceWorkspaceRefusals shows
  // that another hash is refused.
  ledger.payload.manifest_hash = manifest.manifest_hash;
  ledger.payload.schema = *rw::testing::qa_schema();
  const auto entry = [](CoverageEntryKind kind, CoverageEntryState state) {
    coverage::CoverageLedgerEntry e;
    e.kind = kind;
    e.state = state;
    return e;
  };
  // Three units, one of them Covered, and five fragments, two of them Covered. The summary should
  // therefore read 1 of 3 units and 2 of 5 fragments; the other states count towards the totals
  // only.
  ledger.payload.entries = {
      entry(CoverageEntryKind::Unit, CoverageEntryState::Covered),
      entry(CoverageEntryKind::Fragment, CoverageEntryState::Covered),
      entry(CoverageEntryKind::Fragment, CoverageEntryState::Covered),
      entry(CoverageEntryKind::Unit, CoverageEntryState::Observed),
      entry(CoverageEntryKind::Fragment, CoverageEntryState::Observed),
      entry(CoverageEntryKind::Fragment, CoverageEntryState::Failed),
      entry(CoverageEntryKind::Unit, CoverageEntryState::Skipped),
      entry(CoverageEntryKind::Fragment, CoverageEntryState::InProgress),
  };
  ledger.payload.resource_failures = {{"res-x"}};
  return ledger;
}

TEST(DocumentAgentOpeningMessages, ResourceWorkspaceTaskData) {
  const auto world = opening_world();
  const rw::ResourceManifest& manifest = world.workspace.manifest;
  agent_run::DocumentAgentRunContract contract = opening_contract(world.scope);
  const auto without = initial_resource_messages(contract, world.scope, world.selection, manifest, nullptr,
                                                 rw::testing::held());
  ASSERT_TRUE(without);
  const std::string& content = *(*without)[1].content;
  ASSERT_TRUE(content.starts_with(std::string(resource_user_prefix()) + "{"));
  const std::string data = content.substr(resource_user_prefix().size());
  EXPECT_EQ(opening_jq(data), data + "\n");
  const nlohmann::json value = nlohmann::json::parse(data);
  // Without a ledger the key is still written, with the value null.
  EXPECT_TRUE(value["coverage"].is_null());
  EXPECT_EQ(value["goal"], "read");
  EXPECT_EQ(value["manifestHash"], manifest.manifest_hash);
  EXPECT_EQ(value["selectionHash"], world.selection.selection_hash);
  EXPECT_EQ(value["retrievalPolicy"], "coverageFirst");
  EXPECT_EQ(value["targetResourceId"], manifest.resources[0].resource_id);
  // nlohmann::json sorts object keys by default, so dump() checks names and values but not the
  // order in which they were written. The jq comparison above covers the order.
  EXPECT_EQ(value["write"].dump(),
            R"({"allowInsertAdjacent":false,"documentWriteMode":null,"writableBlockIds":["d-b0"]})");
  ASSERT_EQ(value["resources"].size(), 2U);
  EXPECT_EQ(value["resources"][0]["role"], "target");
  EXPECT_EQ(value["resources"][0]["requirement"], "required");
  EXPECT_EQ(value["resources"][1]["role"], "reference");
  EXPECT_EQ(value["resources"][1]["requirement"], "optional");
  const auto& item = manifest.resources[1];
  // Searches the raw text so that the key order inside a resource is fixed too. Doubled braces are
  // fmt's escape for literal ones, and the counts are read from the manifest so they follow the
  // fixture.
  EXPECT_NE(data.find(fmt::format(
                R"({{"contentHash":"{}","mediaType":"document","parseState":"ready",)"
                R"("requirement":"optional","resourceId":"{}","role":"reference",)"
                R"("structure":{{"fragmentCount":{},"outlineAvailable":{},"unit":"{}","unitCount":{}}},)"
                R"("title":"Title"}})",
                item.content_hash, item.resource_id, item.structure.fragment_count,
                item.structure.outline_available, rw::unit_kind_text(item.structure.unit),
                item.structure.unit_count)),
            std::string::npos)
      << data;
  // This form carries "write" and "targetResourceId" in place of the two keys of the
  // single-document form.
  EXPECT_FALSE(value.contains("scope"));
  EXPECT_FALSE(value.contains("target"));

  // The same system message as the single-document builder.
  EXPECT_EQ((*without)[0].content, std::string(system_text()));

  const coverage::CoverageLedger ledger = opening_ledger(manifest);
  const auto with = initial_resource_messages(contract, world.scope, world.selection, manifest, &ledger,
                                              rw::testing::held());
  ASSERT_TRUE(with);
  const nlohmann::json summary =
      nlohmann::json::parse((*with)[1].content->substr(resource_user_prefix().size()));
  EXPECT_EQ(summary["coverage"].dump(),
            R"({"coveredFragments":2,"coveredUnits":1,"failedResources":1,"ledgerHash":")" + ledger.hash +
                R"(","schema":{"id":"document-qa-v1","version":1},"totalFragments":5,"totalUnits":3})");
}

TEST(DocumentAgentOpeningMessages, ResourceWorkspaceRefusals) {
  const auto world = opening_world();
  const rw::ResourceManifest& manifest = world.workspace.manifest;
  const agent_run::DocumentAgentRunContract contract = opening_contract(world.scope);
  // Reduces a build to whether messages came back, with the scope held fixed, so each check below
  // varies just the contract, selection, manifest or ledger.
  const auto build = [&](const agent_run::DocumentAgentRunContract& c, const rw::ResourceSelection& selection,
                         const rw::ResourceManifest& m, const coverage::CoverageLedger* ledger) {
    return initial_resource_messages(c, world.scope, selection, m, ledger, rw::testing::held()).has_value();
  };
  // The unchanged inputs must build first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(build(contract, world.selection, manifest, nullptr));

  agent_run::DocumentAgentRunContract off_by_one = contract;
  // The last character becomes '1' if it was '0' and '0' otherwise, so the hash differs while its
  // length stays the same.
  off_by_one.scope_hash.back() = off_by_one.scope_hash.back() == '0' ? '1' : '0';
  EXPECT_FALSE(build(off_by_one, world.selection, manifest, nullptr));
  agent_run::DocumentAgentRunContract other_task = contract;
  other_task.task_id = "other";
  EXPECT_FALSE(build(other_task, world.selection, manifest, nullptr));

  coverage::CoverageLedger other_version = opening_ledger(manifest);
  other_version.payload.schema.version = 2;
  EXPECT_FALSE(build(contract, world.selection, manifest, &other_version));
  coverage::CoverageLedger other_manifest = opening_ledger(manifest);
  other_manifest.payload.manifest_hash = "sha256:" + std::string(64, '0');
  EXPECT_FALSE(build(contract, world.selection, manifest, &other_manifest));

  rw::ResourceManifest tampered = manifest;
  // manifest_hash is left alone, so the builder has to notice content that changed under an
  // unchanged hash.
  tampered.resources[1].title = "Changed";
  EXPECT_FALSE(build(contract, world.selection, tampered, nullptr));

  rw::ResourceSelection unhashed = world.selection;
  unhashed.selection_hash = "sha256:" + std::string(64, '0');
  EXPECT_FALSE(build(contract, unhashed, manifest, nullptr));

  // The resource builder does not look at the write scope's documents.
  scope::TaskScope read_only = world.scope;
  read_only.write_scope = {};
  // Made from the emptied scope so that its hash fits. The selection is still the one created over
  // the writable scope, and the builder accepts it.
  agent_run::DocumentAgentRunContract read_only_contract = opening_contract(read_only);
  const auto messages = initial_resource_messages(read_only_contract, read_only, world.selection, manifest,
                                                  nullptr, rw::testing::held());
  ASSERT_TRUE(messages);
  EXPECT_NE((*messages)[1].content->find(R"("writableBlockIds":[])"), std::string::npos);
  // The same pair fails in the single-document builder, which needs the target in the write scope.
  EXPECT_FALSE(initial_messages(read_only_contract, read_only));
}

}  // namespace
}  // namespace orvo::core::agent_protocol::context
