/*
 * Checks a JSON text one byte at a time and copies out a few short member values on the way.
 * feed() passes each byte to byte(), which first closes a number the byte ends, then records it
 * for a capture under way, then hands it to the step for the open token or to structural().
 * Between bytes the whole position lives in m_lex, m_expect and m_stack, so the input may be cut
 * anywhere. begin_value() opens a capture and end_value() files it in m_top or m_params. The first
 * failure is final; kind() and stand_in() are read after the last byte.
 */
#include "desktop/mcp_server/oversized_message.h"

#include <algorithm>
#include <array>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"

namespace orvo::desktop::mcp_server {
namespace {

constexpr std::array<std::string_view, 3> kTopKeys = {"jsonrpc", "id", "method"};
constexpr std::array<std::string_view, 3> kParamsKeys = {"name", "protocolVersion", "requestId"};
// Longer keys are none of the above.
constexpr std::size_t kMaxKeyBytes = 32;

// Number states: after '-', after a leading 0, in the integer digits, after
// '.', in the fraction, after 'e', after its sign, in the exponent.
enum NumberState : int { kMinus, kZero, kInteger, kDot, kFraction, kExponentMark, kExponentSign, kExponent };

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_number_byte(unsigned char c) {
  return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}
// The states left out would end a number too early: "-", "12." and "1e+" are all refused.
bool number_may_end(int state) {
  return state == kZero || state == kInteger || state == kFraction || state == kExponent;
}
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool listed(auto keys, std::string_view key) { return std::ranges::find(keys, key) != keys.end(); }

}  // namespace

void OversizedMessage::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (m_failed) return;
    byte(static_cast<unsigned char>(c));
  }
}

void OversizedMessage::byte(unsigned char c) {
  // A number has no closing byte of its own, so the first byte that cannot belong to it ends it,
  // and that byte is then handled as structure. In "12," the comma ends the number before
  // capture() runs, which keeps it out of the captured text.
  if (m_lex == Lex::Number && !is_number_byte(c)) {
    if (!number_may_end(m_number_state)) return fail();
    m_lex = Lex::None;
    end_value();
  }
  // Recorded before the lexer sees it, because a closing quote or bracket makes end_value() file
  // the capture in this same call. The value's first byte does not pass here: begin_value() puts
  // it in the text itself.
  if (m_capturing) capture(c);
  switch (m_lex) {
    case Lex::String:
    case Lex::Escape:
    case Lex::Unicode: return string_byte(c);
    case Lex::Number: return number_byte(c);
    case Lex::Literal: return literal_byte(c);
    case Lex::None: return structural(c);
  }
}

void OversizedMessage::capture(unsigned char c) {
  Kept& kept = *m_capturing;
  if (!kept.whole) return;
  // The limit counts quotes and brackets too: 1024 bytes are kept, and the next one drops the
  // text. The rest of the value is still checked, and `first` remains to choose its replacement.
  if (kept.text.size() == kMaxKeptValueBytes) {
    kept.whole = false;
    kept.text.clear();
    return;
  }
  kept.text.push_back(static_cast<char>(c));
}

void OversizedMessage::structural(unsigned char c) {
  if (is_space(c)) return;
  switch (m_expect) {
    case Expect::Done: return fail();
    case Expect::Colon:
      if (c != ':') return fail();
      m_expect = Expect::Value;
      return;
    case Expect::Key:
    case Expect::KeyOrClose:
      // Only KeyOrClose accepts the brace, so "{}" passes while the "}" after a trailing comma,
      // where Key is expected, fails.
      if (c == '}' && m_expect == Expect::KeyOrClose) break;
      if (c != '"') return fail();
      m_lex = Lex::String;
      m_string_is_key = true;
      m_key.clear();
      m_key_plain = true;
      return;
    case Expect::CommaOrClose:
      if (c == ',') {
        // m_stack is not empty here, since end_value() sets Done once the last container has
        // closed. An array goes to Value rather than ValueOrClose, so "[1,]" fails.
        m_expect = m_stack.back() ? Expect::Key : Expect::Value;
        return;
      }
      if (c != (m_stack.back() ? '}' : ']')) return fail();
      break;
    case Expect::ValueOrClose:
      if (c == ']') break;
      return begin_value(c);
    case Expect::Value: return begin_value(c);
  }
  // A container closes.
  m_stack.pop_back();
  // Containers nested in "params" close to depth 2 or more; only its own brace brings the depth
  // back to 1.
  if (m_in_params && depth() == 1) m_in_params = false;
  end_value();
}

