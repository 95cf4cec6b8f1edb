// Outbox items sealed for upload and pulled changes opened, checked against
// the Python reference (python3-cryptography, hashlib, b3sum).
#include "desktop/workspace_sync/sync_envelope.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/json/json_reader.h"
#include "desktop/workspace_sync/sync_client.h"
#include "storage/repository/blocks_hash.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_paths.h"

namespace orvo::desktop::workspace_sync {
namespace {

using WK = WorkspaceSyncErrorKind;

// The same 32 bytes that fixture_key() builds, written as hex for the Python requests. The two
// must change together, or the reference would seal and open under a different key from the C++
// side.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// The tests splice this text as it stands into the plaintext they expect, while from_outbox parses
// it and writes it out again. Member order, the absence of spaces and the three millisecond digits
// must therefore match what the C++ writer produces.
const std::string kPurgePayload =
    R"({"schemaVersion":1,"purgeId":"p-1","documentId":"doc-1","purgedAt":"2026-01-02T03:04:05.120Z"})";

// Byte i holds the value i, giving 00, 01 and so on up to 1f, which is kKeyHex. Version 1 is the
// keyVersion that the Python seal requests name.
RecoveryKey fixture_key() {
  core::sealed::AesKey bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return RecoveryKey(bytes, 1);
}

// Runs the Python script once for a whole array of requests, fed through stdin, and parses its
// stdout. Callers index the answers in request order. The exit code is checked with EXPECT because
// ASSERT cannot be used in a function that returns a value; after a failed run, output that is not
// JSON makes the parse throw.
nlohmann::json reference(const nlohmann::json& requests) {
  orvo::testing::TempDirectory dir;
  std::string input = (dir / "requests.json").string();
  { std::ofstream(input) << requests.dump(); }
  // The output stream above was a temporary in its own scope, so the requests are flushed and
  // closed before the shell opens the file. The temporary directory lives until this function
  // returns, which covers the whole run.
  auto result = orvo::testing::run_command(std::string("/usr/bin/python3 ") + ORVO_SOURCE_DIR +
                                           "/tests/support/sync_seal_reference.py < " +
                                           orvo::testing::shell_quote(input));
  EXPECT_EQ(result.exit_code, 0);
  return nlohmann::json::parse(result.out);
}

// The item carries the store's own workspace id, "local-ws", while the tests seal for "ws-1",
// which they pass to from_outbox separately. A payload that is not JSON throws at value(), so "{}"
// is the smallest payload a test can use for a bad record.
storage::SyncOutboxItem item_of(std::string kind, std::string object_id, std::int64_t sequence,
                                const std::string& payload) {
  storage::SyncOutboxItem item;
  // Must come before object_id is moved from below. For "p-1" it gives "outbox-p-1", which the
  // purge test expects back on the upload.
  item.outbox_id = "outbox-" + object_id;
  item.workspace_id = "local-ws";
  item.object_kind = std::move(kind);
  item.object_id = std::move(object_id);
  item.device_sequence = sequence;
  item.payload_json = core::json::parse(payload).value();
  return item;
}

std::string envelope_text(const core::sealed::EncryptedEnvelope& e) { return envelope_json(e); }

// The device id differs on purpose from the "device-1" used for sealing, so a test can see that it
// was replaced. Base revision 4 is likewise distinct from the 0 a purge carries.
core::patch::ChangeSet change_set(std::string id, core::patch::PatchOperations operations) {
  core::patch::ChangeSet change;
  change.id = std::move(id);
  change.workspace_id = "local-ws";
  change.document_id = "doc-1";
  change.device_id = "store-device";
  change.base_revision = 4;
  change.operations = std::move(operations);
  // 1,767,323,045,120 ms is 2026-01-02T03:04:05.120Z, the same instant as purgedAt in
  // kPurgePayload.
  change.created_at = core::Timestamp::from_unix_millis(1'767'323'045'120);
  return change;
}

// Byte equality with a second implementation is possible only because sealing has no random input:
// the same key, ids, version and plaintext give the same envelope. The test then feeds the upload
// back through prepare_pulled to close the circle.
TEST(PreparedUpload, PurgeFixtureMatchesThePythonReferenceByteForByte) {
  RecoveryKey key = fixture_key();
  auto upload = PreparedUpload::from_outbox(item_of("tombstone", "p-1", 7, kPurgePayload), "user-1", "ws-1",
                                            "device-1", key);
  ASSERT_TRUE(upload.has_value());
  // An outbox item of kind "tombstone" is sealed under the plaintext kind "documentPurge" at
  // schema version 3. The expected text is put together by hand here, so a change in wrapper order
  // or version shows up as a different ciphertext.
  const std::string plaintext =
      R"({"schemaVersion":3,"kind":"documentPurge","payload":)" + kPurgePayload + "}";
  // Two requests share one Python run. The pushKey request is given the C++ ciphertext hash, so
  // its answer tests only how the key is derived and does not depend on the seal request agreeing.
  nlohmann::json theirs =
      reference(nlohmann::json::array({{{"op", "seal"},
                                        {"key", kKeyHex},
                                        {"keyVersion", 1},
                                        {"userId", "user-1"},
                                        {"workspaceId", "ws-1"},
                                        {"objectId", "p-1"},
                                        {"schemaVersion", 3},
                                        {"plaintext", plaintext}},
                                       {{"op", "pushKey"},
                                        {"uploads",
                                         {{{"changeId", "p-1"},
                                           {"deviceSequence", 7},
                                           {"ciphertextHash", upload->change.ciphertext_hash}}}}}}));
  // Both sides are compared as parsed JSON, so the order of the envelope's members does not matter
  // here, only their values.
  EXPECT_EQ(nlohmann::json::parse(envelope_text(upload->change.envelope)), theirs[0]["envelope"]);
  EXPECT_EQ(upload->change.ciphertext_hash, theirs[0]["ciphertextHash"].get<std::string>());
  EXPECT_EQ(upload->change.change_id, "p-1");
  EXPECT_EQ(upload->change.document_id, "doc-1");
  EXPECT_EQ(upload->change.device_sequence, 7);
  // The purge record names no revision, and the upload carries 0 for it.
  EXPECT_EQ(upload->change.base_revision, 0);
  // A purge sets both flags. A change set that deletes a document sets only the tombstone flag, as
  // the next test shows.
  EXPECT_TRUE(upload->change.is_tombstone);
  EXPECT_TRUE(upload->change.is_purge);
  EXPECT_EQ(upload->kind, UploadKind::Purge);
  EXPECT_EQ(upload->outbox_id, "outbox-p-1");
  std::vector<PushChange> changes = {upload->change};
  EXPECT_EQ(push_idempotency_key(changes), theirs[1]["key"].get<std::string>());

  // And the same object opens as a pulled change.
  PulledChange pulled{1,
                      "p-1",
                      "device-1",
                      7,
                      "doc-1",
                      0,
                      true,
                      true,
                      upload->change.envelope,
                      upload->change.ciphertext_hash};
  // Opening needs the user, workspace and change ids that were used for sealing, since they are
  // not taken from the envelope. The rows of EveryStepFailsWithItsKind show what a wrong change id
  // or user id gives.
  auto opened = prepare_pulled("user-1", "ws-1", key, pulled);
  ASSERT_TRUE(opened.has_value());
  // get_if answers null when the variant holds another kind, so the ASSERT has to stand before the
  // dereferences below.
  const auto* purge = std::get_if<storage::PurgeDocument>(&opened->payload);
  ASSERT_NE(purge, nullptr);
  EXPECT_EQ(purge->purge_id, "p-1");
  EXPECT_EQ(purge->document_id, "doc-1");
  // The pulled metadata travels along with the decoded payload unchanged, so the caller still has
  // the server sequence and the flags.
  EXPECT_EQ(opened->change, pulled);
}

// The tombstone flag is derived from the operations, not from the outbox kind, which is
// "changeset" for all three rows. Each change is sealed, compared with a second sealing, and
// opened again as a pulled change.
TEST(PreparedUpload, ChangeSetsCarryTheSyncDeviceIdAndTheirTombstoneFlag) {
  using core::model::DocumentStatus;
  struct Row {
    std::string name;
    core::patch::PatchOperations operations;
    bool tombstone;
  };
  // The first two rows both set a status and differ only in the target: Active to Deleted is a
  // tombstone, Active to Archived is not. The rename covers a change without any status operation.
  const std::vector<Row> rows = {
      {"deletes", {core::patch::SetDocumentStatus{DocumentStatus::Active, DocumentStatus::Deleted}}, true},
      {"archives", {core::patch::SetDocumentStatus{DocumentStatus::Active, DocumentStatus::Archived}}, false},
      {"renames", {core::patch::RenameDocument{"a", "b"}}, false},
  };
  RecoveryKey key = fixture_key();
  for (const Row& row : rows) {
    auto change = change_set("cs-" + row.name, row.operations);
    auto item = item_of("changeset", change.id, 3, core::patch::change_set_json(change));
    auto upload = PreparedUpload::from_outbox(item, "user-1", "ws-1", "device-1", key);
    ASSERT_TRUE(upload.has_value()) << row.name;
    EXPECT_EQ(upload->change.is_tombstone, row.tombstone) << row.name;
    EXPECT_FALSE(upload->change.is_purge);
    EXPECT_EQ(upload->change.base_revision, 4);
    EXPECT_EQ(upload->change.envelope.schema_version, 1u);
    // Sealing twice gives the same bytes.
    auto again = PreparedUpload::from_outbox(item, "user-1", "ws-1", "device-1", key);
    // The push idempotency key is computed from the change id, device sequence and ciphertext
    // hash. A random nonce would change the hash on every attempt, and with it the key of a
    // repeated push.
    EXPECT_EQ(again->change, upload->change);
    PulledChange pulled{9,
                        upload->change.change_id,
                        "device-1",
                        3,
                        "doc-1",
                        4,
                        row.tombstone,
                        false,
                        upload->change.envelope,
                        upload->change.ciphertext_hash};
    auto opened = prepare_pulled("user-1", "ws-1", key, pulled);
    ASSERT_TRUE(opened.has_value()) << row.name;
    const auto* payload = std::get_if<core::patch::ChangeSet>(&opened->payload);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->device_id, "device-1");  // the store's own device id replaced
    // Replacing the device id must leave the operations as they were.
    EXPECT_EQ(payload->operations, row.operations);
  }
}

// The notebook id decides the schema version: without one the snapshot is sealed at version 1,
// with one at version 2. The rows of the next test rely on this.
storage::PulledDocumentSnapshot snapshot_record(std::optional<std::string> notebook_id) {
  core::model::BlockContent content;
  // Text outside ASCII makes both implementations agree on how UTF-8 is written into the
  // plaintext; an escaped form on one side would change the ciphertext.
  content.content = "hello 中文";
  core::model::Blocks blocks;
  blocks.push_back(*core::model::Block::with_id("b1", std::move(content)));
  core::model::Document document = core::model::Document::create("local-ws", "Title", std::move(blocks));
  // The id and both times are set to constants after create(), so that the record does not vary
  // with the run. 1740817800 is 2025-03-01T08:30:00Z.
  document.id = "doc-1";
  document.notebook_id = std::move(notebook_id);
  document.created_at = core::Timestamp::from_unix(1740817800);
  document.updated_at = document.created_at;
  storage::PulledDocumentSnapshot record;
  // The blocks hash is computed from this very document, so the record agrees with itself. Editing
  // the blocks after this point would break that.
  record.snapshot = storage::DocumentSnapshot{
      "snap-1", "doc-1", 0, document, *storage::blocks_hash(document), "store-device", document.created_at};
  return record;
}

// Runs each kind in both directions: C++ seals, Python opens, Python seals the plaintext it read,
// and C++ opens that result. The two envelopes must also be equal, which catches an error that
// both halves of one implementation would share.
TEST(PreparedUpload, EveryKindOpensBothWaysWithThePythonReference) {
  struct Row {
    std::string name;
    storage::SyncOutboxItem item;
    std::uint32_t version;
  };
  storage::NotebookMutation mutation{
      1,
      "m-1",
      "local-ws",
      "store-device",
      core::Timestamp::from_unix(1740817800),
      storage::DocumentsMoved{{"doc-1"}, std::nullopt, core::Timestamp::from_unix(1740817800)}};
  // The order matters, because the last check of the test finds the expected payload type by row
  // index.
  const std::vector<Row> rows = {
      {"snapshot",
       item_of("snapshot", "snap-1", 2,
               storage::pulled_document_snapshot_json(snapshot_record(std::nullopt))),
       1},
      {"snapshot in a notebook",
       item_of("snapshot", "snap-1", 2, storage::pulled_document_snapshot_json(snapshot_record("nb-1"))), 2},
      {"notebook mutation", item_of("notebook", "m-1", 3, storage::notebook_mutation_json(mutation)), 2},
      {"change set", item_of("changeset", "cs-1", 4, core::patch::change_set_json(change_set("cs-1", {}))),
       1},
      {"purge", item_of("tombstone", "p-1", 5, kPurgePayload), 3},
  };
  RecoveryKey key = fixture_key();
  nlohmann::json requests = nlohmann::json::array();
  std::vector<PreparedUpload> uploads;
  for (const Row& row : rows) {
    auto upload = PreparedUpload::from_outbox(row.item, "user-1", "ws-1", "device-1", key);
    ASSERT_TRUE(upload.has_value()) << row.name;
    EXPECT_EQ(upload->change.envelope.schema_version, row.version) << row.name;
    requests.push_back({{"op", "open"},
                        {"key", kKeyHex},
                        {"userId", "user-1"},
                        {"workspaceId", "ws-1"},
                        {"changeId", upload->change.change_id},
                        {"envelope", nlohmann::json::parse(envelope_text(upload->change.envelope))},
                        {"ciphertextHash", upload->change.ciphertext_hash}});
    uploads.push_back(*upload);
  }
  // All rows are opened in one Python process. The answers keep the order of the requests, so
  // index i is the same row in rows, uploads and opened.
  nlohmann::json opened = reference(requests);
  nlohmann::json seal_requests = nlohmann::json::array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // An answer without "plaintext" means that Python could not open the envelope. The ASSERT
    // stops before the member is read and prints the whole answer.
    ASSERT_TRUE(opened[i].contains("plaintext")) << rows[i].name << opened[i].dump();
    std::string plaintext = opened[i]["plaintext"];
    // The plaintext carries the sync device id, not the store's, and its version.
    EXPECT_EQ(plaintext.find("store-device"), std::string::npos) << rows[i].name;
    // schemaVersion has to be the first member of the plaintext and must equal the envelope's
    // version: a notebook mutation starts with {"schemaVersion":2, and the purge with
    // {"schemaVersion":3,.
    EXPECT_TRUE(plaintext.starts_with("{\"schemaVersion\":" + std::to_string(rows[i].version) + ","))
        << plaintext;
    // Seals exactly the text that Python decrypted, not one rebuilt here, so a difference in the
    // envelopes comes from the sealing and not from how the JSON was written.
    seal_requests.push_back({{"op", "seal"},
                             {"key", kKeyHex},
                             {"keyVersion", 1},
                             {"userId", "user-1"},
                             {"workspaceId", "ws-1"},
                             {"objectId", uploads[i].change.change_id},
                             {"schemaVersion", rows[i].version},
                             {"plaintext", plaintext}});
  }
  nlohmann::json sealed = reference(seal_requests);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const PushChange& ours = uploads[i].change;
    EXPECT_EQ(nlohmann::json::parse(envelope_text(ours.envelope)), sealed[i]["envelope"]) << rows[i].name;
    // The Python envelope goes through the reader for service responses, so its wire form is
    // tested as well. The sequence, base revision and tombstone flag are constants rather than the
    // row's own values, and isPurge is left out; the payload type still comes from the sealed
    // kind.
    auto envelope = read_pull_response(
        R"({"changes":[{"serverSeq":1,"changeId":")" + ours.change_id +
        R"(","deviceId":"device-1","deviceSequence":1,"documentId":")" + ours.document_id +
        R"(","baseRevision":0,"isTombstone":false,"envelope":)" + sealed[i]["envelope"].dump() +
        R"(,"ciphertextHash":")" + sealed[i]["ciphertextHash"].get<std::string>() +
        R"("}],"latestServerSeq":1,"hasMore":false})");
    ASSERT_TRUE(envelope.has_value()) << rows[i].name;
    auto theirs = prepare_pulled("user-1", "ws-1", key, envelope->changes.at(0));
    ASSERT_TRUE(theirs.has_value()) << rows[i].name << " " << sync_error_kind_name(theirs.error().kind);
    // The variant holds a change set at 0, a snapshot at 1, a notebook mutation at 2 and a purge
    // at 3. Rows 0 and 1 are snapshots and give 1, row 2 gives 2, row 3 gives 0 and row 4 gives 3.
    EXPECT_EQ(theirs->payload.index(), i < 2 ? 1u : i == 2 ? 2u : i == 3 ? 0u : 3u) << rows[i].name;
  }
}

