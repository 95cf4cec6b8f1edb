/*
 * Checks the resource manifest: the validation rules and their order, the limit on items, title
 * handling, and the strict JSON reader. Most cases start from a valid manifest that
 * ResourceWorkspace::build makes out of a scope and a selection. A test then changes one copy,
 * hashes it again where the hash is not the point, and compares the message from validate. The
 * selection is passed to validate as well, because the manifest's items must agree with it one by
 * one.
 */
#include "core/resource_workspace/resource_manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/resource_workspace/resource_workspace.h"
#include "tests/core/resource_workspace/resource_fixtures.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::resource_workspace {
namespace {

using namespace testing;

// A consistent set of inputs with the manifest built from them. The members are initialized in the
// order they are declared and each uses earlier ones, so moving scope above sources, or manifest
// above selection, would read members that do not exist yet.
struct Built {
  std::vector<model::Document> documents = {doc_of("d", {"alpha", "beta"}), doc_of("e", {"gamma"})};
  std::vector<LoadedSource> sources = {source_of("s", {"one", "two"}),
                                       source_of("f", {}, source::SourceParseStatus::Failed)};
  scope::TaskScope scope = scope_over(documents, sources);
  // The order here fixes the indexes used below: resource 0 is the target d, 1 is document e, 2 is
  // the required source s, and 3 is the optional source f, whose parsing failed.
  ResourceSelection selection =
      ResourceSelection::create(
          scope, "d", ResourceRetrievalPolicy::SearchFirst, std::nullopt,
          {doc_ref("e"), source_ref("s", ResourceRequirement::Required), source_ref("f")}, held())
          .value();
  ResourceManifest manifest =
      ResourceWorkspace::build(scope, selection, documents, sources, held()).value().manifest;
};

TEST(ResourceManifest, ValidationTable) {
  const Built b;
  // Shows that the unchanged manifest passes, so a failure in the table comes from that case's
  // edit.
  ASSERT_OK(b.manifest.validate(b.selection));
  struct Case {
    std::string name;
    std::function<void(ResourceManifest&)> edit;
    // Whether to compute the manifest hash again after the edit. With false, the old hash stays
    // and no longer fits the edited content.
    bool rehash;
    std::string expected;
  };
  // Turns an edit of one item into an edit of the manifest. The index and the function are
  // captured by value because the result is stored in the table and runs after this call has
  // returned.
  const auto item = [](std::size_t i, std::function<void(ResourceManifestItem&)> f) {
    return [i, f](ResourceManifest& m) { f(m.resources[i]); };
  };
  // The expected messages also pin the order of checks. The title with a NUL keeps its old hash
  // and still reports an invalid item, so items are checked before the hash. The hash without a
  // prefix has 64 + 7 = 71 characters, the same length as "sha256:" plus 64 digits, so a length
  // test alone would not catch it. A required reference may be Failed but not Pending or Parsing;
  // an optional one may be any of these three, but not Stale.
  const std::vector<Case> cases = {
      {"version 2", [](auto& m) { m.manifest_version = 2; }, true, ws("Resource Manifest shape is invalid")},
      {"another selection hash", [](auto& m) { m.selection_hash = "sha256:" + hex64('9'); }, true,
       ws("Resource Manifest shape is invalid")},
      {"maxFragmentUtf8Bytes 4095", [](auto& m) { m.fragmentation.max_fragment_utf8_bytes = 4095; }, true,
       ws("Resource Manifest shape is invalid")},
      {"one item too few", [](auto& m) { m.resources.pop_back(); }, true,
       ws("Resource Manifest shape is invalid")},
      {"references swapped", [](auto& m) { std::swap(m.resources[1], m.resources[2]); }, true,
       ws("Resource Manifest item is invalid")},
      {"requirement changed", item(2, [](auto& i) { i.requirement = ResourceRequirement::Optional; }), true,
       ws("Resource Manifest item is invalid")},
      {"role changed", item(1, [](auto& i) { i.role = ResourceRole::Target; }), true,
       ws("Resource Manifest item is invalid")},
      {"resourceId of 64 token bytes", item(1, [](auto& i) { i.resource_id = std::string(64, 'r'); }), true,
       "ok"},
      {"resourceId of 65 bytes", item(1, [](auto& i) { i.resource_id = std::string(65, 'r'); }), true,
       ws("Resource Manifest item is invalid")},
      {"empty resourceId", item(1, [](auto& i) { i.resource_id.clear(); }), true,
       ws("Resource Manifest item is invalid")},
      {"resourceId with a slash", item(1, [](auto& i) { i.resource_id = "r/1"; }), true,
       ws("Resource Manifest item is invalid")},
      {"resourceId with a blank", item(1, [](auto& i) { i.resource_id = "r 1"; }), true,
       ws("Resource Manifest item is invalid")},
      {"parserVersion with a plus", item(0, [](auto& i) { i.parser_version = "v+1"; }), true,
       ws("Resource Manifest item is invalid")},
      {"title of 256 bytes", item(0, [](auto& i) { i.title = std::string(256, 't'); }), true, "ok"},
      {"title of 257 bytes", item(0, [](auto& i) { i.title = std::string(257, 't'); }), true,
       ws("Resource Manifest item is invalid")},
      {"title of blanks", item(0, [](auto& i) { i.title = "   "; }), true,
       ws("Resource Manifest item is invalid")},
      {"title with blanks around", item(0, [](auto& i) { i.title = " x "; }), true, "ok"},
      {"title with a NUL", item(0, [](auto& i) { i.title = std::string("a\0", 2); }), false,
       ws("Resource Manifest item is invalid")},
      {"other content hash algorithm", item(0, [](auto& i) { i.content_hash_algorithm = "sha256"; }), true,
       ws("Resource Manifest item is invalid")},
      {"upper-case content hash", item(0, [](auto& i) { i.content_hash = "sha256:" + hex64('A'); }), true,
       ws("Resource Manifest item is invalid")},
      {"content hash without prefix", item(0, [](auto& i) { i.content_hash = hex64('a') + "1234567"; }), true,
       ws("Resource Manifest item is invalid")},
      {"target pending", item(0, [](auto& i) { i.parse_state = ResourceParseState::Pending; }), true,
       ws("target Resource must be ready")},
      {"target failed with a blank title",
       item(0,
            [](auto& i) {
              // Both the state and the title are wrong here. The item message wins over "target
              // Resource must be ready", so an item's fields are checked before its state.
              i.parse_state = ResourceParseState::Failed;
              i.title = " ";
            }),
       true, ws("Resource Manifest item is invalid")},
      {"required reference failed", item(2, [](auto& i) { i.parse_state = ResourceParseState::Failed; }),
       true, "ok"},
      {"required reference pending", item(2, [](auto& i) { i.parse_state = ResourceParseState::Pending; }),
       true, ws("required Resource is unavailable for this Run")},
      {"required reference parsing", item(2, [](auto& i) { i.parse_state = ResourceParseState::Parsing; }),
       true, ws("required Resource is unavailable for this Run")},
      {"optional reference pending", item(3, [](auto& i) { i.parse_state = ResourceParseState::Pending; }),
       true, "ok"},
      {"optional reference parsing", item(3, [](auto& i) { i.parse_state = ResourceParseState::Parsing; }),
       true, "ok"},
      {"optional reference stale", item(3, [](auto& i) { i.parse_state = ResourceParseState::Stale; }), true,
       ws("required Resource is unavailable for this Run")},
      {"stale first reference before a later invalid one",
       [](auto& m) {
         // Resource 1 fails on its state and resource 3 on its ID. The state error is expected, so
         // each item is checked completely before the next one, not all the fields first and then
         // all the states.
         m.resources[1].parse_state = ResourceParseState::Stale;
         m.resources[3].resource_id.clear();
       },
       true, ws("required Resource is unavailable for this Run")},
      {"title changed without a new hash", item(1, [](auto& i) { i.title = "Other"; }), false,
       ws("Resource Manifest Hash is invalid")},
      {"counts changed without a new hash", item(1, [](auto& i) { i.structure.unit_count = 9; }), false,
       ws("Resource Manifest Hash is invalid")},
      {"counts changed with a new hash", item(1, [](auto& i) { i.structure.unit_count = 9; }), true, "ok"},
      {"upper-case manifest hash",
       [](auto& m) {
         // Starts at 7, the length of "sha256:", so the prefix stays as it was and only the hex
         // digits change case.
         for (std::size_t i = 7; i < m.manifest_hash.size(); ++i) {
           m.manifest_hash[i] =
               static_cast<char>(std::toupper(static_cast<unsigned char>(m.manifest_hash[i])));
         }
       },
       false, ws("Resource Manifest Hash is invalid")},
  };
  for (const Case& c : cases) {
    // Each case edits its own copy, so edits do not add up from one case to the next.
    ResourceManifest m = b.manifest;
    c.edit(m);
    // Without a new hash, an edit that passes the other checks would end in the hash error, and
    // the rows that expect "ok" could not pass.
    if (c.rehash) m.manifest_hash = m.compute_hash().value();
    EXPECT_EQ(error_of(m.validate(b.selection)), c.expected) << c.name;
  }
}

TEST(ResourceManifest, ItemCountBounds) {
  std::vector<model::Document> documents = {doc_of("d", {"x"})};
  std::vector<LoadedSource> sources;
  std::vector<ResourceSelectionReference> references;
  // Sixteen references is the most a selection accepts; together with the target they make the 17
  // items expected below.
  for (int i = 0; i < 16; ++i) {
    sources.push_back(source_of("s" + std::to_string(i), {"c"}));
    references.push_back(source_ref("s" + std::to_string(i)));
  }
  const auto scope = scope_over(documents, sources);
  const auto selection = ResourceSelection::create(scope, "d", ResourceRetrievalPolicy::SearchFirst,
                                                   std::nullopt, references, held())
                             .value();
  const auto workspace = ResourceWorkspace::build(scope, selection, documents, sources, held());
  ASSERT_OK(workspace);
  EXPECT_EQ(workspace->manifest.resources.size(), 17U);
  // The number is the item's index padded to three digits: the last of 17 items has index 16.
  EXPECT_EQ(workspace->manifest.resources.back().resource_id, "r:016");
  // 18 items with a selection of 17 references (which no validated selection has).
  ResourceSelection wide = selection;
  // The selection grows along with the manifest, so 18 items still match 17 references plus a
  // target and a mere comparison of counts would pass. The refusal must come from the upper limit.
  // The copied selection_hash is left alone, so it still equals the one in the manifest.
  wide.references.push_back(source_ref("s0"));
  ResourceManifest m = workspace->manifest;
  m.resources.push_back(m.resources.back());
  m.manifest_hash = m.compute_hash().value();
  EXPECT_EQ(error_of(m.validate(wide)), ws("Resource Manifest shape is invalid"));
}

TEST(ResourceManifest, TitleRuleAndPrefix) {
  EXPECT_EQ(error_of(validate_title(std::string(256, 'a'))), "ok");
  EXPECT_EQ(error_of(validate_title(std::string(257, 'a'))), ws("Resource title is invalid"));
  // U+3000 is the ideographic space. It counts as blank, so the title rule looks beyond ASCII
  // whitespace.
  EXPECT_EQ(error_of(validate_title("\u3000")), ws("Resource title is invalid"));
  std::string wen;
  for (int i = 0; i < 100; ++i) wen += "文";  // 300 bytes
  // The cut falls between characters: 256 bytes would split the 86th three-byte character, so 85 *
  // 3 = 255 bytes remain.
  EXPECT_EQ(manifest_title(wen).size(), 255U);
  // 255 + 1 = 256 bytes just fits, so nothing is cut.
  EXPECT_EQ(manifest_title(wen.substr(0, 255) + "a").size(), 256U);
  EXPECT_EQ(manifest_title("short"), "short");
}

TEST(ResourceManifest, JsonRoundTripAndStrictReader) {
  const Built b;
  const std::string text = resource_manifest_json(b.manifest);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  ASSERT_EQ(text.rfind("{\"manifestVersion\":1,\"manifestHash\":", 0), 0U);
  EXPECT_EQ(parse_resource_manifest(text).value(), b.manifest);
  // The hash is computed again with manifest_hash already filled in and must not change, so that
  // field cannot be part of its own input.
  EXPECT_EQ(b.manifest.compute_hash().value(), b.manifest.manifest_hash);
  // Replaces the first occurrence of a fragment in a fresh copy of the valid JSON. The check on
  // the position shows when a fragment no longer occurs in the writer's output; otherwise a
  // refusal below could not be tied to the intended change.
  const auto swap_once = [&](std::string from, std::string to) {
    std::string t = text;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    t.replace(at, from.size(), to);
    return t;
  };
  // The refused texts differ from valid JSON in one point each: the case of a value, an extra
  // member, a missing member, a repeated member, an unknown unit, and trailing text. Whitespace
  // after the object is accepted.
  EXPECT_FALSE(parse_resource_manifest(swap_once("\"ready\"", "\"Ready\"")));
  EXPECT_FALSE(
      parse_resource_manifest(swap_once("\"outlineAvailable\":true", "\"outlineAvailable\":true,\"x\":1")));
  EXPECT_FALSE(parse_resource_manifest(swap_once("\"maxFragmentUtf8Bytes\":4096,", "")));
  EXPECT_FALSE(
      parse_resource_manifest(swap_once("\"role\":\"target\",", "\"role\":\"target\",\"role\":\"target\",")));
  EXPECT_FALSE(parse_resource_manifest(swap_once("\"unit\":\"blockBatch\"", "\"unit\":\"batch\"")));
  EXPECT_FALSE(parse_resource_manifest(text + "x"));
  EXPECT_TRUE(parse_resource_manifest(text + " \n\t\r"));
  // Keys in another order read to an equal manifest.
  const std::string reordered = swap_once("\"manifestVersion\":1,", "");
  std::string moved = reordered;
  // Inserts before the closing brace, so manifestVersion moves from the first place to the last.
  moved.insert(moved.size() - 1, ",\"manifestVersion\":1");
  EXPECT_EQ(parse_resource_manifest(moved).value(), b.manifest);
}

TEST(ResourceManifest, UnitKindJson) {
  // Both functions work on a complete JSON value, so the quotes belong to the text.
  EXPECT_EQ(unit_kind_json(ResourceUnitKind::BlockBatch), "\"blockBatch\"");
  EXPECT_EQ(parse_unit_kind("\"section\"").value(), ResourceUnitKind::Section);
  EXPECT_FALSE(parse_unit_kind("\"Chunk\""));
}

}  // namespace
}  // namespace orvo::core::resource_workspace
