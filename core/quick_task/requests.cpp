/*
 * Builds two model requests as JSON values: one asks for an answer about a document and its
 * sources, the other asks the model to route an instruction by calling a tool. Both gather their
 * input into a payload object, write it to text and place that text as the user message behind a
 * fixed system prompt. File ids in the first request and block ids in the second are swapped for
 * short references (s1, b1) through a map that lives for one call. A chunk that names another
 * file, or a context block absent from the index, ends the build with an internal error.
 */
#include "core/quick_task/requests.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <map>

#include "core/json/json_writer.h"
#include "core/quick_task/prompts.h"
#include "core/text/utf8.h"

namespace orvo::core::quick_task {
namespace {

// Turns an exception from the JSON writer into an error result, so a payload that cannot be
// written makes the builders return a failure instead of throwing.
AgentResult<std::string> payload_text(const nlohmann::json& payload) {
  try {
    return json::to_json_text(payload);
  } catch (const std::exception&) {
    return std::unexpected(AgentClientError::internal());
  }
}

// The payload is already JSON text and goes in as a plain string, so its quotes are escaped again
// when the whole request is written.
nlohmann::json system_and_user(std::string_view prompt, std::string payload) {
  return nlohmann::json::array({{{"role", "system"}, {"content", std::string(prompt)}},
                                {{"role", "user"}, {"content", std::move(payload)}}});
}

// Neither tool writes to the document: one marks the instruction as a read-only answer, the other
// names a write scope for the user to confirm.
nlohmann::json intent_tools() {
  // This schema has no "required" list, so a call may leave out any of the three properties and
  // still match it.
  const nlohmann::json respond = {
      {"name", "respond_to_user"},
      {"description", "标记为只读回答；该工具不生成回答正文。"},
      {"inputSchema",
       {{"additionalProperties", false},
        {"type", "object"},
        {"properties",
         {{"deliveryMode", {{"enum", {"answer", "proposal"}}, {"type", "string"}}},
          {"requiresHighCostConfirmation", {{"type", "boolean"}}},
          {"strategy", {{"enum", {"direct", "search_first", "coverage_first"}}, {"type", "string"}}}}}}},
  };
  // anchorBlockId is required but may be null, so a call has to state it either way. The schema
  // does not tie blockIds to kind; only the description says that the list holds target references
  // for editBlocks and stays empty for the other kinds.
  const nlohmann::json request_scope = {
      {"name", "request_write_scope"},
      {"description", "请求用户确认一次精确的文档写入范围；该工具本身不写入。"},
      {"inputSchema",
       {{"additionalProperties", false},
        {"type", "object"},
        {"required", {"kind", "blockIds", "anchorBlockId", "reason"}},
        {"properties",
         {{"anchorBlockId", {{"type", {"string", "null"}}}},
          {"blockIds",
           {{"description",
             "editSelection、editDocument 和 insertAfterAnchor 必须为空；仅 editBlocks 填写 targetRef。"},
            {"items", {{"type", "string"}}},
            {"maxItems", 32},
            {"type", "array"}}},
          {"kind",
           {{"enum", {"editSelection", "editBlocks", "editDocument", "insertAfterAnchor"}},
            {"type", "string"}}},
          {"reason", {{"maxLength", 1000}, {"type", "string"}}}}}}},
  };
  return nlohmann::json::array({respond, request_scope});
}

}  // namespace

// The suffix gets its room first and the name takes what is left, since the reference is what
// links a catalog entry to its chunks. " [s1]" takes 5 bytes, so a name of up to 155 bytes is kept
// whole.
std::string source_display_name(std::string_view file_name, std::string_view source_ref) {
  const std::string suffix = " [" + std::string(source_ref) + "]";
  const std::size_t h = suffix.size();
  if (h >= kMaxSourceDisplayNameBytes) return bounded_utf8(suffix, kMaxSourceDisplayNameBytes);
  if (file_name.size() <= kMaxSourceDisplayNameBytes - h) return std::string(file_name) + suffix;
  // 157 is the limit of 160 less the 3 UTF-8 bytes of the ellipsis, so it must change together
  // with the constant. From this suffix size on, an ellipsis would leave no byte for the name, so
  // the name is cut to the 1 to 3 bytes left, without a mark.
  if (h >= 157) return bounded_utf8(file_name, kMaxSourceDisplayNameBytes - h) + suffix;
  // For " [s1]" n is 152, and the head may take 76 bytes. When n is odd the head's share is the
  // larger by one byte.
  const std::size_t n = 157 - h;
  const std::string head = bounded_utf8(file_name, n - n / 2);
  // A head cut short to keep a character whole passes its spare bytes to the tail: a 75-byte head
  // leaves 77.
  const std::size_t t = n > head.size() ? n - head.size() : 0;
  // Moving forward to a character boundary can only shorten the tail, so the total stays within
  // 152 + 3 + 5 = 160 bytes. Moving back could exceed it.
  std::size_t tail_start = t >= file_name.size() ? 0 : file_name.size() - t;
  while (!text::is_char_boundary(file_name, tail_start)) ++tail_start;
  return head + "\xE2\x80\xA6" + std::string(file_name.substr(tail_start)) + suffix;
}

// The catalog gets one entry per file and the sources list one per chunk: chunks of files A, B, A
// give catalog entries s1, s2 and source entries marked s1, s2, s1.
AgentResult<nlohmann::json> conversation_request(std::string_view instruction,
                                                 std::span<const task::TaskMessage> history,
                                                 const AgentDocumentContext& document,
                                                 std::span<const AgentSourceContext> sources,
                                                 std::uint64_t max_output_tokens) {
  std::map<std::string, std::string> refs;  // file id → "s"n, for this call only
  nlohmann::json catalog = nlohmann::json::array();
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& source : sources) {
    if (source.chunk.source_file_id != source.source.id) return std::unexpected(AgentClientError::internal());
    auto found = refs.find(source.source.id);
    if (found == refs.end()) {
      std::string ref = "s" + std::to_string(refs.size() + 1);
      // The catalog entry uses ref before the map takes it by move; in the other order it would be
      // built from a moved-from string.
      catalog.push_back(
          {{"sourceRef", ref}, {"fileName", source_display_name(source.source.file_name, ref)}});
      found = refs.emplace(source.source.id, std::move(ref)).first;
    }
    const auto& chunk = source.chunk;
    // Only the heading is cut; the chunk text goes in whole. A missing heading or page number
    // becomes null, so the key is still present.
    entries.push_back({
        {"sourceRef", found->second},
        {"chunkId", chunk.id},
        {"heading", chunk.heading ? nlohmann::json(bounded_utf8(*chunk.heading, kMaxSourceHeadingBytes))
                                  : nlohmann::json(nullptr)},
        {"pageNumber", chunk.page_number ? nlohmann::json(*chunk.page_number) : nlohmann::json(nullptr)},
        {"text", chunk.text},
    });
  }
  const nlohmann::json payload = {
      {"operation", "answerInContext"},
      {"instruction", std::string(instruction)},
      {"conversationHistory", conversation_history_value(history)},
      {"context", document_value(document)},
      {"sourceCatalog", std::move(catalog)},
      {"sources", std::move(entries)},
  };
  auto text = payload_text(payload);
  if (!text) return std::unexpected(text.error());
  return nlohmann::json{
      {"messages", system_and_user(kConversationPrompt, std::move(*text))},
      {"responseFormat", {{"type", "json_object"}}},
      {"maxOutputTokens", max_output_tokens},
      {"temperature", 0.2},
      {"stream", true},
  };
}

