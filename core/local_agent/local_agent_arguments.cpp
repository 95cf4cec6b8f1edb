/*
 * Turns parsed JSON nodes into typed argument records and writes the records back as JSON. A
 * reader fills a local record through a table of fields whose store callbacks point at its
 * members, and returns it only if the reading succeeds. Patch operations are tagged values with
 * their own reader, which the patch request's reader applies to its list. The writers emit members
 * in a fixed order, and for the two record types that create a draft or propose a patch this text
 * is also what gets hashed, so their layout is part of the hash.
 */
#include "core/local_agent/local_agent_arguments.h"

#include <fmt/format.h>

#include <array>
#include <span>
#include <type_traits>

#include "core/hash/sha256.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"

namespace orvo::core::local_agent {
namespace {

using json::FieldSpec;
using json::JsonError;
using json::JsonResult;
using json::JsonWriter;
using json::Node;
using json::NodeType;

// Position is the link to ExternalPatchKind: InsertAfter has value 1 and so takes the second name.
// A new kind needs its name at the same index.
constexpr std::array<std::string_view, 2> kPatchKindNames{"replaceBlock", "insertAfter"};

JsonResult<std::string> read_text(const Node& node) { return json::read_string(node); }
// Limits are read unsigned and revisions signed, matching the std::uint64_t and std::int64_t
// members they are stored in.
JsonResult<std::uint64_t> read_limit(const Node& node) { return json::read_u64(node); }
JsonResult<std::int64_t> read_revision(const Node& node) { return json::read_i64(node); }

JsonResult<std::vector<std::string>> read_text_list(const Node& node) {
  return json::read_list(node, read_text);
}

// The number of leading required fields: an array may not stop before them.
std::size_t required_prefix(std::span<const FieldSpec> fields) {
  // Counting stops at the first optional field, so a required field placed after an optional one
  // would not be counted. For the four fields of ReadDocumentArgs, of which only the first is
  // required, the result is 1.
  std::size_t count = 0;
  while (count < fields.size() && fields[count].required) ++count;
  return count;
}

JsonResult<ContextBlockInput> read_context_block(const Node& node) {
  ContextBlockInput block;
  // The entries store into members of `block`, so it is declared before the table and must stay in
  // place until read_record has run.
  const std::array fields{
      FieldSpec{"documentId", true, json::store_into(block.document_id, read_text)},
      FieldSpec{"blockId", true, json::store_into(block.block_id, read_text)},
      FieldSpec{"expectedHash", true, json::store_into(block.expected_hash, read_text)},
  };
  // All three fields are required, so the shortest array accepted has 3 elements. TRY returns a
  // failure at once, and the partly filled block is dropped.
  TRY(json::read_record(node, "struct ContextBlockInput", fields, fields.size()));
  return block;
}

// An empty string that was given is written as "", not null, so the two cases stay distinct in the
// output.
void write_optional_text(JsonWriter& out, const std::optional<std::string>& value) {
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

// The sign of the type picks the writer call at compile time. A limit of 2^64 - 1 has to take the
// unsigned path, because as a signed 64-bit value it would become -1.
template <class Number>
void write_optional_number(JsonWriter& out, const std::optional<Number>& value) {
  if (!value) {
    out.null();
  } else if constexpr (std::is_signed_v<Number>) {
    out.integer(*value);
  } else {
    out.unsigned_integer(*value);
  }
}

}  // namespace

// `kind` must be a declared enumerator, since its value is used directly as the index into the two
// names.
std::string_view external_patch_kind_name(ExternalPatchKind kind) {
  return kPatchKindNames[static_cast<std::size_t>(kind)];
}

// Accepts two shapes: an object whose `operation` member names the kind, or an array with the kind
// first and the three values after it, such as ["insertAfter", "b1", "h1", "text"]. Both run the
// same tag reader and field table, and differ only in how they find the values.
JsonResult<ExternalPatchOperation> read_external_patch_operation(const Node& node) {
  ExternalPatchOperation operation;
  const auto read_tag = [&](const Node& tag) -> JsonResult<void> {
    operation.kind = TRY(json::read_enum<ExternalPatchKind>(tag, kPatchKindNames));
    return {};
  };
  // The tag is not listed because each shape handles it separately. The order here is the
  // positional order of the array form.
  const std::array fields{
      FieldSpec{"blockId", true, json::store_into(operation.block_id, read_text)},
      FieldSpec{"expectedHash", true, json::store_into(operation.expected_hash, read_text)},
      FieldSpec{"markdown", true, json::store_into(operation.markdown, read_text)},
  };
  if (node.type == NodeType::Object) {
    // The tag is taken out wherever it stands; the remaining members are the
    // kind's fields (read_fields skips the tag as a member it does not list).
    const Node* tag = nullptr;
    // The scan runs through all members instead of stopping at the first match, which is how a
    // second `operation` is noticed.
    for (const json::Member& member : node.members) {
      if (member.key != "operation") continue;
      if (tag != nullptr) return std::unexpected(JsonError{"duplicate field `operation`"});
      tag = &member.value;
    }
    if (tag == nullptr) return std::unexpected(JsonError{"missing field `operation`"});
    // Reading the tag first means that an unknown kind is reported ahead of a missing or mistyped
    // field.
    TRY(read_tag(*tag));
    TRY(json::read_fields(node, fields));
    return operation;
  }
  if (node.type != NodeType::Array) {
    return std::unexpected(json::invalid_type(node, "enum ExternalPatchOperation"));
  }
  // An empty array has no tag, and front() below requires at least one element.
  if (node.elements.empty()) {
    return std::unexpected(JsonError{"invalid length 0, expected tuple variant ExternalPatchOperation"});
  }
  TRY(read_tag(node.elements.front()));
  const std::size_t values = node.elements.size() - 1;
  // The count leaves out the tag and must match exactly, which also keeps the index i + 1 below in
  // range. ["replaceBlock", "b1"] has 1 value and is refused with "invalid length 1, expected
  // tuple variant replaceBlock with 3 elements". The message names the kind, so the tag has to be
  // read before this test.
  if (values != fields.size()) {
    return std::unexpected(
        JsonError{fmt::format("invalid length {}, expected tuple variant {} with 3 elements", values,
                              external_patch_kind_name(operation.kind))});
  }
  // The offset of one steps over the tag: field 0, `blockId`, reads element 1.
  for (std::size_t i = 0; i < fields.size(); ++i) TRY(fields[i].read(node.elements[i + 1]));
  return operation;
}

JsonResult<ListDocumentsArgs> read_list_documents_args(const Node& node) {
  ListDocumentsArgs args;
  const std::array fields{
      FieldSpec{"cursor", false, json::store_into_optional(args.cursor, read_text)},
      FieldSpec{"limit", false, json::store_into_optional(args.limit, read_limit)},
  };
  // With both fields optional the minimum length is 0, so an empty array is a valid request for
  // the defaults.
  TRY(json::read_record(node, "struct ListDocumentsArgs", fields, 0));
  return args;
}

JsonResult<SearchDocumentsArgs> read_search_documents_args(const Node& node) {
  SearchDocumentsArgs args;
  const std::array fields{
      FieldSpec{"query", true, json::store_into(args.query, read_text)},
      FieldSpec{"limit", false, json::store_into_optional(args.limit, read_limit)},
  };
  // The required prefix is 1 here, so ["text"] is enough and `limit` may follow as a second
  // element.
  TRY(json::read_record(node, "struct SearchDocumentsArgs", fields, required_prefix(fields)));
  return args;
}

JsonResult<ReadDocumentArgs> read_read_document_args(const Node& node) {
  ReadDocumentArgs args;
  const std::array fields{
      FieldSpec{"documentId", true, json::store_into(args.document_id, read_text)},
      FieldSpec{"afterBlockId", false, json::store_into_optional(args.after_block_id, read_text)},
      FieldSpec{"expectedRevision", false, json::store_into_optional(args.expected_revision, read_revision)},
      FieldSpec{"limit", false, json::store_into_optional(args.limit, read_limit)},
  };
  // In array form a later field can be given only if the earlier positions are filled, with null
  // for those not wanted: ["d1", null, null, 20] sets just the document and the limit.
  TRY(json::read_record(node, "struct ReadDocumentArgs", fields, required_prefix(fields)));
  return args;
}

JsonResult<CreateDraftArgs> read_create_draft_args(const Node& node) {
  CreateDraftArgs args;
  const std::array fields{
      FieldSpec{"requestId", true, json::store_into(args.request_id, read_text)},
      FieldSpec{"title", true, json::store_into(args.title, read_text)},
      FieldSpec{"markdown", true, json::store_into(args.markdown, read_text)},
      FieldSpec{"contextBlockIds", false, json::store_into(args.context_block_ids, read_text_list)},
  };
  TRY(json::read_record(node, "struct CreateDraftArgs", fields, required_prefix(fields)));
  return args;
}

JsonResult<ProposePatchArgs> read_propose_patch_args(const Node& node) {
  ProposePatchArgs args;
  // These wrappers give the nested lists the same one-node reader shape as read_text, so they fit
  // into the field table. A fault in one element fails the whole request.
  const auto read_blocks = [](const Node& list) { return json::read_list(list, read_context_block); };
  const auto read_operations = [](const Node& list) {
    return json::read_list(list, read_external_patch_operation);
  };
  const std::array fields{
      FieldSpec{"requestId", true, json::store_into(args.request_id, read_text)},
      FieldSpec{"instruction", true, json::store_into(args.instruction, read_text)},
      FieldSpec{"documentId", true, json::store_into(args.document_id, read_text)},
      FieldSpec{"expectedRevision", true, json::store_into(args.expected_revision, read_revision)},
      FieldSpec{"contextBlocks", true, json::store_into(args.context_blocks, read_blocks)},
      FieldSpec{"operations", true, json::store_into(args.operations, read_operations)},
  };
  TRY(json::read_record(node, "struct ProposePatchArgs", fields, fields.size()));
  return args;
}

JsonResult<GetChangeRequestArgs> read_get_change_request_args(const Node& node) {
  GetChangeRequestArgs args;
  const std::array fields{
      FieldSpec{"taskId", true, json::store_into(args.task_id, read_text)},
  };
  TRY(json::read_record(node, "struct GetChangeRequestArgs", fields, fields.size()));
  return args;
}

// The optional helpers write exactly one value whether or not the field is set, so each key is
// followed by its value.
void write_args(JsonWriter& out, const ListDocumentsArgs& args) {
  out.begin_object().key("cursor");
  write_optional_text(out, args.cursor);
  out.key("limit");
  write_optional_number(out, args.limit);
  out.end_object();
}

void write_args(JsonWriter& out, const SearchDocumentsArgs& args) {
  out.begin_object().key("query").string(args.query).key("limit");
  write_optional_number(out, args.limit);
  out.end_object();
}

void write_args(JsonWriter& out, const ReadDocumentArgs& args) {
  out.begin_object().key("documentId").string(args.document_id).key("afterBlockId");
  write_optional_text(out, args.after_block_id);
  out.key("expectedRevision");
  write_optional_number(out, args.expected_revision);
  out.key("limit");
  write_optional_number(out, args.limit);
  out.end_object();
}

// This text is the input of request_hash: renaming or moving a key here changes the hash of an
// otherwise identical request.
void write_args(JsonWriter& out, const CreateDraftArgs& args) {
  out.begin_object()
      .key("requestId")
      .string(args.request_id)
      .key("title")
      .string(args.title)
      .key("markdown")
      .string(args.markdown)
      .key("contextBlockIds")
      .begin_array();
  for (const std::string& id : args.context_block_ids) out.string(id);
  out.end_array().end_object();
}

// Also hashed by request_hash, so the key order matters. Both lists are written in the order they
// were read, and reordering the operations therefore gives a different hash.
void write_args(JsonWriter& out, const ProposePatchArgs& args) {
  out.begin_object()
      .key("requestId")
      .string(args.request_id)
      .key("instruction")
      .string(args.instruction)
      .key("documentId")
      .string(args.document_id)
      .key("expectedRevision")
      .integer(args.expected_revision)
      .key("contextBlocks")
      .begin_array();
  for (const ContextBlockInput& block : args.context_blocks) {
    out.begin_object()
        .key("documentId")
        .string(block.document_id)
        .key("blockId")
        .string(block.block_id)
        .key("expectedHash")
        .string(block.expected_hash)
        .end_object();
  }
  out.end_array().key("operations").begin_array();
  for (const ExternalPatchOperation& operation : args.operations) {
    out.begin_object()
        .key("operation")
        .string(external_patch_kind_name(operation.kind))
        .key("blockId")
        .string(operation.block_id)
        .key("expectedHash")
        .string(operation.expected_hash)
        .key("markdown")
        .string(operation.markdown)
        .end_object();
  }
  out.end_array().end_object();
}

void write_args(JsonWriter& out, const GetChangeRequestArgs& args) {
  out.begin_object().key("taskId").string(args.task_id).end_object();
}

// Neither record has a field that can be left unwritten, so the compact text
// is exactly what the ordinary writer produces for it.
std::string compact_text(const CreateDraftArgs& args) {
  JsonWriter out;
  write_args(out, args);
  return out.take();
}

std::string compact_text(const ProposePatchArgs& args) {
  JsonWriter out;
  write_args(out, args);
  return out.take();
}

std::string request_hash(const CreateDraftArgs& args) { return hash::sha256_hex(compact_text(args)); }
std::string request_hash(const ProposePatchArgs& args) { return hash::sha256_hex(compact_text(args)); }

}  // namespace orvo::core::local_agent
