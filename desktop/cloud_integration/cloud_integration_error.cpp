/*
 * Turns a CloudIntegrationError into the code and text shown to the user, and decides whether a
 * failed mirror operation is over or may be tried again. The two string accessors use fixed
 * constants or the account client's text for local failures and the stored strings for Remote
 * ones. The two bounding functions are meant to run on the service's strings before they are
 * stored in a Remote error, since the accessors return those unchecked.
 */
#include "desktop/cloud_integration/cloud_integration_error.h"

#include "core/text/utf8.h"

namespace orvo::desktop::cloud_integration {

using storage::CloudMirrorState;

std::string CloudIntegrationError::code() const {
  switch (m_kind) {
    case Kind::Account: return std::string(kAccountUnavailableCode);
    case Kind::Unavailable: return std::string(kCloudUnavailableCode);
    case Kind::InvalidResponse: return std::string(kInvalidResponseCode);
    case Kind::Remote: return m_code;
  }
  return std::string(kCloudUnavailableCode);
}

std::string CloudIntegrationError::user_message() const {
  switch (m_kind) {
    case Kind::Account: return std::string(account::message(m_account));
    case Kind::Unavailable: return std::string(kCloudUnavailableMessage);
    case Kind::InvalidResponse: return std::string(kInvalidResponseMessage);
    case Kind::Remote: return m_message;
  }
  return std::string(kCloudUnavailableMessage);
}

// Only Remote failures can be final. Codes are tested before the general status rules, so
// PLEN_MIRROR_PROTECTED sent with a 429 is still Protected. A 410 gives Detached for an upload,
// but for a trash it falls through to the 4xx rule and gives Protected.
std::optional<CloudMirrorState> CloudIntegrationError::terminal_state(bool is_trash) const {
  if (m_kind != Kind::Remote) return std::nullopt;
  if (m_code == "PLEN_MIRROR_REMOTE_DELETED") return CloudMirrorState::RemoteDeleted;
  if (!is_trash && m_status == 410) return CloudMirrorState::Detached;
  if (m_code == "PLEN_MIRROR_PROTECTED" || m_code == kLocalSourceChangedCode ||
      m_code == "PLEN_MIRROR_SOURCE_CONFLICT")
    return CloudMirrorState::Protected;
  // 401 is a session the service no longer takes (or would not exchange):
  // retried with a fresh one, never final.
  if (m_status == 401 || m_status == 408 || m_status == 425 || m_status == 429) return std::nullopt;
  // What is left of 4xx is final, for example 404; a 503 falls through and is retried.
  if (m_status >= 400 && m_status <= 499) return CloudMirrorState::Protected;
  return std::nullopt;
}

std::string bounded_remote_error_code(const std::optional<std::string>& code) {
  if (code && !code->empty() && code->size() <= 100) {
    bool allowed = true;
    for (char c : *code) allowed = allowed && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    if (allowed) return *code;
  }
  return std::string(kRequestRejectedCode);
}

// The limit counts kept code points, not bytes, so 500 characters may take up to 2000 bytes.
// Dropped controls do not count: "A", line feed, "B" becomes "AB" with a count of 2.
std::string bounded_remote_error_message(const std::optional<std::string>& message) {
  if (!message) return std::string(kRequestRejectedMessage);
  const std::string text = core::text::lossy_utf8(*message);
  std::string out;
  std::size_t characters = 0;
  for (std::size_t offset = 0; offset < text.size() && characters < 500;) {
    auto decoded = core::text::decode_utf8_at(text, offset);
    if (!decoded) break;  // not reached: the text is well-formed
    const char32_t c = decoded->code_point;
    if (!(c <= 0x1F || (c >= 0x7F && c <= 0x9F))) {
      out.append(text, offset, decoded->length);
      ++characters;
    }
    offset += decoded->length;
  }
  if (out.empty()) return std::string(kRequestRejectedMessage);
  return out;
}

}  // namespace orvo::desktop::cloud_integration
