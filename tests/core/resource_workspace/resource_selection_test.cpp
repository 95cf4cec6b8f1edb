/*
 * Checks how a resource selection is hashed, validated against a task scope, and written to and
 * read from JSON. The tests take two routes: create hashes and validates in one go, while base and
 * hashed put together selections that create would refuse, so that validate can be tested
 * directly. Parsing checks the structure of the JSON alone; IDs, hashes and scope membership wait
 * for validate. The last test covers the readers for single IPC arguments.
 */
#include "core/resource_workspace/resource_selection.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "tests/core/resource_workspace/resource_fixtures.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::resource_workspace {
namespace {

using namespace testing;

// Two documents and one source, all readable, with nothing added to the write scope. The scope is
// built from the two lists and must stay declared after them.
struct World {
  std::vector<model::Document> documents = {doc_of("d", {"x"}), doc_of("e", {"y"})};
  std::vector<LoadedSource> sources = {source_of("s", {"z"})};
  scope::TaskScope scope = scope_over(documents, sources);
};

// A hashed selection over the world's target "d", made without validation.
ResourceSelection hashed(ResourceSelection selection) {
  selection.selection_hash = selection.compute_hash().value();
  return selection;
}

// Version, policy and schema keep their defaults, which the JSON test below shows as version 1,
// searchFirst and no schema. The hash is not set; pass the result through hashed before expecting
// validate to succeed.
ResourceSelection base(std::vector<ResourceSelectionReference> references = {}) {
  ResourceSelection s;
  s.target = {ResourceObjectRef::document("d"), ResourceRequirement::Required};
  s.references = std::move(references);
  return s;
}

TEST(ResourceSelection, ValidationTableReportsTheFirstFailure) {
  const World w;
  const std::string id256(256, 'i');
  // All sixteen are the same on purpose. The number is allowed, so validation gets as far as the
  // uniqueness check; a seventeenth is refused earlier, by the shape check.
  std::vector<ResourceSelectionReference> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(source_ref("s"));
  struct Case {
    std::string name;
    std::function<void(ResourceSelection&)> edit;
    bool rehash;
    std::string expected;
  };
  // A target outside the read scope is reported as outside the write scope, while a reference gets
  // the read scope message. Uniqueness goes by kind and ID together: source file d does not clash
  // with document d and fails only because it cannot be read. In the row with two equal unreadable
  // references, the first fails on the read scope before the second can count as a duplicate, so
  // references are checked one at a time and in order.
  const std::vector<Case> cases = {
      {"valid, no references", [](auto&) {}, true, "ok"},
      {"valid with a document and a source",
       [](auto& s) {
         s.references = {doc_ref("e"), source_ref("s")};
       },
       true, "ok"},
      {"source reference named like the target", [](auto& s) { s.references = {source_ref("d")}; }, true,
       "source file d is outside the task read scope"},
      {"version 2", [](auto& s) { s.selection_version = 2; }, true,
       ws("Resource Selection shape is invalid")},
      {"optional target", [](auto& s) { s.target.requirement = ResourceRequirement::Optional; }, true,
       ws("Resource Selection shape is invalid")},
      {"17 references",
       [&](auto& s) {
         s.references = sixteen;
         s.references.push_back(source_ref("s"));
       },
       true, ws("Resource Selection shape is invalid")},
      {"16 duplicate references get past the shape", [&](auto& s) { s.references = sixteen; }, true,
       ws("Resource Selection objects must be unique")},
      {"searchFirst with a schema", [](auto& s) { s.coverage_schema = qa_schema(); }, true,
       ws("retrieval policy and Coverage Schema do not match")},
      {"coverageFirst without a schema",
       [](auto& s) { s.retrieval_policy = ResourceRetrievalPolicy::CoverageFirst; }, true,
       ws("retrieval policy and Coverage Schema do not match")},
      {"coverageFirst with version 2",
       [](auto& s) {
         // The coverageFirst policy needs a schema, and the schema's ID and version must be
         // registered together: DocumentQaV1 exists, but not with version 2.
         s.retrieval_policy = ResourceRetrievalPolicy::CoverageFirst;
         s.coverage_schema = CoverageSchemaRef{CoverageSchemaId::DocumentQaV1, 2};
       },
       true, ws("Coverage Schema version is not registered")},
      {"coverageFirst team-weekly v1",
       [](auto& s) {
         s.retrieval_policy = ResourceRetrievalPolicy::CoverageFirst;
         s.coverage_schema = CoverageSchemaRef{CoverageSchemaId::TeamWeeklyV1, 1};
       },
       true, "ok"},
      {"coverageFirst annual-summary v1",
       [](auto& s) {
         s.retrieval_policy = ResourceRetrievalPolicy::CoverageFirst;
         s.coverage_schema = CoverageSchemaRef{CoverageSchemaId::AnnualSummaryV1, 1};
       },
       true, "ok"},
      {"blank target id", [](auto& s) { s.target.object.id = " \t"; }, true,
       ws("Resource object ID is invalid")},
      {"blank source-file target: the ID test comes first",
       [](auto& s) { s.target.object = ResourceObjectRef::source_file(" "); }, true,
       ws("Resource object ID is invalid")},
      {"source-file target", [](auto& s) { s.target.object = ResourceObjectRef::source_file("s"); }, true,
       ws("Resource Selection target must be a document")},
      {"target outside the read scope", [](auto& s) { s.target.object.id = "zz"; }, true,
       "document zz is outside the task write scope"},
      {"reference repeats the target", [](auto& s) { s.references = {doc_ref("d")}; }, true,
       ws("Resource Selection objects must be unique")},
      {"unreadable duplicates fail on the first",
       [](auto& s) {
         s.references = {doc_ref("q"), doc_ref("q")};
       },
       true, "document q is outside the task read scope"},
      {"duplicate that is also unreadable",
       [](auto& s) {
         s.references = {source_ref("s"), source_ref("s")};
       },
       true, ws("Resource Selection objects must be unique")},
      {"unreadable first reference before an invalid second",
       [](auto& s) {
         // The second ID is blank and would fail the ID check, but the first reference is already
         // refused for its scope.
         s.references = {doc_ref("q"), doc_ref(" ")};
       },
       true, "document q is outside the task read scope"},
      {"reference id of 257 bytes", [&](auto& s) { s.references = {doc_ref(id256 + "x")}; }, true,
       ws("Resource object ID is invalid")},
      {"reference id of 256 bytes passes the id test", [&](auto& s) { s.references = {doc_ref(id256)}; },
       true, "document " + id256 + " is outside the task read scope"},
      {"NUL in a reference id", [](auto& s) { s.references = {doc_ref(std::string("a\0b", 3))}; }, false,
       ws("Resource object ID is invalid")},
      {"upper-case hash",
       [](auto& s) {
         // Everything is raised to upper case and the prefix is then put back, so the hash differs
         // from a valid one only in the case of its hex digits.
         s.selection_hash = s.compute_hash().value();
         for (auto& c : s.selection_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         s.selection_hash.replace(0, 7, "sha256:");
       },
       false, ws("Resource Selection Hash is invalid")},
      {"hash of another selection",
       [](auto& s) {
         // The hash is well formed and correct for a selection that refers to e, while s has no
         // references. Only computing it again can reveal the difference.
         ResourceSelection other = s;
         other.references = {doc_ref("e")};
         s.selection_hash = other.compute_hash().value();
       },
       false, ws("Resource Selection Hash is invalid")},
  };
  for (const Case& c : cases) {
    ResourceSelection s = base();
    c.edit(s);
    // The row with a NUL in an ID must skip this: such a selection cannot be canonicalized, so
    // there would be no hash to take the value of.
    if (c.rehash) s = hashed(s);
    EXPECT_EQ(error_of(s.validate(w.scope, held())), c.expected) << c.name;
  }
}

TEST(ResourceSelection, TargetAgainstTheWriteScope) {
  const World w;
  // Scopes from the real builders, with the other document made readable too.
  const auto readable = [&](scope::TaskScope s) {
    for (const auto& d : w.documents) {
      if (std::find(s.read_scope.note_ids.begin(), s.read_scope.note_ids.end(), d.id) !=
          s.read_scope.note_ids.end()) {
        continue;
      }
      s.read_scope.note_ids.push_back(d.id);
      s.read_scope.frozen_documents.push_back({d.id, d.revision});
      for (const auto& b : d.blocks) {
        s.read_scope.block_ids.push_back(b.id);
        s.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
      }
    }
    return s;
  };
  // A scope built for the first block of one document, so that document is the one it may write.
  // It needs a document with at least one block.
  const auto blocks_of = [&](const model::Document& d) {
    return readable(scope::TaskScope::for_document_blocks("t", "i", d, {d.blocks[0].id}, held()).value());
  };
  struct Case {
    std::string name;
    scope::TaskScope scope;
    std::string expected;
  };
  // Starts from a scope that may write d and adds e. The target d is among the write documents but
  // is still refused, because it must be the only one.
  scope::TaskScope two_writes = blocks_of(w.documents[0]);
  two_writes.write_scope.note_ids.push_back("e");
  scope::TaskScope draft = w.scope;
  draft.write_scope.allow_create_draft = true;
  scope::TaskScope write_blocks = w.scope;
  // This is the ID doc_of gives the first block of d, so the block does belong to the target; what
  // is absent is the write document.
  write_blocks.write_scope.block_ids = {"d-b0"};
  const std::vector<Case> cases = {
      {"read-only", w.scope, "ok"},
      {"the target is the write document", blocks_of(w.documents[0]), "ok"},
      {"another write document", blocks_of(w.documents[1]), "document d is outside the task write scope"},
      {"two write documents", two_writes, "document d is outside the task write scope"},
      {"draft creation without a write document", draft, "document d is outside the task write scope"},
      {"write Blocks without a write document", write_blocks, "document d is outside the task write scope"},
  };
  // Counts the cases that get as far as the selection's own rule.
  int checked = 0;
  for (const Case& c : cases) {
    const ResourceSelection s = hashed(base());
    // Uses kT0, the same time held() returns, so this check and the one inside validate see the
    // same moment.
    const auto snapshot = c.scope.validate_task_snapshot(kT0);
    if (!snapshot) {
      // The scope refuses this shape itself; the selection passes its error on.
      EXPECT_EQ(error_of(s.validate(c.scope, held())), snapshot.error().message()) << c.name;
      continue;
    }
    ++checked;
    EXPECT_EQ(error_of(s.validate(c.scope, held())), c.expected) << c.name;
  }
  // Keeps the test from passing with little checked: if the scope refused most of these shapes
  // itself, the loop would hardly compare any of the expected messages.
  EXPECT_GE(checked, 3);
}

TEST(ResourceSelection, CreateHashesBeforeValidating) {
  const World w;
  // The caller passes only the target's ID; create makes it a required document reference and
  // fills in the hash.
  auto made = ResourceSelection::create(w.scope, "d", ResourceRetrievalPolicy::SearchFirst, std::nullopt,
                                        {doc_ref("e"), source_ref("s")}, held());
  ASSERT_OK(made);
  EXPECT_EQ(made->selection_hash, made->compute_hash().value());
  EXPECT_EQ(made->target.requirement, ResourceRequirement::Required);

  // The hash is computed before the IDs are checked, so a NUL shows up as a canonicalization error
  // and not as an invalid ID.
  auto nul = ResourceSelection::create(w.scope, "d", ResourceRetrievalPolicy::SearchFirst, std::nullopt,
                                       {doc_ref(std::string("e\0", 2))}, held());
  EXPECT_EQ(error_of(nul), ws("Resource Selection cannot be canonicalized"));

  // Read back from storage, the same selection fails on its ID.
  ResourceSelection stored = base({doc_ref(std::string("e\0", 2))});
  // Well formed but not computed, as this selection cannot be hashed. It does no harm here because
  // the ID check comes before the hash check.
  stored.selection_hash = "sha256:" + hex64('0');
  // The NUL survives writing and reading, so parsing succeeds and it is validate that has to
  // refuse the ID.
  const auto text = resource_selection_json(stored);
  const auto back = parse_resource_selection(text);
  ASSERT_OK(back);
  EXPECT_EQ(error_of(back->validate(w.scope, held())), ws("Resource object ID is invalid"));
}

TEST(ResourceSelection, IdsKeepTheirWhitespaceAndOrderChangesTheHash) {
  // Surrounding blanks are allowed and belong to the ID; only an ID made up entirely of whitespace
  // is refused, including U+3000. The upper limit is 256 bytes.
  EXPECT_TRUE(valid_local_id(" a "));
  EXPECT_TRUE(valid_local_id(std::string(256, 'x')));
  EXPECT_FALSE(valid_local_id(std::string(257, 'x')));
  EXPECT_FALSE(valid_local_id("\u3000 \n"));
  EXPECT_FALSE(valid_local_id(std::string("a\0", 2)));
  EXPECT_FALSE(valid_local_id(""));
  // The order of references goes into the hash, so sorting them would turn a selection into a
  // different one.
  const auto ab = base({doc_ref("a"), doc_ref("b")}).compute_hash().value();
  const auto ba = base({doc_ref("b"), doc_ref("a")}).compute_hash().value();
  EXPECT_NE(ab, ba);
  ResourceSelection s = base({doc_ref("a")});
  const auto before = s.compute_hash().value();
  // The stored hash must not feed into the computed one. Otherwise validate could not compute it
  // again from a selection that already carries its hash.
  s.selection_hash = "sha256:" + hex64('f');
  EXPECT_EQ(s.compute_hash().value(), before);
}

TEST(ResourceSelection, JsonWritesDeclaredOrderAndReadsStrictly) {
  ResourceSelection s = base({source_ref("s", ResourceRequirement::Required)});
  s.selection_hash = "sha256:" + hex64('1');
  // Without a schema, the coverageSchema member is left out altogether. The policy members written
  // below put null in the same situation, so the two forms are not interchangeable.
  EXPECT_EQ(
      resource_selection_json(s),
      "{\"selectionVersion\":1,\"selectionHash\":\"sha256:" + hex64('1') +
          "\",\"retrievalPolicy\":\"searchFirst\",\"target\":{\"object\":{\"kind\":\"document\",\"noteId\":"
          "\"d\"},\"requirement\":\"required\"},\"references\":[{\"object\":{\"kind\":\"source-file\","
          "\"sourceFileId\":\"s\"},\"requirement\":\"required\"}]}");
  json::JsonWriter preflight;
  // write_selection_policy_members writes members only, so the caller has to open and close the
  // object around it.
  preflight.begin_object();
  write_selection_policy_members(preflight, s);
  preflight.end_object();
  EXPECT_EQ(preflight.text(), "{\"retrievalPolicy\":\"searchFirst\",\"coverageSchema\":null}");

  // Policy and schema change together, since validate refuses coverageFirst without a schema.
  s.retrieval_policy = ResourceRetrievalPolicy::CoverageFirst;
  s.coverage_schema = qa_schema();
  const std::string text = resource_selection_json(s);
  EXPECT_NE(text.find("\"coverageSchema\":{\"id\":\"document-qa-v1\",\"version\":1}"), std::string::npos);
  EXPECT_EQ(parse_resource_selection(text).value(), s);

  // Not a real hash, yet the accepted rows below contain it: the reader takes any string here and
  // leaves its form to validate.
  const std::string h = "\"selectionHash\":\"x\"";
  // The ID stands before the kind, so the reader cannot rely on seeing the kind first to know
  // which ID member to expect.
  const std::string target =
      "\"target\":{\"object\":{\"noteId\":\"d\",\"kind\":\"document\"},\"requirement\":\"required\"}";
  const auto wrap = [&](std::string members) { return "{\"selectionVersion\":1," + h + "," + members + "}"; };
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // Extra members are refused in the selection, in the target, in a reference and in its object,
  // but tolerated inside coverageSchema. A null schema reads like an absent one. The version
  // 4294967296 is 2^32, one more than 32 bits can hold; cut down to 32 bits it would become 0, so
  // the reader has to refuse it.
  const std::vector<Case> cases = {
      {"kind after the id", wrap("\"retrievalPolicy\":\"searchFirst\"," + target + ",\"references\":[]"),
       true},
      {"null schema",
       wrap("\"retrievalPolicy\":\"searchFirst\",\"coverageSchema\":null," + target + ",\"references\":[]"),
       true},
      {"schema with an extra member",
       wrap("\"retrievalPolicy\":\"coverageFirst\",\"coverageSchema\":{\"id\":\"document-qa-v1\",\"version\":"
            "1,\"x\":2}," +
            target + ",\"references\":[]"),
       true},
      {"extra member", wrap("\"retrievalPolicy\":\"searchFirst\"," + target + ",\"references\":[],\"x\":1"),
       false},
      {"extra member in the target",
       wrap("\"retrievalPolicy\":\"searchFirst\",\"target\":{\"object\":{\"kind\":\"document\",\"noteId\":"
            "\"d\"},"
            "\"requirement\":\"required\",\"x\":1},\"references\":[]"),
       false},
      {"extra member in an object",
       wrap("\"retrievalPolicy\":\"searchFirst\",\"target\":{\"object\":{\"kind\":\"document\",\"noteId\":"
            "\"d\","
            "\"sourceFileId\":\"s\"},\"requirement\":\"required\"},\"references\":[]"),
       false},
      {"extra member in a reference",
       wrap("\"retrievalPolicy\":\"searchFirst\"," + target +
            ",\"references\":[{\"object\":{\"kind\":\"document\",\"noteId\":\"e\"},\"requirement\":"
            "\"optional\",\"y\":0}]"),
       false},
      {"unknown kind",
       wrap("\"retrievalPolicy\":\"searchFirst\",\"target\":{\"object\":{\"kind\":\"file\",\"noteId\":\"d\"},"
            "\"requirement\":\"required\"},\"references\":[]"),
       false},
      {"repeated member",
       wrap("\"retrievalPolicy\":\"searchFirst\",\"retrievalPolicy\":\"searchFirst\"," + target +
            ",\"references\":[]"),
       false},
      {"policy in another case", wrap("\"retrievalPolicy\":\"SearchFirst\"," + target + ",\"references\":[]"),
       false},
      {"missing references", wrap("\"retrievalPolicy\":\"searchFirst\"," + target), false},
      {"trailing text", wrap("\"retrievalPolicy\":\"searchFirst\"," + target + ",\"references\":[]") + " x",
       false},
      {"version above 32 bits",
       "{\"selectionVersion\":4294967296," + h + ",\"retrievalPolicy\":\"searchFirst\"," + target +
           ",\"references\":[]}",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_resource_selection(c.text).has_value(), c.accepted) << c.name;
  }
}

TEST(ResourceSelection, IpcArguments) {
  // Parses the text and hands over the address of the node, which lives until the lambda returns.
  // A null pointer, used directly further down, stands for an argument that was not sent.
  const auto policy = [](std::string_view text) {
    const auto node = json::parse(text).value();
    return read_retrieval_policy_argument(&node);
  };
  EXPECT_EQ(policy("\"coverageFirst\"").value(), ResourceRetrievalPolicy::CoverageFirst);
  EXPECT_FALSE(policy("\"relevant\""));
  // The policy is required: JSON null and an absent argument are both errors.
  EXPECT_FALSE(policy("null"));
  EXPECT_FALSE(read_retrieval_policy_argument(nullptr));
  const auto schema = [](std::string_view text) {
    const auto node = json::parse(text).value();
    return read_coverage_schema_argument(&node);
  };
  // The schema is optional, so null and an absent argument both succeed with no value. A value
  // that is present must still be an object with a known ID; a bare string is refused.
  EXPECT_EQ(schema("null").value(), std::nullopt);
  EXPECT_EQ(read_coverage_schema_argument(nullptr).value(), std::nullopt);
  EXPECT_EQ(schema("{\"id\":\"document-qa-v1\",\"version\":1}").value(), qa_schema());
  EXPECT_FALSE(schema("{\"id\":\"qa\",\"version\":1}"));
  EXPECT_FALSE(schema("\"document-qa-v1\""));
}

}  // namespace
}  // namespace orvo::core::resource_workspace