std::string target_ref(std::size_t index) { return "b" + std::to_string(index + 1); }

// The index gives position, reference and kind but no content; only context blocks bring their
// text. With index blocks X, Y and a context of Y, the index has lines for b1 and b2, and the one
// excerpt carries b2 with Y's content.
AgentResult<nlohmann::json> intent_request(std::string_view instruction,
                                           std::span<const task::TaskMessage> history,
                                           std::span<const AgentDocumentBlockContext> index_blocks,
                                           const AgentDocumentContext& context, bool has_exact_selection,
                                           std::uint64_t max_output_tokens) {
  std::string block_index;
  std::map<std::string, std::string> refs;  // block id → targetRef; a repeated id keeps its later position
  for (std::size_t i = 0; i < index_blocks.size(); ++i) {
    const std::string ref = target_ref(i);
    block_index += std::to_string(i + 1) + "\t" + ref + "\t" +
                   std::string(model::block_kind_name(index_blocks[i].kind)) + "\n";
    refs[index_blocks[i].block_id] = ref;
  }
  nlohmann::json excerpts = nlohmann::json::array();
  for (const auto& block : context.blocks) {
    const auto found = refs.find(block.block_id);
    if (found == refs.end()) return std::unexpected(AgentClientError::internal());
    // The block goes out under its reference, not its own id, so references in the model's reply
    // have to be mapped back using the same order of index_blocks.
    excerpts.push_back({{"blockId", found->second},
                        {"content", block.content},
                        {"kind", std::string(model::block_kind_name(block.kind))}});
  }
  const nlohmann::json payload = {
      {"blockIndex", std::move(block_index)},
      {"context", {{"blocks", std::move(excerpts)}, {"documentId", context.id}, {"title", context.title}}},
      {"conversationHistory", conversation_history_value(history)},
      {"hasExactSelection", has_exact_selection},
      {"instruction", std::string(instruction)},
      {"operation", "routeDocumentIntent"},
  };
  auto text = payload_text(payload);
  if (!text) return std::unexpected(text.error());
  return nlohmann::json{
      {"maxOutputTokens", max_output_tokens},
      {"messages", system_and_user(kIntentPrompt, std::move(*text))},
      {"stream", false},
      {"temperature", 0.1},
      {"toolChoice", "required"},
      {"tools", intent_tools()},
  };
}

}  // namespace orvo::core::quick_task
