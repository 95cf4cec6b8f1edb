/*
 * Supplies the tool catalogue as one JSON array fixed at compile time, so answering a listing
 * needs no JSON building or parsing. The session's `tools/list` branch splices the text unchanged
 * between `{"tools":` and `}`, then sends the result as one line. The text must therefore stay a
 * complete, valid array with no line break in it, as nothing on that path checks it. The names
 * also appear in `kToolNames`, and nothing here ties the two together, so adding, renaming or
 * moving a tool means editing both.
 */
#include "desktop/mcp_server/mcp_catalogue.h"

namespace orvo::desktop::mcp_server {

// Tools sorted by name; in each, the schema's properties in the argument
// record's declared order.
std::string_view tools_list_json() {
  // Adjacent literals join with nothing between them, so a piece may end mid-object and every
  // comma must be inside the text. Properties left out of `required` carry a default: null for the
  // nullable ones such as `limit`, `[]` for `contextBlockIds`. Each `$ref` starts at `#`, the root
  // of its own `inputSchema`, so `$defs` must stay inside the tool that uses it. The two `oneOf`
  // branches have the same four fields and differ only in the `const` of `operation`:
  // `insertAfter` fails the first and matches the second. Without those constants an operation
  // would match both, which `oneOf` rejects.
  static constexpr std::string_view kTools =
      R"json([{"name":"create_draft","description":"Create a new root draft document; this never overwrites an existing document",)json"
      R"json("inputSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)json"
      R"json("properties":{"requestId":{"type":"string"},"title":{"type":"string"},"markdown":{"type":"string"},)json"
      R"json("contextBlockIds":{"type":"array","items":{"type":"string"},"default":[]}},"required":["requestId",)json"
      R"json("title","markdown"]},"annotations":{"title":"Create Orvo Plen draft","readOnlyHint":false,)json"
      R"json("destructiveHint":false,"idempotentHint":true,"openWorldHint":false}},{"name":"get_change_request",)json"
      R"json("description":"Get the review status of a change request created by this local integration",)json"
      R"json("inputSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)json"
      R"json("properties":{"taskId":{"type":"string"}},"required":["taskId"]},"annotations":{"title":"Get Orvo Plen change request",)json"
      R"json("readOnlyHint":true,"openWorldHint":false}},{"name":"list_documents","description":"List active Orvo Plen document summaries without reading document bodies",)json"
      R"json("inputSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)json"
      R"json("properties":{"cursor":{"type":["string","null"],"default":null},"limit":{"type":["integer",)json"
      R"json("null"],"format":"uint","minimum":0,"default":null}}},"annotations":{"title":"List Orvo Plen documents",)json"
      R"json("readOnlyHint":true,"openWorldHint":false}},{"name":"propose_document_patch","description":"Create a Block-scoped patch proposal that a person must review in Orvo Plen before it can be applied",)json"
      R"json("inputSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)json"
      R"json("properties":{"requestId":{"type":"string"},"instruction":{"type":"string"},"documentId":{)json"
      R"json("type":"string"},"expectedRevision":{"type":"integer","format":"int64"},"contextBlocks":{)json"
      R"json("type":"array","items":{"$ref":"#/$defs/ContextBlockInput"}},"operations":{"type":"array",)json"
      R"json("items":{"$ref":"#/$defs/ExternalPatchOperation"}}},"required":["requestId","instruction",)json"
      R"json("documentId","expectedRevision","contextBlocks","operations"],"$defs":{"ContextBlockInput":{)json"
      R"json("type":"object","properties":{"documentId":{"type":"string"},"blockId":{"type":"string"},)json"
      R"json("expectedHash":{"type":"string"}},"required":["documentId","blockId","expectedHash"]},"ExternalPatchOperation":{)json"
      R"json("oneOf":[{"type":"object","properties":{"operation":{"type":"string","const":"replaceBlock"},)json"
      R"json("blockId":{"type":"string"},"expectedHash":{"type":"string"},"markdown":{"type":"string"}},)json"
      R"json("required":["operation","blockId","expectedHash","markdown"]},{"type":"object","properties":{)json"
      R"json("operation":{"type":"string","const":"insertAfter"},"blockId":{"type":"string"},"expectedHash":{)json"
      R"json("type":"string"},"markdown":{"type":"string"}},"required":["operation","blockId","expectedHash",)json"
      R"json("markdown"]}]}}},"annotations":{"title":"Propose Orvo Plen edit","readOnlyHint":false,"destructiveHint":false,)json"
      R"json("idempotentHint":true,"openWorldHint":false}},{"name":"read_document","description":"Read a revision-guarded bounded page of Blocks from an Orvo Plen document",)json"
      R"json("inputSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)json"
      R"json("properties":{"documentId":{"type":"string"},"afterBlockId":{"type":["string","null"],"default":null},)json"
      R"json("expectedRevision":{"type":["integer","null"],"format":"int64","default":null},"limit":{)json"
      R"json("type":["integer","null"],"format":"uint","minimum":0,"default":null}},"required":["documentId"]},)json"
      R"json("annotations":{"title":"Read Orvo Plen document","readOnlyHint":true,"openWorldHint":false}},)json"
      R"json({"name":"search_documents","description":"Search Orvo Plen documents only; local reference files are excluded",)json"
      R"json("inputSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)json"
      R"json("properties":{"query":{"type":"string"},"limit":{"type":["integer","null"],"format":"uint",)json"
      R"json("minimum":0,"default":null}},"required":["query"]},"annotations":{"title":"Search Orvo Plen documents",)json"
      R"json("readOnlyHint":true,"openWorldHint":false}},{"name":"workspace_status","description":"Return the active Orvo Plen workspace and local integration status",)json"
      R"json("inputSchema":{"type":"object","properties":{}},"annotations":{"title":"Orvo Plen status",)json"
      R"json("readOnlyHint":true,"openWorldHint":false}}])json";
  // The view points at string literals, which live as long as the process, so it stays valid after
  // the return and the caller has nothing to free. Being `constexpr`, `kTools` needs no
  // initialisation at run time and is never modified, so calls from several threads share it
  // without a lock. Text assembled at run time in a local string would leave this view dangling.
  return kTools;
}

}  // namespace orvo::desktop::mcp_server
