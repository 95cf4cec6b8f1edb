// `agent-draft new|apply|validate|proposal`: the task-local draft of an edit
// run, on the system clock. A draft refusal is its tool error code on
// standard error; an input that does not read is the reader's error.
//
//   new       {"scope","document","byteLimit"?} in; the draft's compact text out
//   apply     a first line {"draft","scope","byteLimit"?}, then one line per
//             call {"toolCallId","argumentHash","patch":{"draftRevision",
//             "operations"}}; out one line per call ({"draftHash",
//             "createdBlockIds","draftRevision","replayed"} or {"error":CODE})
//             and a last line with the draft
//   validate  {"draft","scope","byteLimit"?} in; "ok" out
//   proposal  {"draft","scope"} in; the proposal's operations out
//
// An operation of a patch is {"operation":"replace_block","blockId",
// "expectedHash","content"} or {"operation":"insert_block","afterBlockId",
// "expectedAfterHash","content"}, with a BlockContent object as content.

#include <fmt/format.h>

#include "core/agent_draft/agent_draft.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/model/document.h"
#include "core/result.h"
#include "core/scope/scope_json.h"
#include "tools/devtool/devtool.h"
#include "tools/devtool/verb_results.h"

namespace orvo::devtool {
namespace {

namespace draft = core::agent_draft;
using core::json::Node;
using core::json::ObjectReader;

// Runs one action per invocation on a draft that exists just for that process: the state comes in
// as JSON on standard input and goes out as text, so a caller chains actions by feeding the
// printed draft into the next one. The registered lambda picks the action, read_draft_input turns
// the input into a DraftInput, and the run_ function calls the draft library with it. Library and
// reader errors become strings that TRY passes straight up. Of the four actions, apply alone reads
// more than one JSON text, and its calls change the same draft in turn.
constexpr std::uint64_t kDefaultDraftByteLimit = 1'048'576;

// Gives the bare error code without any prefix, so that a refusal by the draft can be matched
// exactly, unlike reader errors, which are prose.
std::string draft_refusal(draft::DocumentAgentDraftError error) {
  return std::string(draft::draft_error_code(error));
}

// After a successful read exactly one of draft and document is set, chosen by the with_document
// flag; the run_ functions dereference theirs without a check and so must pass the matching flag.
struct DraftInput {
  std::optional<draft::DocumentAgentDraft> draft;
  core::scope::TaskScope scope;
  std::optional<core::model::Document> document;
  // Stays at 1024 * 1024 = 1,048,576 bytes when the input has no byteLimit.
  std::uint64_t byte_limit = kDefaultDraftByteLimit;
};

// A true with_document expects the frozen document a draft is built from, false an existing draft.
// Nested readers get their key as a prefix, so a bad scope is reported as "scope: ..." and can be
// told from a bad draft.
std::expected<DraftInput, std::string> read_draft_input(std::string_view text, bool with_document) {
  const Node node = TRY(or_message(core::json::parse(text)));
  ObjectReader reader =
      TRY(or_message(ObjectReader::open(node, "the draft verb's input", core::json::UnknownKeys::Refuse)));
  DraftInput input;
  const Node* scope = TRY(or_message(reader.required("scope")));
  input.scope = TRY(or_message(core::scope::read_task_scope(*scope), "scope"));
  if (with_document) {
    const Node* document = TRY(or_message(reader.required("document")));
    input.document = TRY(or_message(core::model::read_document(*document), "document"));
  } else {
    const Node* value = TRY(or_message(reader.required("draft")));
    input.draft = TRY(or_message(draft::read_draft(*value), "draft"));
  }
  if (const Node* limit = TRY(or_message(reader.optional("byteLimit"))); limit != nullptr) {
    input.byte_limit = TRY(or_message(core::json::read_u64(*limit), "byteLimit"));
  }
  // Has to follow the last key lookup, because the reader can tell unknown keys from known ones
  // only once the known ones have been asked for.
  TRY(or_message(reader.finish()));
  return input;
}

std::expected<draft::DocumentAgentDraftOperation, std::string> read_operation(const Node& node) {
  ObjectReader reader =
      TRY(or_message(ObjectReader::open(node, "a draft operation", core::json::UnknownKeys::Refuse)));
  const std::string tag = TRY(or_message(reader.required_string("operation")));
  // Content is common to both operations and is read before the tag is judged, so an operation
  // with both a bad content and an unknown tag reports the content.
  const Node* content_node = TRY(or_message(reader.required("content")));
  core::model::BlockContent content =
      TRY(or_message(core::model::read_block_content(*content_node), "content"));
  draft::DocumentAgentDraftOperation operation;
  if (tag == "replace_block") {
    std::string id = TRY(or_message(reader.required_string("blockId")));
    std::string hash = TRY(or_message(reader.required_string("expectedHash")));
    operation = draft::DraftReplaceBlock{std::move(id), std::move(hash), std::move(content)};
  } else if (tag == "insert_block") {
    std::string id = TRY(or_message(reader.required_string("afterBlockId")));
    std::string hash = TRY(or_message(reader.required_string("expectedAfterHash")));
    operation = draft::DraftInsertBlock{std::move(id), std::move(hash), std::move(content)};
  } else {
    return std::unexpected(fmt::format("unknown draft operation `{}`", tag));
  }
  // Runs after the branch, since the two operations use different key names: a replace_block that
  // carries afterBlockId has a key its branch never asked for.
  TRY(or_message(reader.finish()));
  return operation;
}

struct DraftCall {
  std::string tool_call_id;
  std::string argument_hash;
  draft::DocumentAgentDraftPatch patch;
};

// Takes one line of the apply input. The returned call owns its strings and operations, while the
// Node pointers used on the way refer to the local tree and must not leave this function.
std::expected<DraftCall, std::string> read_call(std::string_view line) {
  const Node node = TRY(or_message(core::json::parse(line)));
  ObjectReader reader =
      TRY(or_message(ObjectReader::open(node, "a draft call", core::json::UnknownKeys::Refuse)));
  DraftCall call;
  call.tool_call_id = TRY(or_message(reader.required_string("toolCallId")));
  call.argument_hash = TRY(or_message(reader.required_string("argumentHash")));
  const Node* patch = TRY(or_message(reader.required("patch")));
  // Closes the outer object before the patch is opened; the patch has a reader of its own, so
  // stray keys are checked at both levels.
  TRY(or_message(reader.finish()));
  ObjectReader patch_reader =
      TRY(or_message(ObjectReader::open(*patch, "a draft patch", core::json::UnknownKeys::Refuse)));
  const Node* revision = TRY(or_message(patch_reader.required("draftRevision")));
  call.patch.draft_revision = TRY(or_message(core::json::read_u64(*revision), "draftRevision"));
  const Node* operations = TRY(or_message(patch_reader.required("operations")));
  TRY(or_message(patch_reader.finish()));
  // The type is checked before elements is walked. An empty list passes and gives a patch without
  // operations, which is left to apply_patch to judge.
  if (operations->type != core::json::NodeType::Array)
    return std::unexpected("operations: a list is expected");
  for (const Node& element : operations->elements)
    call.patch.operations.push_back(TRY(read_operation(element)));
  return call;
}

// Returns the object without a line feed; run_apply adds it, the same way for outcomes and errors.
std::string outcome_line(const draft::DocumentAgentDraftApplyOutcome& outcome) {
  core::json::JsonWriter w;
  w.begin_object();
  w.key("draftHash").string(outcome.draft_hash);
  w.key("createdBlockIds").begin_array();
  for (const std::string& id : outcome.created_block_ids) w.string(id);
  w.end_array();
  w.key("draftRevision").unsigned_integer(outcome.revision);
  w.key("replayed").boolean(outcome.replayed);
  w.end_object();
  return w.take();
}

VerbResult run_new(std::string_view input, std::string& out) {
  DraftInput in = TRY(read_draft_input(input, true));
  auto made = draft::DocumentAgentDraft::from_frozen_document(in.scope, *in.document, in.byte_limit);
  if (!made) return std::unexpected(draft_refusal(made.error()));
  out = draft::draft_json(*made) + "\n";
  return {};
}

// For a first line and two calls the output has three lines: two answers and the draft as it
// stands after both. With no calls it is the draft alone.
VerbResult run_apply(std::string_view input, std::string& out) {
  const std::size_t first_end = input.find('\n');
  DraftInput in = TRY(read_draft_input(input.substr(0, first_end), false));
  // Without a line feed find gives npos: the substr above then takes the whole input as the first
  // line, and the test here avoids npos + 1, which would wrap to 0 and read that line again as a
  // call.
  std::string_view rest =
      first_end == std::string_view::npos ? std::string_view() : input.substr(first_end + 1);
  std::string answer;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Skips blank lines, including the lone carriage return of a CRLF file, so they produce no
    // answer line and answers pair up with the non-blank calls.
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    // A line that does not read ends the verb with an error, and the answers gathered so far are
    // dropped because out is not yet assigned.
    const DraftCall call = TRY(read_call(line));
    // The draft is changed in place, so the next call meets the revision this one left behind.
    auto outcome =
        in.draft->apply_patch(in.scope, call.tool_call_id, call.argument_hash, call.patch, in.byte_limit);
    // A refused call becomes an answer line and the loop goes on, which lets one input show a
    // refusal followed by further calls. The doubled braces are fmt's escape for single ones.
    answer += outcome ? outcome_line(*outcome)
                      : fmt::format("{{\"error\":\"{}\"}}", draft::draft_error_code(outcome.error()));
    answer += '\n';
  }
  out = answer + draft::draft_json(*in.draft) + "\n";
  return {};
}

VerbResult run_validate(std::string_view input, std::string& out) {
  const DraftInput in = TRY(read_draft_input(input, false));
  // Uses the byteLimit of this input, not one remembered from an earlier action, so a draft built
  // under another limit needs that limit given again.
  if (auto valid = in.draft->validate(in.scope, in.byte_limit); !valid) {
    return std::unexpected(draft_refusal(valid.error()));
  }
  out = "ok\n";
  return {};
}

VerbResult run_proposal(std::string_view input, std::string& out) {
  const DraftInput in = TRY(read_draft_input(input, false));
  // The operations are derived from the draft and the scope; a byteLimit is accepted in the input
  // but plays no part here.
  auto operations = in.draft->proposal_operations(in.scope);
  if (!operations) return std::unexpected(draft_refusal(operations.error()));
  out = core::patch::patch_operations_json(*operations) + "\n";
  return {};
}

const VerbRegistration kAgentDraft{
    {"agent-draft", "new|apply|validate|proposal",
     "the task-local draft: build, patch, validate, propose (see verbs_agent_draft.cpp for the forms)",
     [](std::span<const std::string_view> args, std::string_view input, std::string& out) -> VerbResult {
       // The count is checked first, which makes args[0] valid in the comparisons below.
       if (args.size() != 1)
         return std::unexpected("agent-draft takes one of new, apply, validate, proposal");
       if (args[0] == "new") return run_new(input, out);
       if (args[0] == "apply") return run_apply(input, out);
       if (args[0] == "validate") return run_validate(input, out);
       if (args[0] == "proposal") return run_proposal(input, out);
       return std::unexpected(fmt::format("unknown agent-draft action `{}`", args[0]));
     }}};

}  // namespace
}  // namespace orvo::devtool
