/*
 * Pairs short ASCII codes with Chinese messages, and CommandError::make takes one of each. A code
 * can go with several messages: the code names the class of failure, the message the situation the
 * user is in. The views point at string literals, which live as long as the program, and inline
 * constexpr lets several source files include the header without clashing definitions.
 */
#pragma once
// The codes and user-facing messages of the block-editing commands, in one
// place. Store failures keep the texts of desktop/storage_error_texts.h.

#include <string_view>

namespace orvo::desktop::document_mutations::texts {

// The frame.
inline constexpr std::string_view kRevisionConflictCode = "REVISION_CONFLICT";
inline constexpr std::string_view kInvalidBlockCode = "INVALID_BLOCK";
// Handed to make_block for the second half of a split.
inline constexpr std::string_view kInvalidParagraphMessage = "段落内容无效，请调整后重试";
inline constexpr std::string_view kThematicBreakTextMessage = "分隔线不能包含正文";
inline constexpr std::string_view kTableByCommandMessage = "请通过表格命令创建表格";

// Blocks and positions.
inline constexpr std::string_view kBlockNotFoundCode = "BLOCK_NOT_FOUND";
inline constexpr std::string_view kBlockNotFoundMessage = "目标段落不存在";
// A merge reports this when the block is the first one or when the block above is not the one the
// request names.
inline constexpr std::string_view kStaleBlockPositionCode = "STALE_BLOCK_POSITION";
// Used for a changed previous block in a merge and for a changed anchor in the Mermaid insert.
inline constexpr std::string_view kStaleBlockHashCode = "STALE_BLOCK_HASH";
// Goes with both the stale position and the stale hash code, so the user reads the same text in
// either case.
inline constexpr std::string_view kPreviousBlockChangedMessage = "前一个段落已变化，请重试";
inline constexpr std::string_view kNewBlockInvalidMessage = "无法创建新段落，请重试";
// Paired with kBlockNotFoundCode when the anchor of a Mermaid insert is gone.
inline constexpr std::string_view kInsertAnchorMissingMessage = "插入位置已不存在";
inline constexpr std::string_view kInsertAnchorChangedMessage = "插入位置已变化，请重试";
inline constexpr std::string_view kMermaidInvalidMessage = "无法创建流程图，请重试";
// For a move whose target index is equal to or above the number of blocks.
inline constexpr std::string_view kInvalidBlockPositionCode = "INVALID_BLOCK_POSITION";
inline constexpr std::string_view kInvalidBlockPositionMessage = "目标位置超出文档范围";
// A move to the index the block already has is an error, not a silent success.
inline constexpr std::string_view kUnchangedBlockPositionCode = "UNCHANGED_BLOCK_POSITION";
inline constexpr std::string_view kUnchangedBlockPositionMessage = "段落已位于目标位置";

// Editor commands on a selection and the to-do checkbox.
inline constexpr std::string_view kInvalidEditorSelectionCode = "INVALID_EDITOR_SELECTION";
// Shares its code with kSelectionOutOfRangeMessage: one is for no entries, the other for entries
// that run past the end of the document.
inline constexpr std::string_view kEmptySelectionMessage = "没有可修改的所选内容";
inline constexpr std::string_view kSelectionOutOfRangeMessage = "所选段落范围无效，请重新选择";
inline constexpr std::string_view kStaleEditorSelectionCode = "STALE_EDITOR_SELECTION";
inline constexpr std::string_view kStaleEditorSelectionMessage = "所选段落已变化，未执行格式修改";
// Shared by the three messages below on kinds that a command cannot take.
inline constexpr std::string_view kUnsupportedEditorSelectionCode = "UNSUPPORTED_EDITOR_SELECTION";
inline constexpr std::string_view kTableSelectedMessage = "表格与普通段落不能一起转换样式";
inline constexpr std::string_view kInlineFormatOnCodeMessage = "代码块或分隔线不能应用行内格式";
inline constexpr std::string_view kMergeTableOrBreakMessage = "表格或分隔线不能合并为代码块";
// Serves both a conversion to an insert-only kind and a checkbox change on a block that is not a
// to-do.
inline constexpr std::string_view kInvalidBlockKindCode = "INVALID_BLOCK_KIND";
inline constexpr std::string_view kInsertOnlyKindMessage = "该 Markdown 类型只能通过插入命令创建";
inline constexpr std::string_view kTodoOnlyMessage = "只有待办段落可以切换完成状态";
// Given for a selection with a non-list block and for an indent step other than 1 or -1.
inline constexpr std::string_view kInvalidListSelectionCode = "INVALID_LIST_SELECTION";
inline constexpr std::string_view kInvalidListSelectionMessage = "只有列表内容可以调整层级";
inline constexpr std::string_view kInvalidImageLayoutCode = "INVALID_IMAGE_LAYOUT";
inline constexpr std::string_view kInvalidImageLayoutMessage = "图片布局参数无效";
// For an editor command that yields no operations.
inline constexpr std::string_view kUnchangedEditorSelectionCode = "UNCHANGED_EDITOR_SELECTION";
inline constexpr std::string_view kUnchangedEditorSelectionMessage = "所选内容已经是目标格式";

// Cut and paste.
inline constexpr std::string_view kInvalidBlockRangeCode = "INVALID_BLOCK_RANGE";
inline constexpr std::string_view kInvalidBlockRangeMessage = "文档选区无效，请重新选择";
inline constexpr std::string_view kBlockRangeOrderMessage = "文档选区顺序无效，请重新选择";
inline constexpr std::string_view kStaleBlockRangeCode = "STALE_BLOCK_RANGE";
// Says that the cut was not carried out, so the wording fits cutting alone.
inline constexpr std::string_view kStaleBlockRangeMessage = "所选段落已变化，未执行剪切";
inline constexpr std::string_view kInvalidAtomicBlockRangeCode = "INVALID_ATOMIC_BLOCK_RANGE";
inline constexpr std::string_view kInvalidAtomicBlockRangeMessage = "表格、分隔线或附件必须作为完整内容选择";
inline constexpr std::string_view kMarkdownPasteFailedCode = "MARKDOWN_PASTE_FAILED";
inline constexpr std::string_view kMarkdownPasteFailedMessage = "Markdown 内容无法粘贴，请检查格式后重试";
inline constexpr std::string_view kEmptyMarkdownCode = "EMPTY_MARKDOWN";
inline constexpr std::string_view kEmptyMarkdownMessage = "没有可粘贴的 Markdown 内容";
inline constexpr std::string_view kParagraphBreakInvalidMessage = "换段后的段落内容无效，请重试";
inline constexpr std::string_view kPastedTailInvalidMessage = "粘贴后的段落内容无效，请重试";

}  // namespace orvo::desktop::document_mutations::texts
