/*
 * Converts task scopes and their parts to compact JSON text and back. Writing runs through one
 * `write` overload per record, all feeding a CompactWriter that emits keys in call order and holds
 * back a bad text's error until `finish`. Reading runs through a table of fields per record, which
 * json::read_record uses to fill a fresh record, with nested records read by their own functions.
 * Each key thus stands in both a `write` overload and a field table, and the two must agree on
 * spelling, order and which fields may be missing. JSON values pass through the text in both
 * directions.
 */
#include "core/scope/scope_json.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <optional>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/scope/scope_names.h"
#include "core/text/utf8.h"

namespace orvo::core::scope {
namespace {

using json::FieldSpec;
using json::JsonError;
using json::JsonResult;
using json::Node;

// The ordinary writer plus the one check it cannot make: every text must be
// UTF-8, or the text would not read back. The first bad text is remembered
// with the key it stands under and fails the whole write.
class CompactWriter {
 public:
  // Like the other emitting calls, this returns the writer, so a key and its value can be chained
  // in one statement.
  CompactWriter& begin_object() {
    m_out.begin_object();
    return *this;
  }
  CompactWriter& end_object() {
    m_out.end_object();
    return *this;
  }
  CompactWriter& key(std::string_view name) {
    m_out.key(name);
    // Only a view is kept, so the name must outlive the writer's use of it; the callers here pass
    // string literals.
    m_key = name;
    return *this;
  }
  CompactWriter& text(std::string_view value) {
    // Only the first bad text is recorded. Writing then carries on without an early exit, which
    // keeps the `write` overloads free of error handling, since `finish` discards the output
    // anyway.
    if (!m_error && !core::text::is_valid_utf8(value)) {
      m_error = JsonError{fmt::format("the text of `{}` is not valid UTF-8", m_key)};
    }
    m_out.string(value);
    return *this;
  }
  CompactWriter& texts(const std::vector<std::string>& values) {
    m_out.begin_array();
    // Items go through `text`, so each one is checked, and a bad one is reported under the list's
    // key: a broken id in `noteIds` gives "the text of `noteIds` is not valid UTF-8".
    for (const std::string& value : values) text(value);
    m_out.end_array();
    return *this;
  }
  template <class Record>
  CompactWriter& list(const std::vector<Record>& records) {
    m_out.begin_array();
    // The `write` overloads are declared after this class. The call still finds them because it
    // depends on the record type and is resolved through its arguments when the template is
    // instantiated.
    for (const Record& record : records) write(*this, record);
    m_out.end_array();
    return *this;
  }
  CompactWriter& integer(std::int64_t value) {
    m_out.integer(value);
    return *this;
  }
  // Kept apart from `integer` so that values above the signed 64-bit maximum are not forced
  // through a signed type.
  CompactWriter& unsigned_integer(std::uint64_t value) {
    m_out.unsigned_integer(value);
    return *this;
  }
  CompactWriter& boolean(bool value) {
    m_out.boolean(value);
    return *this;
  }
  // Skips the UTF-8 check, so it is meant for text the program makes itself, such as enumeration
  // names and the formatted time. Text from a record's string members belongs in `text`.
  CompactWriter& word(std::string_view enum_text) {
    m_out.string(enum_text);
    return *this;
  }

  // Appends the text to `out`, or fails and leaves `out` as it was.
  JsonResult<void> finish(std::string& out) {
    // The error is moved out, so a writer is finished once and then dropped. `out` is touched only
    // after this test, and is appended to, not replaced.
    if (m_error) return std::unexpected(*std::move(m_error));
    out += m_out.text();
    return {};
  }

