#include "desktop/workspace_profiles/profile_records.h"

#include <limits>
#include <utility>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "desktop/workspace_profiles/managed_files.h"

namespace orvo::desktop::workspace_profiles {
namespace {

namespace fs = std::filesystem;
using core::json::JsonError;
using core::json::JsonResult;
using core::json::Node;
using core::json::ObjectReader;
using core::json::UnknownKeys;

constexpr std::string_view kExpectedSha256 = "expected a lowercase SHA-256 value";
constexpr std::string_view kExpectedUuid = "expected a UUID";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

WorkspaceProfileError invalid_json() {
  return WorkspaceProfileError::invalid_metadata("metadata JSON is invalid");
}

JsonResult<std::uint32_t> read_schema_version(ObjectReader& reader) {
  const Node* node = TRY(reader.required("schema_version"));
  std::uint64_t value = TRY(core::json::read_u64(*node));
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(JsonError{"schema_version out of range"});
  }
  return static_cast<std::uint32_t>(value);
}

// Runs a strict record decoder; every reader failure is one fixed refusal.
template <class Record, class Decode>
WorkspaceProfileResult<Record> decode_strictly(std::string_view text, std::string_view record_name,
                                               Decode decode) {
  JsonResult<Node> tree = core::json::parse(text);
  if (!tree) return std::unexpected(invalid_json());
  JsonResult<ObjectReader> reader = ObjectReader::open(*tree, record_name, UnknownKeys::Refuse);
  if (!reader) return std::unexpected(invalid_json());
  JsonResult<Record> record = decode(*reader);
  if (!record || !reader->finish()) return std::unexpected(invalid_json());
  return std::move(*record);
}

WorkspaceProfileResult<void> require_sha256(std::string_view text) {
  if (!is_lowercase_sha256(text))
    return std::unexpected(WorkspaceProfileError::invalid_metadata(kExpectedSha256));
  return {};
}

WorkspaceProfileResult<void> require_uuid(std::string_view text) {
  if (!is_uuid_in_any_form(text))
    return std::unexpected(WorkspaceProfileError::invalid_metadata(kExpectedUuid));
  return {};
}

// Looks for "<directory>/<receipts>/<key>.json": nullopt when the receipts
// directory or the file is missing; otherwise its text.
WorkspaceProfileResult<std::optional<std::string>> find_receipt(const fs::path& profile_directory,
                                                                std::string_view receipts,
                                                                std::string_view key) {
  TRY(require_sha256(key));
  fs::path directory = profile_directory / receipts;
  bool has_directory = TRY(path_exists(directory));
  if (!has_directory) return std::optional<std::string>();
  TRY(ensure_existing_managed_directory(directory));
  fs::path file = directory / (std::string(key) + ".json");
  bool has_file = TRY(path_exists(file));
  if (!has_file) return std::optional<std::string>();
  std::string text = TRY(read_json_file(file));
  return std::optional<std::string>(std::move(text));
}

// Creates the receipts directory when missing (flushing the profile
// directory, so that the new entry is durable), replaces the receipt and
// flushes the receipts directory.
WorkspaceProfileResult<void> store_receipt(const fs::path& profile_directory, std::string_view receipts,
                                           std::string_view key, std::string_view json_text) {
  fs::path directory = profile_directory / receipts;
  bool existed = TRY(path_exists(directory));
  TRY(ensure_managed_directory(directory));
  if (!existed) TRY(sync_directory(profile_directory));
  TRY(write_json_replace(directory / (std::string(key) + ".json"), json_text));
  return sync_directory(directory);
}

}  // namespace

bool is_lowercase_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_uuid_in_any_form(std::string_view text) {
  if (text.size() == 32) {
    for (char c : text) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return is_hyphenated_uuid(text.substr(1, 36));
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == kUrn.size() + 36) {
    std::string prefix(text.substr(0, kUrn.size()));
    for (char& c : prefix) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (prefix == kUrn) return is_hyphenated_uuid(text.substr(kUrn.size()));
  }
  return is_hyphenated_uuid(text);
}

