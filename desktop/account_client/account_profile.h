#pragma once
// The signed-in person's identity and organizations as the account service
// describes them. The same JSON shape travels on the wire, sits in the recent
// account profile file and goes to the front-end: read strictly (every key
// required and a string, none unknown or repeated), written with the keys in
// their fixed order.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/account_client/account_client_error.h"

namespace orvo::core::json {
struct Node;
class JsonWriter;
}  // namespace orvo::core::json

namespace orvo::desktop::account {

inline constexpr std::size_t kMaxOrganizations = 256;
inline constexpr std::size_t kMaxDisplayNameBytes = 256;
inline constexpr std::size_t kMaxAvatarUrlBytes = 2048;
inline constexpr std::size_t kMaxNicknameChars = 40;

struct AccountUser {
  std::string id;
  std::string display_name;
  std::string avatar_url;
  friend bool operator==(const AccountUser&, const AccountUser&) = default;
};

struct AccountOrganization {
  std::string id;
  std::string name;
  std::string status;
  std::string role;
  std::string member_status;
  friend bool operator==(const AccountOrganization&, const AccountOrganization&) = default;
};

struct AccountMe {
  AccountUser user;
  std::vector<AccountOrganization> organizations;
  friend bool operator==(const AccountMe&, const AccountMe&) = default;
};

// The record of a parsed JSON value, shape only; InvalidResponse when it does not read.
[[nodiscard]] AccountResult<AccountMe> read_account_me(const core::json::Node& node);
// The record of a JSON text, shape only (the field rules are
// validate_account_me's); InvalidResponse when it does not read.
[[nodiscard]] AccountResult<AccountMe> parse_account_me(std::string_view json_text);
// Compact JSON, keys in the fixed order.
[[nodiscard]] std::string account_me_json(const AccountMe& me);
// The "user" and "organizations" members of an object `w` is writing.
void write_account_me_members(core::json::JsonWriter& w, const AccountMe& me);

// The field rules, stopping at the first failure: an identifier that is not
// one is InvalidConfiguration, any other rule InvalidResponse.
[[nodiscard]] AccountResult<void> validate_account_me(const AccountMe& me);
// 1 to 128 bytes of A-Z, a-z, 0-9, "_" and "-"; otherwise InvalidConfiguration.
[[nodiscard]] AccountResult<void> validate_identifier(std::string_view text);
// At most `max_bytes`, not blank after trimming Unicode White_Space, and no
// C0 or C1 control character anywhere (the surrounding whitespace included).
[[nodiscard]] bool valid_display_text(std::string_view text, std::size_t max_bytes);
// The nickname to send: trimmed of Unicode White_Space, not empty, at most 40
// scalar values, no control character; otherwise ProfileInvalid.
[[nodiscard]] AccountResult<std::string> normalize_nickname(std::string_view nickname);

}  // namespace orvo::desktop::account