 private:
  json::JsonWriter m_out;
  std::string_view m_key;
  // Once set it is not overwritten, so the error names the earliest bad text in writing order.
  std::optional<JsonError> m_error;
};

void write(CompactWriter& w, const DiscoveryScope& d) {
  w.begin_object();
  w.key("collectionIds").texts(d.collection_ids);
  // Presence decides, not the value: a query that is set but empty and a limit of 0 are both
  // written.
  if (d.query) w.key("query").text(*d.query);
  if (d.max_results) w.key("maxResults").unsigned_integer(*d.max_results);
  // The order of this table is the order of the keys in the text, so moving a row changes the hash
  // of scopes that use those lists. With one pinned note n1 and nothing else set, the result is
  // {"collectionIds":[],"pinnedNoteIds":["n1"]}.
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {"additionalQueries", &d.additional_queries},
      {"candidateNoteIds", &d.candidate_note_ids},
      {"initialCandidateNoteIds", &d.initial_candidate_note_ids},
      {"pinnedNoteIds", &d.pinned_note_ids},
      {"approvedExpansionNoteIds", &d.approved_expansion_note_ids},
  };
  for (const auto& [name, values] : lists) {
    if (!values->empty()) w.key(name).texts(*values);
  }
  w.end_object();
}

// For document d1 at revision 3 this gives {"documentId":"d1","revision":3}.
void write(CompactWriter& w, const FrozenDocument& f) {
  w.begin_object();
  w.key("documentId").text(f.document_id);
  w.key("revision").integer(f.revision);
  w.end_object();
}

void write(CompactWriter& w, const FrozenBlock& f) {
  w.begin_object();
  w.key("blockId").text(f.block_id);
  w.key("version").integer(f.version);
  w.key("contentHash").text(f.content_hash);
  w.end_object();
}

void write(CompactWriter& w, const FrozenSourceFile& f) {
  w.begin_object();
  w.key("sourceFileId").text(f.source_file_id);
  w.key("contentHash").text(f.content_hash);
  w.key("chunkCount").integer(f.chunk_count);
  // The one member that may be missing sits between two that are always there, so a reader by key
  // must not count on `parseStatus` being the fifth.
  if (f.chunk_set_hash) w.key("chunkSetHash").text(*f.chunk_set_hash);
  w.key("parseStatus").word(source::source_parse_status_text(f.parse_status));
  w.end_object();
}

void write(CompactWriter& w, const ReadScope& r) {
  w.begin_object();
  w.key("noteIds").texts(r.note_ids);
  w.key("blockIds").texts(r.block_ids);
  w.key("sourceFileIds").texts(r.source_file_ids);
  w.key("frozenDocuments").list(r.frozen_documents);
  w.key("frozenBlocks").list(r.frozen_blocks);
  // Unlike the other lists of this record, an empty one leaves no key. The field table marks it as
  // not required, so such a text still reads back.
  if (!r.frozen_source_files.empty()) w.key("frozenSourceFiles").list(r.frozen_source_files);
  w.key("mode").word(read_mode_text(r.mode));
  w.key("frozenAt").word(r.frozen_at.to_rfc3339());
  w.end_object();
}

void write(CompactWriter& w, const WriteScope& s) {
  w.begin_object();
  w.key("noteIds").texts(s.note_ids);
  w.key("blockIds").texts(s.block_ids);
  w.key("allowCreateDraft").boolean(s.allow_create_draft);
  w.key("allowInsertAdjacent").boolean(s.allow_insert_adjacent);
  // The two permissions above are written even when false, whereas the insert position appears
  // only when set.
  if (s.insert_after_block_id) w.key("insertAfterBlockId").text(*s.insert_after_block_id);
  w.end_object();
}

void write(CompactWriter& w, const ActionScope& a) {
  w.begin_object();
  w.key("allowRename").boolean(a.allow_rename);
  w.key("allowMove").boolean(a.allow_move);
  w.key("allowArchive").boolean(a.allow_archive);
  w.key("allowDelete").boolean(a.allow_delete);
  // Written only when true. A text without the key leaves the record's own default in place, so
  // reading back a false value relies on that default being false.
  if (a.allow_large_delete) w.key("allowLargeDelete").boolean(true);
  w.end_object();
}

// The source hash, length and offsets all describe the Markdown source, while `contentHash` is the
// Block's own hash. A selection of bytes 1 to 4 in a five-byte source is written as sourceLength
// 5, start 1, end 4.
void write(CompactWriter& w, const FrozenSelectionBlock& b) {
  w.begin_object();
  w.key("blockId").text(b.block_id);
  w.key("contentHash").text(b.content_hash);
  w.key("sourceHash").text(b.source_hash);
  w.key("sourceLength").unsigned_integer(b.source_length);
  w.key("start").unsigned_integer(b.start);
  w.key("end").unsigned_integer(b.end);
  w.end_object();
}

void write(CompactWriter& w, const TaskSelectionSnapshot& s) {
  w.begin_object();
  w.key("documentId").text(s.document_id);
  w.key("documentRevision").integer(s.document_revision);
  // The list keeps the order of the selected Blocks, so the same Blocks in another order give
  // another text.
  w.key("blocks").list(s.blocks);
  w.end_object();
}

void write(CompactWriter& w, const ConversationSeed& s) {
  w.begin_object();
  w.key("taskId").text(s.task_id);
  w.key("messageId").text(s.message_id);
  w.key("contentHash").text(s.content_hash);
  w.end_object();
}

void write(CompactWriter& w, const TaskScope& s) {
  w.begin_object();
  w.key("taskId").text(s.task_id);
  w.key("instruction").text(s.instruction);
  w.key("level").word(scope_level_text(s.level));
  // A nested record is written by its own overload, so the key stands alone here and the very next
  // call must supply its value.
  w.key("discoveryScope");
  write(w, s.discovery_scope);
  w.key("readScope");
  write(w, s.read_scope);
  w.key("writeScope");
  write(w, s.write_scope);
  w.key("actionScope");
  write(w, s.action_scope);
  // These last three members appear only when set, so a scope that uses none of them ends with
  // `actionScope`.
  if (s.document_write_mode)
    w.key("documentWriteMode").word(document_write_mode_text(*s.document_write_mode));
  if (s.selection_snapshot) {
    w.key("selectionSnapshot");
    write(w, *s.selection_snapshot);
  }
  if (s.conversation_seed) {
    w.key("conversationSeed");
    write(w, *s.conversation_seed);
  }
  w.end_object();
}

// Each call starts a new writer, so an error or a half-written text from one record cannot reach
// the next.
template <class Record>
JsonResult<void> append_compact(std::string& out, const Record& record) {
  CompactWriter w;
  write(w, record);
  return w.finish(out);
}

// Gives the string list the same one-argument shape as the other readers, so it can be handed to
// json::store_into.
JsonResult<std::vector<std::string>> read_texts(const Node& node) {
  return json::read_list(node, json::read_string);
}

JsonResult<FrozenDocument> read_frozen_document(const Node& node) {
  FrozenDocument f;
  // The table's entries store into the members of the local record, so the record is declared
  // first and must stay in place until read_record is done. The other record readers follow the
  // same pattern.
  const FieldSpec fields[] = {
      {"documentId", true, json::store_into(f.document_id, json::read_string)},
      {"revision", true, json::store_into(f.revision, json::read_i64)},
  };
  TRY(json::read_record(node, "struct FrozenDocument", fields, 2));
  return f;
}

JsonResult<FrozenBlock> read_frozen_block(const Node& node) {
  FrozenBlock f;
  const FieldSpec fields[] = {
      {"blockId", true, json::store_into(f.block_id, json::read_string)},
      {"version", true, json::store_into(f.version, json::read_i64)},
      {"contentHash", true, json::store_into(f.content_hash, json::read_string)},
  };
  TRY(json::read_record(node, "struct FrozenBlock", fields, 3));
  return f;
}

JsonResult<FrozenSourceFile> read_frozen_source_file(const Node& node) {
  FrozenSourceFile f;
  const FieldSpec fields[] = {
      {"sourceFileId", true, json::store_into(f.source_file_id, json::read_string)},
      {"contentHash", true, json::store_into(f.content_hash, json::read_string)},
      {"chunkCount", true, json::store_into(f.chunk_count, json::read_i64)},
      {"chunkSetHash", false, json::store_into_optional(f.chunk_set_hash, json::read_string)},
      {"parseStatus", true, json::store_into(f.parse_status, source::read_source_parse_status)},
  };
  // In every table here the last argument equals the place of the last required field. It is 5 in
  // this one although `chunkSetHash` may be missing, because `parseStatus` comes after it. Check
  // it whenever a field is added or moved.
  TRY(json::read_record(node, "struct FrozenSourceFile", fields, 5));
  return f;
}

// Lengths and offsets are read as unsigned 64-bit numbers, matching the way they are written. Only
// the form is read here; how the offsets relate to the source is settled when the selection is
// frozen.
JsonResult<FrozenSelectionBlock> read_frozen_selection_block(const Node& node) {
  FrozenSelectionBlock b;
  const FieldSpec fields[] = {
      {"blockId", true, json::store_into(b.block_id, json::read_string)},
      {"contentHash", true, json::store_into(b.content_hash, json::read_string)},
      {"sourceHash", true, json::store_into(b.source_hash, json::read_string)},
      {"sourceLength", true, json::store_into(b.source_length, json::read_u64)},
      {"start", true, json::store_into(b.start, json::read_u64)},
      {"end", true, json::store_into(b.end, json::read_u64)},
  };
  TRY(json::read_record(node, "struct FrozenSelectionBlock", fields, 6));
  return b;
}

}  // namespace

