/*
 * Holds two kinds of constants for one call: upper-case ASCII codes and the Chinese sentences that
 * go with them. Code that fails picks one of each and hands both to image_error, as inspect_image
 * does when neither decoder accepts a file. There are more sentences than codes, so sentences
 * without a code of their own have to be paired with one where the error is raised.
 */
#pragma once
// The codes and messages of the document-image commands. None of them
// records a diagnostic: image_error builds the command error directly.

#include <string_view>

#include "desktop/command_error.h"

namespace orvo::desktop::document_assets {

inline constexpr std::string_view kImageWindowForbidden = "IMAGE_WINDOW_FORBIDDEN";
inline constexpr std::string_view kInsertWindowForbiddenMessage = "当前窗口不能插入图片。";
inline constexpr std::string_view kReadWindowForbiddenMessage = "当前窗口不能读取图片。";
inline constexpr std::string_view kImagePathInvalid = "IMAGE_PATH_INVALID";
inline constexpr std::string_view kPickedPathInvalidMessage = "请选择本机图片文件。";
inline constexpr std::string_view kStoredPathInvalidMessage = "图片资源路径无效。";
inline constexpr std::string_view kImageReadFailed = "IMAGE_READ_FAILED";
inline constexpr std::string_view kImageReadFailedMessage = "无法读取所选图片。";
inline constexpr std::string_view kImageChangedMessage = "读取图片时文件发生了变化。";
inline constexpr std::string_view kImageFileInvalid = "IMAGE_FILE_INVALID";
// The 20 MB is written out by hand. kMaxImageFileBytes is 20 × 1024 × 1024 = 20'971'520, so a
// change to that limit needs this sentence changed too.
inline constexpr std::string_view kPickedFileInvalidMessage = "请选择不超过 20 MB 的普通图片文件。";
inline constexpr std::string_view kStoredFileInvalidMessage = "图片资源无效。";
inline constexpr std::string_view kImageFormatUnsupported = "IMAGE_FORMAT_UNSUPPORTED";
// inspect_image also answers with this for a PNG or JPEG that is damaged or over the size limits,
// because the decoders return no reason.
inline constexpr std::string_view kImageFormatUnsupportedMessage = "暂时只支持有效的 PNG 或 JPEG 图片。";
inline constexpr std::string_view kImageIdInvalid = "IMAGE_ID_INVALID";
inline constexpr std::string_view kImageIdInvalidMessage = "图片标识无效。";
inline constexpr std::string_view kImageNotFound = "IMAGE_NOT_FOUND";
inline constexpr std::string_view kImageNotFoundMessage = "图片资源已丢失。";
inline constexpr std::string_view kImageIntegrityFailed = "IMAGE_INTEGRITY_FAILED";
inline constexpr std::string_view kImageIntegrityFailedMessage = "图片资源校验失败。";
inline constexpr std::string_view kImageWriteFailed = "IMAGE_WRITE_FAILED";
inline constexpr std::string_view kImageRootFailedMessage = "无法准备图片存储目录。";
inline constexpr std::string_view kImageWriteFailedMessage = "无法保存图片资源。";
inline constexpr std::string_view kImageRevisionConflictMessage = "文档已发生变化，请重试插入图片。";
inline constexpr std::string_view kInsertPositionMissingMessage = "插入位置已不存在。";
inline constexpr std::string_view kInsertPositionChangedMessage = "插入位置已变化，请重试。";
inline constexpr std::string_view kInvalidImageBlock = "INVALID_IMAGE_BLOCK";
inline constexpr std::string_view kInvalidImageBlockMessage = "无法创建图片段落。";

// Both parameters have the same type, so swapped arguments still compile: the code goes first.
[[nodiscard]] inline CommandError image_error(std::string_view code, std::string_view message) {
  return CommandError::make(code, message);
}

}  // namespace orvo::desktop::document_assets
