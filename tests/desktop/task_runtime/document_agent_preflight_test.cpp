/*
 * Checks the pure helpers behind a document-agent preflight by calling them directly on values
 * built by hand. They add up the text size of a workspace, turn source files into references or
 * ids, and copy a manifest item into the form written as JSON. The tests share only unit_of, which
 * makes a unit from a list of fragment sizes.
 */
#include "desktop/task_runtime/document_agent_preflight.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/json/json_writer.h"

namespace orvo::desktop::task_runtime {
namespace {

namespace rw = core::resource_workspace;

// Only the text of each fragment is filled, so an expected sum rests on text length alone. An
// empty list gives a unit without fragments.
rw::ResourceUnit unit_of(std::vector<std::size_t> sizes) {
  rw::ResourceUnit unit;
  for (std::size_t size : sizes) {
    rw::ResourceFragment fragment;
    fragment.text = std::string(size, 'x');
    unit.fragments.push_back(fragment);
  }
  return unit;
}

TEST(DocumentAgentPreflight, WorkspaceTextSizeCountsEachFragmentOnce) {
  std::vector<rw::ResourceWorkspaceItem> items(2);
  items[0].units = {unit_of({10, 0}), unit_of({})};
  items[1].units = {unit_of({4096})};
  // 10 + 0 + 4096 = 4106: the empty fragment and the unit without fragments add nothing.
  EXPECT_EQ(workspace_text_utf8_bytes(items), 4106U);
  EXPECT_EQ(workspace_text_utf8_bytes({}), 0U);

  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The sum may reach the largest 64-bit value exactly. One byte more gives an error instead of
  // wrapping round to 0.
  EXPECT_EQ(add_workspace_text_bytes(max - 1, 1), max);
  const auto overflow = add_workspace_text_bytes(max, 1);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().code(), "DOCUMENT_AGENT_RESOURCE_TOO_LARGE");
  EXPECT_EQ(overflow.error().message(), "参考资料处理量超过本地 Agent 上限，请缩小范围。");
}

TEST(DocumentAgentPreflight, SourcesBecomeReferencesAndIdsInOrder) {
  std::vector<core::source::SourceFile> files(3);
  // The ids are not in sorted order, so a helper that sorted its result would fail here.
  files[0].id = "s3";
  files[1].id = "s1";
  files[2].id = "s2";
  // Optional for a search; required for a full-coverage reading, which reads them whole.
  for (const auto& [policy, requirement] :
       {std::pair{rw::ResourceRetrievalPolicy::SearchFirst, rw::ResourceRequirement::Optional},
        std::pair{rw::ResourceRetrievalPolicy::CoverageFirst, rw::ResourceRequirement::Required}}) {
    const auto references = source_file_references(files, policy);
    ASSERT_EQ(references.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(references[i].object, rw::ResourceObjectRef::source_file(files[i].id));
      EXPECT_EQ(references[i].requirement, requirement);
    }
  }

  std::vector<core::source::TaskSourceFile> snapshots(3);
  for (std::size_t i = 0; i < 3; ++i) snapshots[i].source = files[i];
  EXPECT_EQ(failed_task_source_file_ids(snapshots), (std::vector<std::string>{"s3", "s1", "s2"}));
  EXPECT_TRUE(failed_task_source_file_ids({}).empty());
}

TEST(DocumentAgentPreflight, ItemsCopyTheManifestInTheTablesKeyOrder) {
  rw::ResourceManifestItem item;
  item.resource_id = "r1";
  item.role = rw::ResourceRole::Target;
  item.requirement = rw::ResourceRequirement::Required;
  item.media_type = rw::ResourceMediaType::Pdf;
  item.title = "Annual report";
  item.parse_state = rw::ResourceParseState::Stale;
  item.structure.unit_count = 7;
  item.structure.fragment_count = 9;
  const DocumentAgentResourcePreflightItem copied = document_agent_preflight_item(item);
  // The counts sit under structure in the manifest item but directly on the copy.
  EXPECT_EQ(copied.unit_count, 7U);
  EXPECT_EQ(copied.fragment_count, 9U);
  core::json::JsonWriter out;
  write_document_agent_preflight_item(out, copied);
  // Compared as text, so the key order, the lower-case enum names and the unquoted counts all
  // matter.
  EXPECT_EQ(out.take(), R"({"resourceId":"r1","role":"target","requirement":"required","mediaType":"pdf",)"
                        R"("title":"Annual report","parseState":"stale","unitCount":7,"fragmentCount":9})");
}

}  // namespace
}  // namespace orvo::desktop::task_runtime
