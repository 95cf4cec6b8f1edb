/*
 * Turns the sync service's records into JSON and back. A writer builds one string with a
 * JsonWriter, sharing the helpers for envelopes, pulled changes and share metadata. A reader
 * parses the whole body, walks the tree through an ObjectReader that refuses or ignores unknown
 * keys, and fills a record field by field, with TRY handing the first error upwards. That error
 * ends as a plain nullopt, so a caller learns that the body was unreadable but not why. The parsed
 * tree sits in a holder that wipes it on destruction, so records must own their text and never
 * point into the tree.
 */
#include "desktop/workspace_sync/service_records.h"

#include <limits>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"

namespace orvo::desktop::workspace_sync {
namespace {

using core::json::JsonResult;
using core::json::JsonWriter;
using core::json::Node;
using core::json::NodeType;
using core::json::ObjectReader;
using core::json::UnknownKeys;

// Ties the wipe to scope: once a tree is in here, each way out of the enclosing function clears
// it, early returns included.
struct ParsedBody {
  Node root;
  ~ParsedBody() { wipe_json_tree(root); }
};

// Reads at 64 bits first and narrows after a range check: 4294967295 passes, while 4294967296 is
// refused instead of wrapping to 0 in the cast.
JsonResult<std::uint32_t> read_u32(const Node& node) {
  std::uint64_t value = TRY(core::json::read_u64(node));
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(core::json::JsonError{"u32"});
  return static_cast<std::uint32_t>(value);
}

// A required member that may not be null.
JsonResult<const Node*> member(ObjectReader& reader, std::string_view key) {
  // Two separate refusals: required() fails when the key is missing, and the test below fails when
  // the key is there but holds null. The typed helpers that follow all come through here, so they
  // inherit both.
  const Node* node = TRY(reader.required(key));
  if (node->is_null()) return std::unexpected(core::json::JsonError{"null"});
  return node;
}

// The text comes back as a std::string of its own, which outlives the wiped tree but is not wiped
// itself; a secret needs the route read_recovery_key_response takes.
JsonResult<std::string> string_of(ObjectReader& reader, std::string_view key) {
  return core::json::read_string(*TRY(member(reader, key)));
}
JsonResult<std::uint32_t> u32_of(ObjectReader& reader, std::string_view key) {
  const Node* node = TRY(member(reader, key));
  return read_u32(*node);
}
// Declared ahead of its definition because envelope_of calls it first.
JsonResult<EncryptedEnvelope> read_envelope(const Node& node);
JsonResult<EncryptedEnvelope> envelope_of(ObjectReader& reader) {
  const Node* node = TRY(member(reader, "envelope"));
  return read_envelope(*node);
}
// Reads a required array, handing `read` to read_list for the elements. A missing or null list is
// an error, not an empty one.
template <typename Read>
auto list_of(ObjectReader& reader, std::string_view key, Read read) {
  // TRY is not used here: the return type is deduced, so both returns must have the same type.
  // Result names that type through decltype, which evaluates nothing, so the dereference inside it
  // is harmless even when `node` holds an error.
  auto node = member(reader, key);
  using Result = decltype(core::json::read_list(**node, read));
  // Carries the error over from a result of `const Node*` to a result of the list type.
  if (!node) return Result(std::unexpected(node.error()));
  return core::json::read_list(**node, read);
}
// Signed, and with no lower bound of its own: sequence numbers, revisions and generations are not
// checked for sign or order in this layer.
JsonResult<std::int64_t> i64_of(ObjectReader& reader, std::string_view key) {
  return core::json::read_i64(*TRY(member(reader, key)));
}
JsonResult<bool> bool_of(ObjectReader& reader, std::string_view key) {
  return core::json::read_bool(*TRY(member(reader, key)));
}

// Strict even inside a lenient record: an extra key beside the envelope in a pulled change is
// skipped, but one within the envelope makes the whole body unreadable.
JsonResult<EncryptedEnvelope> read_envelope(const Node& node) {
  ObjectReader r = TRY(ObjectReader::open(node, "struct EncryptedEnvelope", UnknownKeys::Refuse));
  EncryptedEnvelope e;
  e.schema_version = TRY(u32_of(r, "schemaVersion"));
  e.algorithm = TRY(string_of(r, "algorithm"));
  e.key_version = TRY(u32_of(r, "keyVersion"));
  e.nonce = TRY(string_of(r, "nonce"));
  e.aad_hash = TRY(string_of(r, "aadHash"));
  e.ciphertext = TRY(string_of(r, "ciphertext"));
  // Comes after the last key has been asked for, as in every reader here opened with Refuse; the
  // readers opened with Ignore have no such call.
  TRY(r.finish());
  return e;
}

// Unlike a pushed change, this one also carries the service's sequence number and the device the
// change came from.
JsonResult<PulledChange> read_pulled_change(const Node& node) {
  ObjectReader r = TRY(ObjectReader::open(node, "struct PulledChange", UnknownKeys::Ignore));
  PulledChange c;
  c.server_seq = TRY(i64_of(r, "serverSeq"));
  c.change_id = TRY(string_of(r, "changeId"));
  c.device_id = TRY(string_of(r, "deviceId"));
  c.device_sequence = TRY(i64_of(r, "deviceSequence"));
  c.document_id = TRY(string_of(r, "documentId"));
  c.base_revision = TRY(i64_of(r, "baseRevision"));
  c.is_tombstone = TRY(bool_of(r, "isTombstone"));
  // The one optional key of a change. Absent gives a null pointer and leaves is_purge at its
  // default of false; present, it goes to read_bool whatever it holds, so it must be a real
  // boolean.
  const Node* purge = TRY(r.present("isPurge"));
  if (purge != nullptr) c.is_purge = TRY(core::json::read_bool(*purge));
  c.envelope = TRY(envelope_of(r));
  c.ciphertext_hash = TRY(string_of(r, "ciphertextHash"));
  return c;
}

// Mirrors the objects push_request_json writes. That writer puts out isPurge every time, so here
// the key is required, not defaulted as in read_pulled_change.
JsonResult<PushChange> read_push_change(const Node& node) {
  ObjectReader r = TRY(ObjectReader::open(node, "struct PushChange", UnknownKeys::Ignore));
  PushChange c;
  c.change_id = TRY(string_of(r, "changeId"));
  c.device_sequence = TRY(i64_of(r, "deviceSequence"));
  c.document_id = TRY(string_of(r, "documentId"));
  c.base_revision = TRY(i64_of(r, "baseRevision"));
  c.is_tombstone = TRY(bool_of(r, "isTombstone"));
  c.is_purge = TRY(bool_of(r, "isPurge"));
  c.envelope = TRY(envelope_of(r));
  c.ciphertext_hash = TRY(string_of(r, "ciphertextHash"));
  return c;
}

// `duplicate` is required, so a receipt that leaves it out is unreadable rather than taken as
// false.
JsonResult<PushReceipt> read_receipt(const Node& node) {
  ObjectReader r = TRY(ObjectReader::open(node, "struct PushReceipt", UnknownKeys::Ignore));
  PushReceipt receipt;
  receipt.change_id = TRY(string_of(r, "changeId"));
  receipt.server_seq = TRY(i64_of(r, "serverSeq"));
  receipt.duplicate = TRY(bool_of(r, "duplicate"));
  return receipt;
}

// Checks shape only: any text passes as status or as a time, and any i64 as generation or
// revision. Both share replies that carry metadata use it.
JsonResult<PublicShareMetadata> read_share_metadata(const Node& node) {
  ObjectReader r = TRY(ObjectReader::open(node, "struct PublicShareMetadata", UnknownKeys::Refuse));
  PublicShareMetadata m;
  m.share_id = TRY(string_of(r, "shareId"));
  m.document_id = TRY(string_of(r, "documentId"));
  m.operation_id = TRY(string_of(r, "operationId"));
  m.status = TRY(string_of(r, "status"));
  m.generation = TRY(i64_of(r, "generation"));
  m.published_revision = TRY(i64_of(r, "publishedRevision"));
  m.published_at = TRY(string_of(r, "publishedAt"));
  m.updated_at = TRY(string_of(r, "updatedAt"));
  TRY(r.finish());
  return m;
}

// Writes exactly the eight keys read_share_metadata accepts. As that reader refuses unknown keys,
// a key added here must be added there too, or the output can no longer be read back.
void write_share_metadata(JsonWriter& w, const PublicShareMetadata& m) {
  w.begin_object()
      .key("shareId")
      .string(m.share_id)
      .key("documentId")
      .string(m.document_id)
      .key("operationId")
      .string(m.operation_id)
      .key("status")
      .string(m.status)
      .key("generation")
      .integer(m.generation)
      .key("publishedRevision")
      .integer(m.published_revision)
      .key("publishedAt")
      .string(m.published_at)
      .key("updatedAt")
      .string(m.updated_at)
      .end_object();
}

// Parses a body and reads it with `read`; the parse tree is wiped either way.
template <typename Read>
auto read_body(std::string_view body, Read read)
    -> std::optional<typename std::invoke_result_t<Read, const Node&>::value_type> {
  // When parsing fails there is no tree to hold, so this return needs no wipe.
  auto parsed = core::json::parse(body);
  if (!parsed) return std::nullopt;
  // The holder must exist before `read` runs, so that a body that parses but has the wrong shape
  // is wiped as well.
  ParsedBody holder{std::move(*parsed)};
  // `read` reports its result as a JsonResult; the return type above takes the record type from
  // that result's value_type.
  auto value = read(holder.root);
  if (!value) return std::nullopt;
  // The returned record is built before the holder is destroyed, so its strings are already its
  // own when the tree is cleared.
  return std::move(*value);
}

// Writes a complete object as one value, so it fits at the top level, as in envelope_json, or
// straight after an "envelope" key. The keys are the six that read_envelope accepts.
void write_envelope(JsonWriter& w, const EncryptedEnvelope& e) {
  w.begin_object()
      .key("schemaVersion")
      .unsigned_integer(e.schema_version)
      .key("algorithm")
      .string(e.algorithm)
      .key("keyVersion")
      .unsigned_integer(e.key_version)
      .key("nonce")
      .string(e.nonce)
      .key("aadHash")
      .string(e.aad_hash)
      .key("ciphertext")
      .string(e.ciphertext)
      .end_object();
}

// isPurge is written even when the service left it out: a change read without the key comes back
// out with "isPurge":false.
void write_pulled_change(JsonWriter& w, const PulledChange& c) {
  w.begin_object()
      .key("serverSeq")
      .integer(c.server_seq)
      .key("changeId")
      .string(c.change_id)
      .key("deviceId")
      .string(c.device_id)
      .key("deviceSequence")
      .integer(c.device_sequence)
      .key("documentId")
      .string(c.document_id)
      .key("baseRevision")
      .integer(c.base_revision)
      .key("isTombstone")
      .boolean(c.is_tombstone)
      .key("isPurge")
      .boolean(c.is_purge)
      .key("envelope");
  // The chain above stops right after the "envelope" key, so this object must be the next thing
  // written; the hash then follows as its sibling and closes the change.
  write_envelope(w, c.envelope);
  w.key("ciphertextHash").string(c.ciphertext_hash).end_object();
}

}  // namespace

// Lets callers that know Node only by its forward declaration in the header wipe a tree. It
// changes the node in place, so nothing may read from the tree afterwards.
void wipe_json_tree(core::json::Node& node) { core::json::wipe_tree(node); }

// take() is called once the outermost object is closed, here and in the other writers.
std::string register_device_request_json(const RegisterDeviceRequest& request) {
  JsonWriter w;
  w.begin_object()
      .key("deviceId")
      .string(request.device_id)
      .key("name")
      .string(request.name)
      .key("platform")
      .string(request.platform)
      .key("appVersion")
      .string(request.app_version)
      .end_object();
  return w.take();
}

std::string claim_workspace_request_json(const ClaimWorkspaceRequest& request) {
  JsonWriter w;
  w.begin_object()
      .key("claimId")
      .string(request.claim_id)
      .key("guestWorkspaceId")
      .string(request.guest_workspace_id)
      .key("manifestHash")
      .string(request.manifest_hash)
      .end_object();
  return w.take();
}

// Changes keep their order in the vector. An empty vector still writes the key:
// {"workspaceId":"w","changes":[]}.
std::string push_request_json(const PushRequest& request) {
  JsonWriter w;
  w.begin_object().key("workspaceId").string(request.workspace_id).key("changes").begin_array();
  // Spelled out rather than shared with write_pulled_change, since a pushed change has no
  // serverSeq or deviceId.
  for (const PushChange& c : request.changes) {
    w.begin_object()
        .key("changeId")
        .string(c.change_id)
        .key("deviceSequence")
        .integer(c.device_sequence)
        .key("documentId")
        .string(c.document_id)
        .key("baseRevision")
        .integer(c.base_revision)
        .key("isTombstone")
        .boolean(c.is_tombstone)
        .key("isPurge")
        .boolean(c.is_purge)
        .key("envelope");
    // Supplies the value for the "envelope" key left open just above; nothing may be written
    // between the two.
    write_envelope(w, c.envelope);
    w.key("ciphertextHash").string(c.ciphertext_hash).end_object();
  }
  w.end_array().end_object();
  return w.take();
}

std::string ack_request_json(const AckRequest& request) {
  JsonWriter w;
  w.begin_object()
      .key("workspaceId")
      .string(request.workspace_id)
      .key("serverSeq")
      .integer(request.server_seq)
      .end_object();
  return w.take();
}

std::string envelope_json(const EncryptedEnvelope& envelope) {
  JsonWriter w;
  write_envelope(w, envelope);
  return w.take();
}

std::string pulled_change_json(const PulledChange& change) {
  JsonWriter w;
  write_pulled_change(w, change);
  return w.take();
}

// Written from the record, not from the original bytes, so keys that read_pull_response skipped
// are gone. An empty response gives {"changes":[],"latestServerSeq":0,"hasMore":false}.
std::string pull_response_json(const PullResponse& response) {
  JsonWriter w;
  w.begin_object().key("changes").begin_array();
  for (const PulledChange& c : response.changes) write_pulled_change(w, c);
  w.end_array()
      .key("latestServerSeq")
      .integer(response.latest_server_seq)
      .key("hasMore")
      .boolean(response.has_more)
      .end_object();
  return w.take();
}

std::string public_share_publish_request_json(const PublicSharePublishRequest& request) {
  JsonWriter w;
  w.begin_object()
      .key("workspaceId")
      .string(request.workspace_id)
      .key("publishedRevision")
      .integer(request.published_revision)
      .key("markdown")
      .string(request.markdown)
      .key("operationId")
      .string(request.operation_id);
  // Both tests ask whether a value is present, not whether it is non-zero or non-empty: an
  // expected generation of 0 is written as "expectedGeneration":0, and only an unset one drops the
  // key.
  if (request.capability_token) w.key("capabilityToken").string(*request.capability_token);
  if (request.expected_generation) w.key("expectedGeneration").integer(*request.expected_generation);
  w.end_object();
  return w.take();
}

std::string public_share_metadata_json(const PublicShareMetadata& share) {
  JsonWriter w;
  write_share_metadata(w, share);
  return w.take();
}

std::optional<RegisterDeviceResponse> read_register_device_response(std::string_view body) {
  // The lambda's return type is spelled out because TRY's error return and the record would
  // otherwise deduce different types. The other readers do the same.
  return read_body(body, [](const Node& node) -> JsonResult<RegisterDeviceResponse> {
    ObjectReader r = TRY(ObjectReader::open(node, "struct RegisterDeviceResponse", UnknownKeys::Ignore));
    return RegisterDeviceResponse{TRY(string_of(r, "id"))};
  });
}

std::optional<ClaimWorkspaceResponse> read_claim_workspace_response(std::string_view body) {
  return read_body(body, [](const Node& node) -> JsonResult<ClaimWorkspaceResponse> {
    ObjectReader r = TRY(ObjectReader::open(node, "struct ClaimWorkspaceResponse", UnknownKeys::Ignore));
    ClaimWorkspaceResponse out;
    out.workspace_id = TRY(string_of(r, "workspaceId"));
    out.claimed = TRY(bool_of(r, "claimed"));
    return out;
  });
}

// Receipts are returned as listed; they are not compared here with the changes that were pushed.
std::optional<PushResponse> read_push_response(std::string_view body) {
  return read_body(body, [](const Node& node) -> JsonResult<PushResponse> {
    ObjectReader r = TRY(ObjectReader::open(node, "struct PushResponse", UnknownKeys::Ignore));
    PushResponse out;
    out.receipts = TRY(list_of(r, "receipts", read_receipt));
    out.latest_server_seq = TRY(i64_of(r, "latestServerSeq"));
    return out;
  });
}

// The fields are not weighed against each other: hasMore true with an empty list of changes is
// still readable, so a caller that loops on has_more needs its own check for progress.
std::optional<PullResponse> read_pull_response(std::string_view body) {
  return read_body(body, [](const Node& node) -> JsonResult<PullResponse> {
    ObjectReader r = TRY(ObjectReader::open(node, "struct PullResponse", UnknownKeys::Ignore));
    PullResponse out;
    out.changes = TRY(list_of(r, "changes", read_pulled_change));
    out.latest_server_seq = TRY(i64_of(r, "latestServerSeq"));
    out.has_more = TRY(bool_of(r, "hasMore"));
    return out;
  });
}

std::optional<AckResponse> read_ack_response(std::string_view body) {
  return read_body(body, [](const Node& node) -> JsonResult<AckResponse> {
    ObjectReader r = TRY(ObjectReader::open(node, "struct AckResponse", UnknownKeys::Ignore));
    return AckResponse{TRY(i64_of(r, "serverSeq"))};
  });
}

// Follows the steps of read_body by hand: parse, hold, read, move out. The tree contains the key
// text, so the holder matters most here.
std::optional<RecoveryKeyResponse> read_recovery_key_response(std::string_view body) {
  auto parsed = core::json::parse(body);
  if (!parsed) return std::nullopt;
  ParsedBody holder{std::move(*parsed)};
  auto read = [](const Node& node) -> JsonResult<RecoveryKeyResponse> {
    ObjectReader r = TRY(ObjectReader::open(node, "struct RecoveryKeyResponse", UnknownKeys::Refuse));
    RecoveryKeyResponse out;
    out.algorithm = TRY(string_of(r, "algorithm"));
    out.key_version = TRY(u32_of(r, "keyVersion"));
    // string_of is avoided because it would leave the key in a plain std::string that nothing
    // wipes. The node's text goes straight into SecretText, which is why the type has to be tested
    // by hand first.
    const Node* key = TRY(member(r, "recoveryKey"));
    if (key->type != NodeType::String) return std::unexpected(core::json::JsonError{"string"});
    out.recovery_key = core::SecretText(key->text);
    TRY(r.finish());
    return out;
  };
  // A failed read also leaves through the holder, so a key in a body refused for some other field
  // is wiped from the tree too.
  auto value = read(holder.root);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Two kinds of empty must be kept apart: nullopt means the body was unreadable, while a response
// whose `share` is empty means the service reported no share.
std::optional<PublicShareGetResponse> read_public_share_get_response(std::string_view body) {
  return read_body(body, [](const Node& node) -> JsonResult<PublicShareGetResponse> {
    ObjectReader r = TRY(ObjectReader::open(node, "struct PublicShareGetResponse", UnknownKeys::Refuse));
    PublicShareGetResponse out;
    const Node* share = TRY(r.present("share"));
    // {} and {"share":null} both leave `share` empty. {"share":{}} does not: it goes to
    // read_share_metadata, which fails on the missing shareId.
    if (share != nullptr && !share->is_null()) out.share = TRY(read_share_metadata(*share));
    TRY(r.finish());
    return out;
  });
}

std::optional<PublicSharePublishResult> read_public_share_publish_result(std::string_view body) {
  return read_body(body, [](const Node& node) -> JsonResult<PublicSharePublishResult> {
    ObjectReader r = TRY(ObjectReader::open(node, "struct PublicSharePublishResult", UnknownKeys::Refuse));
    PublicSharePublishResult out;
    // A publish must report its share, so unlike in the GET reply a null or missing one is
    // refused.
    const Node* share = TRY(member(r, "share"));
    out.share = TRY(read_share_metadata(*share));
    out.url = TRY(string_of(r, "url"));
    TRY(r.finish());
    return out;
  });
}

// {"revoked":false} is a readable answer, so a caller must look at the field and not just at
// whether a value came back.
std::optional<PublicShareRevokeResponse> read_public_share_revoke_response(std::string_view body) {
  return read_body(body, [](const Node& node) -> JsonResult<PublicShareRevokeResponse> {
    ObjectReader r = TRY(ObjectReader::open(node, "struct PublicShareRevokeResponse", UnknownKeys::Refuse));
    PublicShareRevokeResponse out{TRY(bool_of(r, "revoked"))};
    TRY(r.finish());
    return out;
  });
}

// Reads back what public_share_publish_request_json writes, with the same two keys optional.
std::optional<PublicSharePublishRequest> read_public_share_publish_request(std::string_view body) {
  return read_body(body, [](const Node& node) -> JsonResult<PublicSharePublishRequest> {
    ObjectReader r = TRY(ObjectReader::open(node, "struct PublicSharePublishRequest", UnknownKeys::Refuse));
    PublicSharePublishRequest out;
    out.workspace_id = TRY(string_of(r, "workspaceId"));
    out.published_revision = TRY(i64_of(r, "publishedRevision"));
    out.markdown = TRY(string_of(r, "markdown"));
    out.operation_id = TRY(string_of(r, "operationId"));
    // Only a missing key counts as unset. A null is not skipped as it is for the share in a GET
    // reply, but handed to read_string like any other value; the same holds for expectedGeneration
    // and read_i64.
    if (const Node* token = TRY(r.present("capabilityToken")); token != nullptr)
      out.capability_token = TRY(core::json::read_string(*token));
    if (const Node* expected = TRY(r.present("expectedGeneration")); expected != nullptr)
      out.expected_generation = TRY(core::json::read_i64(*expected));
    TRY(r.finish());
    return out;
  });
}

// Lenient at both levels, so {"error":{"code":"x","message":"y"}} gives x. The code is returned as
// text, without being matched against known ones; nullopt means that no code could be read.
std::optional<std::string> read_error_code(std::string_view body) {
  return read_body(body, [](const Node& node) -> JsonResult<std::string> {
    ObjectReader r = TRY(ObjectReader::open(node, "struct ErrorBody", UnknownKeys::Ignore));
    // Refuses a missing or null "error" before the inner object is opened.
    const Node* error_node = TRY(member(r, "error"));
    ObjectReader error = TRY(ObjectReader::open(*error_node, "struct RemoteError", UnknownKeys::Ignore));
    return string_of(error, "code");
  });
}

// Reverses push_request_json. Extra keys in the request or in a change are skipped, but those
// inside an envelope are still refused.
std::optional<PushRequest> read_push_request(std::string_view body) {
  return read_body(body, [](const Node& node) -> JsonResult<PushRequest> {
    ObjectReader r = TRY(ObjectReader::open(node, "struct PushRequest", UnknownKeys::Ignore));
    PushRequest out;
    out.workspace_id = TRY(string_of(r, "workspaceId"));
    out.changes = TRY(list_of(r, "changes", read_push_change));
    return out;
  });
}

}  // namespace orvo::desktop::workspace_sync