// Device sequences start at 1, and object kinds are matched exactly, including letter case. Both
// are judged before the payload is looked at, which the error kind makes visible.
TEST(PreparedUpload, BadItemsAreRefusedBeforeDecoding) {
  RecoveryKey key = fixture_key();
  // The payloads are not valid records: reaching a decoder would give Storage.
  const std::vector<storage::SyncOutboxItem> items = {
      item_of("changeset", "x", 0, "{}"),
      item_of("blob", "x", 1, "{}"),
      item_of("Changeset", "x", 1, "{}"),
  };
  for (const auto& item : items) {
    auto upload = PreparedUpload::from_outbox(item, "user-1", "ws-1", "device-1", key);
    ASSERT_FALSE(upload.has_value()) << item.object_kind;
    EXPECT_EQ(upload.error().kind, WK::ProtocolViolation) << item.object_kind;
  }
  // The counterpart of the loop: kind and sequence are fine here, so the same "{}" does reach the
  // decoder and comes back as Storage.
  auto unreadable = PreparedUpload::from_outbox(item_of("tombstone", "p-1", 1, "{}"), "u", "w", "d", key);
  EXPECT_EQ(unreadable.error().kind, WK::Storage);
}

// A pulled change around a plaintext sealed by the core directly.
PulledChange sealed_change(const RecoveryKey& key, std::uint32_t version, const std::string& plaintext) {
  // The plaintext is sealed without a look at its content, so tests can seal malformed text. The
  // version goes only into the envelope; the schemaVersion inside the plaintext is the caller's
  // affair, which lets a row make the two disagree.
  auto sealed = core::sealed::seal_object(key, "user-1", "ws-1", "c-1", version, plaintext).value();
  // The change id must be the "c-1" used for sealing. The other values are the smallest valid kind
  // of metadata, with both flags false whatever the plaintext holds.
  return PulledChange{
      5, "c-1", "device-2", 2, "doc-1", 0, false, false, sealed.envelope, sealed.ciphertext_hash};
}

