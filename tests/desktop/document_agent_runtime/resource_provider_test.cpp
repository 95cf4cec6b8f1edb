#include "desktop/document_agent_runtime/resource_provider.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "tests/desktop/document_agent_runtime/resource_provider_fixture.h"

namespace orvo::desktop::document_agent_runtime {
namespace {

namespace rw = core::resource_workspace;

class ResourceProviderTest : public testing::ResourceProviderStoreTest {
 protected:
  // Ids are padded to two digits ("d00", "d01", up to "d16" for 17 documents), so sorting them as
  // text gives the same order as counting. Titles are not padded: index 1 becomes "Doc 1", which
  // the JSON check below spells out.
  static std::vector<storage::testing::DocumentSpec> numbered_docs(std::size_t count) {
    std::vector<storage::testing::DocumentSpec> specs;
    for (std::size_t i = 0; i < count; ++i) {
      specs.push_back(
          {.id = fmt::format("d{:02}", i), .title = fmt::format("Doc {}", i), .paragraphs = {"text"}});
    }
    return specs;
  }
};

TEST_F(ResourceProviderTest, CursorsDecodeOnlyTheIssuedForm) {
  struct Case {
    std::optional<std::string> cursor;
    std::optional<std::uint64_t> offset;
  };
  // No cursor means offset 0, and a leading plus is accepted as the same number. The largest
  // accepted value is the 64-bit maximum; the number one above it must be refused and not wrap to
  // 0. Trailing characters, a minus sign, a bare prefix and another prefix are refused too.
  const std::vector<Case> cases = {
      {std::nullopt, 0},
      {"c:16", 16},
      {"c:+16", 16},
      {"c:0", 0},
      {"c:18446744073709551615", UINT64_MAX},
      {"c:", std::nullopt},
      {"c:-1", std::nullopt},
      {"c:16a", std::nullopt},
      {"x:1", std::nullopt},
      {"c:+", std::nullopt},
      {"c:18446744073709551616", std::nullopt},
      {"c:" + std::string(255, '1'), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto out = decode_cursor(c.cursor ? std::optional<std::string_view>(*c.cursor) : std::nullopt);
    if (c.offset) {
      // Comparing the whole result with a plain value also covers failure: a result holding an
      // error never equals an offset.
      EXPECT_EQ(out, *c.offset) << c.cursor.value_or("(none)");
    } else {
      EXPECT_EQ(out.error(), DocumentAgentResourceError::InvalidRequest) << c.cursor.value_or("(none)");
    }
  }
}

TEST_F(ResourceProviderTest, DescribePagesTheManifest) {
  // A selection holds at most 17 resources (the target and 16 references).
  seed(numbered_docs(17));
  auto p = provider();
  const auto first = VALUE_OR_FAIL(p.describe(std::nullopt, 16));
  // Offsets count resources from 0: a page of 16 out of 17 covers 0 to 15, so the next cursor is
  // 16 and the second page holds the one that is left.
  ASSERT_EQ(first.resources.size(), 16U);
  EXPECT_EQ(first.next_cursor, "c:16");
  const auto last = VALUE_OR_FAIL(p.describe("c:16", 16));
  EXPECT_EQ(last.resources.size(), 1U);
  // On the last page the key is left out of the JSON altogether, not written as null.
  EXPECT_FALSE(resource_page_json(last).contains("nextCursor"));
  EXPECT_EQ(VALUE_OR_FAIL(p.describe("c:+16", 16)), last);
  // An offset equal to the count is a valid empty page, while one past it ("c:18" for 17
  // resources) is an invalid request. This boundary must not move by one in either direction.
  const auto empty = VALUE_OR_FAIL(p.describe("c:17", 16));
  EXPECT_TRUE(empty.resources.empty());
  EXPECT_FALSE(empty.next_cursor.has_value());
  for (const std::string_view bad : {"c:18", "c:", "c:-1", "c:16a", "x:1"}) {
    EXPECT_EQ(p.describe(bad, 16).error(), DocumentAgentResourceError::InvalidRequest) << bad;
  }
  const nlohmann::json description = resource_description_json(first.resources[1]);
  // Comparing dumped text works because nlohmann's default object type keeps its keys sorted. The
  // outline flag is copied from the description itself, so this check fixes how it is written, not
  // its value.
  EXPECT_EQ(description.dump(),
            R"({"mediaType":"document","parseState":"ready","requirement":"optional","resourceId":")" +
                first.resources[1].resource_id +
                R"(","role":"reference","structure":{"fragmentCount":1,"outlineAvailable":)" +
                (first.resources[1].structure.outline_available ? "true" : "false") +
                R"(,"unit":"blockBatch","unitCount":1},"title":"Doc 1"})");
}

TEST_F(ResourceProviderTest, LimitsAreCheckedBeforeStorage) {
  seed(numbered_docs(2));
  // The provider has to exist before the table is renamed, since the calls below need one that was
  // built from a readable store.
  auto p = provider();
  // Every later storage read fails from here on.
  sql("ALTER TABLE blocks RENAME TO blocks_gone");
  // 0 and 17 sit just outside the accepted page limits of 1 to 16.
  for (const std::size_t limit : {0U, 17U}) {
    EXPECT_EQ(p.describe(std::nullopt, limit).error(), DocumentAgentResourceError::InvalidRequest);
    EXPECT_EQ(p.inspect("r:000", std::nullopt, limit).error(), DocumentAgentResourceError::InvalidRequest);
  }
  EXPECT_EQ(p.search({}, "  \n", 5).error(), DocumentAgentResourceError::InvalidRequest);
  EXPECT_EQ(p.search({}, "x", 0).error(), DocumentAgentResourceError::InvalidRequest);
  EXPECT_EQ(p.search({}, "x", 21).error(), DocumentAgentResourceError::InvalidRequest);
  // One byte over the accepted query length; the line above does the same for the hit limit, where
  // 20 is still accepted.
  EXPECT_EQ(p.search({}, std::string(2049, 'x'), 5).error(), DocumentAgentResourceError::InvalidRequest);
  EXPECT_EQ(p.read({}).error(), DocumentAgentResourceError::InvalidRequest);
  EXPECT_EQ(p.read(std::vector<ResourceFragmentRequest>(17)).error(),
            DocumentAgentResourceError::InvalidRequest);
  // The control for this test: a valid call does reach the broken table and reports storage. The
  // InvalidRequest answers above therefore came from checks made before any such read.
  EXPECT_EQ(p.describe(std::nullopt, 16).error(), DocumentAgentResourceError::StorageUnavailable);
}

TEST_F(ResourceProviderTest, InspectChecksTheResourceBeforeTheCursor) {
  seed({{.id = "t", .title = "T", .paragraphs = {"one", "two"}}});
  auto p = provider();
  // Both arguments are wrong here, and the unknown resource decides the error.
  EXPECT_EQ(p.inspect("r:999", "garbage", 16).error(), DocumentAgentResourceError::NotFound);
  const auto page = VALUE_OR_FAIL(p.inspect("r:000", std::nullopt, 16));
  // Two short paragraphs share one unit, so "c:2" below lies past the end of the list.
  ASSERT_EQ(page.units.size(), 1U);
  EXPECT_EQ(page.units[0], unit_description(p.workspace().items[0].units[0]));
  EXPECT_EQ(p.inspect("r:000", "c:2", 16).error(), DocumentAgentResourceError::InvalidRequest);
}

TEST_F(ResourceProviderTest, SearchMatchesLiterallyInWorkspaceOrder) {
  const std::string long_text = std::string(300, 'x') + "MATCH-TEN!" + std::string(300, 'y');
  const std::string near_text = std::string(20, 'x') + "MATCH-TEN!" + std::string(300, 'y');
  seed({{.id = "t", .title = "T", .paragraphs = {"Brown fox, brown dog, brown cat"}},
        {.id = "u", .title = "U", .paragraphs = {"ÄRGER 张三 Abc"}},
        {.id = "v", .title = "V", .paragraphs = {long_text}},
        {.id = "w", .title = "W", .paragraphs = {near_text}}});
  auto p = provider();
  const auto& ws = p.workspace();

  // Spaces around the query are trimmed, and ASCII letters match in either case. The text holds
  // the word three times but gives a single hit, placed at its first occurrence; the length of 5
  // bytes is that of the trimmed query.
  const auto brown = VALUE_OR_FAIL(p.search({}, " brown ", 20));
  ASSERT_EQ(brown.size(), 1U);
  const std::string& brown_text = ws.items[0].units[0].fragments[0].text;
  EXPECT_EQ(brown[0].byte_start, brown_text.find("Brown"));
  EXPECT_EQ(brown[0].byte_end - brown[0].byte_start, 5U);
  EXPECT_EQ(brown[0].excerpt, brown_text);

  // Case is ignored only for a query that is wholly ASCII. One other character makes the whole
  // comparison exact, which is why "abc" after the Chinese characters does not find "Abc".
  EXPECT_TRUE(VALUE_OR_FAIL(p.search({}, "Ärger", 20)).empty());
  EXPECT_EQ(VALUE_OR_FAIL(p.search({}, "ÄRGER", 20)).size(), 1U);
  EXPECT_TRUE(VALUE_OR_FAIL(p.search({}, "张三 abc", 20)).empty());
  EXPECT_EQ(VALUE_OR_FAIL(p.search({}, "张三 Abc", 20)).size(), 1U);
  // The whole query or nothing: words that occur apart are no match.
  EXPECT_TRUE(VALUE_OR_FAIL(p.search({}, "fox dog", 20)).empty());
  EXPECT_TRUE(VALUE_OR_FAIL(p.search({}, "Abc 张三", 20)).empty());

  // A resource filter that repeats an id is refused with the same error as one naming an unknown
  // id. An empty filter searches the whole workspace.
  const std::vector<std::string> twice = {"r:000", "r:000"};
  EXPECT_EQ(p.search(twice, "brown", 5).error(), DocumentAgentResourceError::NotFound);
  const std::vector<std::string> unknown = {"r:009"};
  EXPECT_EQ(p.search(unknown, "brown", 5).error(), DocumentAgentResourceError::NotFound);
  const std::vector<std::string> only_u = {"r:001"};
  EXPECT_TRUE(VALUE_OR_FAIL(p.search(only_u, "brown", 5)).empty());

  // Ten characters at character 300: the 230 before and the match; at
  // character 20: the 20 before, the match and the next 210.
  const auto ten = VALUE_OR_FAIL(p.search({}, "match-ten!", 20));
  ASSERT_EQ(ten.size(), 2U);
  const std::string& far = ws.items[2].units[0].fragments[0].text;
  // Byte offsets can serve as character offsets here because the text is ASCII. The excerpt is 240
  // characters long: 230 before the match plus its 10, so it starts at 70 when the match is at
  // 300.
  EXPECT_EQ(ten[0].excerpt, far.substr(ten[0].byte_start - 230, 240));
  EXPECT_EQ(ten[0].excerpt, std::string(230, 'x') + "MATCH-TEN!");
  const std::string& near = ws.items[3].units[0].fragments[0].text;
  EXPECT_EQ(ten[1].excerpt, near.substr(0, 240));
  // The limit cuts the two matches to one without an error.
  EXPECT_EQ(VALUE_OR_FAIL(p.search({}, "match-ten!", 1)).size(), 1U);
}

TEST_F(ResourceProviderTest, ReadChecksTriplesHashesAndSize) {
  seed({{.id = "t", .title = "T", .paragraphs = {"one"}}, {.id = "u", .title = "U", .paragraphs = {"two"}}});
  auto p = provider();
  auto requests = all_requests(p.workspace());
  ASSERT_EQ(requests.size(), 2U);
  // Reversing the requests shows that views come back in request order, not in workspace order.
  std::ranges::reverse(requests);
  const auto views = VALUE_OR_FAIL(p.read(requests));
  ASSERT_EQ(views.size(), 2U);
  EXPECT_EQ(views[0].resource_id, "r:001");
  EXPECT_EQ(views[1].text, p.workspace().items[0].units[0].fragments[0].text);

  auto repeated = requests;
  repeated.push_back(requests[0]);
  EXPECT_EQ(p.read(repeated).error(), DocumentAgentResourceError::InvalidRequest);
  auto stale = requests;
  // The hash has the right form but belongs to other content, so the answer is a changed fragment,
  // not a malformed request.
  stale[1].expected_fragment_hash = "sha256:" + std::string(64, '0');
  EXPECT_EQ(p.read(stale).error(), DocumentAgentResourceError::ContentChanged);
  auto missing = requests;
  missing[0].fragment_id = "f:001:000:009";
  EXPECT_EQ(p.read(missing).error(), DocumentAgentResourceError::NotFound);
}

// Counts read calls and their sizes.
class CountingResourceProvider final : public DocumentAgentResourceProvider {
 public:
  const rw::ResourceManifest& manifest() const override { return m_manifest; }
  ResourceResult<ResourcePage> describe(std::optional<std::string_view>, std::size_t) override { return {}; }
  ResourceResult<ResourceUnitPage> inspect(std::string_view, std::optional<std::string_view>,
                                           std::size_t) override {
    return {};
  }
  ResourceResult<std::vector<ResourceSearchHit>> search(std::span<const std::string>, std::string_view,
                                                        std::size_t) override {
    return {};
  }
  ResourceResult<std::vector<ResourceFragmentView>> read(
      std::span<const ResourceFragmentRequest> requests) override {
    sizes.push_back(requests.size());
    // The size is recorded before this check, so `fail_at` counts calls from 1: a value of 2 fails
    // the second call, and the default 0 matches none.
    if (fail_at == sizes.size()) return std::unexpected(DocumentAgentResourceError::ContentChanged);
    std::vector<ResourceFragmentView> views;
    for (const auto& r : requests)
      views.push_back({r.resource_id, r.unit_id, r.fragment_id, 0, 0, 0, "", ""});
    return views;
  }
  std::vector<std::size_t> sizes;
  std::size_t fail_at = 0;

