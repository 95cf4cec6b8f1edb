// The worked example of docs/development.md ("Adding a command"), run as a
// test: a subsystem's command list with one command, its typed context, its
// texts and its handler, joined to the registry and called as a page would.
// The test also checks that the guide shows exactly this code.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/result.h"
#include "desktop/commands/body_limits.h"
#include "desktop/ipc/command_definition.h"
#include "desktop/ipc/command_table.h"
#include "tests/desktop/support/command_shell.h"
#include "tests/support/test_paths.h"

namespace orvo::desktop::commands::greeting {

// The managed state the command uses: registered with the shell at start-up.
class GreetingBook {
 public:
  void sign(std::string name) {
    std::lock_guard lock(m_mutex);
    m_names.push_back(std::move(name));
  }
  std::vector<std::string> names() {
    std::lock_guard lock(m_mutex);
    return m_names;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_names;
};

// [adding-a-command example]
// greeting_texts.h: the family's codes and user-facing texts, in one place.
namespace texts {
inline constexpr std::string_view kEmptyNameCode = "GREETING_NAME_EMPTY";
inline constexpr std::string_view kEmptyNameMessage = "请填写名字。";
}  // namespace texts

// greeting_commands.cpp: what the handler needs, resolved once per call.
struct GreetingContext {
  std::string_view window;
  GreetingBook& book;
};

ipc::ArgumentResult<GreetingContext> greeting_context(const ipc::CommandCall& call) {
  auto book = TRY(ipc::managed<GreetingBook>(call.shell, call.arguments, "book"));
  return GreetingContext{call.call.window_label, *book};
}

// Arguments: "name" (text), "title" (optional text). Answers the greeting.
ipc::CommandOutcome sign_greeting_book(const GreetingContext& context,
                                       const ipc::CommandArguments& arguments) {
  std::string name = TRY(arguments.text("name"));
  std::optional<std::string> title = TRY(arguments.optional_text("title"));
  if (name.empty())
    return std::unexpected(CommandError::make(texts::kEmptyNameCode, texts::kEmptyNameMessage));
  context.book.sign(name);
  std::string greeting = "hello " + (title ? *title + " " : "") + name + " in " + std::string(context.window);
  return nlohmann::json(greeting).dump();
}

// The family's one list: one line per command.
std::vector<ipc::CommandDefinition> greeting_commands() {
  return {
      {"sign_greeting_book", ipc::CommandKind::Synchronous, ipc::kMainWindow,
       ipc::with_context(greeting_context, sign_greeting_book), kTestBodyLimit},
  };
}
// [end of example]

namespace {

using platform::shell::IpcAnswer;

std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

TEST(AddingACommand, TheWorkedExampleAnswersAsAnyCommand) {
  auto book = std::make_shared<GreetingBook>();
  testing::CommandShell app(greeting_commands(), [&](platform::shell::Shell& shell) { shell.manage(book); });
  struct Case {
    const char* window;
    const char* arguments;
    IpcAnswer answer;
  };
  const Case cases[] = {
      {"main", R"({"name":"Ada"})", {true, json_string("hello Ada in main")}},
      {"main", R"({"title":"Dr","name":"Ada"})", {true, json_string("hello Dr Ada in main")}},
      {"main", R"({"name":"Ada","title":null})", {true, json_string("hello Ada in main")}},
      {"main",
       R"({})",
       {false, json_string("invalid args `name` for command `sign_greeting_book`: command sign_greeting_book "
                           "missing required key name")}},
      {"main",
       R"({"name":7})",
       {false, json_string("invalid args `name` for command `sign_greeting_book`: invalid type: integer `7`, "
                           "expected a string")}},
      {"main", R"({"name":""})", {false, R"({"code":"GREETING_NAME_EMPTY","message":"请填写名字。"})"}},
      {"quick-capture",
       R"({"name":"Ada"})",
       {false, json_string("Command sign_greeting_book not allowed by ACL")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(app.call("sign_greeting_book", c.arguments, c.window), c.answer);
  }
  EXPECT_EQ(book->names(), (std::vector<std::string>{"Ada", "Ada", "Ada"}));
}

TEST(AddingACommand, WithoutItsManagedStateTheCommandSaysSo) {
  testing::CommandShell app(greeting_commands());
  IpcAnswer answer = app.call("sign_greeting_book", R"({"name":"Ada"})");
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(
      answer.json.starts_with(R"("state not managed for field `book` on command `sign_greeting_book`.)"))
      << answer.json;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AddingACommand, TheGuideShowsExactlyThisExample) {
  std::string source =
      read_file(std::string(ORVO_SOURCE_DIR) + "/tests/desktop/commands/adding_a_command_test.cpp");
  std::string begin = "// [adding-a-command example]\n";
  std::string end = "// [end of example]\n";
  std::size_t from = source.find(begin);
  std::size_t to = source.find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  std::string example = source.substr(from + begin.size(), to - from - begin.size());
  std::string guide = read_file(std::string(ORVO_SOURCE_DIR) + "/docs/development.md");
  EXPECT_NE(guide.find("```cpp\n" + example + "```\n"), std::string::npos)
      << "docs/development.md must show the example between the markers of this file, unchanged";
}

}  // namespace
}  // namespace orvo::desktop::commands::greeting