WorkspaceProfileResult<void> ClaimReceipt::validate() const {
  if (schema_version != 1) {
    return std::unexpected(WorkspaceProfileError::invalid_metadata("unsupported claim receipt version"));
  }
  TRY(require_sha256(claim_key));
  return require_uuid(source_profile_id);
}

WorkspaceProfileResult<void> MergedGuestRotationReceipt::validate() const {
  if (schema_version != 1) {
    return std::unexpected(
        WorkspaceProfileError::invalid_metadata("unsupported merged guest rotation receipt version"));
  }
  TRY(require_sha256(claim_key));
  TRY(require_uuid(account_profile_id));
  return require_uuid(source_guest_profile_id);
}

std::string encode_manifest(const StoredProfileManifest& manifest) {
  core::json::JsonWriter writer;
  writer.begin_object();
  writer.key("schema_version").unsigned_integer(manifest.schema_version);
  writer.key("profile_id").string(manifest.profile_id);
  writer.key("kind").string(manifest.kind == StoredProfileKind::Guest ? "guest" : "account");
  if (manifest.subject_hash) writer.key("subject_hash").string(*manifest.subject_hash);
  if (manifest.legacy_database_hash)
    writer.key("legacy_database_hash").string(*manifest.legacy_database_hash);
  writer.end_object();
  return writer.take();
}

std::string encode_installation(const InstallationIdentity& identity) {
  core::json::JsonWriter writer;
  writer.begin_object();
  writer.key("schema_version").unsigned_integer(identity.schema_version);
  writer.key("device_id").string(identity.device_id);
  writer.end_object();
  return writer.take();
}

std::string encode_claim_receipt(const ClaimReceipt& receipt) {
  core::json::JsonWriter writer;
  writer.begin_object();
  writer.key("schema_version").unsigned_integer(receipt.schema_version);
  writer.key("claim_key").string(receipt.claim_key);
  writer.key("source_profile_id").string(receipt.source_profile_id);
  writer.end_object();
  return writer.take();
}

std::string encode_merged_guest_rotation_receipt(const MergedGuestRotationReceipt& receipt) {
  core::json::JsonWriter writer;
  writer.begin_object();
  writer.key("schema_version").unsigned_integer(receipt.schema_version);
  writer.key("claim_key").string(receipt.claim_key);
  writer.key("account_profile_id").string(receipt.account_profile_id);
  writer.key("source_guest_profile_id").string(receipt.source_guest_profile_id);
  writer.end_object();
  return writer.take();
}

WorkspaceProfileResult<StoredProfileManifest> decode_manifest(std::string_view text) {
  return decode_strictly<StoredProfileManifest>(
      text, "struct StoredProfileManifest", [](ObjectReader& reader) -> JsonResult<StoredProfileManifest> {
        StoredProfileManifest manifest;
        manifest.schema_version = TRY(read_schema_version(reader));
        manifest.profile_id = TRY(reader.required_string("profile_id"));
        std::string kind = TRY(reader.required_string("kind"));
        if (kind == "guest") {
          manifest.kind = StoredProfileKind::Guest;
        } else if (kind == "account") {
          manifest.kind = StoredProfileKind::Account;
        } else {
          return std::unexpected(JsonError{"unknown profile kind"});
        }
        manifest.subject_hash = TRY(reader.optional_string("subject_hash"));
        manifest.legacy_database_hash = TRY(reader.optional_string("legacy_database_hash"));
        return manifest;
      });
}

WorkspaceProfileResult<InstallationIdentity> decode_installation(std::string_view text) {
  return decode_strictly<InstallationIdentity>(
      text, "struct InstallationIdentity", [](ObjectReader& reader) -> JsonResult<InstallationIdentity> {
        InstallationIdentity identity;
        identity.schema_version = TRY(read_schema_version(reader));
        identity.device_id = TRY(reader.required_string("device_id"));
        return identity;
      });
}

