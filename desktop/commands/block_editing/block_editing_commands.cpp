/*
 * Translates the block-editing commands into document mutations. Each handler reads its arguments
 * into a request or locals, calls the matching function in document_mutations with the shared
 * AppState, and lets answer turn the outcome into JSON or a failure. Arguments are read one by one
 * and the first bad one ends the command, so no mutation starts from a half-filled request. The
 * expected revision and block hashes are only carried through here, not compared.
 */
#include "desktop/commands/block_editing/block_editing_commands.h"

#include "core/json/json_reader.h"
#include "core/model/block_kind.h"
#include "core/result.h"
#include "desktop/commands/body_limits.h"
#include "desktop/document_mutations/block_structure.h"
#include "desktop/document_mutations/editor_commands.h"
#include "desktop/document_mutations/range_edits.h"
#include "desktop/ipc/command_table.h"
#include "desktop/state/app_state.h"

namespace orvo::desktop::commands::block_editing {
namespace {

namespace mutations = document_mutations;
using ipc::ArgumentResult;
using ipc::CommandArguments;
using ipc::CommandCall;
using ipc::CommandKind;
using ipc::CommandOutcome;

// Only the state is needed, so unlike the contexts of window-related commands this one keeps
// neither the shell nor the window label.
struct EditingContext {
  state::AppState& state;
};

// Runs ahead of the handler, so a failed state lookup is reported before a bad argument would be.
ArgumentResult<EditingContext> editing_context(const CommandCall& call) {
  auto state = TRY(ipc::managed<state::AppState>(call.shell, call.arguments, "state"));
  return EditingContext{*state};
}

// A record argument read by `read`, its failure named by the key.
template <class Read>
auto record(const CommandArguments& arguments, std::string_view key, Read read)
    -> ArgumentResult<typename std::invoke_result_t<Read, const core::json::Node&>::value_type> {
  // The result type comes from the reader: one returning an expected block kind makes this return
  // an ArgumentResult of that kind. The key must be present, so an optional record cannot be read
  // through this function.
  const core::json::Node* node = TRY(arguments.value(key));
  auto value = read(*node);
  if (!value) return std::unexpected(arguments.invalid_value(key, value.error().message));
  return *std::move(value);
}

// The common end of the handlers. A refused mutation becomes a CommandFailure here, whereas a bad
// argument has already left the handler through TRY and does not reach this point.
CommandOutcome answer(const mutations::MutationOutcome& outcome) {
  if (!outcome) return std::unexpected(ipc::CommandFailure(outcome.error()));
  return mutation_result_json(*outcome);
}

CommandOutcome set_todo_checked(const EditingContext& context, const CommandArguments& arguments) {
  mutations::TodoCheck request;
  request.document_id = TRY(arguments.text("documentId"));
  request.block_id = TRY(arguments.text("blockId"));
  // The block's text travels together with the new checked state, so one request carries both.
  request.content = TRY(arguments.text("content"));
  request.checked = TRY(arguments.boolean("checked"));
  request.expected_hash = TRY(arguments.text("expectedHash"));
  request.expected_revision = TRY(arguments.integer("expectedRevision"));
  return answer(mutations::set_todo_checked(context.state, request));
}

CommandOutcome apply_editor_command(const EditingContext& context, const CommandArguments& arguments) {
  std::string document_id = TRY(arguments.text("documentId"));
  // The selection and the command are decoded by separate readers, and a failure names the key it
  // belongs to. The selection is read first, so it is the one reported when both are malformed.
  auto selection = TRY(record(arguments, "selection", mutations::read_editor_selection));
  auto command = TRY(record(arguments, "editorCommand", mutations::read_block_editor_command));
  std::int64_t expected_revision = TRY(arguments.integer("expectedRevision"));
  return answer(
      mutations::apply_editor_command(context.state, document_id, selection, command, expected_revision));
}

CommandOutcome move_block(const EditingContext& context, const CommandArguments& arguments) {
  mutations::MoveRequest request;
  request.document_id = TRY(arguments.text("documentId"));
  request.block_id = TRY(arguments.text("blockId"));
  request.expected_hash = TRY(arguments.text("expectedHash"));
  // Read with size() because it is a position, while the revision below goes through integer().
  // Whether the index fits the document is not tested here.
  request.target_index = TRY(arguments.size("targetIndex"));
  request.expected_revision = TRY(arguments.integer("expectedRevision"));
  return answer(mutations::move_block(context.state, request));
}

CommandOutcome merge_block_backward(const EditingContext& context, const CommandArguments& arguments) {
  mutations::MergeRequest request;
  request.document_id = TRY(arguments.text("documentId"));
  request.block_id = TRY(arguments.text("blockId"));
  request.previous_block_id = TRY(arguments.text("previousBlockId"));
  request.current_content = TRY(arguments.text("currentContent"));
  request.expected_hash = TRY(arguments.text("expectedHash"));
  // A merge involves two blocks, so it carries two hashes: the one above is for the current block
  // and this one is for the previous block. Swapping them would pair each block with the other's
  // hash.
  request.previous_expected_hash = TRY(arguments.text("previousExpectedHash"));
  request.expected_revision = TRY(arguments.integer("expectedRevision"));
  return answer(mutations::merge_block_backward(context.state, request));
}

CommandOutcome paste_markdown(const EditingContext& context, const CommandArguments& arguments) {
  mutations::PasteRequest request;
  request.document_id = TRY(arguments.text("documentId"));
  request.block_id = TRY(arguments.text("blockId"));
  // The text before, the pasted Markdown and the text after stay three separate fields; nothing is
  // joined or parsed in this handler.
  request.before_content = TRY(arguments.text("beforeContent"));
  request.markdown = TRY(arguments.text("markdown"));
  request.after_content = TRY(arguments.text("afterContent"));
  request.expected_hash = TRY(arguments.text("expectedHash"));
  request.expected_revision = TRY(arguments.integer("expectedRevision"));
  return answer(mutations::paste_markdown(context.state, request));
}

CommandOutcome cut_blocks(const EditingContext& context, const CommandArguments& arguments) {
  mutations::CutRequest request;
  request.document_id = TRY(arguments.text("documentId"));
  // The ids and their hashes are handed on as two lists in the order the caller sent them, so
  // reordering only one of them here would break any match by position.
  request.selected_block_ids = TRY(arguments.text_list("selectedBlockIds"));
  request.selected_expected_hashes = TRY(arguments.text_list("selectedExpectedHashes"));
  request.before_content = TRY(arguments.text("beforeContent"));
  request.after_content = TRY(arguments.text("afterContent"));
  // Read by hand rather than through record, because the key may be absent. In that case the
  // pointer is null, the block is skipped and the request keeps its default replacement.
  if (const core::json::Node* node = TRY(arguments.optional_value("replacement"))) {
    auto replacement = mutations::read_range_replacement(*node);
    if (!replacement)
      return std::unexpected(arguments.invalid_value("replacement", replacement.error().message));
    request.replacement = *std::move(replacement);
  }
  // Comes after the replacement, so a malformed replacement is reported ahead of a missing
  // revision.
  request.expected_revision = TRY(arguments.integer("expectedRevision"));
  return answer(mutations::cut_blocks(context.state, request));
}

CommandOutcome split_block(const EditingContext& context, const CommandArguments& arguments) {
  mutations::SplitRequest request;
  request.document_id = TRY(arguments.text("documentId"));
  request.block_id = TRY(arguments.text("blockId"));
  // The caller supplies both halves of the text instead of an offset, so there is no split
  // position to compute or check in this handler.
  request.before_content = TRY(arguments.text("beforeContent"));
  request.after_content = TRY(arguments.text("afterContent"));
  request.expected_hash = TRY(arguments.text("expectedHash"));
  request.expected_revision = TRY(arguments.integer("expectedRevision"));
  return answer(mutations::split_block(context.state, request));
}

CommandOutcome delete_block(const EditingContext& context, const CommandArguments& arguments) {
  mutations::DeleteRequest request;
  request.document_id = TRY(arguments.text("documentId"));
  request.block_id = TRY(arguments.text("blockId"));
  // Besides the id, the request carries the hash the caller expects the block to have, so the
  // mutation receives both the target and the state it was chosen in.
  request.expected_hash = TRY(arguments.text("expectedHash"));
  request.expected_revision = TRY(arguments.integer("expectedRevision"));
  return answer(mutations::delete_block(context.state, request));
}

CommandOutcome insert_mermaid_block(const EditingContext& context, const CommandArguments& arguments) {
  mutations::MermaidRequest request;
  request.document_id = TRY(arguments.text("documentId"));
  // Required here, while insert_block accepts a request without a block to insert after; the two
  // handlers cannot share their argument reading as it stands.
  request.after_block_id = TRY(arguments.text("afterBlockId"));
  request.expected_after_hash = TRY(arguments.text("expectedAfterHash"));
  request.expected_revision = TRY(arguments.integer("expectedRevision"));
  return answer(mutations::insert_mermaid_block(context.state, request));
}

// The kind is read last, after the revision.
CommandOutcome insert_block(const EditingContext& context, const CommandArguments& arguments) {
  mutations::InsertRequest request;
  request.document_id = TRY(arguments.text("documentId"));
  // The id and the hash are read independently, so either may be absent on its own; this handler
  // passes on whatever combination it was given.
  request.after_block_id = TRY(arguments.optional_text("afterBlockId"));
  request.expected_after_hash = TRY(arguments.optional_text("expectedAfterHash"));
  request.expected_revision = TRY(arguments.integer("expectedRevision"));
  // With both a bad revision and a bad kind the answer names the revision; moving this line up
  // would change which error the caller sees.
  request.kind = TRY(record(arguments, "kind", core::model::read_block_kind));
  return answer(mutations::insert_block(context.state, request));
}

}  // namespace

// The rows share kind, window, context builder and body limit, and are sorted by command name.
// Being synchronous, the handlers answer with the mutation's result directly and start no job of
// their own.
std::vector<ipc::CommandDefinition> block_editing_commands() {
  using ipc::kMainWindow;
  using ipc::with_context;
  constexpr std::size_t kLimit = kDocumentBodyLimit;
  constexpr CommandKind kSync = CommandKind::Synchronous;
  return {
      {"apply_editor_command", kSync, kMainWindow, with_context(editing_context, apply_editor_command),
       kLimit},
      {"cut_blocks", kSync, kMainWindow, with_context(editing_context, cut_blocks), kLimit},
      {"delete_block", kSync, kMainWindow, with_context(editing_context, delete_block), kLimit},
      {"insert_block", kSync, kMainWindow, with_context(editing_context, insert_block), kLimit},
      {"insert_mermaid_block", kSync, kMainWindow, with_context(editing_context, insert_mermaid_block),
       kLimit},
      {"merge_block_backward", kSync, kMainWindow, with_context(editing_context, merge_block_backward),
       kLimit},
      {"move_block", kSync, kMainWindow, with_context(editing_context, move_block), kLimit},
      {"paste_markdown", kSync, kMainWindow, with_context(editing_context, paste_markdown), kLimit},
      {"set_todo_checked", kSync, kMainWindow, with_context(editing_context, set_todo_checked), kLimit},
      {"split_block", kSync, kMainWindow, with_context(editing_context, split_block), kLimit},
  };
}

}  // namespace orvo::desktop::commands::block_editing