// The public overloads differ only in the record type; append_compact picks the matching `write`.
JsonResult<void> write_compact(std::string& out, const TaskScope& scope) {
  return append_compact(out, scope);
}
JsonResult<void> write_compact(std::string& out, const DiscoveryScope& discovery) {
  return append_compact(out, discovery);
}
JsonResult<void> write_compact(std::string& out, const ReadScope& read) { return append_compact(out, read); }
// The parameter's name hides the `write` overloads inside this body, which is harmless as long as
// the work is left to append_compact.
JsonResult<void> write_compact(std::string& out, const WriteScope& write) {
  return append_compact(out, write);
}
JsonResult<void> write_compact(std::string& out, const ActionScope& action) {
  return append_compact(out, action);
}
JsonResult<void> write_compact(std::string& out, const TaskSelectionSnapshot& selection) {
  return append_compact(out, selection);
}
JsonResult<void> write_compact(std::string& out, const ConversationSeed& seed) {
  return append_compact(out, seed);
}

JsonResult<std::string> task_scope_text(const TaskScope& scope) {
  std::string out;
  TRY(write_compact(out, scope));
  return out;
}

JsonResult<nlohmann::json> task_scope_value(const TaskScope& scope) {
  // The value of the compact text has exactly its members and values.
  const std::string text = TRY(task_scope_text(scope));
  return json::parse_value(text);
}

