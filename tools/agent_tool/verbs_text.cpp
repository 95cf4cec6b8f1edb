// The text verbs of orvo-agent-tool: `lower` (the readers' full lower-casing,
// or with --find QUERY the byte offset at which the source search finds the
// query), `compact-text N`, `name-matches QUESTION` and `prompt-item`.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/resource_workspace/resource_workspace.h"
#include "core/result.h"
#include "core/text/unicode_case.h"
#include "desktop/document_agent_runtime/coverage_prompt_items.h"
#include "desktop/document_agent_runtime/name_matches.h"
#include "desktop/document_agent_runtime/source_reader.h"
#include "desktop/document_agent_runtime/tool_results.h"
#include "tools/devtool/devtool.h"
#include "tools/devtool/verb_results.h"

namespace orvo::devtool {
namespace {

namespace dar = desktop::document_agent_runtime;
using core::json::Node;

// Exposes text functions of the core and of the agent runtime as verbs, each a thin layer that
// checks its arguments, makes the call and formats the answer. The verbs share no state: each
// takes its text or JSON from `input` and sets `out` only once its calls have succeeded, so a
// failure returns a message or an error's name and leaves `out` untouched. Transformed text is
// passed on without an added newline, while offsets and JSON answers end with one. The
// registrations at the end tie each function to its verb name.
VerbResult lower_verb(std::span<const std::string_view> args, std::string_view input, std::string& out) {
  if (args.empty()) {
    out = core::text::to_lower_full(input);
    return {};
  }
  if (args.size() != 2 || args[0] != "--find")
    return std::unexpected(std::string("lower takes [--find QUERY]"));
  // Only the query is lower-cased here; the input is handed over as it came. The test below is on
  // whether there is an offset, so a match at the start prints 0, not -1.
  const auto at = dar::lowered_match_offset(input, core::text::to_lower_full(args[1]));
  out = at ? std::to_string(*at) + "\n" : std::string("-1\n");
  return {};
}

VerbResult compact_text_verb(std::span<const std::string_view> args, std::string_view input,
                             std::string& out) {
  // A wrong number of arguments and an N that is not a decimal number both end up as no value, and
  // so share one message. A limit of 0 is passed on to compact_text.
  const auto limit = args.size() == 1 ? parse_decimal<std::size_t>(args[0]) : std::nullopt;
  if (!limit) return std::unexpected(std::string("compact-text takes N, a character count"));
  out = dar::compact_text(input, *limit);
  return {};
}

VerbResult name_matches_verb(std::span<const std::string_view> args, std::string_view input,
                             std::string& out) {
  if (args.size() != 1)
    return std::unexpected(std::string("name-matches takes QUESTION and the text on stdin"));
  const auto matches = dar::deterministic_name_matches(args[0], input);
  if (!matches) return std::unexpected(std::string(dar::resource_error_name(matches.error())));
  out = dar::name_matches_json_text(*matches) + "\n";
  return {};
}

// Reads the nested fragment object with a reader of its own; the first missing or unreadable
// member ends it. The values are taken as given: the byte range is not compared with the text, nor
// the hash with its content.
core::json::JsonResult<core::resource_workspace::ResourceFragment> read_prompt_fragment(const Node& node) {
  auto r =
      TRY(core::json::ObjectReader::open(node, "struct ResourceFragment", core::json::UnknownKeys::Refuse));
  core::resource_workspace::ResourceFragment fragment;
  fragment.fragment_id = TRY(r.required_string("fragmentId"));
  const Node* sequence = TRY(r.required("sequence"));
  fragment.sequence = TRY(core::json::read_u64(*sequence));
  const Node* byte_start = TRY(r.required("byteStart"));
  fragment.byte_start = TRY(core::json::read_u64(*byte_start));
  const Node* byte_end = TRY(r.required("byteEnd"));
  fragment.byte_end = TRY(core::json::read_u64(*byte_end));
  fragment.text = TRY(r.required_string("text"));
  fragment.fragment_hash = TRY(r.required_string("fragmentHash"));
  TRY(r.finish());
  return fragment;
}

// {"question","resourceId","unitId","fragment":{"fragmentId","sequence",
// "byteStart","byteEnd","text","fragmentHash"}} in; the item's compact text
// and its wire bytes out, one line each.
VerbResult prompt_item_verb(std::span<const std::string_view> args, std::string_view input,
                            std::string& out) {
  if (!args.empty()) return std::unexpected(std::string("prompt-item takes its arguments as JSON on stdin"));
  const Node node = TRY(or_message(core::json::parse(input)));
  auto r =
      TRY(or_message(core::json::ObjectReader::open(node, "prompt item", core::json::UnknownKeys::Refuse)));
  const std::string question = TRY(or_message(r.required_string("question")));
  const std::string resource_id = TRY(or_message(r.required_string("resourceId")));
  const std::string unit_id = TRY(or_message(r.required_string("unitId")));
  // The fragment is fetched as a raw node and read by read_prompt_fragment. finish closes the
  // outer object, so it has to come after the last member is asked for.
  const Node* fragment_node = TRY(or_message(r.required("fragment")));
  const auto fragment = TRY(or_message(read_prompt_fragment(*fragment_node)));
  TRY(or_message(r.finish()));
  const auto item = dar::coverage_fragment_prompt_item(question, resource_id, unit_id, fragment);
  if (!item) return std::unexpected(std::string(dar::resource_error_name(item.error())));
  // The byte count comes from a separate runtime call on the same four inputs, not from the length
  // of the JSON printed below, so the two output lines need not agree in size.
  const auto bytes = dar::coverage_fragment_prompt_item_bytes(question, resource_id, unit_id, fragment);
  if (!bytes) return std::unexpected(std::string(dar::resource_error_name(bytes.error())));
  out = core::json::to_json_text(*item) + "\n" + std::to_string(*bytes) + "\n";
  return {};
}

const VerbRegistration kLower{
    {"lower", "[--find QUERY]",
     "stdin lower-cased with the full default mapping; with --find, the byte offset of the lower-cased QUERY "
     "in it (-1 when absent)",
     lower_verb}};
const VerbRegistration kCompactText{
    {"compact-text", "N", "stdin with whitespace runs collapsed, cut to N characters with an ellipsis",
     compact_text_verb}};
const VerbRegistration kNameMatches{{"name-matches", "QUESTION",
                                     "the name matches of QUESTION in stdin as JSON, or the error's name",
                                     name_matches_verb}};
const VerbRegistration kPromptItem{
    {"prompt-item", "",
     "a coverage prompt item (question, ids and fragment as JSON on stdin): its compact text and wire bytes",
     prompt_item_verb}};

}  // namespace
}  // namespace orvo::devtool
