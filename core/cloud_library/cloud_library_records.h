#pragma once
// The cloud library's records as its service sends them and as the front-end
// receives them: organizations, the documents of an organization, and the
// availability verdict written beside them. The readers take a parsed tree
// (core/json/json_reader.h) and refuse a missing key, a key given twice, a
// value of the wrong type and any key a record does not list. The writers put
// the keys in declared order; a document's `source` is any JSON value, written
// with object members sorted by name at every depth.
//
// The envelopes of the service's answers are here too: the session exchange,
// organizations, provision and documents envelopes refuse keys they do not
// list; the mirror upload's envelope and the error envelope skip them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_reader.h"

namespace orvo::core::json {
class JsonWriter;
}

namespace orvo::core::cloud_library {

struct CloudOrganization {
  std::string id;
  std::string name;
  std::string role;  // carried unchanged, never interpreted
  friend bool operator==(const CloudOrganization&, const CloudOrganization&) = default;
};

struct CloudDocumentReference {
  std::string id;
  std::string title;
  std::string original_filename;
  std::string mime_type;
  std::int64_t size_bytes = 0;
  std::string sha256;
  std::string status;
  std::string updated_at;  // as the service writes it, never parsed
  // Any value, null included, as compact JSON text with object members
  // sorted by name at every depth.
  std::string source = "null";
  friend bool operator==(const CloudDocumentReference&, const CloudDocumentReference&) = default;
};

// "available", "signed_out", "offline".
enum class CloudAvailability : std::uint8_t { Available, SignedOut, Offline };
[[nodiscard]] std::string_view cloud_availability_text(CloudAvailability availability);

[[nodiscard]] json::JsonResult<CloudOrganization> read_cloud_organization(const json::Node& node);
[[nodiscard]] json::JsonResult<CloudDocumentReference> read_cloud_document(const json::Node& node);

void write_cloud_organization(json::JsonWriter& out, const CloudOrganization& organization);
void write_cloud_document(json::JsonWriter& out, const CloudDocumentReference& document);
void write_cloud_organizations(json::JsonWriter& out, std::span<const CloudOrganization> organizations);
// The compact JSON array of the documents, in their order.
[[nodiscard]] std::string cloud_documents_json(std::span<const CloudDocumentReference> documents);

// ---- the service's envelopes, each read from a whole answer body ----

// {"session":{"token","tokenType","expiresAt"}}; the token is the caller's to wipe.
struct SessionWire {
  std::string token;
  std::string token_type;
  std::string expires_at;
};
[[nodiscard]] json::JsonResult<SessionWire> read_session_envelope(const json::Node& root);

// {"organizations":[...]}
[[nodiscard]] json::JsonResult<std::vector<CloudOrganization>> read_organizations_envelope(
    const json::Node& root);

// {"organizations":[...],"created":bool}
struct ProvisionEnvelope {
  std::vector<CloudOrganization> organizations;
  bool created = false;
  friend bool operator==(const ProvisionEnvelope&, const ProvisionEnvelope&) = default;
};
[[nodiscard]] json::JsonResult<ProvisionEnvelope> read_provision_envelope(const json::Node& root);

// {"documents":[...]}
[[nodiscard]] json::JsonResult<std::vector<CloudDocumentReference>> read_documents_envelope(
    const json::Node& root);

// {"document":{"id","contentVersion"}}, other keys skipped at both levels.
struct MirrorDocumentWire {
  std::string id;
  std::int64_t content_version = 0;
  friend bool operator==(const MirrorDocumentWire&, const MirrorDocumentWire&) = default;
};
[[nodiscard]] json::JsonResult<MirrorDocumentWire> read_mirror_envelope(const json::Node& root);

// {"error"?,"message"?}, null as absent, other keys skipped.
struct ErrorEnvelope {
  std::optional<std::string> error;
  std::optional<std::string> message;
};
[[nodiscard]] json::JsonResult<ErrorEnvelope> read_error_envelope(const json::Node& root);

// An organization or document id the service's paths can carry: 1 to 200
// bytes of ASCII letters, digits, "-", ".", ":" and "_", and neither "." nor
// "..", which a path would read as a step within or out of its folder.
[[nodiscard]] bool is_cloud_path_identifier(std::string_view text);

}  // namespace orvo::core::cloud_library
