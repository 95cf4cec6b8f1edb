#include "core/model/document.h"

#include <array>

#include "core/id/new_id.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"

namespace orvo::core::model {
namespace {

constexpr std::array<std::string_view, 3> kStatusTexts = {"active", "archived", "deleted"};
constexpr std::array<std::string_view, 3> kStatusNames = {"Active", "Archived", "Deleted"};

// The metadata keys a document and its summary share, up to "isFavorite".
template <class Record>
void write_metadata(json::JsonWriter& out, const Record& r) {
  out.key("id").string(r.id);
  out.key("workspaceId").string(r.workspace_id);
  if (r.parent_document_id) out.key("parentDocumentId").string(*r.parent_document_id);
  if (r.notebook_id) out.key("notebookId").string(*r.notebook_id);
  out.key("title").string(r.title);
  out.key("revision").integer(r.revision);
  out.key("status").string(document_status_text(r.status));
  out.key("isFavorite").boolean(r.is_favorite);
}

}  // namespace

std::string_view document_status_text(DocumentStatus status) {
  return kStatusTexts[static_cast<std::size_t>(status)];
}

std::string_view document_status_name(DocumentStatus status) {
  return kStatusNames[static_cast<std::size_t>(status)];
}

json::JsonResult<DocumentStatus> read_document_status(const json::Node& value) {
  if (value.type != json::NodeType::String)
    return std::unexpected(json::invalid_type(value, "enum DocumentStatus"));
  for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
    if (value.text == kStatusTexts[i]) return static_cast<DocumentStatus>(i);
  }
  return std::unexpected(json::unknown_variant(value.text, kStatusTexts));
}

json::JsonResult<DocumentStatus> parse_document_status(std::string_view text) {
  const json::Node node = TRY(json::parse(text));
  return read_document_status(node);
}

std::string document_status_json(DocumentStatus status) {
  json::JsonWriter out;
  out.string(document_status_text(status));
  return out.take();
}

Document Document::create(std::string workspace_id, std::string title, Blocks blocks) {
  const Timestamp now = Timestamp::now();
  Document d;
  d.id = new_id();
  d.workspace_id = std::move(workspace_id);
  d.title = std::move(title);
  d.blocks = std::move(blocks);
  d.created_at = now;
  d.updated_at = now;
  return d;
}

const Block* Document::block(std::string_view block_id) const {
  for (const Block& b : blocks) {
    if (b.id == block_id) return &b;
  }
  return nullptr;
}

Block* Document::block(std::string_view block_id) {
  return const_cast<Block*>(static_cast<const Document*>(this)->block(block_id));
}

DocumentSummary Document::summary() const {
  return DocumentSummary{id,       workspace_id, parent_document_id, notebook_id, title,
                         revision, status,       is_favorite,        updated_at};
}

void write_document(json::JsonWriter& out, const Document& d) {
  out.begin_object();
  write_metadata(out, d);
  out.key("blocks");
  write_blocks(out, d.blocks);
  out.key("createdAt").string(d.created_at.to_rfc3339());
  out.key("updatedAt").string(d.updated_at.to_rfc3339());
  out.end_object();
}

void begin_document_json(json::JsonWriter& out, const Document& d) {
  out.begin_object();
  write_metadata(out, d);
  out.key("blocks").begin_array();
}

void end_document_json(json::JsonWriter& out, const Document& d) {
  out.end_array();
  out.key("createdAt").string(d.created_at.to_rfc3339());
  out.key("updatedAt").string(d.updated_at.to_rfc3339());
  out.end_object();
}

std::string document_json(const Document& document) {
  json::JsonWriter out;
  write_document(out, document);
  return out.take();
}

json::JsonResult<Document> read_document(const json::Node& value) {
  json::ObjectReader r = TRY(json::ObjectReader::open(value, "struct Document", json::UnknownKeys::Ignore));
  const json::Node* status = TRY(r.required("status"));
  const json::Node* is_favorite = TRY(r.present("isFavorite"));  // missing: false; null fails
  const json::Node* blocks = TRY(r.required("blocks"));
  Document d;
  d.id = TRY(r.required_string("id"));
  d.workspace_id = TRY(r.required_string("workspaceId"));
  d.parent_document_id = TRY(r.optional_string("parentDocumentId"));
  d.notebook_id = TRY(r.optional_string("notebookId"));
  d.title = TRY(r.required_string("title"));
  d.revision = TRY(r.required_i64("revision"));
  d.status = TRY(read_document_status(*status));
  d.is_favorite = is_favorite == nullptr ? false : TRY(json::read_bool(*is_favorite));
  d.blocks = TRY(read_blocks(*blocks));
  d.created_at = TRY(r.required_timestamp("createdAt"));
  d.updated_at = TRY(r.required_timestamp("updatedAt"));
  return d;
}

json::JsonResult<Document> parse_document(std::string_view text) {
  const json::Node node = TRY(json::parse(text));
  return read_document(node);
}

void write_document_summary(json::JsonWriter& out, const DocumentSummary& s) {
  out.begin_object();
  write_metadata(out, s);
  out.key("updatedAt").string(s.updated_at.to_rfc3339());
  out.end_object();
}

std::string document_summary_json(const DocumentSummary& summary) {
  json::JsonWriter out;
  write_document_summary(out, summary);
  return out.take();
}

}  // namespace orvo::core::model
