// Resource-workspace verbs:
//  - `resource-selection`: {"scope","targetNoteId","retrievalPolicy",
//    "coverageSchema"?,"references"} in; the selection's compact stored text
//    out (no final line feed), or the error text.
//  - `resource-workspace`: {"scope","selection","documents","sources",
//    "parser"?,"manifest"?} in, where each source is {"file","chunks"}; the
//    workspace built with the parser (the current one when absent), or for
//    the frozen manifest when one is given, as one line of JSON:
//    {"manifest":<stored manifest>,"items":[{"resourceId","ordinal","units":
//    [{"unitId","ordinal","unitHash","locator","fragments":[{"fragmentId",
//    "sequence","byteStart","byteEnd","text","fragmentHash"}]}]}]}.
//  - `resource-validate`: {"scope","selection","workspace"} in, the
//    workspace in the dump's form; "ok" or the first error out.
// Errors are the domain error's message, or the JSON reader's.

#include <fmt/format.h>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/model/document.h"
#include "core/resource_workspace/resource_json_internal.h"
#include "core/resource_workspace/resource_workspace.h"
#include "core/result.h"
#include "core/scope/scope_json.h"
#include "core/source/source_hash.h"
#include "tools/devtool/devtool.h"
#include "tools/devtool/resource_workspace_dump.h"
#include "tools/devtool/verb_results.h"