// The accepted spellings are those in the table passed along, so a new level has to be added there
// before it can be read. The next two readers work the same way with their own tables.
JsonResult<ScopeLevel> read_scope_level(const Node& node) {
  return json::read_enum<ScopeLevel>(node, kScopeLevelTexts);
}

JsonResult<ReadMode> read_read_mode(const Node& node) {
  return json::read_enum<ReadMode>(node, kReadModeTexts);
}

JsonResult<DocumentWriteMode> read_document_write_mode(const Node& node) {
  return json::read_enum<DocumentWriteMode>(node, kDocumentWriteModeTexts);
}

// No field is required, so an empty object is a valid record and leaves every member at its
// default. The writer still emits `collectionIds` in each case.
JsonResult<DiscoveryScope> read_discovery_scope(const Node& node) {
  DiscoveryScope d;
  const FieldSpec fields[] = {
      {"collectionIds", false, json::store_into(d.collection_ids, read_texts)},
      {"query", false, json::store_into_optional(d.query, json::read_string)},
      {"maxResults", false, json::store_into_optional(d.max_results, json::read_u64)},
      {"additionalQueries", false, json::store_into(d.additional_queries, read_texts)},
      {"candidateNoteIds", false, json::store_into(d.candidate_note_ids, read_texts)},
      {"initialCandidateNoteIds", false, json::store_into(d.initial_candidate_note_ids, read_texts)},
      {"pinnedNoteIds", false, json::store_into(d.pinned_note_ids, read_texts)},
      {"approvedExpansionNoteIds", false, json::store_into(d.approved_expansion_note_ids, read_texts)},
  };
  TRY(json::read_record(node, "struct DiscoveryScope", fields, 0));
  return d;
}

JsonResult<ReadScope> read_read_scope(const Node& node) {
  ReadScope r;
  // read_list needs to be told how to read one element; these wrappers fix that choice and leave
  // the one-argument reader that store_into takes.
  const auto documents = [](const Node& n) { return json::read_list(n, read_frozen_document); };
  const auto blocks = [](const Node& n) { return json::read_list(n, read_frozen_block); };
  const auto sources = [](const Node& n) { return json::read_list(n, read_frozen_source_file); };
  // The lists may be missing and then stay empty, but the mode and the freezing time must be
  // given, since no default could stand for them.
  const FieldSpec fields[] = {
      {"noteIds", false, json::store_into(r.note_ids, read_texts)},
      {"blockIds", false, json::store_into(r.block_ids, read_texts)},
      {"sourceFileIds", false, json::store_into(r.source_file_ids, read_texts)},
      {"frozenDocuments", false, json::store_into(r.frozen_documents, documents)},
      {"frozenBlocks", false, json::store_into(r.frozen_blocks, blocks)},
      {"frozenSourceFiles", false, json::store_into(r.frozen_source_files, sources)},
      {"mode", true, json::store_into(r.mode, read_read_mode)},
      {"frozenAt", true, json::store_into(r.frozen_at, json::read_timestamp)},
  };
  TRY(json::read_record(node, "struct ReadScope", fields, 8));
  return r;
}

