#pragma once
// Document: an ordered list of blocks with the metadata that places it in a
// workspace, a notebook and under a parent; DocumentSummary is its listing
// form without blocks; DocumentStatus is active, archived or deleted.
// Nothing here validates: the layers that change documents apply the rules.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/block.h"
#include "core/time/timestamp.h"

namespace orvo::core::model {

enum class DocumentStatus : std::uint8_t { Active, Archived, Deleted };

// "active", "archived", "deleted".
[[nodiscard]] std::string_view document_status_text(DocumentStatus status);
// "Active", "Archived", "Deleted": the name used in messages.
[[nodiscard]] std::string_view document_status_name(DocumentStatus status);
[[nodiscard]] json::JsonResult<DocumentStatus> read_document_status(const json::Node& value);
// A status stored on its own as a JSON text ("\"archived\"", whitespace around allowed).
[[nodiscard]] json::JsonResult<DocumentStatus> parse_document_status(std::string_view text);
[[nodiscard]] std::string document_status_json(DocumentStatus status);

struct DocumentSummary {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> parent_document_id;
  std::optional<std::string> notebook_id;
  std::string title;
  std::int64_t revision = 0;
  DocumentStatus status = DocumentStatus::Active;
  bool is_favorite = false;
  Timestamp updated_at;
  friend bool operator==(const DocumentSummary&, const DocumentSummary&) = default;
};

struct Document {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> parent_document_id;
  std::optional<std::string> notebook_id;
  std::string title;
  std::int64_t revision = 0;
  DocumentStatus status = DocumentStatus::Active;
  bool is_favorite = false;
  Blocks blocks;
  Timestamp created_at;
  Timestamp updated_at;

  // A new active document: fresh id, revision 0, not a favourite, no parent
  // or notebook, both timestamps now. Validates nothing.
  [[nodiscard]] static Document create(std::string workspace_id, std::string title, Blocks blocks);

  // The first block with this id, or nullptr.
  [[nodiscard]] const Block* block(std::string_view block_id) const;
  [[nodiscard]] Block* block(std::string_view block_id);
  [[nodiscard]] DocumentSummary summary() const;

  friend bool operator==(const Document&, const Document&) = default;
};

void write_document(json::JsonWriter& out, const Document& document);
[[nodiscard]] std::string document_json(const Document& document);
// The same text in three steps, for a writer whose blocks come one at a time:
// begin_document_json writes everything before the first block (the
// document's own blocks are not looked at), write_block each block in order,
// then end_document_json.
void begin_document_json(json::JsonWriter& out, const Document& document);
void end_document_json(json::JsonWriter& out, const Document& document);
[[nodiscard]] json::JsonResult<Document> read_document(const json::Node& value);
[[nodiscard]] json::JsonResult<Document> parse_document(std::string_view text);

void write_document_summary(json::JsonWriter& out, const DocumentSummary& summary);
[[nodiscard]] std::string document_summary_json(const DocumentSummary& summary);

}  // namespace orvo::core::model
