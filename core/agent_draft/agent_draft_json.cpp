// The draft's compact text, its key-sorted value and the strict reader.

#include <nlohmann/json.hpp>

#include <unordered_set>

#include "core/agent_draft/agent_draft.h"
#include "core/hash/sha256.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"

namespace orvo::core::agent_draft {
namespace {

using json::JsonError;
using json::JsonResult;
using json::Node;
using json::ObjectReader;

// The `kind` tag decides which alternative read_origin builds, and an inserted origin carries
// nothing beside it. These bytes also go into draft_content_hash through write_draft_block, so
// renaming or reordering a key here changes the hash of any draft holding such a Block and breaks
// its stored journal hashes.
void write_origin(json::JsonWriter& out, const DocumentAgentDraftBlockOrigin& origin) {
  out.begin_object();
  if (const auto* existing = std::get_if<ExistingOrigin>(&origin)) {
    out.key("kind").string("existing");
    out.key("base_hash").string(existing->base_hash);
    out.key("authorized_order").unsigned_integer(existing->authorized_order);
  } else {
    out.key("kind").string("inserted");
  }
  out.end_object();
}

void write_string_list(json::JsonWriter& out, const std::vector<std::string>& texts) {
  out.begin_array();
  for (const std::string& text : texts) out.string(text);
  out.end_array();
}

// Entries appear in the draft's full text but stay out of draft_content_hash. That lets an entry
// hold the hash of the very state it produced without the hash having to cover itself.
void write_entry(json::JsonWriter& out, const DocumentAgentDraftJournalEntry& entry) {
  out.begin_object();
  out.key("toolCallId").string(entry.tool_call_id);
  out.key("argumentHash").string(entry.argument_hash);
  out.key("inputRevision").unsigned_integer(entry.input_revision);
  out.key("outputRevision").unsigned_integer(entry.output_revision);
  out.key("inputHash").string(entry.input_hash);
  out.key("outputHash").string(entry.output_hash);
  out.key("forwardOperations");
  patch::write_patch_operations(out, entry.forward_operations);
  out.key("inverseOperations");
  patch::write_patch_operations(out, entry.inverse_operations);
  // The key is left out for an empty list, and read_draft_journal_entry leaves the list empty when
  // the key is absent, so an entry that only replaces Blocks survives a write and a read
  // unchanged.
  if (!entry.created_block_ids.empty()) {
    out.key("createdBlockIds");
    write_string_list(out, entry.created_block_ids);
  }
  out.end_object();
}

// The reader layer refuses a known key given twice; these records refuse any
// repeated key, the ignored ones included.
JsonResult<ObjectReader> open_record(const Node& node, std::string_view expecting) {
  ObjectReader reader = TRY(ObjectReader::open(node, expecting, json::UnknownKeys::Ignore));
  // The views point at keys owned by `node`, which outlives this set. With
  // `{"kind":"inserted","x":1,"x":2}` the second `x` fails to insert and the record is refused,
  // although a single `x` would be skipped as unknown.
  std::unordered_set<std::string_view> seen;
  for (const json::Member& member : node.members) {
    if (!seen.insert(member.key).second) {
      return std::unexpected(JsonError{"duplicate field `" + member.key + "`"});
    }
  }
  return reader;
}

// The result type is the one `read` returns, so a missing key and a value that `read` refuses
// reach the caller through the same error channel.
template <class Read>
auto read_member(ObjectReader& reader, std::string_view key, Read read)
    -> std::invoke_result_t<Read, const Node&> {
  const Node* node = TRY(reader.required(key));
  return read(*node);
}

JsonResult<std::uint64_t> read_u64_member(ObjectReader& reader, std::string_view key) {
  return read_member(reader, key, json::read_u64);
}

JsonResult<std::uint32_t> read_u32(const Node& node) {
  const std::uint64_t value = TRY(json::read_u64(node));
  // The number is read at 64 bits and compared before the cast: 4294967295 passes, while
  // 4294967296 is refused instead of being cut down to 0.
  if (value > 0xffff'ffffULL) {
    return std::unexpected(JsonError{"invalid value: integer `" + std::to_string(value) + "`, expected u32"});
  }
  return static_cast<std::uint32_t>(value);
}

JsonResult<DocumentAgentDraftBlockOrigin> read_origin(const Node& node) {
  ObjectReader reader = TRY(open_record(node, "struct DocumentAgentDraftBlockOrigin"));
  const Node* kind_node = TRY(reader.required("kind"));
  // Testing the node type first reports a `kind` that is not a string as a type error and not as
  // an unknown variant with odd text.
  if (kind_node->type != json::NodeType::String)
    return std::unexpected(json::invalid_type(*kind_node, "a string"));
  const std::string& kind = kind_node->text;
  // An inserted origin returns before the other members are looked at, so a stray `base_hash`
  // beside it is ignored like any unknown key.
  if (kind == "inserted") return InsertedOrigin{};
  if (kind != "existing") {
    static constexpr std::string_view kKinds[] = {"existing", "inserted"};
    return std::unexpected(json::unknown_variant(kind, kKinds));
  }
  ExistingOrigin existing;
  existing.base_hash = TRY(reader.required_string("base_hash"));
  existing.authorized_order = TRY(read_u64_member(reader, "authorized_order"));
  return existing;
}

JsonResult<std::vector<std::string>> read_string_list(const Node& node) {
  return json::read_list(node, json::read_string);
}

}  // namespace

std::string_view draft_error_code(DocumentAgentDraftError error) {
  // The switch has no default, so a compiler that warns on unhandled enumerators points here when
  // an error is added. A value outside the enumeration falls through to the broken invariant
  // below.
  switch (error) {
    case DocumentAgentDraftError::ObjectNotInScope: return "OBJECT_NOT_IN_SCOPE";
    case DocumentAgentDraftError::StaleDraftRevision: return "STALE_DRAFT_REVISION";
    case DocumentAgentDraftError::StaleDraftHash: return "STALE_DRAFT_HASH";
    case DocumentAgentDraftError::ToolIdempotencyConflict: return "TOOL_IDEMPOTENCY_CONFLICT";
    case DocumentAgentDraftError::InvalidDraftPatch: return "INVALID_DRAFT_PATCH";
    case DocumentAgentDraftError::DraftTooLarge: return "DRAFT_TOO_LARGE";
    case DocumentAgentDraftError::DraftOperationLimitExceeded: return "DRAFT_OPERATION_LIMIT_EXCEEDED";
    case DocumentAgentDraftError::NoDraftChanges: return "NO_DRAFT_CHANGES";
  }
  broken_invariant("draft error out of range");
}

// Both the full text and the content hash take a Block's form from here, so the two cannot drift
// apart, and a change to the form alters both at once.
void write_draft_block(json::JsonWriter& out, const DocumentAgentDraftBlock& block) {
  out.begin_object();
  out.key("block");
  model::write_block(out, block.block);
  out.key("origin");
  write_origin(out, block.origin);
  out.end_object();
}

// DocumentAgentDraft::validate measures this text against its byte limit, so the journal counts
// towards a draft's size along with its Blocks.
void write_draft(json::JsonWriter& out, const DocumentAgentDraft& draft) {
  out.begin_object();
  out.key("draftVersion").unsigned_integer(draft.draft_version);
  out.key("documentId").string(draft.document_id);
  out.key("baseRevision").integer(draft.base_revision);
  out.key("revision").unsigned_integer(draft.revision);
  out.key("blocks").begin_array();
  for (const DocumentAgentDraftBlock& block : draft.blocks) write_draft_block(out, block);
  out.end_array();
  out.key("journal").begin_array();
  for (const DocumentAgentDraftJournalEntry& entry : draft.journal) write_entry(out, entry);
  out.end_array();
  out.end_object();
}

std::string draft_json(const DocumentAgentDraft& draft) {
  json::JsonWriter out;
  write_draft(out, draft);
  return out.take();
}

nlohmann::json draft_value(const DocumentAgentDraft& draft) {
  // The writer's own text read back: a value keeps its keys sorted, and every
  // text the writer produces reads.
  return MUST(json::parse_value(draft_json(draft)));
}

// Takes the parts of a draft instead of a whole one, so validate_journal can hash the states
// between entries while it undoes and replays them. The revision is hashed with the Blocks: the
// same Blocks at revisions 2 and 3 give different hashes. The draft version and the journal are
// not covered.
std::string draft_content_hash(std::string_view document_id, std::int64_t base_revision,
                               std::uint64_t revision, std::span<const DocumentAgentDraftBlock> blocks) {
  json::JsonWriter out;
  out.begin_object();
  out.key("documentId").string(document_id);
  out.key("baseRevision").integer(base_revision);
  out.key("revision").unsigned_integer(revision);
  out.key("blocks").begin_array();
  for (const DocumentAgentDraftBlock& block : blocks) write_draft_block(out, block);
  out.end_array();
  out.end_object();
  return hash::sha256_hex(out.text());
}

// In a draft with a journal that passes validate_journal, this equals the last entry's
// `output_hash`.
std::string DocumentAgentDraft::content_hash() const {
  return draft_content_hash(document_id, base_revision, revision, blocks);
}

JsonResult<DocumentAgentDraftBlock> read_draft_block(const Node& node) {
  ObjectReader reader = TRY(open_record(node, "struct DocumentAgentDraftBlock"));
  DocumentAgentDraftBlock block;
  block.block = TRY(read_member(reader, "block", model::read_block));
  block.origin = TRY(read_member(reader, "origin", read_origin));
  return block;
}

// Checks the shape of an entry only. Digest form, revision order and matching operation counts are
// left to DocumentAgentDraft::validate_integrity.
JsonResult<DocumentAgentDraftJournalEntry> read_draft_journal_entry(const Node& node) {
  ObjectReader reader = TRY(open_record(node, "struct DocumentAgentDraftJournalEntry"));
  DocumentAgentDraftJournalEntry entry;
  entry.tool_call_id = TRY(reader.required_string("toolCallId"));
  entry.argument_hash = TRY(reader.required_string("argumentHash"));
  entry.input_revision = TRY(read_u64_member(reader, "inputRevision"));
  entry.output_revision = TRY(read_u64_member(reader, "outputRevision"));
  entry.input_hash = TRY(reader.required_string("inputHash"));
  entry.output_hash = TRY(reader.required_string("outputHash"));
  entry.forward_operations = TRY(read_member(reader, "forwardOperations", patch::read_patch_operations));
  entry.inverse_operations = TRY(read_member(reader, "inverseOperations", patch::read_patch_operations));
  if (const Node* created = TRY(reader.present("createdBlockIds")); created != nullptr) {
    entry.created_block_ids = TRY(read_string_list(*created));
  }
  return entry;
}

// A draft that reads is not yet a valid one: a version other than 1 or a journal whose length
// differs from the revision passes here and is refused by validate_integrity.
JsonResult<DocumentAgentDraft> read_draft(const Node& node) {
  ObjectReader reader = TRY(open_record(node, "struct DocumentAgentDraft"));
  DocumentAgentDraft draft;
  draft.draft_version = TRY(read_member(reader, "draftVersion", read_u32));
  draft.document_id = TRY(reader.required_string("documentId"));
  // Read as a signed number, so a negative base revision gets through the reader and is caught by
  // the validation.
  draft.base_revision = TRY(reader.required_i64("baseRevision"));
  draft.revision = TRY(read_u64_member(reader, "revision"));
  draft.blocks = TRY(read_member(reader, "blocks",
                                 [](const Node& list) { return json::read_list(list, read_draft_block); }));
  draft.journal = TRY(read_member(
      reader, "journal", [](const Node& list) { return json::read_list(list, read_draft_journal_entry); }));
  return draft;
}

// Malformed JSON and a well-formed value of the wrong shape both come back as a JsonError. The
// node tree is local and is gone once the draft has been built from it.
JsonResult<DocumentAgentDraft> parse_draft(std::string_view text) {
  const Node node = TRY(json::parse(text));
  return read_draft(node);
}

}  // namespace orvo::core::agent_draft
