/*
 * Reads, checks and writes the account profile, and makes the two calls that fetch it and change
 * the nickname. A reply passes through two stages: the readers accept only the exact JSON shape,
 * then validate_account_me applies limits and permitted values. Both calls take a credential first
 * and carry its session generation along, checking it after the request and again after parsing,
 * so that a reply fetched for one session is not handed to another. A 401 clears the credentials
 * of that generation and asks for a new login.
 */
#include "desktop/account_client/account_profile.h"

#include "core/gateway/gateway_overview.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/text/utf8.h"
#include "desktop/account_client/account_client.h"

namespace orvo::desktop::account {

using E = AccountClientError;
namespace json = core::json;

namespace {

constexpr std::string_view kMePath = "/api/account/me";
constexpr std::string_view kProfileWriteScope = "account.profile.write";

// Covers the C0 range, DEL and the C1 range: U+0085 is refused, U+00A0 is not.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The fields are moved out only after each has been checked and finish has ruled out unknown keys,
// so a new server field fails the read until it is added here.
AccountResult<AccountUser> read_user(const json::Node& node) {
  auto reader = json::ObjectReader::open(node, "struct AccountUser", json::UnknownKeys::Refuse);
  if (!reader) return std::unexpected(E::InvalidResponse);
  auto id = reader->required_string("id");
  auto display_name = reader->required_string("displayName");
  auto avatar_url = reader->required_string("avatarUrl");
  if (!id || !display_name || !avatar_url || !reader->finish()) return std::unexpected(E::InvalidResponse);
  return AccountUser{*std::move(id), *std::move(display_name), *std::move(avatar_url)};
}

AccountResult<AccountOrganization> read_organization(const json::Node& node) {
  auto reader = json::ObjectReader::open(node, "struct AccountOrganization", json::UnknownKeys::Refuse);
  if (!reader) return std::unexpected(E::InvalidResponse);
  auto id = reader->required_string("id");
  auto name = reader->required_string("name");
  auto status = reader->required_string("status");
  auto role = reader->required_string("role");
  auto member_status = reader->required_string("memberStatus");
  if (!id || !name || !status || !role || !member_status || !reader->finish()) {
    return std::unexpected(E::InvalidResponse);
  }
  return AccountOrganization{*std::move(id), *std::move(name), *std::move(status), *std::move(role),
                             *std::move(member_status)};
}

// Whether the granted scope, split on ASCII whitespace, holds `token`.
bool scope_contains(std::string_view scope, std::string_view token) {
  constexpr std::string_view kBlanks = " \t\n\f\r\v";
  std::size_t at = 0;
  while (at < scope.size()) {
    std::size_t start = scope.find_first_not_of(kBlanks, at);
    if (start == std::string_view::npos) break;
    // The last token has no blank after it, so find_first_of gives npos and min turns that into
    // the scope's size. In "a account.profile.write" the second token starts at 2 and ends at 23.
    // Whole tokens are compared, so a longer scope with the same beginning does not match.
    std::size_t end = std::min(scope.find_first_of(kBlanks, start), scope.size());
    if (scope.substr(start, end - start) == token) return true;
    at = end;
  }
  return false;
}

}  // namespace

AccountResult<AccountMe> parse_account_me(std::string_view json_text) {
  auto tree = json::parse(json_text);
  if (!tree) return std::unexpected(E::InvalidResponse);
  return read_account_me(*tree);
}

// Checks shape only; lengths, identifiers and status values are left to validate_account_me. An
// empty organizations array is accepted.
AccountResult<AccountMe> read_account_me(const json::Node& node) {
  auto reader = json::ObjectReader::open(node, "struct AccountMe", json::UnknownKeys::Refuse);
  if (!reader) return std::unexpected(E::InvalidResponse);
  auto user = reader->required("user");
  auto organizations = reader->required("organizations");
  if (!user || !organizations || !reader->finish()) return std::unexpected(E::InvalidResponse);
  AccountMe me;
  me.user = TRY(read_user(**user));
  // required only proves that the key is present, so the type is tested before the elements are
  // walked.
  if ((*organizations)->type != json::NodeType::Array) return std::unexpected(E::InvalidResponse);
  me.organizations.reserve((*organizations)->elements.size());
  for (const json::Node& element : (*organizations)->elements) {
    me.organizations.push_back(TRY(read_organization(element)));
  }
  return me;
}

// Writes members into an object the caller has already opened and must close, which lets the
// caller add members of its own. The key names must stay equal to those the readers ask for, since
// they refuse unknown keys.
void write_account_me_members(json::JsonWriter& w, const AccountMe& me) {
  w.key("user").begin_object();
  w.key("id").string(me.user.id);
  w.key("displayName").string(me.user.display_name);
  w.key("avatarUrl").string(me.user.avatar_url);
  w.end_object();
  w.key("organizations").begin_array();
  for (const AccountOrganization& o : me.organizations) {
    w.begin_object();
    w.key("id").string(o.id);
    w.key("name").string(o.name);
    w.key("status").string(o.status);
    w.key("role").string(o.role);
    w.key("memberStatus").string(o.member_status);
    w.end_object();
  }
  w.end_array();
}

std::string account_me_json(const AccountMe& me) {
  json::JsonWriter w;
  w.begin_object();
  write_account_me_members(w, me);
  w.end_object();
  return w.take();
}

// Accepts 1 to 128 ASCII letters, digits, underscores or hyphens; "org_1-a" passes, "org 1" does
// not.
AccountResult<void> validate_identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return std::unexpected(E::InvalidConfiguration);
  for (char c : text) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return std::unexpected(E::InvalidConfiguration);
  }
  return {};
}