// Each row breaks one thing and expects the complete error, not only its kind. Together the rows
// fix the order of the checks: schema version, then the form of the fields, then the hashes, then
// the decrypted text.
TEST(PreparePulled, EveryStepFailsWithItsKind) {
  RecoveryKey key = fixture_key();
  const std::string purge = R"({"schemaVersion":3,"kind":"documentPurge","payload":)" + kPurgePayload + "}";
  struct Row {
    std::string name;
    std::function<PulledChange()> change;
    WorkspaceSyncError expected;
  };
  const WorkspaceSyncError protocol = WorkspaceSyncError::protocol();
  // Builds a valid purge change and then applies one edit, so nothing else can cause the refusal.
  // The inner lambda runs after this call has returned, so it copies the edit, which is a
  // parameter; the key outlives the loop and is held by reference.
  auto with = [&](std::function<void(PulledChange&)> edit) {
    return [&key, purge, edit] {
      PulledChange c = sealed_change(key, 3, purge);
      edit(c);
      return c;
    };
  };
  const std::vector<Row> rows = {
      {"server sequence 0", with([](auto& c) { c.server_seq = 0; }), protocol},
      {"device sequence 0", with([](auto& c) { c.device_sequence = 0; }), protocol},
      {"negative base revision", with([](auto& c) { c.base_revision = -1; }), protocol},
      {"change id with a slash", with([](auto& c) { c.change_id = "c/1"; }), protocol},
      {"empty device id", with([](auto& c) { c.device_id = ""; }), protocol},
      {"document id of 161 bytes", with([](auto& c) { c.document_id = std::string(161, 'd'); }), protocol},
      {"version 4, the rest malformed", with([](auto& c) {
         // The algorithm and hash are spoiled as well, to show that an unknown version is reported
         // first. A newer format may change any other field, so the answer is upgrade_required(4)
         // and not a protocol error.
         c.envelope.schema_version = 4;
         c.envelope.algorithm = "?";
         c.ciphertext_hash = "?";
       }),
       WorkspaceSyncError::upgrade_required(4)},
      {"upper-case aadHash", with([](auto& c) {
         // The upper-case hash names the same bytes but is refused as malformed. Had it reached
         // the comparison, the kind would be IntegrityCheckFailed, as in the next row.
         for (char& ch : c.envelope.aad_hash)
           ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       }),
       protocol},
      {"another change id is caught by the AAD hash", with([](auto& c) { c.change_id = "c-2"; }),
       WorkspaceSyncError::of(WK::IntegrityCheckFailed)},
      {"plaintext version 2 in envelope version 1",
       [&] { return sealed_change(key, 1, R"({"schemaVersion":2,"kind":"changeSet","payload":{}})"); },
       protocol},
      {"documentPurge at version 2",
       [&] { return sealed_change(key, 2, R"({"schemaVersion":2,"kind":"documentPurge","payload":{}})"); },
       protocol},
      {"notebookMutation at version 1",
       [&] { return sealed_change(key, 1, R"({"schemaVersion":1,"kind":"notebookMutation","payload":{}})"); },
       protocol},
      {"kind in other letter case",
       [&] { return sealed_change(key, 1, R"({"schemaVersion":1,"kind":"ChangeSet","payload":{}})"); },
       protocol},
      {"a fourth member",
       [&] {
         // The text is cut open before its closing brace to add "x". The wrapper has exactly three
         // members, and an additional one is refused even though the purge record itself is valid.
         return sealed_change(
             key, 3,
             R"({"schemaVersion":3,"kind":"documentPurge","payload":)" + kPurgePayload + R"(,"x":1})");
       },
       protocol},
      {"companion import kind",
       [&] { return sealed_change(key, 1, R"({"schemaVersion":1,"kind":"lirra_import","payload":{}})"); },
       protocol},
      {"empty plaintext", [&] { return sealed_change(key, 1, ""); }, protocol},
      {"trailing text", [&] { return sealed_change(key, 3, purge + "x"); }, protocol},
      {"payload not a purge record",
       [&] {
         // An unreadable record from the service is a protocol error, while the same fault in a
         // local outbox item is reported as Storage.
         return sealed_change(key, 3, R"({"schemaVersion":3,"kind":"documentPurge","payload":{"a":1}})");
       },
       protocol},
  };
  for (const Row& row : rows) {
    auto opened = prepare_pulled("user-1", "ws-1", key, row.change());
    ASSERT_FALSE(opened.has_value()) << row.name;
    EXPECT_EQ(opened.error(), row.expected) << row.name << ": " << sync_error_kind_name(opened.error().kind);
  }
  // A purge sealed with trailing whitespace reads.
  EXPECT_TRUE(prepare_pulled("user-1", "ws-1", key, sealed_change(key, 3, purge + " \n")).has_value());
  // Another user id fails at the AAD hash.
  auto other_user = prepare_pulled("user-2", "ws-1", key, sealed_change(key, 3, purge));
  EXPECT_EQ(other_user.error().kind, WK::IntegrityCheckFailed);
}