WorkspaceProfileResult<ClaimReceipt> decode_claim_receipt(std::string_view text) {
  return decode_strictly<ClaimReceipt>(
      text, "struct ClaimReceipt", [](ObjectReader& reader) -> JsonResult<ClaimReceipt> {
        ClaimReceipt receipt;
        receipt.schema_version = TRY(read_schema_version(reader));
        receipt.claim_key = TRY(reader.required_string("claim_key"));
        receipt.source_profile_id = TRY(reader.required_string("source_profile_id"));
        return receipt;
      });
}

WorkspaceProfileResult<MergedGuestRotationReceipt> decode_merged_guest_rotation_receipt(
    std::string_view text) {
  return decode_strictly<MergedGuestRotationReceipt>(
      text, "struct MergedGuestRotationReceipt",
      [](ObjectReader& reader) -> JsonResult<MergedGuestRotationReceipt> {
        MergedGuestRotationReceipt receipt;
        receipt.schema_version = TRY(read_schema_version(reader));
        receipt.claim_key = TRY(reader.required_string("claim_key"));
        receipt.account_profile_id = TRY(reader.required_string("account_profile_id"));
        receipt.source_guest_profile_id = TRY(reader.required_string("source_guest_profile_id"));
        return receipt;
      });
}

WorkspaceProfileResult<void> validate_manifest(const StoredProfileManifest& manifest) {
  if (manifest.schema_version != 1) {
    return std::unexpected(WorkspaceProfileError::invalid_metadata("unsupported profile manifest version"));
  }
  TRY(require_uuid(manifest.profile_id));
  if (manifest.kind == StoredProfileKind::Account) {
    if (!manifest.subject_hash) {
      return std::unexpected(
          WorkspaceProfileError::invalid_metadata("account profile is missing its subject hash"));
    }
    TRY(require_sha256(*manifest.subject_hash));
    if (manifest.legacy_database_hash) {
      return std::unexpected(
          WorkspaceProfileError::invalid_metadata("account profile contains legacy migration state"));
    }
  } else {
    if (manifest.subject_hash) {
      return std::unexpected(
          WorkspaceProfileError::invalid_metadata("guest profile contains an account subject"));
    }
    if (manifest.legacy_database_hash) TRY(require_sha256(*manifest.legacy_database_hash));
  }
  return {};
}

WorkspaceProfileResult<StoredProfileManifest> read_stored_manifest(const fs::path& directory) {
  std::string text = TRY(read_json_file(directory / kProfileManifestFileName));
  StoredProfileManifest manifest = TRY(decode_manifest(text));
  TRY(validate_manifest(manifest));
  return manifest;
}

WorkspaceProfileResult<WorkspaceProfile> read_profile(
    const fs::path& directory, const std::optional<std::string>& expected_subject_hash) {
  TRY(ensure_existing_managed_directory(directory));
  TRY(validate_regular_tree(directory, 0));
  StoredProfileManifest manifest = TRY(read_stored_manifest(directory));
  const bool bound = expected_subject_hash ? manifest.kind == StoredProfileKind::Account &&
                                                 manifest.subject_hash == expected_subject_hash
                                           : manifest.kind == StoredProfileKind::Guest;
  if (!bound) {
    return std::unexpected(WorkspaceProfileError::invalid_metadata(
        "profile kind or account binding does not match its directory"));
  }
  WorkspaceProfile profile{
      .profile_id = manifest.profile_id,
      .directory = directory,
      .database_path = directory / kProfileDatabaseFileName,
      .source_directory = directory / kProfileSourcesDirectoryName,
      .subject_hash = manifest.subject_hash,
  };
  TRY(ensure_regular_file(profile.database_path));
  // A "sources" directory removed by hand holds no sources: the profile still
  // opens, and the next import creates the directory again.
  if (TRY(path_exists(profile.source_directory))) TRY(validate_regular_tree(profile.source_directory, 0));
  return profile;
}

WorkspaceProfileResult<InstallationIdentity> read_installation(const fs::path& path) {
  std::string text = TRY(read_json_file(path));
  InstallationIdentity identity = TRY(decode_installation(text));
  if (identity.schema_version != 1) {
    return std::unexpected(
        WorkspaceProfileError::invalid_metadata("unsupported installation metadata version"));
  }
  TRY(require_uuid(identity.device_id));
  return identity;
}

