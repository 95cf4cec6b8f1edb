/*
 * Fills the invoke key and the record switch into the shell's bridge script and checks the
 * finished text, or the error that names what the asset lacks. Two tests use small fake bridges.
 * The third completes the bridge from the compiled asset table, so a change to the real script
 * that loses a placeholder or doubles the key's fails here.
 */
#include "desktop/platform/shell/ipc_bridge_script.h"

#include <gtest/gtest.h>

#include "desktop/config/embedded_assets.h"
#include "tests/desktop/support/fake_assets.h"

namespace orvo::desktop::platform::shell {
namespace {

TEST(IpcBridgeScript, WritesTheKeyAndTheRecordSwitchOverThePlaceholders) {
  testing::FakeAssets assets(
      testing::FakeAssets::Files{{"/shell/ipc-bridge.js", R"(install("@KEY@", JSON.parse("@RECORD@"));)"}});
  struct Case {
    bool record_sent;
    const char* expected;
  };
  // The switch is written as the bare word true or false; the quotes and the JSON.parse around it
  // belong to the script.
  for (const Case& c : {Case{true, R"(install("0f1e", JSON.parse("true"));)"},
                        Case{false, R"(install("0f1e", JSON.parse("false"));)"}}) {
    auto script = ipc_bridge_script(assets, "0f1e", c.record_sent);
    ASSERT_TRUE(script.has_value()) << script.error().message;
    EXPECT_EQ(*script, c.expected);
  }
}

TEST(IpcBridgeScript, RefusesABridgeItCannotComplete) {
  struct Case {
    const char* name;
    testing::FakeAssets::Files files;
    const char* message;
  };
  // Each row has a single fault, so the expected message does not depend on the order in which the
  // placeholders are checked.
  const Case cases[] = {
      {"no bridge", {{"/index.html", "<p>"}}, "the embedded front-end's /shell/ipc-bridge.js is missing"},
      {"no key placeholder",
       {{"/shell/ipc-bridge.js", "f(@RECORD@)"}},
       "the embedded front-end's /shell/ipc-bridge.js has no @KEY@ placeholder"},
      {"no record placeholder",
       {{"/shell/ipc-bridge.js", "f(\"@KEY@\")"}},
       "the embedded front-end's /shell/ipc-bridge.js has no @RECORD@ placeholder"},
      {"two key placeholders",
       {{"/shell/ipc-bridge.js", "f(\"@KEY@\", \"@KEY@\", @RECORD@)"}},
       "the embedded front-end's /shell/ipc-bridge.js has more than one @KEY@ placeholder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeAssets assets(c.files);
    auto script = ipc_bridge_script(assets, "0f1e", false);
    ASSERT_FALSE(script.has_value());
    EXPECT_EQ(script.error().code, ShellErrc::Platform);
    EXPECT_EQ(script.error().message, c.message);
  }
}

TEST(IpcBridgeScript, TheBuiltFrontEndCarriesACompletableBridge) {
  config::EmbeddedAssets assets(config::compiled_asset_table());
  auto script = ipc_bridge_script(assets, "00112233445566778899aabbccddeeff", true);
  ASSERT_TRUE(script.has_value()) << script.error().message;
  // The key is searched for with its quotes, which shows that it stands in the script as one whole
  // string literal.
  EXPECT_NE(script->find("\"00112233445566778899aabbccddeeff\""), std::string::npos);
  EXPECT_NE(script->find("__orvoIpc"), std::string::npos);
  EXPECT_NE(script->find("JSON.parse(\"true\")"), std::string::npos);
  // The header's own placeholder constants are used, so renaming one there without changing the
  // script cannot pass unnoticed.
  for (std::string_view placeholder : {kIpcBridgeKeyPlaceholder, kIpcBridgeRecordPlaceholder}) {
    EXPECT_EQ(script->find(placeholder), std::string::npos) << *script;
  }
}

}  // namespace
}  // namespace orvo::desktop::platform::shell
