/*
 * Pins how the arguments of a command are decoded by key from the body of an IPC call. Each test
 * wraps a body, builds the arguments for a named command and asks for one key as a certain type.
 * Failures are compared with their exact text, which carries the key, the command and the reason.
 * Other tests cover optional records, bodies that are broken outside the requested key, and the
 * memory held for a very large body.
 */
#include "desktop/ipc/command_arguments.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>

#include "core/json/json_reader.h"

namespace orvo::desktop::ipc {
namespace {

using platform::shell::IpcBody;

// Wraps the text without checking it, so malformed JSON reaches the decoder as it is.
IpcBody json(std::string text) { return IpcBody{IpcBody::Kind::Json, std::move(text)}; }

// One row of the table: `kind` picks the accessor that is asked for `key`. The command is
// `get_task` in every row, which is why the expected texts name it.
struct ArgumentCase {
  const char* name;
  IpcBody body;
  const char* key;
  enum class Kind { Text, Integer, Number, Boolean, TextList, OptionalText } kind;
  const char* expected_error;  // nullptr: decodes
};

// Returns the error text of the accessor that the case names, or nullopt when it decoded. The
// decoded value itself is dropped, so the table checks success and error texts but not values. A
// new Kind needs its own case here, because the nullopt after the switch reads as success.
std::optional<std::string> decode_error(const CommandArguments& arguments, const ArgumentCase& c) {
  // Generic because the accessors return results of different value types, and only the error is
  // needed from them.
  auto text_of = [](const auto& result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error().text;
  };
  switch (c.kind) {
    case ArgumentCase::Kind::Text: return text_of(arguments.text(c.key));
    case ArgumentCase::Kind::Integer: return text_of(arguments.integer(c.key));
    case ArgumentCase::Kind::Number: return text_of(arguments.number(c.key));
    case ArgumentCase::Kind::Boolean: return text_of(arguments.boolean(c.key));
    case ArgumentCase::Kind::TextList: return text_of(arguments.text_list(c.key));
    case ArgumentCase::Kind::OptionalText: return text_of(arguments.optional_text(c.key));
  }
  return std::nullopt;
}

TEST(CommandArguments, DecodingErrorsHaveTheExactTexts) {
  using K = ArgumentCase::Kind;
  const ArgumentCase cases[] = {
      {"missing key", json(R"({"other":1})"), "taskId", K::Text,
       "invalid args `taskId` for command `get_task`: command get_task missing required key taskId"},
      {"body is an array", json("[1,2]"), "taskId", K::Text,
       "invalid args `taskId` for command `get_task`: command get_task missing required key taskId"},
      {"raw bytes", IpcBody{IpcBody::Kind::Raw, "\x01\x02"}, "taskId", K::Text,
       "invalid args `taskId` for command `get_task`: command get_task expected a value for key taskId but "
       "the IPC "
       "call used a bytes payload"},
      {"raw bytes for an optional", IpcBody{IpcBody::Kind::Raw, "x"}, "note", K::OptionalText,
       "invalid args `note` for command `get_task`: command get_task expected a value for key note but the "
       "IPC "
       "call used a bytes payload"},
      {"number for text", json(R"({"taskId":5})"), "taskId", K::Text,
       "invalid args `taskId` for command `get_task`: invalid type: integer `5`, expected a string"},
      {"null for required text", json(R"({"taskId":null})"), "taskId", K::Text,
       "invalid args `taskId` for command `get_task`: invalid type: null, expected a string"},
      {"fraction for i64", json(R"({"taskId":1.5})"), "taskId", K::Integer,
       "invalid args `taskId` for command `get_task`: invalid type: floating point `1.5`, expected i64"},
      {"string for i64", json(R"({"taskId":"7"})"), "taskId", K::Integer,
       "invalid args `taskId` for command `get_task`: invalid type: string \"7\", expected i64"},
      {"string for f64", json(R"({"taskId":"x"})"), "taskId", K::Number,
       "invalid args `taskId` for command `get_task`: invalid type: string \"x\", expected f64"},
      {"number for bool", json(R"({"taskId":1})"), "taskId", K::Boolean,
       "invalid args `taskId` for command `get_task`: invalid type: integer `1`, expected a boolean"},
      {"list with a number", json(R"({"taskId":["a",2]})"), "taskId", K::TextList,
       "invalid args `taskId` for command `get_task`: invalid type: integer `2`, expected a string"},
      {"any key order and extra keys", json(R"({"z":1,"taskId":"t","a":[]})"), "taskId", K::Text, nullptr},
      {"integer for f64", json(R"({"taskId":2})"), "taskId", K::Number, nullptr},
      {"optional absent", json("{}"), "note", K::OptionalText, nullptr},
      {"optional null", json(R"({"note":null})"), "note", K::OptionalText, nullptr},
      {"optional wrong type", json(R"({"note":false})"), "note", K::OptionalText,
       "invalid args `note` for command `get_task`: invalid type: boolean `false`, expected a string"},
      {"list for text", json(R"({"taskId":[1,[2]]})"), "taskId", K::Text,
       "invalid args `taskId` for command `get_task`: invalid type: sequence, expected a string"},
      {"record for i64", json(R"({"taskId":{"a":[]}})"), "taskId", K::Integer,
       "invalid args `taskId` for command `get_task`: invalid type: map, expected i64"},
      {"record in a list of texts", json(R"({"taskId":["a",{}]})"), "taskId", K::TextList,
       "invalid args `taskId` for command `get_task`: invalid type: map, expected a string"},
      {"the later of a key given twice", json(R"({"taskId":[1],"taskId":"t"})"), "taskId", K::Text, nullptr},
      {"the later of a key given twice, a list", json(R"({"taskId":"t","taskId":["a"]})"), "taskId",
       K::TextList, nullptr},
      {"an escaped key", json(R"({"task\u0049d":"t"})"), "taskId", K::Text, nullptr},
      {"space around everything", json(" {\n \"x\" : [ \"]\" , {\"}\":\"\\\"\"} ] ,\t\"taskId\" : \"t\" } "),
       "taskId", K::Text, nullptr},
  };
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    CommandArguments arguments("get_task", c.body);
    std::optional<std::string> error = decode_error(arguments, c);
    // The null pointer has to be sorted out first, because a std::string must not be built from
    // one.
    if (c.expected_error == nullptr) {
      EXPECT_EQ(error, std::nullopt);
    } else {
      EXPECT_EQ(error, std::optional<std::string>(c.expected_error));
    }
  }
}

TEST(CommandArguments, OptionalRecordIsAbsentForNullAndMissing) {
  struct Row {
    IpcBody body;
    bool present;
  };
  // Presence is all that is judged here: 0 is no record, yet it counts as present, so checking the
  // shape is left to whoever reads the node.
  const Row rows[] = {{json("{}"), false},
                      {json(R"({"replacement":null})"), false},
                      {json(R"({"replacement":{"kind":"paragraphBreak"}})"), true},
                      {json(R"({"replacement":0})"), true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body.bytes);
    CommandArguments arguments("cut_blocks", row.body);
    // The answer has two layers: the outer one holds an error, the inner pointer is null when the
    // value is absent. The outer one must be checked before it is dereferenced.
    auto node = arguments.optional_value("replacement");
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(*node != nullptr, row.present);
  }
  // Raw bytes are an error and not an absence, even though the value is optional.
  CommandArguments raw("cut_blocks", IpcBody{IpcBody::Kind::Raw, "x"});
  auto refused = raw.optional_value("replacement");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().text,
      "invalid args `replacement` for command `cut_blocks`: command cut_blocks expected a value for key "
      "replacement but the IPC call used a bytes payload");
}

