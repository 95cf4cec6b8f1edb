/*
 * Obtains a short-lived linking grant by having the account service send a code and then checking
 * the code the user typed. Both AccountClient calls follow the same path: an authorized JSON
 * request, the status turned into an error unless it is 200, the content type check, then a strict
 * reader that accepts the body whole or not at all. The readers first settle the shape of the
 * object and then its values, and return small structs whose to_json methods produce what the
 * front-end receives.
 */
#include "desktop/account_client/phone_verification.h"

#include <algorithm>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/text/utf8.h"
#include "desktop/account_client/account_client.h"

namespace orvo::desktop::account {

using E = AccountClientError;
namespace json = core::json;

namespace {

constexpr std::size_t kMaxPhoneMaskedBytes = 64;
constexpr std::size_t kMaxExpiresAtBytes = 64;
constexpr std::size_t kMaxEchoedCodeBytes = 32;
constexpr std::size_t kMaxGrantBytes = 8192;
constexpr std::uint64_t kMaxGrantSeconds = 300;

bool all_ascii_digits(std::string_view text) {
  // True for an empty text as well, so both callers test for length or blankness alongside it.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A required member that is a text (a null is a wrong type).
AccountResult<const json::Node*> text_member(json::ObjectReader& reader, std::string_view key) {
  // The answer points at a node of the parsed tree, not at a copy, so it may be used only while
  // that tree lives.
  auto node = reader.required(key);
  if (!node || (*node)->type != json::NodeType::String) return std::unexpected(E::InvalidResponse);
  return *node;
}

}  // namespace

std::string LirraPhoneVerificationChallenge::to_json() const {
  json::JsonWriter w;
  // The service's snake_case names become camelCase here: phone_masked is read, phoneMasked is
  // written.
  w.begin_object().key("phoneMasked").string(phone_masked).key("expiresAt").string(expires_at).end_object();
  return w.text();
}

core::SecretText LirraPhoneVerificationGrant::to_json() const {
  json::JsonWriter w;
  // Purpose and audience are written from the constants instead of being stored, which holds
  // because read_phone_verification_grant refuses a grant with any other values.
  w.begin_object()
      .key("grant")
      .string(grant.view())
      .key("purpose")
      .string(kLirraLinkPurpose)
      .key("audience")
      .string(kLirraLinkAudience)
      .key("expiresAt")
      .string(expires_at)
      .key("expiresIn")
      .unsigned_integer(expires_in)
      .end_object();
  // The copy has to be taken before the wipe below, which clears the very text it is made from.
  core::SecretText out(w.text());
  // The writer's own copy of the grant goes with it.
  core::wipe(const_cast<std::string&>(w.text()));
  return out;
}

AccountClientError phone_verification_status_error(std::uint16_t status) {
  switch (status) {
    case 400:
    case 403:
    case 404:
    case 409:
    case 422: return E::RequestRejected;
    case 429: return E::RateLimited;
    default: break;
  }
  // Bounded on both sides because the status is a 16-bit number: 599 is AccountUnavailable, 600 is
  // InvalidResponse. A 401 matches no case either and also ends as InvalidResponse.
  if (status >= 500 && status <= 599) return E::AccountUnavailable;
  return E::InvalidResponse;
}

AccountResult<void> check_phone_verification_code(std::string_view code) {
  // Runs before any request, so a mistyped code costs no call. The error is the same one a 422
  // from the service gives, and callers can treat both alike.
  if (code.size() < 4 || code.size() > 12 || !all_ascii_digits(code))
    return std::unexpected(E::RequestRejected);
  return {};
}

core::SecretText phone_verification_verify_body(std::string_view code) {
  core::SecretText body;
  // The fixed text takes 34 bytes, so 40 extra are enough: a six-digit code needs 40 of the 46
  // reserved. Were the buffer to grow while appending, the old storage could be freed with the
  // code still in it.
  body.buffer().reserve(code.size() + 40);
  // The code is ASCII digits (checked first), so it needs no escaping.
  body.buffer().append(R"({"code":")").append(code).append(R"(","purpose":"lirra.link"})");
  return body;
}

AccountResult<LirraPhoneVerificationChallenge> read_phone_verification_challenge(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(E::InvalidResponse);
  json::WipedTree tree(std::move(*parsed));
  auto reader =
      json::ObjectReader::open(tree.root, "struct PhoneVerificationChallengeWire", json::UnknownKeys::Refuse);
  if (!reader) return std::unexpected(E::InvalidResponse);
  auto ok = reader->required("ok");
  // The type is tested first because the boolean field means something only on a Boolean node; its
  // value is judged further down, once the whole object has proved well formed.
  if (!ok || (*ok)->type != json::NodeType::Boolean) return std::unexpected(E::InvalidResponse);
  const json::Node* phone = TRY(text_member(*reader, "phone_masked"));
  const json::Node* expires = TRY(text_member(*reader, "expires_at"));
  auto code = reader->optional("code");
  if (!code || !reader->finish()) return std::unexpected(E::InvalidResponse);
  // A null pointer means the key was absent, which is fine; a code that is present must be a
  // string.
  if (*code != nullptr && (*code)->type != json::NodeType::String) return std::unexpected(E::InvalidResponse);

  if (!(*ok)->boolean) return std::unexpected(E::InvalidResponse);
  if (core::text::is_blank(phone->text) || phone->text.size() > kMaxPhoneMaskedBytes)
    return std::unexpected(E::InvalidResponse);
  if (expires->text.size() > kMaxExpiresAtBytes) return std::unexpected(E::InvalidResponse);
  if (*code != nullptr) {
    const std::string& echoed = (*code)->text;
    // The echoed code is checked although it is not returned, so a malformed one still spoils the
    // whole answer.
    if (core::text::is_blank(echoed) || echoed.size() > kMaxEchoedCodeBytes || !all_ascii_digits(echoed))
      return std::unexpected(E::InvalidResponse);
  }
  // Both texts are copied out here, before the tree they belong to is released.
  return LirraPhoneVerificationChallenge{phone->text, expires->text};
}

AccountResult<LirraPhoneVerificationGrant> read_phone_verification_grant(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(E::InvalidResponse);
  json::WipedTree tree(std::move(*parsed));
  auto reader =
      json::ObjectReader::open(tree.root, "struct PhoneVerificationGrantWire", json::UnknownKeys::Refuse);
  if (!reader) return std::unexpected(E::InvalidResponse);
  const json::Node* grant = TRY(text_member(*reader, "grant"));
  const json::Node* purpose = TRY(text_member(*reader, "purpose"));
  const json::Node* audience = TRY(text_member(*reader, "audience"));
  const json::Node* expires_at = TRY(text_member(*reader, "expires_at"));
  auto expires_in_node = reader->required("expires_in");
  if (!expires_in_node || (*expires_in_node)->is_null() || !reader->finish())
    return std::unexpected(E::InvalidResponse);
  auto expires_in = json::read_u64(**expires_in_node);
  if (!expires_in) return std::unexpected(E::InvalidResponse);

  // A grant made out for another purpose or audience is refused even if everything else is in
  // order, so it cannot be passed on as a linking grant.
  if (purpose->text != kLirraLinkPurpose || audience->text != kLirraLinkAudience)
    return std::unexpected(E::InvalidResponse);
  if (core::text::is_blank(grant->text) || grant->text.size() > kMaxGrantBytes)
    return std::unexpected(E::InvalidResponse);
  if (expires_at->text.size() > kMaxExpiresAtBytes) return std::unexpected(E::InvalidResponse);
  // Zero would mean a grant that has already run out, and the upper limit keeps it short-lived:
  // 300 seconds pass, 301 do not.
  if (*expires_in < 1 || *expires_in > kMaxGrantSeconds) return std::unexpected(E::InvalidResponse);
  return LirraPhoneVerificationGrant{core::SecretText(grant->text), expires_at->text, *expires_in};
}

AccountResult<LirraPhoneVerificationChallenge> AccountClient::request_lirra_phone_verification() {
  auto response = TRY(execute_authorized_account_json(kPhoneVerificationRequestPath,
                                                      core::SecretText(R"({"purpose":"lirra.link"})")));
  // The status comes before the content type, so a 503 with an HTML page is still reported as
  // AccountUnavailable and not as a malformed answer.
  if (response.status != 200) return std::unexpected(phone_verification_status_error(response.status));
  TRY(require_json_content_type(response.content_type));
  return read_phone_verification_challenge(response.body.view());
}

AccountResult<LirraPhoneVerificationGrant> AccountClient::verify_lirra_phone_verification(
    std::string_view code) {
  // Must stay ahead of building the body, because phone_verification_verify_body inserts the code
  // unescaped and relies on it being digits only.
  TRY(check_phone_verification_code(code));
  auto response = TRY(
      execute_authorized_account_json(kPhoneVerificationVerifyPath, phone_verification_verify_body(code)));
  if (response.status != 200) return std::unexpected(phone_verification_status_error(response.status));
  TRY(require_json_content_type(response.content_type));
  return read_phone_verification_grant(response.body.view());
}

}  // namespace orvo::desktop::account
