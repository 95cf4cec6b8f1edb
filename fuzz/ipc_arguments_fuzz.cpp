// Fuzz target for the reader of an IPC call's body: the first byte chooses a
// JSON or a raw body, the rest is the body. Every accessor must answer a
// value or the error text the page receives, never fail otherwise; a JSON
// object's members, read one at a time, must be what the whole tree holds.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json_reader.h"
#include "desktop/ipc/command_arguments.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "ipc_arguments_fuzz: %s\n", what);
  std::abort();
}

template <class Result>
void expect_answer(const Result& result) {
  if (!result && result.error().text.empty()) fail("an argument error without a text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvo::desktop::ipc::CommandArguments;
  using orvo::desktop::platform::shell::IpcBody;
  if (size == 0) return 0;
  const IpcBody body{(data[0] & 1) != 0 ? IpcBody::Kind::Raw : IpcBody::Kind::Json,
                     std::string(reinterpret_cast<const char*>(data + 1), size - 1)};
  const CommandArguments arguments("fuzz_command", body);
  for (std::string_view key : {"documentId", "title", "limit", "value", "paths", ""}) {
    expect_answer(arguments.text(key));
    expect_answer(arguments.optional_text(key));
    expect_answer(arguments.integer(key));
    expect_answer(arguments.size(key));
    expect_answer(arguments.number(key));
    expect_answer(arguments.boolean(key));
    expect_answer(arguments.text_list(key));
    expect_answer(arguments.value(key));
    expect_answer(arguments.optional_value(key));
  }
  if (body.kind != IpcBody::Kind::Json) return 0;
  const auto tree = orvo::core::json::parse(body.bytes);
  if (!tree || tree->type != orvo::core::json::NodeType::Object) return 0;
  for (const orvo::core::json::Member& member : tree->members) {
    // The later of a key given twice is the one read.
    const orvo::core::json::Node* expected = nullptr;
    for (const orvo::core::json::Member& other : tree->members) {
      if (other.key == member.key) expected = &other.value;
    }
    if (expected->type == orvo::core::json::NodeType::Array) {
      // Read text by text, a list ends at its first element that is not a text, as the tree says.
      const auto texts = arguments.text_list(member.key);
      std::vector<std::string> tree_texts;
      bool all_texts = true;
      for (const orvo::core::json::Node& element : expected->elements) {
        if (element.type != orvo::core::json::NodeType::String) {
          all_texts = false;
          break;
        }
        tree_texts.push_back(element.text);
      }
      if (texts.has_value() != all_texts || (all_texts && *texts != tree_texts)) {
        fail("a list's texts read alone differ from the tree's");
      }
    }
    const auto read = arguments.value(member.key);
    if (!read) fail("a member of a valid object was not read");
    if (orvo::core::json::to_value(**read) != orvo::core::json::to_value(*expected)) {
      fail("a member read alone differs from the tree's");
    }
  }
  return 0;
}
