#include "desktop/platform/shell/script_dialogs.h"

#include <gtest/gtest.h>

namespace orvo::desktop::platform::shell {
namespace {

// The confirming button says what confirming does for the page's own
// questions; a question the table does not know still gets a button.
TEST(ScriptDialogs, TheConfirmingButtonSaysWhatHappens) {
  struct Case {
    std::string_view message;
    std::string_view label;
  };
  const Case cases[] = {
      {"仍有未保存或正在处理的本地内容，确定要关闭并放弃吗？", "关闭并放弃"},
      {"删除当前账户在这台电脑上的 BYOK 配置和系统钥匙串中的 API Key？", "删除"},
      {"仍有未保存或正在处理的本地内容，确定要关闭并放弃吗", "确定"},
      {"", "确定"},
  };
  for (const Case& item : cases) EXPECT_EQ(confirm_button_label(item.message), item.label) << item.message;
}

}  // namespace
}  // namespace orvo::desktop::platform::shell
