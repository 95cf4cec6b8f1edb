// `lirra-project PAYLOAD.json CHANGE_ID`: reads a companion import payload
// (PAYLOAD.json, or standard input for "-") as the sync engine does and
// projects it. Prints the title as {"title": ...} on the first line, then one
// block's JSON per line; a refused payload is an error naming why.

#include <fstream>
#include <sstream>

#include "core/json/json_writer.h"
#include "core/lirra/lirra_payload.h"
#include "core/model/block.h"
#include "tools/devtool/devtool.h"

namespace orvo::devtool {
namespace {

VerbResult lirra_project_verb(std::span<const std::string_view> args, std::string_view input,
                              std::string& out) {
  if (args.size() != 2) return std::unexpected(std::string("lirra-project takes PAYLOAD.json CHANGE_ID"));
  std::string text(input);
  if (args[0] != "-") {
    std::ifstream file{std::string(args[0]), std::ios::binary};
    if (!file) return std::unexpected("cannot read " + std::string(args[0]));
    std::stringstream bytes;
    bytes << file.rdbuf();
    text = bytes.str();
  }
  auto tree = core::json::parse(text);
  if (!tree) return std::unexpected("payload: " + tree.error().message);
  auto payload = core::lirra::read_lirra_import_payload(*tree);
  if (!payload) return std::unexpected("payload: " + payload.error().message);
  auto imported = std::move(*payload).into_imported_document(std::string(args[1]));
  if (!imported) return std::unexpected("refused: " + imported.error().message);
  core::json::JsonWriter title;
  title.begin_object().key("title").string(imported->title).end_object();
  out += title.text();
  out += '\n';
  for (const core::model::Block& block : imported->blocks) {
    out += core::model::block_json(block);
    out += '\n';
  }
  return {};
}

const VerbRegistration kLirraProject{
    {"lirra-project", "PAYLOAD.json CHANGE_ID",
     "a companion import payload projected: {\"title\"} then one block per line (PAYLOAD.json - reads stdin)",
     lirra_project_verb}};

}  // namespace
}  // namespace orvo::devtool