JsonResult<WriteScope> read_write_scope(const Node& node) {
  WriteScope s;
  // The rows keep the order in which the `write` overload emits the keys, because the array form
  // is matched by place. A new member therefore has to go in the same position on both sides.
  const FieldSpec fields[] = {
      {"noteIds", false, json::store_into(s.note_ids, read_texts)},
      {"blockIds", false, json::store_into(s.block_ids, read_texts)},
      {"allowCreateDraft", true, json::store_into(s.allow_create_draft, json::read_bool)},
      {"allowInsertAdjacent", true, json::store_into(s.allow_insert_adjacent, json::read_bool)},
      {"insertAfterBlockId", false, json::store_into_optional(s.insert_after_block_id, json::read_string)},
  };
  TRY(json::read_record(node, "struct WriteScope", fields, 4));
  return s;
}

JsonResult<ActionScope> read_action_scope(const Node& node) {
  ActionScope a;
  const FieldSpec fields[] = {
      {"allowRename", true, json::store_into(a.allow_rename, json::read_bool)},
      {"allowMove", true, json::store_into(a.allow_move, json::read_bool)},
      {"allowArchive", true, json::store_into(a.allow_archive, json::read_bool)},
      {"allowDelete", true, json::store_into(a.allow_delete, json::read_bool)},
      {"allowLargeDelete", false, json::store_into(a.allow_large_delete, json::read_bool)},
  };
  TRY(json::read_record(node, "struct ActionScope", fields, 4));
  return a;
}

JsonResult<TaskSelectionSnapshot> read_selection_snapshot(const Node& node) {
  TaskSelectionSnapshot s;
  // Each selected Block is read by its own record reader, so one malformed Block fails the whole
  // snapshot.
  const auto blocks = [](const Node& n) { return json::read_list(n, read_frozen_selection_block); };
  const FieldSpec fields[] = {
      {"documentId", true, json::store_into(s.document_id, json::read_string)},
      {"documentRevision", true, json::store_into(s.document_revision, json::read_i64)},
      {"blocks", true, json::store_into(s.blocks, blocks)},
  };
  TRY(json::read_record(node, "struct TaskSelectionSnapshot", fields, 3));
  return s;
}

JsonResult<ConversationSeed> read_conversation_seed(const Node& node) {
  ConversationSeed s;
  const FieldSpec fields[] = {
      {"taskId", true, json::store_into(s.task_id, json::read_string)},
      {"messageId", true, json::store_into(s.message_id, json::read_string)},
      {"contentHash", true, json::store_into(s.content_hash, json::read_string)},
  };
  TRY(json::read_record(node, "struct ConversationSeed", fields, 3));
  return s;
}

// The first seven members are required because the writer emits them for every scope; the last
// three go into optionals, which stay unset when the key is missing. Any error in a nested record
// fails the whole scope, so a partly filled one is not returned.
JsonResult<TaskScope> read_task_scope(const Node& node) {
  TaskScope s;
  const FieldSpec fields[] = {
      {"taskId", true, json::store_into(s.task_id, json::read_string)},
      {"instruction", true, json::store_into(s.instruction, json::read_string)},
      {"level", true, json::store_into(s.level, read_scope_level)},
      {"discoveryScope", true, json::store_into(s.discovery_scope, read_discovery_scope)},
      {"readScope", true, json::store_into(s.read_scope, read_read_scope)},
      {"writeScope", true, json::store_into(s.write_scope, read_write_scope)},
      {"actionScope", true, json::store_into(s.action_scope, read_action_scope)},
      {"documentWriteMode", false,
       json::store_into_optional(s.document_write_mode, read_document_write_mode)},
      {"selectionSnapshot", false, json::store_into_optional(s.selection_snapshot, read_selection_snapshot)},
      {"conversationSeed", false, json::store_into_optional(s.conversation_seed, read_conversation_seed)},
  };
  TRY(json::read_record(node, "struct TaskScope", fields, 7));
  return s;
}

JsonResult<TaskScope> parse_task_scope(std::string_view text) {
  // Two stages can fail: text that is not well-formed JSON stops here, and well-formed JSON of the
  // wrong shape is refused by the record reader.
  const Node node = TRY(json::parse(text));
  return read_task_scope(node);
}

JsonResult<TaskScope> read_task_scope_value(const nlohmann::json& value) {
  // Turning the value back into text costs a second parse, but gives stored values and stored
  // texts a single set of reading rules. The value's own key order does no harm, since object
  // members are matched by name.
  return parse_task_scope(json::to_json_text(value));
}

}  // namespace orvo::core::scope
