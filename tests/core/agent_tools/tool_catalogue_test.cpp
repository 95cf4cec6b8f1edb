/*
 * Pins the tool catalogue down to its bytes: the order and names of the tools, the lengths of
 * their descriptions, and the text of their input schemas. Schemas are compared as serialized
 * JSON, so a change in wording, a bound or a key shows up here and the expected numbers must
 * change with it.
 */
#include "core/agent_tools/tool_catalogue.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/json_writer.h"

namespace orvo::core::agent_tools {
namespace {

TEST(ToolCatalogue, NamesRoundTripInCatalogueOrder) {
  ASSERT_EQ(all_tools().size(), kDocumentAgentToolCount);
  for (std::size_t i = 0; i < all_tools().size(); ++i) {
    const DocumentAgentTool tool = all_tools()[i];
    // The enum value doubles as the index into all_tools, so the two orders must change together.
    EXPECT_EQ(static_cast<std::size_t>(tool), i);
    EXPECT_EQ(tool_from_name(tool_name(tool)), tool);
  }
  // Lookup is exact: a trailing space, another case and an empty name all find nothing.
  for (const std::string_view outside : {"inspect_document ", "Inspect_document", "", "delete_block"}) {
    EXPECT_EQ(tool_from_name(outside), std::nullopt) << outside;
  }
}

TEST(ToolCatalogue, DescriptionsHaveTheirFixedLengths) {
  // Lengths are in bytes and follow catalogue order, so a new tool needs its entry at the same
  // position.
  const std::vector<std::size_t> bytes = {86, 79, 53, 51, 68, 68,  85,  66, 84,
                                          93, 77, 95, 94, 80, 125, 100, 90};
  std::vector<std::size_t> got;
  for (const DocumentAgentTool tool : all_tools()) got.push_back(tool_description(tool).size());
  EXPECT_EQ(got, bytes);
}

TEST(ToolCatalogue, DefinitionsAreTheSameOnEveryCall) {
  for (const DocumentAgentTool tool : all_tools()) {
    const DocumentAgentToolDefinition first = tool_definition(tool);
    EXPECT_EQ(tool_definition(tool), first);
    EXPECT_EQ(first.name, tool_name(tool));
    // Object keys are serialized in sorted order, which puts additionalProperties first and
    // properties right after it.
    EXPECT_TRUE(first.input_schema.starts_with("{\"additionalProperties\":false,\"properties\":{"))
        << first.name;
  }
}

TEST(ToolCatalogue, SchemaSizes) {
  EXPECT_EQ(json::to_json_text(apply_draft_patch_schema()).size(), 1348u);
  EXPECT_EQ(json::to_json_text(document_qa_fragment_map_schema()).size(), 1476u);
  EXPECT_EQ(tool_definition(DocumentAgentTool::SubmitFragmentMaps).input_schema.size(), 1622u);
}

TEST(ToolCatalogue, BuildingBlocks) {
  EXPECT_EQ(json::to_json_text(object_schema(nlohmann::json::object(), {})),
            R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
  // Properties come out sorted, limit before query, while the required list keeps the order given.
  // Required names are written as passed, even though status and reason are not among the
  // properties here.
  EXPECT_EQ(
      json::to_json_text(object_schema({{"query", 1}, {"limit", 2}}, {"status", "reason"})),
      R"({"additionalProperties":false,"properties":{"limit":2,"query":1},"required":["status","reason"],)"
      R"("type":"object"})");
  EXPECT_EQ(json::to_json_text(id_array_schema()),
            R"({"items":{"maxLength":160,"minLength":1,"type":"string"},"maxItems":16,"minItems":1,)"
            R"("type":"array","uniqueItems":true})");
  EXPECT_EQ(json::to_json_text(resource_id_schema()),
            R"({"maxLength":64,"minLength":1,"pattern":"^[A-Za-z0-9._:-]+$","type":"string"})");
  // Unlike the identifier array, this list has no minItems, so an empty one fits the schema.
  EXPECT_EQ(json::to_json_text(bounded_text_list_schema()),
            R"({"items":{"maxLength":320,"minLength":1,"type":"string"},"maxItems":8,"type":"array"})");
}

}  // namespace
}  // namespace orvo::core::agent_tools
