/*
 * Turns a service record into a change ready to be pulled, in one synchronous pass: the record
 * becomes plaintext, a seal request goes to a scratch file, a Python process reads it on standard
 * input, and its JSON answer fills the envelope. The identifiers and sequence come from the caller
 * and are not taken from the answer. The scratch directory must already exist, and change ids must
 * be usable in a file name; reusing one overwrites its earlier request.
 */
#pragma once
// A change the sync service itself made (a companion import or notice):
// {"schemaVersion":1,"kind":kind,"payload":payload} sealed by the Python
// reference sealer under the workspace key, as the service would deliver it.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/hash/sha256.h"
#include "core/sealed/sealed_object.h"
#include "desktop/workspace_sync/service_records.h"
#include "tests/support/command_output.h"
#include "tests/support/test_paths.h"

namespace orvo::testing {

struct ServiceChangeSeal {
  core::sealed::AesKey key{};
  std::uint32_t key_version = 1;
  std::string user_id;
  std::string workspace_id;
};

// Empty change id when the sealer failed (the test then fails on it).
inline desktop::workspace_sync::PulledChange sealed_service_change(
    const ServiceChangeSeal& seal, const std::filesystem::path& scratch, const std::string& change_id,
    const std::string& kind, const nlohmann::json& payload, const std::string& document_id,
    std::int64_t device_sequence) {
  // The record travels as a string inside the request, so the sealer receives this exact text,
  // with keys in sorted order: kind, payload, schemaVersion.
  const std::string plaintext =
      nlohmann::json{{"schemaVersion", 1}, {"kind", kind}, {"payload", payload}}.dump();
  // The extra braces make an array holding one request, which is why the answer is read at index
  // 0.
  nlohmann::json request = nlohmann::json::array({{{"op", "seal"},
                                                   {"key", core::hash::to_lower_hex(seal.key)},
                                                   {"keyVersion", seal.key_version},
                                                   {"userId", seal.user_id},
                                                   {"workspaceId", seal.workspace_id},
                                                   {"objectId", change_id},
                                                   {"schemaVersion", 1},
                                                   {"plaintext", plaintext}}});
  const std::filesystem::path input = scratch / ("seal-" + change_id + ".json");
  { std::ofstream(input) << request.dump(); }
  auto sealed = run_command(std::string("/usr/bin/python3 ") + ORVO_SOURCE_DIR +
                            "/tests/support/sync_seal_reference.py < " + shell_quote(input.string()));
  desktop::workspace_sync::PulledChange change;
  // Only a nonzero exit gives the empty change; a zero exit with malformed output throws from the
  // JSON calls below.
  if (sealed.exit_code != 0) return change;
  const nlohmann::json answer = nlohmann::json::parse(sealed.out).at(0);
  const nlohmann::json& envelope = answer.at("envelope");
  change.change_id = change_id;
  change.device_id = "lirra-cloud";
  // Neither this nor the document id is sent to the sealer or checked against the payload, so the
  // caller keeps them consistent: the second transcript passes 2 and doc-lirra-2, the id also
  // written into its payload.
  change.device_sequence = device_sequence;
  change.document_id = document_id;
  change.envelope.schema_version = envelope.at("schemaVersion").get<std::uint32_t>();
  change.envelope.algorithm = envelope.at("algorithm").get<std::string>();
  change.envelope.key_version = envelope.at("keyVersion").get<std::uint32_t>();
  change.envelope.nonce = envelope.at("nonce").get<std::string>();
  change.envelope.aad_hash = envelope.at("aadHash").get<std::string>();
  change.envelope.ciphertext = envelope.at("ciphertext").get<std::string>();
  change.ciphertext_hash = answer.at("ciphertextHash").get<std::string>();
  return change;
}

}  // namespace orvo::testing