namespace orvo::devtool {
namespace {

namespace json = core::json;
namespace rw = core::resource_workspace;
using json::Node;
using json::ObjectReader;

json::JsonResult<core::source::SourceFile> read_source_file(const Node& node) {
  static constexpr std::array<std::string_view, 5> kFormats = {"pdf", "docx", "pptx", "text", "markdown"};
  auto r = TRY(ObjectReader::open(node, "struct SourceFile", json::UnknownKeys::Refuse));
  core::source::SourceFile file;
  file.id = TRY(r.required_string("id"));
  file.workspace_id = TRY(r.optional_string("workspaceId")).value_or("w");
  file.file_name = TRY(r.required_string("fileName"));
  file.media_type = TRY(r.optional_string("mediaType")).value_or("text/plain");
  file.format = TRY(rw::read_required(r, "format", [](const Node& n) {
    return json::read_enum<core::source::SourceFileFormat>(n, kFormats);
  }));
  file.parse_status = TRY(rw::read_required(r, "parseStatus", core::source::read_source_parse_status));
  file.parse_error = TRY(r.optional_string("parseError"));
  file.chunk_count = TRY(r.required_i64("chunkCount"));
  file.content_hash = TRY(r.required_string("contentHash"));
  file.chunk_set_hash = TRY(r.optional_string("chunkSetHash"));
  file.local_path = TRY(r.optional_string("localPath")).value_or("sources/" + file.id + ".source");
  TRY(r.finish());
  return file;
}

// A chunk's content hash is computed from its fields.
json::JsonResult<core::source::SourceChunk> read_chunk(const Node& node) {
  auto r = TRY(ObjectReader::open(node, "struct SourceChunk", json::UnknownKeys::Refuse));
  core::source::SourceChunk chunk;
  chunk.id = TRY(r.required_string("id"));
  chunk.source_file_id = TRY(r.required_string("sourceFileId"));
  chunk.ordinal = TRY(r.required_i64("ordinal"));
  chunk.heading = TRY(r.optional_string("heading"));
  chunk.page_number = TRY(r.optional_i64("pageNumber"));
  chunk.text = TRY(r.required_string("text"));
  TRY(r.finish());
  chunk.content_hash =
      core::source::canonical_source_chunk_hash(chunk.ordinal, chunk.heading, chunk.page_number, chunk.text);
  return chunk;
}

json::JsonResult<rw::LoadedSource> read_loaded_source(const Node& node) {
  auto r = TRY(ObjectReader::open(node, "struct LoadedSource", json::UnknownKeys::Refuse));
  rw::LoadedSource loaded;
  loaded.file = TRY(rw::read_required(r, "file", read_source_file));
  loaded.chunks =
      TRY(rw::read_required(r, "chunks", [](const Node& n) { return json::read_list(n, read_chunk); }));
  TRY(r.finish());
  return loaded;
}

json::JsonResult<rw::ResourceSelectionReference> read_reference(const Node& node) {
  auto r = TRY(ObjectReader::open(node, "struct ResourceSelectionReference", json::UnknownKeys::Refuse));
  rw::ResourceSelectionReference reference;
  reference.object = TRY(rw::read_required(r, "object", rw::read_object_ref));
  reference.requirement = TRY(rw::read_required(r, "requirement", rw::read_requirement));
  TRY(r.finish());
  return reference;
}

// The scope and selection every verb but the first starts from.
struct Common {
  core::scope::TaskScope scope;
  rw::ResourceSelection selection;
};

std::expected<Common, std::string> read_common(ObjectReader& r) {
  Common common;
  common.scope = TRY(or_message(rw::read_required(r, "scope", core::scope::read_task_scope), "scope"));
  common.selection =
      TRY(or_message(rw::read_required(r, "selection", rw::read_resource_selection), "selection"));
  return common;
}

const VerbRegistration kResourceSelection{
    {"resource-selection", "",
     "{scope, targetNoteId, retrievalPolicy, coverageSchema?, references} in; the stored selection out",
     [](std::span<const std::string_view>, std::string_view input, std::string& out) -> VerbResult {
       const Node node = TRY(or_message(json::parse(input)));
       auto r =
           TRY(or_message(ObjectReader::open(node, "the selection's arguments", json::UnknownKeys::Refuse)));
       auto scope = TRY(or_message(rw::read_required(r, "scope", core::scope::read_task_scope), "scope"));
       auto target = TRY(or_message(r.required_string("targetNoteId")));
       const Node* policy_node = TRY(or_message(r.present("retrievalPolicy")));
       auto policy = TRY(or_message(rw::read_retrieval_policy_argument(policy_node)));
       const Node* schema_node = TRY(or_message(r.present("coverageSchema")));
       auto schema = TRY(or_message(rw::read_coverage_schema_argument(schema_node)));
       auto references = TRY(or_message(rw::read_required(
           r, "references", [](const Node& n) { return json::read_list(n, read_reference); })));
       TRY(or_message(r.finish()));
       auto selection = TRY(or_message(
           rw::ResourceSelection::create(scope, std::move(target), policy, schema, std::move(references))));
       out = rw::resource_selection_json(selection);
       return {};
     }}};

const VerbRegistration kResourceWorkspace{
    {"resource-workspace", "",
     "{scope, selection, documents, sources, parser?, manifest?} in; the workspace's manifest, units and "
     "fragments out as one line of JSON",
     [](std::span<const std::string_view>, std::string_view input, std::string& out) -> VerbResult {
       const Node node = TRY(or_message(json::parse(input)));
       auto r =
           TRY(or_message(ObjectReader::open(node, "the workspace's inputs", json::UnknownKeys::Refuse)));
       auto common = TRY(read_common(r));
       auto documents = TRY(or_message(
           rw::read_required(r, "documents",
                             [](const Node& n) { return json::read_list(n, core::model::read_document); }),
           "documents"));
       auto sources = TRY(
           or_message(rw::read_required(r, "sources",
                                        [](const Node& n) { return json::read_list(n, read_loaded_source); }),
                      "sources"));
       auto parser = TRY(or_message(r.optional_string("parser")));
       std::optional<rw::ResourceManifest> frozen;
       if (const Node* manifest = TRY(or_message(r.optional("manifest")))) {
         frozen = TRY(or_message(rw::read_resource_manifest(*manifest), "manifest"));
       }
       TRY(or_message(r.finish()));
       auto workspace =
           TRY(or_message(frozen ? rw::ResourceWorkspace::build_for_manifest(common.scope, common.selection,
                                                                             documents, sources, *frozen)
                                 : rw::ResourceWorkspace::build_with_document_parser(
                                       common.scope, common.selection, documents, sources,
                                       parser.value_or(std::string(rw::kDocumentBlockBatchesParser)))));
       json::JsonWriter writer;
       write_dump(writer, workspace);
       out = writer.take() + "\n";
       return {};
     }}};

const VerbRegistration kResourceValidate{
    {"resource-validate", "",
     "{scope, selection, workspace} in (the workspace as resource-workspace writes it); "
     "\"ok\" or the first error out",
     [](std::span<const std::string_view>, std::string_view input, std::string& out) -> VerbResult {
       const Node node = TRY(or_message(json::parse(input)));
       auto r =
           TRY(or_message(ObjectReader::open(node, "the validation's inputs", json::UnknownKeys::Refuse)));
       auto common = TRY(read_common(r));
       auto workspace = TRY(or_message(rw::read_required(r, "workspace", read_dump), "workspace"));
       TRY(or_message(r.finish()));
       TRY(or_message(workspace.validate(common.scope, common.selection)));
       out = "ok\n";
       return {};
     }}};

}  // namespace
}  // namespace orvo::devtool
