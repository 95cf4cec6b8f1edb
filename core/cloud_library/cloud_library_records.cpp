/*
 * Reads the cloud service's JSON replies into plain records and writes organisations and documents
 * back out as JSON. Each envelope reader opens an ObjectReader, takes members by key, uses the
 * record readers for list items and calls finish() before it returns. TRY passes the first failure
 * to the caller, so no partly filled record gets out. Roles, statuses and times stay the strings
 * that were received, with no check of their content here. A separate test decides whether an
 * identifier may stand in a URL path.
 */
#include "core/cloud_library/cloud_library_records.h"

#include <nlohmann/json.hpp>

#include "core/json/json_writer.h"
#include "core/result.h"

namespace orvo::core::cloud_library {
namespace {

using json::JsonResult;
using json::Node;
using json::ObjectReader;
using json::UnknownKeys;

// T appears only in the return type and cannot be deduced, so callers have to name it. The key
// must be present, and `read` converts one element.
template <class T, class Read>
JsonResult<std::vector<T>> read_array_member(ObjectReader& reader, std::string_view key, Read read) {
  const Node* node = TRY(reader.required(key));
  return json::read_list(*node, read);
}

}  // namespace

std::string_view cloud_availability_text(CloudAvailability availability) {
  switch (availability) {
    case CloudAvailability::Available: return "available";
    case CloudAvailability::SignedOut: return "signed_out";
    case CloudAvailability::Offline: return "offline";
  }
  // Reached only if the value is none of the named enumerators, which a cast can produce; it is
  // then reported as offline.
  return "offline";
}

JsonResult<CloudOrganization> read_cloud_organization(const Node& node) {
  auto reader = TRY(ObjectReader::open(node, "struct CloudOrganization", UnknownKeys::Refuse));
  CloudOrganization organization;
  organization.id = TRY(reader.required_string("id"));
  organization.name = TRY(reader.required_string("name"));
  organization.role = TRY(reader.required_string("role"));
  TRY(reader.finish());
  return organization;
}

JsonResult<CloudDocumentReference> read_cloud_document(const Node& node) {
  auto reader = TRY(ObjectReader::open(node, "struct CloudDocumentReference", UnknownKeys::Refuse));
  CloudDocumentReference document;
  document.id = TRY(reader.required_string("id"));
  document.title = TRY(reader.required_string("title"));
  document.original_filename = TRY(reader.required_string("originalFilename"));
  document.mime_type = TRY(reader.required_string("mimeType"));
  document.size_bytes = TRY(reader.required_i64("sizeBytes"));
  document.sha256 = TRY(reader.required_string("sha256"));
  document.status = TRY(reader.required_string("status"));
  document.updated_at = TRY(reader.required_string("updatedAt"));
  const Node* source = TRY(reader.required("source"));
  // The source may be any JSON value: it is not interpreted but turned back into text, so its
  // structure survives until write_cloud_document puts it out again.
  document.source = json::to_json_text(json::to_value(*source));
  TRY(reader.finish());
  return document;
}

void write_cloud_organization(json::JsonWriter& out, const CloudOrganization& organization) {
  out.begin_object();
  out.key("id").string(organization.id);
  out.key("name").string(organization.name);
  out.key("role").string(organization.role);
  out.end_object();
}

void write_cloud_document(json::JsonWriter& out, const CloudDocumentReference& document) {
  out.begin_object();
  out.key("id").string(document.id);
  out.key("title").string(document.title);
  out.key("originalFilename").string(document.original_filename);
  out.key("mimeType").string(document.mime_type);
  out.key("sizeBytes").integer(document.size_bytes);
  out.key("sha256").string(document.sha256);
  out.key("status").string(document.status);
  out.key("updatedAt").string(document.updated_at);
  // The field already holds JSON text, and string() would quote it as a string. A document filled
  // in by other means than read_cloud_document must therefore hold one complete JSON value here.
  out.key("source").raw(document.source);
  out.end_object();
}

// Writes into the caller's writer, so the list can become part of a larger document, whereas
// cloud_documents_json owns its writer and returns finished text. An empty span gives an empty
// array.
void write_cloud_organizations(json::JsonWriter& out, std::span<const CloudOrganization> organizations) {
  out.begin_array();
  for (const CloudOrganization& organization : organizations) write_cloud_organization(out, organization);
  out.end_array();
}

std::string cloud_documents_json(std::span<const CloudDocumentReference> documents) {
  json::JsonWriter out;
  out.begin_array();
  for (const CloudDocumentReference& document : documents) write_cloud_document(out, document);
  out.end_array();
  return out.take();
}

// Both levels refuse unknown keys, so an extra member beside "session" or inside it fails the
// read. The inner object is finished before the outer one.
JsonResult<SessionWire> read_session_envelope(const Node& root) {
  auto envelope = TRY(ObjectReader::open(root, "struct SessionEnvelope", UnknownKeys::Refuse));
  const Node* session_node = TRY(envelope.required("session"));
  auto session = TRY(ObjectReader::open(*session_node, "struct SessionWire", UnknownKeys::Refuse));
  SessionWire wire;
  wire.token = TRY(session.required_string("token"));
  wire.token_type = TRY(session.required_string("tokenType"));
  wire.expires_at = TRY(session.required_string("expiresAt"));
  TRY(session.finish());
  TRY(envelope.finish());
  return wire;
}

JsonResult<std::vector<CloudOrganization>> read_organizations_envelope(const Node& root) {
  auto envelope = TRY(ObjectReader::open(root, "struct OrganizationsEnvelope", UnknownKeys::Refuse));
  auto organizations =
      TRY(read_array_member<CloudOrganization>(envelope, "organizations", read_cloud_organization));
  TRY(envelope.finish());
  return organizations;
}

// Carries the same list as read_organizations_envelope plus a required "created" flag. Since both
// refuse unknown keys, neither reader accepts the other's reply: the flag is unknown to one and
// missing for the other.
JsonResult<ProvisionEnvelope> read_provision_envelope(const Node& root) {
  auto envelope = TRY(ObjectReader::open(root, "struct ProvisionEnvelope", UnknownKeys::Refuse));
  ProvisionEnvelope provision;
  provision.organizations =
      TRY(read_array_member<CloudOrganization>(envelope, "organizations", read_cloud_organization));
  provision.created = TRY(envelope.required_bool("created"));
  TRY(envelope.finish());
  return provision;
}

JsonResult<std::vector<CloudDocumentReference>> read_documents_envelope(const Node& root) {
  auto envelope = TRY(ObjectReader::open(root, "struct DocumentsEnvelope", UnknownKeys::Refuse));
  auto documents = TRY(read_array_member<CloudDocumentReference>(envelope, "documents", read_cloud_document));
  TRY(envelope.finish());
  return documents;
}

// Unknown keys are ignored at both levels, because only the id and the content version are taken;
// further members in the reply do not break the read.
JsonResult<MirrorDocumentWire> read_mirror_envelope(const Node& root) {
  auto envelope = TRY(ObjectReader::open(root, "struct MirrorEnvelope", UnknownKeys::Ignore));
  const Node* document_node = TRY(envelope.required("document"));
  auto document = TRY(ObjectReader::open(*document_node, "struct MirrorDocumentWire", UnknownKeys::Ignore));
  MirrorDocumentWire wire;
  wire.id = TRY(document.required_string("id"));
  wire.content_version = TRY(document.required_i64("contentVersion"));
  TRY(document.finish());
  TRY(envelope.finish());
  return wire;
}

// Both members are optional and unknown keys are ignored, so an error body of another make, even
// an empty object, still reads and leaves the caller to cope without a code or message.
JsonResult<ErrorEnvelope> read_error_envelope(const Node& root) {
  auto envelope = TRY(ObjectReader::open(root, "struct ErrorEnvelope", UnknownKeys::Ignore));
  ErrorEnvelope error;
  error.error = TRY(envelope.optional_string("error"));
  error.message = TRY(envelope.optional_string("message"));
  TRY(envelope.finish());
  return error;
}

// Accepts 1 to 200 bytes that can stand as one URL path segment without escaping: '/', '?', '%'
// and non-ASCII bytes are refused. "." and ".." are excluded as whole values because URL
// resolution treats them as steps in the path; "a..b" passes.
bool is_cloud_path_identifier(std::string_view text) {
  if (text.empty() || text.size() > 200 || text == "." || text == "..") return false;
  for (char c : text) {
    // The ranges are spelled out so the result does not depend on the locale, as isalnum() would,
    // and a negative char is simply refused.
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '.' || c == ':' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace orvo::core::cloud_library
