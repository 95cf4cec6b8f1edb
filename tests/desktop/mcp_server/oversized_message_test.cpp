#include "desktop/mcp_server/oversized_message.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/json/json_reader.h"

namespace orvo::desktop::mcp_server {
namespace {

using Kind = OversizedMessage::Kind;

// Fed in pieces of `piece` bytes, as lines arrive.
OversizedMessage scanned(std::string_view text, std::size_t piece) {
  OversizedMessage message;
  // The piece size must not be zero, or the loop would never advance. The last piece may be
  // shorter, since substr stops at the end of the text. An empty text is never fed, so its kind is
  // that of a fresh message.
  for (std::size_t at = 0; at < text.size(); at += piece) message.feed(text.substr(at, piece));
  return message;
}

// What the strict reader makes of the text, in the scan's terms.
Kind read_by_the_reader(std::string_view text) {
  auto node = core::json::parse(text);
  if (!node) return Kind::Invalid;
  return node->type == core::json::NodeType::Object ? Kind::Object : Kind::NotObject;
}

// With two levels this gives [[]]. The table below has 127 levels among the accepted texts and 128
// among the refused, one on each side of the depth limit.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The scan accepts what the application's JSON reader accepts, in every cut
// of the text into pieces.
TEST(OversizedMessageTest, AcceptsWhatTheReaderAccepts) {
  // The text with a zero byte needs its length of 7 spelled out, since a string made from the bare
  // literal would end at that byte and lose the rest.
  const std::vector<std::string> texts = {
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
      " \t{ \"a\" : [ 1 , -0.5e-3 , 0 , 1E+9, true , false , null , \"x\" ] , \"b\" : { } }\r",
      R"(["\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00", "é", "😀", "中文"])", "\"text\"", "5", "-0", "0.5", "[]", "{}",
      nested(127),
      // Refused: structure.
      "", " ", "{", "}", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{\"a\":}", "{1:2}", "[1 2]", "{} {}", "[]]",
      "{\"a\":1}x", nested(128),
      // Numbers, literals.
      "01", "-", "1.", ".5", "+1", "1e", "1e+", "0x1", "-a", "tru", "nulll", "True", "[nan]",
      // Strings: escapes, surrogates, control characters, UTF-8.
      R"(["\x"])", R"(["\u12"])", R"(["\ud800"])", R"(["\udc00"])", R"(["\ud800\u0041"])", R"(["\ud800x"])",
      "[\"a\tb\"]", std::string("[\"a\0b\"]", 7), "[\"\xC0\x80\"]", "[\"\xC2\"]", "[\"\xE0\x80\x80\"]",
      "[\"\xED\xA0\x80\"]", "[\"\xF4\x90\x80\x80\"]", "[\"\xF5\x80\x80\x80\"]", "[\"\xFF\"]",
      "[\"\xE2\x82\xAC\"]", "[\"\xF0\x9F\x98\x80\"]", "\xEF\xBB\xBF{}", "[\"abc"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    // One byte at a time cuts inside every escape, literal and multi-byte character. The last size
    // exceeds the text, so the whole arrives at once, and the added one keeps the size above zero
    // for the empty text.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, text.size() + 1}) {
      EXPECT_EQ(scanned(text, piece).kind(), read_by_the_reader(text)) << "pieces of " << piece;
    }
  }
}

// Random damage to real messages: every byte the scan meets must be judged
// as the reader judges the whole text.
TEST(OversizedMessageTest, JudgesDamagedMessagesAsTheReaderDoes) {
  const std::vector<std::string> seeds = {
      R"({"jsonrpc":"2.0","id":"r-1","method":"tools/call","params":{"name":"create_draft",)"
      R"("arguments":{"requestId":"a","title":"T","markdown":"# Heading\n\n- \"item\" \u00e9 中"}}})",
      R"([{"jsonrpc":"2.0","id":8,"method":"ping"},{"jsonrpc":"2.0","id":[1,{"x":null}],"method":"x"}])",
  };
  // No digits or exponent marks: a number out of range is the one thing the
  // scan lets through that the reader refuses.
  const std::string alphabet = "{}[]:,\" \\/unlrtfab\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\x01";
  // The seed is fixed and the engine's output is set by the standard, so a failing round comes
  // back on the next run.
  std::mt19937 random(20250301);
  for (int round = 0; round < 4000; ++round) {
    std::string text = seeds[static_cast<std::size_t>(round) % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      // Each seed is far longer than the three edits could erase, so the text can't become empty
      // and the remainder is defined.
      const std::size_t at = random() % text.size();
      // Single bytes are drawn, not characters, so the edits also leave half a UTF-8 sequence or a
      // stray continuation byte.
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(at, 1, c); break;
        default: text.erase(at, 1); break;
      }
    }
    ASSERT_EQ(scanned(text, 1 + random() % 9).kind(), read_by_the_reader(text))
        << ::testing::PrintToString(text);
  }
}

TEST(OversizedMessageTest, StandsInWithTheMembersThatSayWhatIsAsked) {
  const std::string long_text = "\"" + std::string(kMaxKeptValueBytes, 'x') + "\"";
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> stand_in;
  };
  const Case cases[] = {
      {"a tool call",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"create_draft",)"
       R"("arguments":{"id":1,"name":"inner","markdown":"# x"}}})",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"create_draft"}})"},
      {"members in any order, escaped keys, repeated keys",
       R"({ "params" : {"arguments":{},"n\u0061me":"read_document","name":"x"},"method":"tools/call",)"
       R"("\u0069d":"a\"b","id":2,"jsonrpc":"2.0","other":[1,2]})",
       R"({"method":"tools/call","id":"a\"b","jsonrpc":"2.0","params":{"name":"read_document"}})"},
      {"an initialize",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
       R"("2025-06-18","capabilities":{"big":[1,2,3]}}})",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"},
      {"a cancellation",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow"}})",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow"}})"},
      {"params that are not an object", R"({"id":1,"params":[{"name":"x"}],"method":"tools/call"})",
       R"({"id":1,"method":"tools/call","params":null})"},
      {"long values",
       "{\"id\":[1],\"method\":" + long_text + ",\"params\":{\"name\":" + long_text +
           ",\"requestId\":" + long_text + "}}",
       R"({"id":[1],"method":"","params":{"name":""}})"},
      {"a long id", "{\"id\":" + long_text + ",\"method\":\"ping\"}", std::nullopt},
      {"nothing kept", R"({"a":{"id":1}})", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pieces of five bytes split longer keys such as "method", so a key has to be recognised
    // across two feeds.
    const OversizedMessage message = scanned(c.text, 5);
    ASSERT_EQ(message.kind(), Kind::Object);
    EXPECT_EQ(message.stand_in(), c.stand_in);
  }
}

}  // namespace
}  // namespace orvo::desktop::mcp_server