TEST(CommandArguments, ABodyThatIsNotJsonAnywhereIsRefusedForEveryKey) {
  // Broken deep inside a member no command reads: the whole body is still checked first, with
  // the reader's own reason.
  const std::string deep =
      std::string(R"({"taskId":"t","x":)") + std::string(200, '[') + std::string(200, ']') + "}";
  // A trailing comma, a record left open, 200 nested lists, and a byte order mark before the body.
  // In the first three `taskId` is well formed, so reading only that key would wrongly succeed.
  const std::string bodies[] = {R"({"taskId":"t","x":[1,2,]})", R"({"taskId":"t","x":{"a":1})", deep,
                                "\xEF\xBB\xBF{}"};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    // The expected reason is taken from the reader itself, so its wording can change without
    // breaking this test. The body must fail there too, or there would be no message to compare.
    const auto reason = core::json::parse(body);
    ASSERT_FALSE(reason.has_value());
    CommandArguments arguments("get_task", json(body));
    auto text = arguments.text("taskId");
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().text,
              "invalid args `taskId` for command `get_task`: the body is not valid JSON: " +
                  reason.error().message);
  }
}

TEST(CommandArguments, ALargeListIsNotBuiltUnlessItIsWalked) {
  // 4 MB of numbers: as a tree about 100 bytes a value, some 200 MB. Under a key no command
  // reads, or where a text is expected, it costs no more than a copy of its text.
  std::string numbers = "[";
  while (numbers.size() < 4'000'000) numbers += "0,";
  // The loop leaves a comma at the end, and this last 0 keeps the list valid. It comes to
  // 4,000,003 bytes and 2,000,001 values, and the body holds it twice, so a little over 8 MB.
  numbers += "0]";
  const std::string body =
      R"({"junk":)" + numbers + R"(,"taskId":)" + numbers + R"(,"ids":["a","b"],"note":"n"})";
  // In use: the heap's chunks and the large blocks mapped apart.
  const auto in_use = [] {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  // Taken after the body is built, so the body itself is not counted, only its copy and whatever
  // the arguments keep.
  const std::size_t before = in_use();
  CommandArguments arguments("get_task", json(body));
  EXPECT_EQ(arguments.optional_text("note").value(), std::optional<std::string>("n"));
  // A text is expected, so naming the value as a sequence is enough and its elements need not be
  // read.
  EXPECT_EQ(arguments.text("taskId").error().text,
            "invalid args `taskId` for command `get_task`: invalid type: sequence, expected a string");
  // Here the list is walked, but the first element already fails, so no list of two million
  // entries is built.
  EXPECT_EQ(arguments.text_list("junk").error().text,
            "invalid args `junk` for command `get_task`: invalid type: integer `0`, expected a string");
  // Measured while the arguments are still alive, so this includes what they hold after the three
  // lookups above.
  const std::size_t held = in_use() - before;
  // Twice the body, about 16 MB, leaves room for one copy and small extras. Trees for both lists
  // would take some 400 MB at the size given above.
  EXPECT_LT(held, 2 * body.size()) << held << " bytes held for a body of " << body.size();
  // Read after the measurement, and shows that a key behind both large lists is still found and
  // decoded.
  EXPECT_EQ(arguments.text_list("ids").value(), (std::vector<std::string>{"a", "b"}));
}

TEST(CommandArguments, ManagedStateErrorNamesKeyAndCommand) {
  CommandArguments arguments("main_startup_shell_ready", json("{}"));
  // Only the start of the text is pinned, so what follows the first sentence may change freely.
  EXPECT_TRUE(arguments.state_not_managed("state").text.starts_with(
      "state not managed for field `state` on command `main_startup_shell_ready`."));
}

}  // namespace
}  // namespace orvo::desktop::ipc
