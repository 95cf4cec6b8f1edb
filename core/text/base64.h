#pragma once
// Standard base64 (RFC 4648 section 4): the encoder pads with "=", and the
// decoder accepts only the canonical form: the standard alphabet, a length
// that is a multiple of four, padding where it is due and nowhere else, and
// no set bits in the unused low bits of the last character.

#include <optional>
#include <string>
#include <string_view>

namespace orvo::core {

[[nodiscard]] std::string base64_encode(std::string_view bytes);
[[nodiscard]] std::optional<std::string> base64_decode_canonical(std::string_view text);

}  // namespace orvo::core
