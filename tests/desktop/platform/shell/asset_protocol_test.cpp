/*
 * Turns request paths into answers through AssetProtocol and checks the body, content type and
 * policy that come back. The protocol tests share three fake assets and one configured policy, and
 * each builds its own protocol over them. The last test reads the compiled asset table instead, so
 * a build without the embedded page fails here.
 */
#include "desktop/platform/shell/asset_protocol.h"

#include <gtest/gtest.h>

#include "desktop/config/embedded_assets.h"
#include "tests/desktop/support/fake_assets.h"

namespace orvo::desktop::platform::shell {
namespace {

// A page, one page script and one of the shell's own scripts.
testing::FakeAssets sample_assets() {
  // The two hash lists end up in the page's script-src after 'self', in this order.
  return testing::FakeAssets({{"/index.html", "<style nonce=\"__ORVO_STYLE_NONCE__\"></style>"},
                              {"/assets/app.js", "run()"},
                              {"/shell/ipc-bridge.js", "bridge()"}},
                             {"'sha256-app'"}, {"'sha256-boot'"});
}

TEST(AssetProtocol, EveryUnknownAddressEndsAtThePage) {
  testing::FakeAssets assets = sample_assets();
  AssetProtocol protocol(assets, "default-src 'self'; style-src 'self' 'unsafe-inline'");
  // "/shell/ipc-bridge.js" is in the table and still gets the page: a request never receives the
  // shell's own script. An address without its leading slash and the empty one get it too.
  for (const char* path : {"", "/", "index.html", "/index.html", "/assets/missing.js", "/index",
                           "/shell/ipc-bridge.js", "/shell"}) {
    SCOPED_TRACE(path);
    auto answer = protocol.respond(path);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->key, "/index.html");
    EXPECT_EQ(answer->content_type, "text/html");
    EXPECT_TRUE(answer->content_security_policy.has_value());
  }
  auto script = protocol.respond("/assets/app.js");
  EXPECT_EQ(script->body, "run()");
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_FALSE(script->content_security_policy.has_value());
}

// The page's style elements get a fresh nonce per load, but style-src keeps
// only the configured sources: a nonce there would disable 'unsafe-inline'.
TEST(AssetProtocol, EachPageLoadGetsItsOwnStyleNonceButStyleSrcKeepsUnsafeInline) {
  testing::FakeAssets assets = sample_assets();
  AssetProtocol protocol(assets, "default-src 'self'; style-src 'self' 'unsafe-inline'");
  auto first = protocol.respond("/");
  auto second = protocol.respond("/");
  // Seven is the length of `nonce="`, so the 32 characters start right after the quote. A shorter
  // nonce would pull the closing quote in, and an unfilled placeholder its underscores; both fail
  // the hex check.
  std::string nonce = first->body.substr(first->body.find("nonce=\"") + 7, 32);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(
      first->content_security_policy,
      "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-app' 'sha256-boot'");
  EXPECT_NE(first->body, second->body);
}

TEST(EmbeddedAssets, TheBuiltTableServesThePage) {
  config::EmbeddedAssets assets(config::compiled_asset_table());
  auto page = assets.get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("<title>Orvo Plen</title>"), std::string::npos);
  EXPECT_EQ(assets.page_hashes("/index.html").size(), 1u);
  EXPECT_FALSE(assets.get("/nothing").has_value());
}

}  // namespace
}  // namespace orvo::desktop::platform::shell
