#include "desktop/platform/shell/script_dialogs.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>
#include <vector>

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

// Enter and Space choose the focused button. In every confirmation that is
// "取消", which answers no, left of the one that answers yes; an alert has its
// one button.
TEST(ScriptDialogs, EnterAndSpaceNeverConfirm) {
  struct Case {
    bool confirmation;
    std::string_view message;
    std::vector<ScriptDialogButton> buttons;
  };
  const Case cases[] = {
      {true, "仍有未保存或正在处理的本地内容，确定要关闭并放弃吗？", {{"取消", false}, {"关闭并放弃", true}}},
      {true,
       "删除当前账户在这台电脑上的 BYOK 配置和系统钥匙串中的 API Key？",
       {{"取消", false}, {"删除", true}}},
      {true, "另一个问题？", {{"取消", false}, {"确定", true}}},
      {false, "仍有未保存或正在处理的本地内容，确定要关闭并放弃吗？", {{"好的", true}}},
  };
  for (const Case& item : cases) {
    const ScriptDialogLayout layout = script_dialog_layout(item.confirmation, item.message);
    ASSERT_EQ(layout.buttons.size(), item.buttons.size()) << item.message;
    for (std::size_t i = 0; i < item.buttons.size(); ++i) {
      EXPECT_EQ(layout.buttons[i].label, item.buttons[i].label) << item.message;
      EXPECT_EQ(layout.buttons[i].confirms, item.buttons[i].confirms) << item.message;
    }
    ASSERT_LT(layout.focused, layout.buttons.size()) << item.message;
    if (item.confirmation) {
      EXPECT_EQ(layout.buttons[layout.focused].label, "取消") << item.message;
      EXPECT_FALSE(layout.buttons[layout.focused].confirms) << item.message;
    }
  }
}

}  // namespace
}  // namespace orvo::desktop::platform::shell