// Companion kinds are accepted at versions 1 to 3, unlike notebookMutation, which is refused at 1,
// and documentPurge, which is refused at 2.
TEST(PreparePulled, CompanionKindsAreReadAtEveryVersion) {
  RecoveryKey key = fixture_key();
  const std::string notice =
      R"({"source":{"provider":"lirra-cloud","syncSubjectId":"s","taskId":"t","deletedAt":"2024-05-01T08:30:00Z"},)"
      R"("sourceDocumentId":"doc-1","applyPolicy":"retain_document_and_mark_source_unavailable","disclaimer":"d"})";
  for (std::uint32_t version = 1; version <= 3; ++version) {
    const std::string v = std::to_string(version);
    auto opened =
        prepare_pulled("user-1", "ws-1", key,
                       sealed_change(key, version,
                                     R"({"schemaVersion":)" + v +
                                         R"(,"kind":"lirra_source_unavailable","payload":)" + notice + "}"));
    ASSERT_TRUE(opened.has_value()) << version;
    const auto* payload = std::get_if<core::lirra::LirraSourceUnavailablePayload>(&opened->payload);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->source.task_id, "t");
    // The same record under the other companion kind is not an import.
    auto wrong = prepare_pulled(
        "user-1", "ws-1", key,
        sealed_change(key, version,
                      R"({"schemaVersion":)" + v + R"(,"kind":"lirra_import","payload":)" + notice + "}"));
    // The kind alone selects the decoder. It is not guessed from the members of the payload, so a
    // valid notice under "lirra_import" is refused.
    EXPECT_EQ(wrong.error(), WorkspaceSyncError::protocol());
  }
}