void OversizedMessage::begin_value(unsigned char c) {
  // While a value is being captured its inner members are not looked at, so an "id" within an
  // object given as the id is plain text. For duplicates the first member counts: {"id":1,"id":2}
  // keeps 1.
  if (!m_capturing && m_top_is_object) {
    const bool top = depth() == 1 && listed(kTopKeys, m_key) && m_key_plain &&
                     std::ranges::none_of(m_top, [&](const Kept& k) { return k.key == m_key; });
    const bool param = depth() == 2 && m_in_params && listed(kParamsKeys, m_key) && m_key_plain &&
                       std::ranges::none_of(m_params, [&](const Kept& k) { return k.key == m_key; });
    if (top || param) {
      m_capturing = Kept{m_key, std::string(1, static_cast<char>(c)), static_cast<char>(c), true};
      m_capture_depth = depth();
    }
    if (depth() == 1 && m_key == "params" && m_key_plain && !m_params_seen) {
      m_params_seen = true;
      m_params_member = Kept{"params", {}, static_cast<char>(c), true};
      // Set before the push below, so the members of this object are met at depth 2. A "params" of
      // another type has no members to keep.
      m_in_params = c == '{';
    }
  }
  switch (c) {
    case '{':
    case '[':
      // Tested before the push, so m_stack never grows past the limit however deep the input
      // nests.
      if (depth() >= static_cast<std::size_t>(core::json::kMaxDepth)) return fail();
      if (depth() == 0) m_top_is_object = c == '{';
      m_stack.push_back(c == '{');
      m_expect = c == '{' ? Expect::KeyOrClose : Expect::ValueOrClose;
      return;
    case '"':
      m_lex = Lex::String;
      m_string_is_key = false;
      return;
    case 't': m_literal = "true"; break;
    case 'f': m_literal = "false"; break;
    case 'n': m_literal = "null"; break;
    default:
      if (c == '-') {
        m_number_state = kMinus;
      } else if (c == '0') {
        m_number_state = kZero;
      } else if (is_digit(c)) {
        m_number_state = kInteger;
      } else {
        return fail();
      }
      m_lex = Lex::Number;
      return;
  }
  m_lex = Lex::Literal;
  // The switch has already matched the first letter.
  m_literal_at = 1;
}

void OversizedMessage::end_value() {
  // Values inside a captured container end here too, but at a greater depth. For "id":[1,2] the
  // capture began at depth 1, both numbers end at depth 2, and only the bracket, popped first,
  // brings the depth back to 1.
  if (m_capturing && depth() == m_capture_depth) {
    (depth() == 1 ? m_top : m_params).push_back(*std::move(m_capturing));
    m_capturing.reset();
  }
  m_expect = m_stack.empty() ? Expect::Done : Expect::CommaOrClose;
}

void OversizedMessage::string_byte(unsigned char c) {
  const auto keep = [&](unsigned char decoded) {
    if (!m_string_is_key) return;
    if (m_key.size() == kMaxKeyBytes) {
      m_key_plain = false;
      return;
    }
    m_key.push_back(static_cast<char>(decoded));
  };
  if (m_lex == Lex::Escape) {
    if (m_want_low_surrogate && c != 'u') return fail();
    static constexpr std::string_view kEscapes = "\"\\/bfnrt";
    static constexpr std::string_view kDecoded = "\"\\/\b\f\n\r\t";
    if (c == 'u') {
      m_lex = Lex::Unicode;
      m_hex_left = 4;
      m_code_unit = 0;
      return;
    }
    const std::size_t at = kEscapes.find(static_cast<char>(c));
    if (at == std::string_view::npos) return fail();
    keep(static_cast<unsigned char>(kDecoded[at]));
    m_lex = Lex::String;
    return;
  }
  if (m_lex == Lex::Unicode) {
    const int value = hex_value(c);
    if (value < 0) return fail();
    m_code_unit = m_code_unit * 16 + static_cast<std::uint32_t>(value);
    if (--m_hex_left > 0) return;
    m_lex = Lex::String;
    const bool high = m_code_unit >= 0xD800 && m_code_unit <= 0xDBFF;
    const bool low = m_code_unit >= 0xDC00 && m_code_unit <= 0xDFFF;
    if (m_want_low_surrogate != low) return fail();
    m_want_low_surrogate = high;
    if (m_code_unit < 0x80) {
      keep(static_cast<unsigned char>(m_code_unit));
    } else if (m_string_is_key) {
      m_key_plain = false;  // none of the kept keys holds such a character
    }
    return;
  }
  // Comes before the tests for quote and backslash, so neither can cut a sequence short. The
  // narrowed range holds for the first continuation byte only: after E0 comes A0 to BF, then 80 to
  // BF.
  if (m_utf8_left > 0) {
    if (c < m_utf8_low || c > m_utf8_high) return fail();
    m_utf8_low = 0x80;
    m_utf8_high = 0xBF;
    --m_utf8_left;
    keep(c);
    return;
  }
  // A high surrogate's escape must be followed by its low one at once.
  if (m_want_low_surrogate && c != '\\') return fail();
  if (c == '"') {
    m_lex = Lex::None;
    if (m_string_is_key) {
      m_expect = Expect::Colon;
    } else {
      end_value();
    }
    return;
  }
  if (c == '\\') {
    m_lex = Lex::Escape;
    return;
  }
  if (c < 0x20) return fail();
  if (c >= 0x80) {
    // The first byte of a UTF-8 sequence: how many follow and the range of
    // the next one (no overlong forms, no surrogates, nothing past U+10FFFF).
    if (c >= 0xC2 && c <= 0xDF) {
      m_utf8_left = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      m_utf8_left = 2;
      if (c == 0xE0) m_utf8_low = 0xA0;
      if (c == 0xED) m_utf8_high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      m_utf8_left = 3;
      if (c == 0xF0) m_utf8_low = 0x90;
      if (c == 0xF4) m_utf8_high = 0x8F;
    } else {
      return fail();
    }
  }
  keep(c);
}