WorkspaceProfileResult<std::optional<ClaimReceipt>> read_claim_receipt(const fs::path& profile_directory,
                                                                       std::string_view claim_key) {
  std::optional<std::string> text =
      TRY(find_receipt(profile_directory, kClaimReceiptsDirectoryName, claim_key));
  if (!text) return std::optional<ClaimReceipt>();
  ClaimReceipt receipt = TRY(decode_claim_receipt(*text));
  TRY(receipt.validate());
  if (receipt.claim_key != claim_key) {
    return std::unexpected(
        WorkspaceProfileError::invalid_metadata("claim receipt filename does not match its payload"));
  }
  return std::optional<ClaimReceipt>(std::move(receipt));
}

WorkspaceProfileResult<void> write_claim_receipt(const fs::path& profile_directory,
                                                 const ClaimReceipt& receipt) {
  TRY(receipt.validate());
  return store_receipt(profile_directory, kClaimReceiptsDirectoryName, receipt.claim_key,
                       encode_claim_receipt(receipt));
}

WorkspaceProfileResult<std::optional<MergedGuestRotationReceipt>> read_merged_guest_rotation_receipt(
    const fs::path& profile_directory, std::string_view claim_key) {
  std::optional<std::string> text =
      TRY(find_receipt(profile_directory, kMergedGuestRotationReceiptsDirectoryName, claim_key));
  if (!text) return std::optional<MergedGuestRotationReceipt>();
  MergedGuestRotationReceipt receipt = TRY(decode_merged_guest_rotation_receipt(*text));
  TRY(receipt.validate());
  if (receipt.claim_key != claim_key) {
    return std::unexpected(WorkspaceProfileError::invalid_metadata(
        "merged guest rotation receipt filename does not match its payload"));
  }
  return std::optional<MergedGuestRotationReceipt>(std::move(receipt));
}

WorkspaceProfileResult<void> write_merged_guest_rotation_receipt(const fs::path& profile_directory,
                                                                 const MergedGuestRotationReceipt& receipt) {
  TRY(receipt.validate());
  return store_receipt(profile_directory, kMergedGuestRotationReceiptsDirectoryName, receipt.claim_key,
                       encode_merged_guest_rotation_receipt(receipt));
}

// ---- transition journals and the legacy recovery receipt -----------------

WorkspaceProfileResult<void> ClaimJournal::validate() const {
  if (schema_version != 1) {
    return std::unexpected(WorkspaceProfileError::invalid_metadata("unsupported claim journal version"));
  }
  TRY(require_sha256(subject_hash));
  TRY(require_sha256(claim_key));
  return require_uuid(source_profile_id);
}

WorkspaceProfileResult<void> MergedGuestRotationJournal::validate() const {
  if (schema_version != 1) {
    return std::unexpected(
        WorkspaceProfileError::invalid_metadata("unsupported merged guest rotation journal version"));
  }
  TRY(require_sha256(subject_hash));
  TRY(require_sha256(claim_key));
  TRY(require_uuid(account_profile_id));
  return require_uuid(source_guest_profile_id);
}

WorkspaceProfileResult<void> LegacyRecoveryReceipt::validate() const {
  if (schema_version != 1) {
    return std::unexpected(
        WorkspaceProfileError::invalid_metadata("unsupported legacy recovery receipt version"));
  }
  TRY(require_sha256(legacy_workspace_fingerprint));
  return require_uuid(target_profile_id);
}

std::string_view legacy_recovery_disposition_text(LegacyRecoveryDisposition disposition) {
  switch (disposition) {
    case LegacyRecoveryDisposition::Merged: return "merged";
    case LegacyRecoveryDisposition::PreservedConflict: return "preserved_conflict";
    case LegacyRecoveryDisposition::PreservedUnreadable: return "preserved_unreadable";
  }
  return "preserved_unreadable";
}

