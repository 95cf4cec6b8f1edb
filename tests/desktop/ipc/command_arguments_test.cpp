#include "desktop/ipc/command_arguments.h"

#include <gtest/gtest.h>

namespace orvo::desktop::ipc {
namespace {

using platform::shell::IpcBody;

IpcBody json(std::string text) { return IpcBody{IpcBody::Kind::Json, std::move(text)}; }

struct ArgumentCase {
  const char* name;
  IpcBody body;
  const char* key;
  enum class Kind { Text, Integer, Number, Boolean, TextList, OptionalText } kind;
  const char* expected_error;  // nullptr: decodes
};

std::optional<std::string> decode_error(const CommandArguments& arguments, const ArgumentCase& c) {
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
  };
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    CommandArguments arguments("get_task", c.body);
    std::optional<std::string> error = decode_error(arguments, c);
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
  const Row rows[] = {{json("{}"), false},
                      {json(R"({"replacement":null})"), false},
                      {json(R"({"replacement":{"kind":"paragraphBreak"}})"), true},
                      {json(R"({"replacement":0})"), true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body.bytes);
    CommandArguments arguments("cut_blocks", row.body);
    auto node = arguments.optional_value("replacement");
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(*node != nullptr, row.present);
  }
  CommandArguments raw("cut_blocks", IpcBody{IpcBody::Kind::Raw, "x"});
  auto refused = raw.optional_value("replacement");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().text,
      "invalid args `replacement` for command `cut_blocks`: command cut_blocks expected a value for key "
      "replacement but the IPC call used a bytes payload");
}

TEST(CommandArguments, ManagedStateErrorNamesKeyAndCommand) {
  CommandArguments arguments("main_startup_shell_ready", json("{}"));
  EXPECT_TRUE(arguments.state_not_managed("state").text.starts_with(
      "state not managed for field `state` on command `main_startup_shell_ready`."));
}

}  // namespace
}  // namespace orvo::desktop::ipc
