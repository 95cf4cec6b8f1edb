// `scope-freeze BUILDER`, `scope-validate [NOW]` and `preview`: freezing a
// task scope from documents, validating a scope, and previewing a patch
// against a scope, each on the system clock unless given a time.

#include <fmt/format.h>

#include <map>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/model/document.h"
#include "core/patch/patch_preview.h"
#include "core/result.h"
#include "core/scope/scope_json.h"
#include "tools/devtool/devtool.h"
#include "tools/devtool/verb_results.h"

namespace orvo::devtool {
namespace {

using core::json::Node;
using core::json::ObjectReader;
using core::scope::TaskScope;

std::string error_text(const core::DomainError& error) {
  return fmt::format("{}\n{}", error.message(), error.debug_string());
}

// A builder reads its own arguments from the object (after taskId and
// instruction); an unreadable argument is an error text, a refused build the
// scope error.
using Builder = std::function<std::expected<core::DomainResult<TaskScope>, std::string>(
    ObjectReader&, std::string, std::string)>;

std::expected<core::model::Document, std::string> document_at(ObjectReader& reader, std::string_view key) {
  auto node = reader.required(key);
  if (!node) return std::unexpected(node.error().message);
  return or_message(core::model::read_document(**node), key);
}

std::expected<std::string, std::string> text_at(ObjectReader& reader, std::string_view key) {
  return or_message(reader.required_string(key));
}

core::json::JsonResult<core::scope::BlockSelectionRange> read_range(const Node& node) {
  core::scope::BlockSelectionRange range;
  const core::json::FieldSpec fields[] = {
      {"blockId", true, core::json::store_into(range.block_id, core::json::read_string)},
      {"start", true, core::json::store_into(range.start, core::json::read_u64)},
      {"end", true, core::json::store_into(range.end, core::json::read_u64)},
  };
  TRY(core::json::read_record(node, "struct BlockSelectionRange", fields, std::size(fields)));
  return range;
}

const std::map<std::string_view, Builder>& builders() {
  using R = std::expected<core::DomainResult<TaskScope>, std::string>;
  static const std::map<std::string_view, Builder> table = {
      {"read",
       [](ObjectReader& r, std::string task, std::string instruction) -> R {
         auto document = TRY(document_at(r, "document"));
         return TaskScope::for_document_read(std::move(task), std::move(instruction), document);
       }},
      {"insert",
       [](ObjectReader& r, std::string task, std::string instruction) -> R {
         auto document = TRY(document_at(r, "document"));
         auto anchor = TRY(text_at(r, "anchorBlockId"));
         return TaskScope::for_document_insert(std::move(task), std::move(instruction), document, anchor);
       }},
      {"agent-insert",
       [](ObjectReader& r, std::string task, std::string instruction) -> R {
         auto document = TRY(document_at(r, "document"));
         auto anchor = TRY(text_at(r, "anchorBlockId"));
         return TaskScope::for_document_agent_insert(std::move(task), std::move(instruction), document,
                                                     anchor);
       }},
      {"blocks",
       [](ObjectReader& r, std::string task, std::string instruction) -> R {
         auto document = TRY(document_at(r, "document"));
         auto node = TRY(or_message(r.required("blockIds")));
         auto ids = TRY(or_message(core::json::read_list(*node, core::json::read_string), "blockIds"));
         return TaskScope::for_document_blocks(std::move(task), std::move(instruction), document,
                                               std::move(ids));
       }},
      {"selection",
       [](ObjectReader& r, std::string task, std::string instruction) -> R {
         auto document = TRY(document_at(r, "document"));
         auto node = TRY(or_message(r.required("ranges")));
         auto ranges = TRY(or_message(core::json::read_list(*node, read_range), "ranges"));
         return TaskScope::for_document_selection(std::move(task), std::move(instruction), document,
                                                  std::move(ranges));
       }},
      {"workspace-draft",
       [](ObjectReader& r, std::string task, std::string instruction) -> R {
         auto node = TRY(or_message(r.required("sourceDocuments")));
         auto sources =
             TRY(or_message(core::json::read_list(*node, core::model::read_document), "sourceDocuments"));
         auto output = TRY(document_at(r, "outputDocument"));
         return TaskScope::for_workspace_draft(std::move(task), std::move(instruction), sources, output);
       }},
  };
  return table;
}

constexpr std::string_view kBuilderNames = "read, insert, agent-insert, blocks, selection, workspace-draft";

const VerbRegistration kScopeFreeze{
    {"scope-freeze", "BUILDER",
     "the builder's arguments as JSON in ({\"taskId\",\"instruction\",...}); the frozen scope's compact text "
     "out, or the scope error",
     [](std::span<const std::string_view> args, std::string_view input, std::string& out) -> VerbResult {
       if (args.size() != 1 || !builders().contains(args[0])) {
         return std::unexpected(fmt::format("scope-freeze takes one BUILDER: {}", kBuilderNames));
       }
       auto node = TRY(or_message(core::json::parse(input)));
       auto reader = TRY(
           or_message(ObjectReader::open(node, "the builder's arguments", core::json::UnknownKeys::Refuse)));
       auto task = TRY(text_at(reader, "taskId"));
       auto instruction = TRY(text_at(reader, "instruction"));
       auto built = TRY(builders().at(args[0])(reader, std::move(task), std::move(instruction)));
       TRY(or_message(reader.finish()));
       if (!built) return std::unexpected(error_text(built.error()));
       out = TRY(or_message(core::scope::task_scope_text(*built))) + "\n";
       return {};
     }}};

const VerbRegistration kScopeValidate{
    {"scope-validate", "[NOW]",
     "a task scope as JSON in; \"valid\" out when it passes the snapshot validation at NOW (RFC 3339, "
     "default "
     "the current time) and, when it carries a discovery, the discovery validation; else the scope error",
     [](std::span<const std::string_view> args, std::string_view input, std::string& out) -> VerbResult {
       if (args.size() > 1) return std::unexpected(std::string("scope-validate takes at most one NOW"));
       core::Timestamp now = core::Timestamp::now();
       if (args.size() == 1) {
         auto parsed = core::Timestamp::parse_rfc3339(args[0]);
         if (!parsed) return std::unexpected("NOW: " + parsed.error().message);
         now = *parsed;
       }
       auto scope = TRY(or_message(core::scope::parse_task_scope(input)));
       if (auto valid = scope.validate_task_snapshot(now); !valid)
         return std::unexpected(error_text(valid.error()));
       if (scope.has_workspace_discovery_audit()) {
         if (auto valid = scope.validate_workspace_discovery(); !valid) {
           return std::unexpected(error_text(valid.error()));
         }
       }
       out = "valid\n";
       return {};
     }}};

const VerbRegistration kPreview{
    {"preview", "",
     "{\"document\",\"scope\",\"operations\"} in; {\"document\",\"diff\"} out, or the preview's error",
     [](std::span<const std::string_view>, std::string_view input, std::string& out) -> VerbResult {
       auto node = TRY(or_message(core::json::parse(input)));
       auto reader = TRY(
           or_message(ObjectReader::open(node, "an object with \"document\", \"scope\" and \"operations\"",
                                         core::json::UnknownKeys::Refuse)));
       auto document = TRY(document_at(reader, "document"));
       auto scope_node = TRY(or_message(reader.required("scope")));
       auto scope = TRY(or_message(core::scope::read_task_scope(*scope_node), "scope"));
       auto operations_node = TRY(or_message(reader.required("operations")));
       auto operations = TRY(or_message(core::patch::read_patch_operations(*operations_node), "operations"));
       TRY(or_message(reader.finish()));
       auto preview = core::patch::preview_patch(document, scope, operations);
       if (!preview) return std::unexpected(error_text(preview.error()));
       core::json::JsonWriter w;
       w.begin_object().key("document");
       core::model::write_document(w, preview->applied.document);
       w.key("diff").raw(core::patch::block_diffs_json(preview->diff));
       w.end_object();
       out = w.take() + "\n";
       return {};
     }}};

}  // namespace
}  // namespace orvo::devtool
