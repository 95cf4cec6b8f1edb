// Verbs over the document model: block content hashes and the JSON forms of
// the core records.

#include <fmt/format.h>

#include <functional>
#include <map>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/model/block_content.h"
#include "core/model/block_hash.h"
#include "core/model/document.h"
#include "core/model/notebook.h"
#include "core/patch/patch_preview.h"
#include "core/rich_text/block_body.h"
#include "core/rich_text/inline_node.h"
#include "tools/devtool/devtool.h"

namespace orvo::devtool {
namespace {

using core::json::JsonResult;
using core::json::Node;

std::expected<core::model::BlockContent, std::string> read_content(std::string_view input) {
  auto content = core::model::parse_block_content(input);
  if (!content) return std::unexpected(content.error().message);
  return *std::move(content);
}

const VerbRegistration kHashBlock{
    {"hash-block", "", "BlockContent JSON in, content hash out",
     [](std::span<const std::string_view>, std::string_view input, std::string& out) -> VerbResult {
       auto content = read_content(input);
       if (!content) return std::unexpected(content.error());
       out = content->content_hash() + "\n";
       return {};
     }}};

const VerbRegistration kHashedBytes{
    {"hashed-bytes", "", "BlockContent JSON in, the exact bytes its content hash covers out",
     [](std::span<const std::string_view>, std::string_view input, std::string& out) -> VerbResult {
       auto content = read_content(input);
       if (!content) return std::unexpected(content.error());
       out = core::model::block_hashed_bytes(content->kind, content->content, content->properties,
                                             content->body);
       return {};
     }}};

// Reads one record of the named type and writes it back in its ordinary form.
using RoundTrip = std::function<JsonResult<std::string>(const Node&)>;

template <class Read, class Write>
RoundTrip round_trip(Read read, Write write) {
  return [read, write](const Node& node) -> JsonResult<std::string> {
    auto record = read(node);
    if (!record) return std::unexpected(record.error());
    return write(*record);
  };
}

const std::map<std::string_view, RoundTrip>& round_trips() {
  namespace m = core::model;
  namespace rt = core::rich_text;
  static const std::map<std::string_view, RoundTrip> table = {
      {"block", round_trip(m::read_block, m::block_json)},
      {"block-diff", round_trip(core::patch::read_block_diff, core::patch::block_diff_json)},
      {"block-content", round_trip(m::read_block_content, m::block_content_json)},
      {"body", round_trip(rt::read_block_body, rt::block_body_json)},
      {"document", round_trip(m::read_document, m::document_json)},
      {"inlines", round_trip(rt::read_inline_nodes, rt::inline_nodes_json)},
      {"notebook", round_trip(m::read_notebook, m::notebook_json)},
      {"patch-proposal", round_trip(core::patch::read_patch_proposal, core::patch::patch_proposal_json)},
  };
  return table;
}

const VerbRegistration kRecord{
    {"record", "TYPE",
     "reads a record (block, block-content, block-diff, body, document, inlines, notebook, patch-proposal), "
     "writes it back",
     [](std::span<const std::string_view> args, std::string_view input, std::string& out) -> VerbResult {
       if (args.size() != 1 || !round_trips().contains(args[0])) {
         return std::unexpected(
             std::string("record takes one TYPE: block, block-content, block-diff, body, document, inlines, "
                         "notebook, patch-proposal"));
       }
       auto node = core::json::parse(input);
       if (!node) return std::unexpected(node.error().message);
       auto text = round_trips().at(args[0])(*node);
       if (!text) return std::unexpected(text.error().message);
       out = *text + "\n";
       return {};
     }}};

}  // namespace
}  // namespace orvo::devtool