AccountResult<void> validate_account_me(const AccountMe& me) {
  TRY(validate_identifier(me.user.id));
  if (me.user.display_name.size() > kMaxDisplayNameBytes || me.user.avatar_url.size() > kMaxAvatarUrlBytes ||
      me.organizations.size() > kMaxOrganizations) {
    return std::unexpected(E::InvalidResponse);
  }
  for (const AccountOrganization& o : me.organizations) {
    TRY(validate_identifier(o.id));
    // One organization that is not active, or has a role outside these three, fails the whole
    // profile; it is not filtered out.
    if (o.name.empty() || o.name.size() > 256 || o.status != "active" || o.member_status != "active" ||
        (o.role != "member" && o.role != "owner" && o.role != "admin")) {
      return std::unexpected(E::InvalidResponse);
    }
  }
  return {};
}

bool valid_display_text(std::string_view text, std::size_t max_bytes) {
  return core::gateway::valid_display_text(text, max_bytes);
}

// Returns the trimmed text, which is what gets sent and later compared with the reply. The limit
// counts code points rather than bytes, so a Chinese character of three bytes counts as one.
AccountResult<std::string> normalize_nickname(std::string_view nickname) {
  if (!core::text::is_valid_utf8(nickname)) return std::unexpected(E::ProfileInvalid);
  std::string_view trimmed = core::text::trim_unicode_whitespace(nickname);
  if (trimmed.empty() || core::text::count_code_points(trimmed) > kMaxNicknameChars) {
    return std::unexpected(E::ProfileInvalid);
  }
  // Trimming touches only the ends, so a tab between two letters is still there and is refused
  // here. Each step advances by the decoded length to land on the next character's first byte.
  for (std::size_t at = 0; at < trimmed.size();) {
    auto decoded = core::text::decode_utf8_at(trimmed, at);
    if (!decoded || is_control(decoded->code_point)) return std::unexpected(E::ProfileInvalid);
    at += decoded->length;
  }
  return std::string(trimmed);
}

// ---- the calls ----

AccountResult<AccountMe> AccountClient::read_account_me_reply(const http::HttpResponse& response,
                                                              std::uint64_t generation) {
  TRY(require_json_content_type(response.content_type));
  AccountMe me = TRY(parse_account_me(response.body.view()));
  TRY(validate_account_me(me));
  // Checked last because the session may have changed while the reply was being parsed and
  // validated.
  TRY(ensure_session_generation_current(generation));
  return me;
}

AccountResult<AccountMe> AccountClient::account_me() {
  AccessCredential credential = TRY(current_access_token_before(std::nullopt));
  auto response =
      TRY(execute_authorized_account(http::HttpMethod::Get, kMePath, credential.access_token.view(), {}));
  // Comes before the status is looked at, so a reply that belongs to a replaced session is dropped
  // and its 401 is not acted on.
  TRY(ensure_session_generation_current(credential.generation));
  switch (response.status) {
    case 200: return read_account_me_reply(response, credential.generation);
    case 401:
      // The generation limits the clearing to the credentials this request used. If clearing
      // fails, that error is returned in place of LoginRequired.
      TRY(clear_credentials_if_generation(credential.generation));
      return std::unexpected(E::LoginRequired);
    case 403: return std::unexpected(E::RequestRejected);
    default:
      // 503 gives AccountUnavailable, while an unexpected 204 or 404 gives InvalidResponse.
      return std::unexpected(response.status >= 500 && response.status <= 599 ? E::AccountUnavailable
                                                                              : E::InvalidResponse);
  }
}

AccountResult<AccountMe> AccountClient::update_account_profile(std::string_view nickname) {
  // Runs before a token is fetched, so a bad nickname costs no request.
  std::string trimmed = TRY(normalize_nickname(nickname));
  AccessCredential credential = TRY(current_access_token_before(std::nullopt));
  // Tells the user to confirm the login again without sending a request that lacks the needed
  // scope; a 403 from the server leads to the same error.
  if (!scope_contains(credential.scope, kProfileWriteScope)) return std::unexpected(E::ProfileWriteRequired);
  json::JsonWriter body;
  body.begin_object().key("displayName").string(trimmed).end_object();
  auto response = TRY(execute_authorized_account(
      http::HttpMethod::Patch, kMePath, credential.access_token.view(), core::SecretText(body.take())));
  TRY(ensure_session_generation_current(credential.generation));
  switch (response.status) {
    case 200: {
      AccountMe me = TRY(read_account_me_reply(response, credential.generation));
      // A 200 counts as success only if the server returns exactly the name that was sent; a name
      // altered on the server is reported as InvalidResponse.
      if (me.user.display_name != trimmed) return std::unexpected(E::InvalidResponse);
      return me;
    }
    case 400:
    case 422: return std::unexpected(E::ProfileInvalid);
    case 401:
      TRY(clear_credentials_if_generation(credential.generation));
      return std::unexpected(E::LoginRequired);
    case 403: return std::unexpected(E::ProfileWriteRequired);
    case 429: return std::unexpected(E::RateLimited);
    default:
      return std::unexpected(response.status >= 500 && response.status <= 599 ? E::AccountUnavailable
                                                                              : E::InvalidResponse);
  }
}

}  // namespace orvo::desktop::account