TEST(DecodeRecoveryKey, RefusalsAreProtocolViolations) {
  // Position 43 of the 44 characters becomes "=", which is base64 for 32 bytes, the length of an
  // AES-256 key. The key version is taken over from the response.
  RecoveryKeyResponse good{"AES-256-GCM", 2, core::SecretText(std::string(44, 'A').replace(43, 1, "="))};
  auto key = decode_recovery_key(std::move(good));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->version(), 2u);
  // The key text is the same as above, so only the lower-case algorithm name can be the reason for
  // the refusal.
  RecoveryKeyResponse lower{"aes-256-gcm", 2, core::SecretText(std::string(43, 'A') + "=")};
  EXPECT_EQ(decode_recovery_key(std::move(lower)).error().kind, WK::ProtocolViolation);
}

// The ring starts with the current key and asks the callback for any other version, keeping what
// it gets. The vector of requested versions shows when a fetch happened, which the results alone
// would not.
TEST(RecoveryKeyRing, OpensEachEnvelopeWithTheKeyOfItsVersionFetchedOnce) {
  const std::string purge = R"({"schemaVersion":3,"kind":"documentPurge","payload":)" + kPurgePayload + "}";
  core::sealed::AesKey second{};
  second.fill(0x42);
  RecoveryKey old_key = fixture_key();
  RecoveryKey new_key(second, 2);
  std::vector<std::uint32_t> fetched;
  RecoveryKeyRing ring(RecoveryKey(second, 2), [&fetched](std::uint32_t version) -> SyncResult<RecoveryKey> {
    fetched.push_back(version);
    if (version == 1) return fixture_key();
    // Asked for 7, it answers with a key of version 6. The ring has to compare the version of the
    // key it receives with the one it asked for.
    if (version == 7) return RecoveryKey(core::sealed::AesKey{}, 6);  // answers another version
    return std::unexpected(WorkspaceSyncError::remote_rejected(404, "KEY_VERSION_NOT_FOUND"));
  });
  EXPECT_EQ(ring.current().version(), 2u);
  // History sealed before the rotation, twice: one fetch.
  for (int i = 0; i < 2; ++i) {
    auto opened = prepare_pulled("user-1", "ws-1", ring, sealed_change(old_key, 3, purge));
    ASSERT_TRUE(opened.has_value()) << sync_error_kind_name(opened.error().kind);
  }
  EXPECT_TRUE(prepare_pulled("user-1", "ws-1", ring, sealed_change(new_key, 3, purge)).has_value());
  // One entry after three opens: the first old envelope fetched version 1, the second found it in
  // the ring, and the new one used the current key.
  EXPECT_EQ(fetched, std::vector<std::uint32_t>{1});
  EXPECT_EQ(ring.size(), 2u);

  struct Row {
    std::string name;
    std::function<void(PulledChange&)> edit;
    WorkspaceSyncError expected;
    bool fetches;
  };
  // Version 5 in the last two rows is one the ring does not hold, so a lookup made too early would
  // appear in the fetched list. With version 1 or 2 the mistake would stay hidden.
  const std::vector<Row> rows = {
      {"a version the service does not know", [](auto& c) { c.envelope.key_version = 9; },
       WorkspaceSyncError::remote_rejected(404, "KEY_VERSION_NOT_FOUND"), true},
      {"a fetch answering another version", [](auto& c) { c.envelope.key_version = 7; },
       WorkspaceSyncError::protocol(), true},
      {"key version 0 is never fetched", [](auto& c) { c.envelope.key_version = 0; },
       WorkspaceSyncError::protocol(), false},
      {"schema version 4 is judged before any key is asked for",
       [](auto& c) {
         c.envelope.schema_version = 4;
         c.envelope.key_version = 5;
       },
       WorkspaceSyncError::upgrade_required(4), false},
      {"another algorithm is judged before any key is asked for",
       [](auto& c) {
         c.envelope.algorithm = "aes-256-gcm";
         c.envelope.key_version = 5;
       },
       WorkspaceSyncError::protocol(), false},
  };
  for (const Row& row : rows) {
    // Cleared for each row, so that the list tells only whether this row caused a fetch.
    fetched.clear();
    PulledChange change = sealed_change(old_key, 3, purge);
    row.edit(change);
    auto opened = prepare_pulled("user-1", "ws-1", ring, change);
    ASSERT_FALSE(opened.has_value()) << row.name;
    EXPECT_EQ(opened.error(), row.expected) << row.name << ": " << sync_error_kind_name(opened.error().kind);
    EXPECT_EQ(fetched.empty(), !row.fetches) << row.name;
  }
  EXPECT_EQ(ring.size(), 2u);  // refused fetches keep nothing

  // A ring that cannot fetch lends only what it holds.
  RecoveryKeyRing fixed(RecoveryKey(second, 2));
  // Without a callback, version 1 is simply missing, and that is a protocol error rather than a
  // remote rejection.
  EXPECT_EQ(prepare_pulled("user-1", "ws-1", fixed, sealed_change(old_key, 3, purge)).error(),
            WorkspaceSyncError::protocol());
}

}  // namespace
}  // namespace orvo::desktop::workspace_sync
