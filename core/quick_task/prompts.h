#pragma once
// The fixed system prompts of the quick-task model requests.

#include <string_view>

namespace orvo::core::quick_task {

extern const std::string_view kConversationPrompt;  // 814 bytes
extern const std::string_view kIntentPrompt;        // 1,659 bytes

}  // namespace orvo::core::quick_task
