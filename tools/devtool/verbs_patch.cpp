// `apply`: a document and a change set in, the applied result or the refusal out.

#include <fmt/format.h>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/patch/apply.h"
#include "tools/devtool/devtool.h"

namespace orvo::devtool {
namespace {

std::expected<std::pair<core::model::Document, core::patch::ChangeSet>, std::string> read_input(
    std::string_view input) {
  auto node = core::json::parse(input);
  if (!node) return std::unexpected(node.error().message);
  auto reader = core::json::ObjectReader::open(*node, "an object with \"document\" and \"changeSet\"",
                                               core::json::UnknownKeys::Refuse);
  if (!reader) return std::unexpected(reader.error().message);
  auto document_node = reader->required("document");
  auto change_node = reader->required("changeSet");
  if (!document_node) return std::unexpected(document_node.error().message);
  if (!change_node) return std::unexpected(change_node.error().message);
  if (auto finished = reader->finish(); !finished) return std::unexpected(finished.error().message);
  auto document = core::model::read_document(**document_node);
  if (!document) return std::unexpected("document: " + document.error().message);
  auto change = core::patch::read_change_set(**change_node);
  if (!change) return std::unexpected("changeSet: " + change.error().message);
  return std::pair{*std::move(document), *std::move(change)};
}

const VerbRegistration kApply{
    {"apply", "",
     "{\"document\",\"changeSet\"} in; {\"document\",\"inverseOperations\",\"targetedBlockIds\"} out",
     [](std::span<const std::string_view>, std::string_view input, std::string& out) -> VerbResult {
       auto parsed = read_input(input);
       if (!parsed) return std::unexpected(parsed.error());
       auto applied = core::patch::apply_change_set(parsed->first, parsed->second);
       if (!applied) {
         return std::unexpected(
             fmt::format("{}\n{}", applied.error().message(), applied.error().debug_string()));
       }
       core::json::JsonWriter w;
       w.begin_object().key("document");
       core::model::write_document(w, applied->document);
       w.key("inverseOperations");
       core::patch::write_patch_operations(w, applied->inverse_operations);
       w.key("targetedBlockIds").begin_array();
       for (const std::string& id : applied->targeted_block_ids) w.string(id);
       w.end_array().end_object();
       out = w.take() + "\n";
       return {};
     }}};

}  // namespace
}  // namespace orvo::devtool
