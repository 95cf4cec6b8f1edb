/*
 * Builds and parses the byte frames that carry extracted PDF pages, a limit status or an error
 * message between two processes. The encoders share one head, magic plus status byte, and append
 * big-endian integers and raw text to it. The decoder checks that head, branches on the status,
 * then walks the rest with a cursor whose bounds are tested before each read. Malformed input
 * comes back as a message in the outcome.
 */
#include "desktop/source_ingest/pdf_reply.h"

#include <algorithm>
#include <expected>
#include <limits>

#include "core/text/utf8.h"

namespace orvo::desktop::source_ingest {
namespace {

void put_u32(std::string& out, std::uint32_t value) {
  out += static_cast<char>((value >> 24) & 0xFF);
  out += static_cast<char>((value >> 16) & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
  out += static_cast<char>(value & 0xFF);
}

std::string reply_head(PdfReplyStatus status) {
  std::string out(kPdfReplyMagic);
  out += static_cast<char>(status);
  return out;
}

struct Cursor {
  std::string_view reply;
  // Starts just past the 8 magic bytes and the status byte, so the decoder must have checked for 9
  // bytes first.
  std::size_t offset = 9;
};

std::expected<std::uint32_t, std::string> take_worker_u32(Cursor& cursor) {
  if (cursor.offset > std::numeric_limits<std::size_t>::max() - 4)
    return std::unexpected("PDF 解析响应长度溢出");
  if (cursor.reply.size() < cursor.offset + 4) return std::unexpected("PDF 解析响应不完整");
  std::uint32_t value = 0;
  // The unsigned cast keeps bytes from 0x80 up from sign-extending into the higher bits; 00 00 01
  // 02 gives 258.
  for (std::size_t i = 0; i < 4; ++i)
    value = (value << 8) | static_cast<unsigned char>(cursor.reply[cursor.offset + i]);
  cursor.offset += 4;
  return value;
}

}  // namespace

std::string encode_pdf_pages_reply(const std::vector<ExtractedPdfPage>& pages) {
  // The 5 is the status byte plus the page count; each page then adds 8 for its number and length.
  std::size_t total = kPdfReplyMagic.size() + 5;
  for (const ExtractedPdfPage& page : pages) total += 8 + page.text.size();
  std::string out = reply_head(PdfReplyStatus::Pages);
  out.reserve(total);
  put_u32(out, static_cast<std::uint32_t>(pages.size()));
  for (const ExtractedPdfPage& page : pages) {
    put_u32(out, page.number);
    put_u32(out, static_cast<std::uint32_t>(page.text.size()));
    out += page.text;
  }
  return out;
}

std::string encode_pdf_status_reply(PdfReplyStatus status) { return reply_head(status); }

std::string encode_pdf_error_reply(std::string_view message) {
  // A three-byte character at 4095 to 4097 moves the cut from 4096 to 4095; a split character
  // would make the decoder refuse the whole message as invalid UTF-8.
  std::size_t cut = std::min(message.size(), kMaxPdfErrorMessageBytes);
  // Back to the start of the character the cut falls into.
  while (cut > 0 && cut < message.size() && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  std::string_view kept = message.substr(0, cut);
  std::string out = reply_head(PdfReplyStatus::Error);
  put_u32(out, static_cast<std::uint32_t>(kept.size()));
  out += kept;
  return out;
}

PdfWorkerOutcome decode_pdf_worker_response(std::string_view reply) {
  if (reply.size() < 9 || reply.substr(0, 8) != kPdfReplyMagic)
    return std::string("PDF 解析进程返回了无效协议");
  const auto status = static_cast<unsigned char>(reply[8]);
  if (status > 3) return std::string("PDF 解析进程返回了未知状态");
  if (status == 1 || status == 2) {
    if (reply.size() != 9) return std::string("PDF 解析限制响应包含多余数据");
    if (status == 1) return PdfTextLimitHit{};
    return PdfPageLimitHit{};
  }
  Cursor cursor{reply};
  if (status == 3) {
    auto length = take_worker_u32(cursor);
    if (!length) return std::move(length).error();
    if (*length > std::numeric_limits<std::size_t>::max() - cursor.offset)
      return std::string("PDF 解析错误响应长度溢出");
    const std::string_view message = reply.substr(cursor.offset);
    // Equality refuses both a truncated message and trailing bytes: length 5 needs a reply of
    // exactly 18 bytes.
    if (cursor.offset + *length != reply.size() || !core::text::is_valid_utf8(message))
      return std::string("PDF 解析错误响应无效");
    return std::string(message);
  }
  auto count = take_worker_u32(cursor);
  if (!count) return std::move(count).error();
  // Tested before the reserve, so a corrupt count cannot request a huge allocation.
  if (*count > kMaxPdfPages) return PdfPageLimitHit{};
  std::vector<ExtractedPdfPage> pages;
  pages.reserve(*count);
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto number = take_worker_u32(cursor);
    if (!number) return std::move(number).error();
    auto length = take_worker_u32(cursor);
    if (!length) return std::move(length).error();
    // The 64-bit sum cannot wrap, as the loop ends once it passes the budget, before that page's
    // text is copied.
    total += *length;
    if (total > kPdfTextBudget) return PdfTextLimitHit{};
    if (*length > std::numeric_limits<std::size_t>::max() - cursor.offset)
      return std::string("PDF 解析响应长度溢出");
    if (cursor.offset + *length > reply.size()) return std::string("PDF 解析响应不完整");
    const std::string_view text = reply.substr(cursor.offset, *length);
    if (!core::text::is_valid_utf8(text)) return std::string("PDF 解析响应不是 UTF-8");
    pages.push_back(ExtractedPdfPage{*number, std::string(text)});
    cursor.offset += *length;
  }
  // A zero count skips the loop, so a 13-byte reply decodes to an empty page list.
  if (cursor.offset != reply.size()) return std::string("PDF 解析响应包含多余数据");
  return pages;
}

}  // namespace orvo::desktop::source_ingest
