#pragma once
// The argument records of the local-agent tools, read twice: by the MCP server
// from a tool call's `arguments` object, and by the broker from the request it
// forwards. Both use the readers below, so both refuse the same things.
//
// Reading rules, for every record:
// - Field names are matched exactly (camelCase); other members are ignored,
//   whatever their value. A known member given twice is refused.
// - Text is any JSON string, the empty one included; `limit` is an integer
//   from 0 to 2^64 - 1 and `expectedRevision` one from -2^63 to 2^63 - 1, a
//   number with a fraction or an exponent being refused for both.
// - An optional field left out or null is not given; `contextBlockIds` left
//   out is empty, null is refused.
// - An object is read by member names, an array by position in declared
//   order (the order of the struct members below). An array may stop before
//   an optional field but not before a required one, and may not hold more
//   elements than the record has fields.
// The records test JSON types only: lengths, counts, formats and existence
// are judged by the operation that uses the field.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_error.h"

namespace orvo::core::json {
class JsonWriter;
struct Node;
}  // namespace orvo::core::json

namespace orvo::core::local_agent {

struct ListDocumentsArgs {
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const ListDocumentsArgs&, const ListDocumentsArgs&) = default;
};

struct SearchDocumentsArgs {
  std::string query;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const SearchDocumentsArgs&, const SearchDocumentsArgs&) = default;
};

struct ReadDocumentArgs {
  std::string document_id;
  std::optional<std::string> after_block_id;
  std::optional<std::int64_t> expected_revision;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const ReadDocumentArgs&, const ReadDocumentArgs&) = default;
};

struct CreateDraftArgs {
  std::string request_id;
  std::string title;
  std::string markdown;
  std::vector<std::string> context_block_ids;
  friend bool operator==(const CreateDraftArgs&, const CreateDraftArgs&) = default;
};

struct ContextBlockInput {
  std::string document_id;
  std::string block_id;
  std::string expected_hash;
  friend bool operator==(const ContextBlockInput&, const ContextBlockInput&) = default;
};

// The tag names are "replaceBlock" and "insertAfter", in this order.
enum class ExternalPatchKind : std::uint8_t { ReplaceBlock, InsertAfter };

[[nodiscard]] std::string_view external_patch_kind_name(ExternalPatchKind kind);

// Both kinds carry the same three fields; `block_id` is the block replaced
// (ReplaceBlock) or the anchor the new content follows (InsertAfter).
struct ExternalPatchOperation {
  ExternalPatchKind kind = ExternalPatchKind::ReplaceBlock;
  std::string block_id;
  std::string expected_hash;
  std::string markdown;
  friend bool operator==(const ExternalPatchOperation&, const ExternalPatchOperation&) = default;
};

struct ProposePatchArgs {
  std::string request_id;
  std::string instruction;
  std::string document_id;
  std::int64_t expected_revision = 0;
  std::vector<ContextBlockInput> context_blocks;
  std::vector<ExternalPatchOperation> operations;
  friend bool operator==(const ProposePatchArgs&, const ProposePatchArgs&) = default;
};

struct GetChangeRequestArgs {
  std::string task_id;
  friend bool operator==(const GetChangeRequestArgs&, const GetChangeRequestArgs&) = default;
};

// Readers. A failure carries the reader's description of the first fault
// ("missing field `documentId`", "invalid type: ..., expected ..."), which the
// MCP server passes on and the broker replaces with its own message.
[[nodiscard]] json::JsonResult<ListDocumentsArgs> read_list_documents_args(const json::Node& node);
[[nodiscard]] json::JsonResult<SearchDocumentsArgs> read_search_documents_args(const json::Node& node);
[[nodiscard]] json::JsonResult<ReadDocumentArgs> read_read_document_args(const json::Node& node);
[[nodiscard]] json::JsonResult<CreateDraftArgs> read_create_draft_args(const json::Node& node);
[[nodiscard]] json::JsonResult<ProposePatchArgs> read_propose_patch_args(const json::Node& node);
[[nodiscard]] json::JsonResult<GetChangeRequestArgs> read_get_change_request_args(const json::Node& node);
[[nodiscard]] json::JsonResult<ExternalPatchOperation> read_external_patch_operation(const json::Node& node);

// Writers: an object of every field in declared order, a field not given as
// null, `contextBlockIds` always (empty when there were none). Members the
// reader ignored are gone. Writing cannot fail.
void write_args(json::JsonWriter& out, const ListDocumentsArgs& args);
void write_args(json::JsonWriter& out, const SearchDocumentsArgs& args);
void write_args(json::JsonWriter& out, const ReadDocumentArgs& args);
void write_args(json::JsonWriter& out, const CreateDraftArgs& args);
void write_args(json::JsonWriter& out, const ProposePatchArgs& args);
void write_args(json::JsonWriter& out, const GetChangeRequestArgs& args);

// The compact text of a record as read (declared order, no whitespace, the
// ordinary string escapes) and its SHA-256 as 64 lower-case hex digits: the
// `request_hash` a repeated request with the same `requestId` is compared
// against. Member order, ignored members and a left-out versus an empty
// `contextBlockIds` in the request do not change it.
[[nodiscard]] std::string compact_text(const CreateDraftArgs& args);
[[nodiscard]] std::string compact_text(const ProposePatchArgs& args);
[[nodiscard]] std::string request_hash(const CreateDraftArgs& args);
[[nodiscard]] std::string request_hash(const ProposePatchArgs& args);

}  // namespace orvo::core::local_agent
