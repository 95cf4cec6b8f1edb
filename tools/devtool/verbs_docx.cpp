// `docx PATH`: writes the DOCX package of a document, as an export would,
// to PATH (which must not exist). Standard input is a JSON object:
//   "document"       the document (its JSON form, blocks included);
//   "diagramAssets"  optional: rendered Mermaid diagrams, exactly as the
//                    export command receives them (validated the same way);
//   "images"         optional: [{"blockId","mediaType","dataBase64"}], the
//                    files of image blocks, taken as the attachment files the
//                    export would load (sized by the blocks' intrinsic sizes).
// Prints {"diagrams":N,"images":M}, the pictures that were accepted.

#include <string>

#include "core/json/json_reader.h"
#include "desktop/document_assets/base64.h"
#include "desktop/document_export/diagram_assets.h"
#include "desktop/document_export/docx_export.h"
#include "desktop/document_export/export_images.h"
#include "tools/devtool/devtool.h"

namespace orvo::devtool {
namespace {

namespace exports = desktop::document_export;
using core::json::Node;
using core::json::NodeType;

// Turns one JSON object into a DOCX file in a fixed order: document, diagrams, images, then the
// write. The document is read first because both the diagram check and the image loop look things
// up in it. Malformed input ends the verb with an error before anything is written, while a
// well-formed image that does not fit the document is merely left out. The lookups return pointers
// into the parsed tree, so the tree has to outlive them.
const Node* member(const Node& object, std::string_view key) {
  for (const core::json::Member& item : object.members)
    if (item.key == key) return &item.value;
  return nullptr;
}

// Treats a missing key and a value of another type alike, and names the key in the error. The text
// is returned as a copy, so it does not depend on the tree.
std::expected<std::string, std::string> text_member(const Node& object, std::string_view key) {
  const Node* value = member(object, key);
  if (value == nullptr || value->type != NodeType::String)
    return std::unexpected("images: `" + std::string(key) + "` must be a string");
  return value->text;
}

VerbResult docx(std::span<const std::string_view> args, std::string_view input, std::string& out) {
  if (args.size() != 1) return std::unexpected(std::string("docx takes PATH"));
  auto root = core::json::parse(input);
  if (!root || root->type != NodeType::Object)
    return std::unexpected(std::string("input must be a JSON object"));
  const Node* document_node = member(*root, "document");
  if (document_node == nullptr) return std::unexpected(std::string("missing `document`"));
  auto document = core::model::read_document(*document_node);
  if (!document) return std::unexpected("document: " + document.error().message);

  std::vector<exports::DiagramAssetInput> inputs;
  // An absent list and an explicit null both mean no diagrams; any other value that is not an
  // array is an error.
  if (const Node* list = member(*root, "diagramAssets"); list != nullptr && !list->is_null()) {
    if (list->type != NodeType::Array) return std::unexpected(std::string("`diagramAssets` must be a list"));
    for (const Node& element : list->elements) {
      auto asset = exports::read_diagram_asset(element);
      if (!asset) return std::unexpected("diagramAssets: " + asset.error());
      inputs.push_back(*std::move(asset));
    }
  }
  // Runs once over the whole list, and its result, not the input list, is what gets written and
  // counted.
  exports::DiagramAssets diagrams = exports::validate_diagram_assets(*document, std::move(inputs));

  exports::DocumentImageAssets images;
  std::uint64_t total = 0;
  if (const Node* list = member(*root, "images"); list != nullptr && !list->is_null()) {
    if (list->type != NodeType::Array) return std::unexpected(std::string("`images` must be a list"));
    for (const Node& element : list->elements) {
      if (element.type != NodeType::Object) return std::unexpected(std::string("images: objects expected"));
      auto block_id = text_member(element, "blockId");
      auto media_type = text_member(element, "mediaType");
      auto data = text_member(element, "dataBase64");
      // All three fields are read before any is checked, so an entry lacking several of them
      // reports blockId first, then mediaType, then dataBase64.
      if (!block_id) return std::unexpected(block_id.error());
      if (!media_type) return std::unexpected(media_type.error());
      if (!data) return std::unexpected(data.error());
      auto bytes = desktop::document_assets::base64_decode_canonical(*data);
      if (!bytes) return std::unexpected("images: `dataBase64` of " + *block_id + " is not canonical base64");
      const core::model::Block* block = document->block(*block_id);
      // An entry naming an unknown block, or one that is not an image, is skipped without an
      // error. Its base64 has already been checked by then, so bad data still fails the verb.
      if (block == nullptr || block->kind != core::model::BlockKind::Image) continue;
      auto asset =
          exports::image_asset_for_block(*block, *std::move(bytes), *media_type, exports::ExportFormat::Docx);
      if (!asset) continue;
      std::uint64_t cost = exports::export_cost(*asset);
      // The budget covers all images together. The first one that would push the sum past the
      // limit ends the loop, so later entries are neither added nor checked, even if they are
      // small enough to fit.
      if (total + cost > exports::kMaxExportImageBytes) break;
      total += cost;
      // Keyed by block id, so a later entry for the same block replaces the earlier one and the
      // printed count is of distinct blocks.
      images.insert_or_assign(*block_id, *std::move(asset));
    }
  }

  auto written =
      exports::write_docx(*document, std::filesystem::path(std::string(args[0])), diagrams, images);
  if (!written)
    return std::unexpected(std::string(written.error().code()) + ": " + written.error().message());
  out = "{\"diagrams\":" + std::to_string(diagrams.size()) + ",\"images\":" + std::to_string(images.size()) +
        "}\n";
  return {};
}

const VerbRegistration kDocx{
    {"docx", "PATH",
     "write the DOCX package of a document (JSON: document, diagramAssets?, images?) "
     "to PATH",
     docx}};

}  // namespace
}  // namespace orvo::devtool
