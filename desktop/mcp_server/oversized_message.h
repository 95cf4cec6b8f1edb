#pragma once
// A message line longer than the session keeps, read as it passes: its bytes
// are checked as JSON (the grammar of RFC 8259, strings as UTF-8 without
// control characters, escapes and surrogate pairs whole, at most
// core::json::kMaxDepth levels) without being held, and of a top-level object
// only the few members that say what the message asks are kept: "jsonrpc",
// "id", "method", and within "params" the members "name",
// "protocolVersion" and "requestId". Numbers are checked by their form, not
// their range.
//
// `stand_in()` then gives a message the session can answer in its place: the
// same object with every other member left out. A kept value longer than
// kMaxKeptValueBytes is replaced by an empty one of its type ("", {}, [],
// 0), which no method, tool name or version equals; an id that long cannot be
// answered and a requestId that long cancels nothing, so those leave no stand
// in and no member.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::desktop::mcp_server {

inline constexpr std::size_t kMaxKeptValueBytes = 1024;

class OversizedMessage {
 public:
  // The next bytes of the line (without its line feed), in order.
  void feed(std::string_view bytes);

  enum class Kind : std::uint8_t {
    Invalid,    // not one JSON text
    NotObject,  // a JSON text whose value is not an object
    Object,     // an object: stand_in() is what to answer
  };
  // What the whole line was, once every byte has been fed.
  [[nodiscard]] Kind kind() const;
  // For Kind::Object: the compact stand-in object (above); nullopt when its
  // id was too long to keep.
  [[nodiscard]] std::optional<std::string> stand_in() const;

 private:
  enum class Lex : std::uint8_t { None, String, Escape, Unicode, Number, Literal };
  enum class Expect : std::uint8_t { Value, KeyOrClose, Key, Colon, CommaOrClose, ValueOrClose, Done };

  // A member kept from the top-level object or from its "params" object.
  struct Kept {
    std::string key;
    std::string text;  // the value's JSON text, while it is short enough
    char first = 0;    // the value's first byte: its type
    bool whole = true;
  };

  void fail() { m_failed = true; }
  // Every byte goes through byte(), which hands it to the lexer of the token
  // under way or, between tokens, to structural().
  void byte(unsigned char c);
  void structural(unsigned char c);
  void begin_value(unsigned char c);
  void end_value();
  void string_byte(unsigned char c);
  void number_byte(unsigned char c);
  void literal_byte(unsigned char c);
  void capture(unsigned char c);
  [[nodiscard]] std::size_t depth() const { return m_stack.size(); }

  bool m_failed = false;
  Expect m_expect = Expect::Value;
  std::vector<bool> m_stack;  // true: an object, false: an array
  Lex m_lex = Lex::None;

  // The token under way.
  bool m_string_is_key = false;
  std::string m_key;         // the last key read, decoded
  bool m_key_plain = true;   // false: too long or not ASCII, so none of the kept
  unsigned m_utf8_left = 0;  // continuation bytes still due
  unsigned char m_utf8_low = 0x80, m_utf8_high = 0xBF;
  unsigned m_hex_left = 0;
  std::uint32_t m_code_unit = 0;
  bool m_want_low_surrogate = false;
  int m_number_state = 0;
  std::string_view m_literal;
  std::size_t m_literal_at = 0;

  // What is kept of the members at depth 1 and of "params" at depth 2.
  bool m_top_is_object = false;
  bool m_in_params = false;  // inside the first "params" object, at depth 2
  bool m_params_seen = false;
  std::optional<Kept> m_capturing;
  std::size_t m_capture_depth = 0;  // depth at which the captured value began
  std::vector<Kept> m_top;
  std::vector<Kept> m_params;
  std::optional<Kept> m_params_member;  // the first "params" member itself
};

}  // namespace orvo::desktop::mcp_server
