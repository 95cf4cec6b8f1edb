#pragma once
// The codes and user-facing messages of the workspace command bodies, in
// one place (store failures take theirs from desktop/storage_error_texts.h).

#include <string_view>

namespace orvo::desktop::workspace_commands {

inline constexpr std::string_view kMarkdownImportFailedCode = "MARKDOWN_IMPORT_FAILED";
// Without a closing full stop.
inline constexpr std::string_view kMarkdownImportFailedMessage = "Markdown 内容无法导入，请检查格式后重试";
inline constexpr std::string_view kBlockNotFoundCode = "BLOCK_NOT_FOUND";
inline constexpr std::string_view kBlockNotFoundMessage = "目标段落不存在";
inline constexpr std::string_view kInvalidMarkdownTableCode = "INVALID_MARKDOWN_TABLE";
inline constexpr std::string_view kInvalidMarkdownTableMessage = "表格结构不完整，请检查分隔行和列数";

}  // namespace orvo::desktop::workspace_commands
