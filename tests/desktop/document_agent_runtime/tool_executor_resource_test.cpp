/*
 * Drives the document agent's resource tools through the tool state's execute, with a real store
 * behind them, and checks the JSON envelopes they return. The fixture seeds seventeen documents,
 * freezes one as the draft's target, and keeps a single tool state across the calls of a test.
 * Answer tests pass a counting wrapper as the provider to show how many reads the citation checks
 * cost, while preparing their citations through the unwrapped provider so those reads are not
 * counted. The paging test follows cursors from one envelope into the next call.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "desktop/document_agent_runtime/resource_provider.h"
#include "desktop/document_agent_runtime/source_reader.h"
#include "desktop/document_agent_runtime/tool_state.h"
#include "tests/desktop/document_agent_runtime/resource_provider_fixture.h"
#include "tests/desktop/document_agent_runtime/tool_state_fixture.h"

namespace orvo::desktop::document_agent_runtime {
namespace {

using Json = nlohmann::json;

// The store's provider, counting the reads made through it.
class CountedReads final : public DocumentAgentResourceProvider {
 public:
  // Keeps a pointer without owning it, so the wrapped provider must outlive this object; the tests
  // declare it first.
  explicit CountedReads(RepositoryDocumentAgentResourceProvider& inner) : m_inner(&inner) {}
  const core::resource_workspace::ResourceManifest& manifest() const override { return m_inner->manifest(); }
  ResourceResult<ResourcePage> describe(std::optional<std::string_view> cursor, std::size_t limit) override {
    return m_inner->describe(cursor, limit);
  }
  ResourceResult<ResourceUnitPage> inspect(std::string_view resource_id,
                                           std::optional<std::string_view> cursor,
                                           std::size_t limit) override {
    return m_inner->inspect(resource_id, cursor, limit);
  }
  ResourceResult<std::vector<ResourceSearchHit>> search(std::span<const std::string> resource_ids,
                                                        std::string_view query, std::size_t limit) override {
    return m_inner->search(resource_ids, query, limit);
  }
  ResourceResult<std::vector<ResourceFragmentView>> read(
      std::span<const ResourceFragmentRequest> requests) override {
    // Counts calls, not fragments, and does so before forwarding, so a read that is then refused
    // still counts.
    ++reads;
    return m_inner->read(requests);
  }
  // Public so that a test can set it back to 0 between cases.
  int reads = 0;

 private:
  RepositoryDocumentAgentResourceProvider* m_inner;
};

class ToolExecutorResourceTest : public testing::ResourceProviderStoreTest {
 protected:
  // The base SetUp runs first, then the documents are seeded, and the tool state comes last
  // because it is frozen from the stored target and the task's scope.
  void SetUp() override {
    ResourceProviderStoreTest::SetUp();
    // The target and sixteen references: more fragments than one read takes.
    std::vector<storage::testing::DocumentSpec> specs = {
        {.id = "rd", .title = "R", .paragraphs = {"x é y", "second paragraph"}}};
    // With "rd" this makes seventeen documents, one more than the sixteen fragments that fit in a
    // read and the sixteen resources asked for per page.
    for (int i = 0; i < 16; ++i) {
      specs.push_back({.id = "ref" + std::to_string(i), .title = "Ref", .paragraphs = {"more text"}});
    }
    seed(specs);
    const core::model::Document target = MUST(store->get_document("rd"));
    state = MUST(DocumentAgentToolState::from_frozen_document("rt", task.scope, target, kDefaultMaxDraftBytes,
                                                              provider_clock()));
  }

  // Runs one tool against the shared state. The source reader lives just for the call, and the
  // provider may be null to stand for a task without resources.
  DocumentAgentToolExecution call(std::string_view tool, const Json& arguments,
                                  DocumentAgentResourceProvider* with) {
    RepositoryDocumentAgentSourceReader reader(*store);
    return state.execute(testing::every_tool(),
                         core::agent_tools::make_model_tool_call("call-1", std::string(tool), arguments),
                         kDefaultMaxDraftBytes, kDefaultMaxToolResultBytes, reader, with, provider_clock());
  }

  // Cites the bytes from start up to but not including end. An empty hash means the fragment's
  // own, and any other value is sent in its place to provoke a mismatch.
  static Json citation(const ResourceFragmentView& view, std::uint64_t start, std::uint64_t end,
                       std::string hash = {}) {
    return {{"resourceId", view.resource_id},
            {"unitId", view.unit_id},
            {"fragmentId", view.fragment_id},
            {"expectedFragmentHash", hash.empty() ? view.fragment_hash : hash},
            {"byteStart", start},
            {"byteEnd", end}};
  }

  // Default-constructed here and given its real value at the end of SetUp.
  DocumentAgentToolState state;
};

TEST_F(ToolExecutorResourceTest, SubmitAnswerReadsOnceAndChecksRanges) {
  RepositoryDocumentAgentResourceProvider repository = provider();
  CountedReads counted(repository);
  // Reads everything in batches, since the seeded documents have more fragments than a single read
  // accepts.
  const auto views = MUST(read_fragment_batches(repository, all_requests(repository.workspace())));
  // Looks for the fragment with "é", which UTF-8 stores as the two bytes C3 A9, so that a byte
  // range can end in the middle of a character.
  const auto holder = std::find_if(
      views.begin(), views.end(), [](const auto& v) { return v.text.find("\xC3\xA9") != std::string::npos; });
  ASSERT_NE(holder, views.end());
  // A byte offset, not a character count. In "x é y" the letter takes bytes 2 and 3, so 2 to 4
  // covers it whole and 2 to 3 would split it.
  const std::uint64_t at = holder->text.find("\xC3\xA9");
  // Submitting an answer must leave the tool state as it was, so its JSON form is kept for
  // comparison after each call.
  const std::string before = MUST(tool_state_json(state));

  // Two citations of one fragment: one read of one fragment.
  const Json two = {{"answer", "yes"},
                    {"citations", {citation(*holder, at, at + 2), citation(*holder, 0, at)}}};
  const auto answered = call("submit_answer", two, &counted);
  EXPECT_EQ(answered.envelope, R"({"ok":true,"result":{"citationCount":2,"status":"answer_ready"}})");
  // Both citations name the same fragment, which is fetched once and then used to check both
  // ranges.
  EXPECT_EQ(counted.reads, 1);
  ASSERT_TRUE(answered.terminal_action.has_value());
  // Sharing a read does not merge citations: both reach the terminal action.
  EXPECT_EQ(std::get<terminal_action::SubmitAnswer>(*answered.terminal_action).citations.size(), 2U);
  EXPECT_EQ(MUST(tool_state_json(state)), before);

  const std::string other_hash = "sha256:" + std::string(64, '0');
  // An empty code means the answer must be accepted. The number of reads shows whether a case was
  // decided with or without going to the provider.
  struct Case {
    const char* name;
    Json citations;
    std::string code;
    int reads;
  };
  // The first range stops between the two bytes of "é", and the second ends one byte past the
  // text. Both are found after the read, as is a wrong hash. A citation by digest id needs no
  // fragment and causes no read.
  const std::vector<Case> cases = {
      // One-element arrays spelled out: a braced single json copies it under
      // clang but wraps it in an array under GCC.
      {"inside the character", Json::array({citation(*holder, at, at + 1)}), "FROZEN_CONTENT_CHANGED", 1},
      {"beyond the text", Json::array({citation(*holder, 0, holder->text.size() + 1)}),
       "FROZEN_CONTENT_CHANGED", 1},
      // The fragment is read with the first citation's hash; either one
      // that differs from the fragment's is refused.
      {"second hash differs",
       {citation(*holder, at, at + 2), citation(*holder, 0, at + 2, other_hash)},
       "FROZEN_CONTENT_CHANGED",
       1},
      {"first hash differs",
       {citation(*holder, at, at + 2, other_hash), citation(*holder, 0, at + 2)},
       "FROZEN_CONTENT_CHANGED",
       1},
      {"digest only", {{{"fragmentDigestId", "fd_" + std::string(64, 'a')}}}, "", 0},
  };
  for (const Case& c : cases) {
    // Without this reset the counts would add up from case to case.
    counted.reads = 0;
    const auto execution = call("submit_answer", {{"answer", "a"}, {"citations", c.citations}}, &counted);
    const Json envelope = Json::parse(execution.envelope);
    if (c.code.empty()) {
      // Compared with the size of the list that was sent, so accepted citations are neither
      // dropped nor doubled.
      EXPECT_EQ(envelope["result"]["citationCount"], c.citations.size()) << c.name;
    } else {
      EXPECT_EQ(envelope["error"]["code"], c.code) << c.name << execution.envelope;
      // A refused answer must not end the run, so no terminal action may come with the error.
      EXPECT_FALSE(execution.terminal_action.has_value()) << c.name;
    }
    EXPECT_EQ(counted.reads, c.reads) << c.name;
    EXPECT_EQ(MUST(tool_state_json(state)), before) << c.name;
  }
  // Without a provider the tool fails even for an answer that cites nothing, so the missing
  // provider is noticed before the citations matter.
  EXPECT_EQ(
      Json::parse(call("submit_answer", {{"answer", "a"}, {"citations", Json::array()}}, nullptr).envelope),
      (Json{{"error", {{"code", "SOURCE_READ_UNAVAILABLE"}}}, {"ok", false}}));
}

TEST_F(ToolExecutorResourceTest, SubmitAnswerCitesMoreFragmentsThanOneReadTakes) {
  RepositoryDocumentAgentResourceProvider repository = provider();
  CountedReads counted(repository);
  const auto every = all_requests(repository.workspace());
  // Guards the slice of sixteen and the index 16 used below.
  ASSERT_GE(every.size(), 17U);
  // Sixteen requests are a full read; the seventeenth has to be fetched on its own.
  const std::vector<ResourceFragmentRequest> first(every.begin(), every.begin() + 16);
  const auto views = MUST(repository.read(first));
  Json citations = Json::array();
  // The range 0 to 1 is valid for each view because the seeded texts start with one-byte
  // characters.
  for (const auto& view : views) citations.push_back(citation(view, 0, 1));
  const auto seventeenth = MUST(repository.read(std::vector<ResourceFragmentRequest>{every[16]}));
  citations.push_back(citation(seventeenth[0], 0, 1));
  const auto answered = call("submit_answer", {{"answer", "many"}, {"citations", citations}}, &counted);
  EXPECT_EQ(answered.envelope, R"({"ok":true,"result":{"citationCount":17,"status":"answer_ready"}})");
  // Seventeen different fragments split into sixteen and one, hence two reads for a single answer.
  EXPECT_EQ(counted.reads, 2);
}

TEST_F(ToolExecutorResourceTest, ResourcePagesLeaveTheLastCursorOut) {
  RepositoryDocumentAgentResourceProvider repository = provider();
  // Sixteen of the seventeen resources fill the first page, leaving one for the second.
  const Json page = Json::parse(call("inspect_resources", {{"limit", 16}}, &repository).envelope);
  ASSERT_EQ(page["ok"], true) << page;
  ASSERT_EQ(page["result"]["resources"].size(), 16U);
  // Seventeen resources: the cursor of the first page, passed back
  // unchanged, gives the last one, which has no cursor at all.
  const Json last = Json::parse(
      call("inspect_resources", {{"limit", 16}, {"cursor", page["result"]["nextCursor"]}}, &repository)
          .envelope);
  ASSERT_EQ(last["ok"], true) << last;
  EXPECT_EQ(last["result"]["resources"].size(), 1U);
  // The key is missing altogether, not null, and that absence is how a caller knows to stop
  // paging.
  EXPECT_FALSE(last["result"].contains("nextCursor"));
  const std::string resource_id = page["result"]["resources"][0]["resourceId"].get<std::string>();
  // A page of one unit forces a cursor if the resource has more than one. The follow-up asks for
  // sixteen, enough to finish the list.
  const Json units = Json::parse(
      call("inspect_resource", {{"resourceId", resource_id}, {"limit", 1}}, &repository).envelope);
  ASSERT_EQ(units["ok"], true) << units;
  // The cursor of one page, passed back unchanged, gives the next.
  if (units["result"].contains("nextCursor")) {
    const Json next = Json::parse(
        call("inspect_resource",
             {{"resourceId", resource_id}, {"limit", 16}, {"cursor", units["result"]["nextCursor"]}},
             &repository)
            .envelope);
    EXPECT_EQ(next["ok"], true) << next;
    EXPECT_FALSE(next["result"].contains("nextCursor"));
  }

  // A cursor that did not come from an earlier page is an error and does not restart from the
  // first page.
  const Json bad_cursor =
      Json::parse(call("inspect_resources", {{"limit", 4}, {"cursor", "x"}}, &repository).envelope);
  EXPECT_EQ(bad_cursor["error"]["code"], "TOOL_STATE_INVALID");
  // An empty id list searches all resources instead of none. "SECOND" finds "second paragraph"
  // whatever the case, while the envelope repeats the query as it was typed.
  const Json hits =
      Json::parse(call("search_resources",
                       {{"query", "SECOND"}, {"resourceIds", Json::array()}, {"limit", 5}}, &repository)
                      .envelope);
  EXPECT_EQ(hits["result"]["query"], "SECOND");
  EXPECT_EQ(hits["result"]["matches"].size(), 1U);
  // The ids are those of a real fragment, so the hash is the one thing wrong and the error
  // concerns content, not a missing fragment.
  const auto request = all_requests(repository.workspace()).front();
  const Json stale = Json::parse(call("read_resource_fragments",
                                      {{"fragments",
                                        {{{"resourceId", request.resource_id},
                                          {"unitId", request.unit_id},
                                          {"fragmentId", request.fragment_id},
                                          {"expectedFragmentHash", "sha256:" + std::string(64, '0')}}}}},
                                      &repository)
                                     .envelope);
  EXPECT_EQ(stale["error"]["code"], "FROZEN_CONTENT_CHANGED");
}

}  // namespace
}  // namespace orvo::desktop::document_agent_runtime
