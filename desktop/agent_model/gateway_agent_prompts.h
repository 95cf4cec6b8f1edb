#pragma once
// The fixed system prompts of the block-generation and document-composition
// model calls.

#include <string_view>

namespace orvo::desktop::agent_model {

extern const std::string_view kBlockGenerationPrompt;      // 820 bytes
extern const std::string_view kDocumentCompositionPrompt;  // 958 bytes

}  // namespace orvo::desktop::agent_model
