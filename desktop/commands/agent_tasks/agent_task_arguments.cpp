/*
 * Decodes the JSON records that the task commands receive as arguments into task_runtime inputs.
 * The readers in the unnamed namespace work on a bare JSON node and know nothing of the argument's
 * key. The exported functions fetch the node from the call's arguments, run one reader over it
 * and, when it refuses, rewrap its message as an invalid-value error for that key. Readers nest: a
 * selection reads its blocks through the block reader. No state is kept between calls.
 */
#include "desktop/commands/agent_tasks/agent_task_arguments.h"

#include <array>

#include "core/json/json_reader.h"
#include "core/result.h"

namespace orvo::desktop::commands::agent_tasks {
namespace {

namespace json = core::json;
using task_runtime::BlockTaskSelectionBlockInput;
using task_runtime::BlockTaskSelectionInput;

json::JsonResult<BlockTaskSelectionBlockInput> read_selection_block(const json::Node& node) {
  BlockTaskSelectionBlockInput block;
  // Each entry holds a key, whether it is required, and a sink that writes straight into the local
  // record, so the record must be declared first and outlive the read. Entry order matters as
  // well: a record sent as an array of values has no keys to match by.
  const std::array<json::FieldSpec, 4> fields = {{
      {"blockId", true, json::store_into(block.block_id, json::read_string)},
      {"expectedHash", true, json::store_into(block.expected_hash, json::read_string)},
      {"start", true, json::store_into(block.start, json::read_u64)},
      {"end", true, json::store_into(block.end, json::read_u64)},
  }};
  // The last argument is the least number of values the array form may have; here all four,
  // because no key is optional.
  TRY(json::read_record(node, "struct BlockTaskSelectionBlockInput", fields, fields.size()));
  return block;
}

json::JsonResult<BlockTaskSelectionInput> read_selection(const json::Node& node) {
  BlockTaskSelectionInput selection;
  const std::array<json::FieldSpec, 2> fields = {{
      {"expectedRevision", true, json::store_into(selection.expected_revision, json::read_i64)},
      {"blocks", true,
       json::store_into(selection.blocks,
                        [](const json::Node& list) { return json::read_list(list, read_selection_block); })},
  }};
  TRY(json::read_record(node, "struct BlockTaskSelectionInput", fields, fields.size()));
  return selection;
}

json::JsonResult<std::vector<std::string>> read_texts(const json::Node& node) {
  return json::read_list(node, json::read_string);
}

json::JsonResult<task_runtime::WorkspaceTaskDiscoveryInput> read_discovery(const json::Node& node) {
  task_runtime::WorkspaceTaskDiscoveryInput discovery;
  const std::array<json::FieldSpec, 4> fields = {{
      {"query", true, json::store_into(discovery.query, json::read_string)},
      {"additionalQueries", false, json::store_into(discovery.additional_queries, read_texts)},
      {"pinnedDocumentIds", false, json::store_into(discovery.pinned_document_ids, read_texts)},
      {"approvedExpansionDocumentIds", false,
       json::store_into(discovery.approved_expansion_document_ids, read_texts)},
  }};
  // Only `query` is required, so the minimum is 1: ["budget"] sets the query and leaves the three
  // lists as constructed, empty.
  TRY(json::read_record(node, "struct WorkspaceTaskDiscoveryInput", fields, 1));
  return discovery;
}

// Position carries meaning: read_task_result takes [0] as an answer and [1] as a proposal, and the
// refusal of another kind lists this same array.
constexpr std::array<std::string_view, 2> kResultKinds = {"answer", "proposal"};

json::JsonResult<task_runtime::TaskResultDocumentInput> read_task_result(const json::Node& node) {
  auto reader = TRY(json::ObjectReader::open(node, "internally tagged enum TaskResultDocumentInput",
                                             json::UnknownKeys::Refuse));
  const std::string kind = TRY(reader.required_string("kind"));
  task_runtime::TaskResultDocumentInput result;
  if (kind == kResultKinds[0]) {
    result = task_runtime::AnswerResult{TRY(reader.required_string("messageId"))};
  } else if (kind == kResultKinds[1]) {
    result = task_runtime::ProposalResult{TRY(reader.required_string("proposalId"))};
  } else {
    return std::unexpected(json::unknown_variant(kind, kResultKinds));
  }
  // Must come after the chosen kind's own key was read, since whatever is still unread counts as
  // unknown. {"kind":"answer","messageId":"m","proposalId":"p"} is refused here.
  TRY(reader.finish());
  return result;
}

}  // namespace

ipc::ArgumentResult<task_runtime::TaskResultDocumentInput> task_result_argument(
    const ipc::CommandArguments& arguments, std::string_view key) {
  const json::Node* node = TRY(arguments.value(key));
  auto result = read_task_result(*node);
  if (!result) return std::unexpected(arguments.invalid_value(key, result.error().message));
  return *std::move(result);
}

ipc::ArgumentResult<task_runtime::WorkspaceTaskDiscoveryInput> discovery_argument(
    const ipc::CommandArguments& arguments, std::string_view key) {
  const json::Node* node = TRY(arguments.value(key));
  auto discovery = read_discovery(*node);
  if (!discovery) return std::unexpected(arguments.invalid_value(key, discovery.error().message));
  return *std::move(discovery);
}

ipc::ArgumentResult<BlockTaskSelectionInput> selection_argument(const ipc::CommandArguments& arguments,
                                                                std::string_view key) {
  const json::Node* node = TRY(arguments.value(key));
  auto selection = read_selection(*node);
  if (!selection) return std::unexpected(arguments.invalid_value(key, selection.error().message));
  return *std::move(selection);
}

ipc::ArgumentResult<std::optional<BlockTaskSelectionInput>> optional_selection_argument(
    const ipc::CommandArguments& arguments, std::string_view key) {
  const json::Node* node = TRY(arguments.optional_value(key));
  // A null pointer means absent or null and is no error; a selection that is present but malformed
  // is still refused below.
  if (node == nullptr) return std::nullopt;
  auto selection = read_selection(*node);
  if (!selection) return std::unexpected(arguments.invalid_value(key, selection.error().message));
  return *std::move(selection);
}

}  // namespace orvo::desktop::commands::agent_tasks