std::string encode_claim_journal(const ClaimJournal& journal) {
  core::json::JsonWriter writer;
  writer.begin_object();
  writer.key("schema_version").unsigned_integer(journal.schema_version);
  writer.key("subject_hash").string(journal.subject_hash);
  writer.key("claim_key").string(journal.claim_key);
  writer.key("source_profile_id").string(journal.source_profile_id);
  writer.end_object();
  return writer.take();
}

std::string encode_merged_guest_rotation_journal(const MergedGuestRotationJournal& journal) {
  core::json::JsonWriter writer;
  writer.begin_object();
  writer.key("schema_version").unsigned_integer(journal.schema_version);
  writer.key("subject_hash").string(journal.subject_hash);
  writer.key("claim_key").string(journal.claim_key);
  writer.key("account_profile_id").string(journal.account_profile_id);
  writer.key("source_guest_profile_id").string(journal.source_guest_profile_id);
  writer.end_object();
  return writer.take();
}

std::string encode_legacy_recovery_receipt(const LegacyRecoveryReceipt& receipt) {
  core::json::JsonWriter writer;
  writer.begin_object();
  writer.key("schema_version").unsigned_integer(receipt.schema_version);
  writer.key("legacy_workspace_fingerprint").string(receipt.legacy_workspace_fingerprint);
  writer.key("target_profile_id").string(receipt.target_profile_id);
  writer.key("disposition").string(legacy_recovery_disposition_text(receipt.disposition));
  writer.end_object();
  return writer.take();
}

WorkspaceProfileResult<ClaimJournal> decode_claim_journal(std::string_view text) {
  return decode_strictly<ClaimJournal>(
      text, "struct ClaimJournal", [](ObjectReader& reader) -> JsonResult<ClaimJournal> {
        ClaimJournal journal;
        journal.schema_version = TRY(read_schema_version(reader));
        journal.subject_hash = TRY(reader.required_string("subject_hash"));
        journal.claim_key = TRY(reader.required_string("claim_key"));
        journal.source_profile_id = TRY(reader.required_string("source_profile_id"));
        return journal;
      });
}

WorkspaceProfileResult<MergedGuestRotationJournal> decode_merged_guest_rotation_journal(
    std::string_view text) {
  return decode_strictly<MergedGuestRotationJournal>(
      text, "struct MergedGuestRotationJournal",
      [](ObjectReader& reader) -> JsonResult<MergedGuestRotationJournal> {
        MergedGuestRotationJournal journal;
        journal.schema_version = TRY(read_schema_version(reader));
        journal.subject_hash = TRY(reader.required_string("subject_hash"));
        journal.claim_key = TRY(reader.required_string("claim_key"));
        journal.account_profile_id = TRY(reader.required_string("account_profile_id"));
        journal.source_guest_profile_id = TRY(reader.required_string("source_guest_profile_id"));
        return journal;
      });
}

WorkspaceProfileResult<LegacyRecoveryReceipt> decode_legacy_recovery_receipt(std::string_view text) {
  return decode_strictly<LegacyRecoveryReceipt>(
      text, "struct LegacyRecoveryReceipt", [](ObjectReader& reader) -> JsonResult<LegacyRecoveryReceipt> {
        LegacyRecoveryReceipt receipt;
        receipt.schema_version = TRY(read_schema_version(reader));
        receipt.legacy_workspace_fingerprint = TRY(reader.required_string("legacy_workspace_fingerprint"));
        receipt.target_profile_id = TRY(reader.required_string("target_profile_id"));
        std::string disposition = TRY(reader.required_string("disposition"));
        if (disposition == "merged") {
          receipt.disposition = LegacyRecoveryDisposition::Merged;
        } else if (disposition == "preserved_conflict") {
          receipt.disposition = LegacyRecoveryDisposition::PreservedConflict;
        } else if (disposition == "preserved_unreadable") {
          receipt.disposition = LegacyRecoveryDisposition::PreservedUnreadable;
        } else {
          return std::unexpected(JsonError{"unknown disposition"});
        }
        return receipt;
      });
}

}  // namespace orvo::desktop::workspace_profiles