void OversizedMessage::number_byte(unsigned char c) {
  // Stays -1 when the grammar has no step for the byte. "1.5e3" runs through kInteger, kDot,
  // kFraction, kExponentMark and kExponent; "01" and "1.2.3" find no step.
  int next = -1;
  switch (m_number_state) {
    case kMinus:
      if (c == '0') next = kZero;
      if (c >= '1' && c <= '9') next = kInteger;
      break;
    case kZero:
    case kInteger:
    case kFraction:
      if (is_digit(c) && m_number_state != kZero) next = m_number_state;
      if (c == '.' && m_number_state != kFraction) next = kDot;
      if (c == 'e' || c == 'E') next = kExponentMark;
      break;
    case kDot:
      if (is_digit(c)) next = kFraction;
      break;
    case kExponentMark:
      if (c == '+' || c == '-') next = kExponentSign;
      if (is_digit(c)) next = kExponent;
      break;
    case kExponentSign:
    case kExponent:
      if (is_digit(c)) next = kExponent;
      break;
    default: break;
  }
  if (next < 0) return fail();
  m_number_state = next;
}

void OversizedMessage::literal_byte(unsigned char c) {
  if (static_cast<char>(c) != m_literal[m_literal_at]) return fail();
  // The last letter ends the value without waiting for another byte, so in "truex" the "x" reaches
  // structural() and fails there.
  if (++m_literal_at < m_literal.size()) return;
  m_lex = Lex::None;
  end_value();
}

OversizedMessage::Kind OversizedMessage::kind() const {
  if (m_failed) return Kind::Invalid;
  // A number that ends the text ends with it.
  const bool number_ends_text = m_lex == Lex::Number && m_stack.empty() && number_may_end(m_number_state);
  // Empty input is still waiting for a value, and an open container or token is unfinished, so all
  // of these are Invalid.
  if (!number_ends_text && (m_lex != Lex::None || m_expect != Expect::Done)) return Kind::Invalid;
  return m_top_is_object ? Kind::Object : Kind::NotObject;
}

std::optional<std::string> OversizedMessage::stand_in() const {
  // An empty value of the type whose text was too long to keep.
  const auto text_of = [](const Kept& kept) -> std::string {
    if (kept.whole) return kept.text;
    switch (kept.first) {
      case '"': return "\"\"";
      case '{': return "{}";
      case '[': return "[]";
      // Only a long number gets here, as true, false and null are far below the limit.
      default: return "0";
    }
  };
  std::string out = "{";
  const auto member = [&out](std::string_view key, std::string_view value) {
    if (out.size() > 1) out += ',';
    core::json::append_json_string(out, key);
    out += ':';
    out += value;
  };
  // Members come out in the order they arrived, with "params" last. A line with "method":"x", then
  // "params" holding a "name" of 2000 bytes, then "id":7 gives
  // {"method":"x","id":7,"params":{"name":""}}.
  for (const Kept& kept : m_top) {
    if (kept.key == "id" && !kept.whole) return std::nullopt;
    member(kept.key, text_of(kept));
  }
  if (m_params_member) {
    if (m_params_member->first != '{') {
      member("params", "null");
    } else {
      std::string params = "{";
      for (const Kept& kept : m_params) {
        if (kept.key == "requestId" && !kept.whole) continue;
        if (params.size() > 1) params += ',';
        core::json::append_json_string(params, kept.key);
        params += ':';
        params += text_of(kept);
      }
      member("params", params + "}");
    }
  }
  return out + "}";
}

}  // namespace orvo::desktop::mcp_server