 private:
  rw::ResourceManifest m_manifest;
};

TEST(ResourceProviderBatchTest, ReadsInBatchesOfSixteen) {
  std::vector<ResourceFragmentRequest> requests;
  for (int i = 0; i < 40; ++i) requests.push_back({"r", "u", std::to_string(i), "h"});
  CountingResourceProvider counting;
  const auto views = read_fragment_batches(counting, requests);
  ASSERT_TRUE(views.has_value());
  EXPECT_EQ(counting.sizes, (std::vector<std::size_t>{16, 16, 8}));
  ASSERT_EQ(views->size(), 40U);
  for (int i = 0; i < 40; ++i) EXPECT_EQ((*views)[i].fragment_id, std::to_string(i));

  CountingResourceProvider failing;
  failing.fail_at = 2;
  EXPECT_EQ(read_fragment_batches(failing, requests).error(), DocumentAgentResourceError::ContentChanged);
  CountingResourceProvider idle;
  // No requests give an empty success without calling the provider at all.
  EXPECT_TRUE(read_fragment_batches(idle, {})->empty());
  EXPECT_TRUE(idle.sizes.empty());
}

// Built fragments stay far below the text bound of a read, so the bound is
// proved on a hand-made workspace: 16 fragments of 8,192 bytes fill it.
TEST(ResourceProviderReadTest, TextOfOneReadIsBounded) {
  rw::ResourceWorkspace workspace;
  rw::ResourceUnit unit;
  unit.unit_id = "u";
  std::vector<ResourceFragmentRequest> requests;
  for (std::uint64_t i = 0; i < 16; ++i) {
    const std::string id = fmt::format("f{}", i);
    unit.fragments.push_back({.fragment_id = id,
                              .sequence = i,
                              .byte_start = i * 8192,
                              .byte_end = (i + 1) * 8192,
                              .text = std::string(8192, 'x'),
                              .fragment_hash = "h" + id});
    requests.push_back({"r", "u", id, "h" + id});
  }
  // The unit is copied into the workspace, so later changes must go through `workspace.items`, not
  // the local `unit`.
  workspace.items.push_back({.resource_id = "r", .units = {unit}, .ordinal = 0});
  const auto full = read_workspace_fragments(workspace, requests);
  ASSERT_TRUE(full.has_value());
  ASSERT_EQ(full->size(), 16U);
  // The last fragment ends at 16 * 8192 = 131072 bytes, and a read of exactly that size still
  // succeeds.
  EXPECT_EQ((*full)[15].byte_end, 131072U);

  // One more byte of text breaks the bound, though the stored byte range and hash stay as they
  // were. The size is therefore taken from the text itself.
  workspace.items[0].units[0].fragments[15].text.push_back('y');
  EXPECT_EQ(read_workspace_fragments(workspace, requests).error(), DocumentAgentResourceError::LimitExceeded);
  // The first failing request decides: a stale hash before the bound is hit.
  requests[3].expected_fragment_hash = "stale";
  EXPECT_EQ(read_workspace_fragments(workspace, requests).error(),
            DocumentAgentResourceError::ContentChanged);
}

TEST_F(ResourceProviderTest, AnEditedBlockFailsEveryCallButTheManifest) {
  seed({{.id = "t", .title = "T", .paragraphs = {"one"}}, {.id = "u", .title = "U", .paragraphs = {"two"}}});
  auto p = provider();
  const rw::ResourceManifest frozen = p.manifest();
  const auto requests = all_requests(p.workspace());
  // Only the second document's block changes, and only its version. Inspecting `r:000` still
  // fails, so the check covers the whole selection and not just the resource asked for.
  sql("UPDATE blocks SET version = version + 1 WHERE id = 'u-b0'");
  EXPECT_EQ(p.describe(std::nullopt, 16).error(), DocumentAgentResourceError::ContentChanged);
  EXPECT_EQ(p.inspect("r:000", std::nullopt, 16).error(), DocumentAgentResourceError::ContentChanged);
  EXPECT_EQ(p.search({}, "one", 5).error(), DocumentAgentResourceError::ContentChanged);
  EXPECT_EQ(p.read(requests).error(), DocumentAgentResourceError::ContentChanged);
  EXPECT_EQ(p.manifest(), frozen);
  // Building a new provider against the frozen manifest must fail as well, so a fresh instance
  // cannot get round the change.
  EXPECT_EQ(RepositoryDocumentAgentResourceProvider::create(*store, "rt", selection, frozen, provider_clock())
                .error(),
            DocumentAgentResourceError::ContentChanged);
}

}  // namespace
}  // namespace orvo::desktop::document_agent_runtime
