#pragma once
// The PDF worker's reply, the one thing it writes to standard output:
//   "ORVPDF01", a status byte (0 pages, 1 text budget, 2 page limit, 3 error),
//   then for 0 a page count and per page its number, length and UTF-8 text,
//   for 3 a message of at most 4,096 bytes; integers unsigned 32-bit
//   big-endian. The worker encodes it, the parent decodes it strictly. Pure;
//   any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvo::desktop::source_ingest {

inline constexpr std::string_view kPdfReplyMagic = "ORVPDF01";
inline constexpr std::size_t kMaxPdfPages = 10'000;
inline constexpr std::uint64_t kPdfTextBudget = 16'777'216;
inline constexpr std::size_t kMaxPdfErrorMessageBytes = 4'096;
// The largest reply accepted: the text budget, 8 bytes per page, 16 of frame.
inline constexpr std::size_t kMaxPdfReplyBytes = 16'857'232;

enum class PdfReplyStatus : std::uint8_t { Pages = 0, TextLimit = 1, PageLimit = 2, Error = 3 };

struct ExtractedPdfPage {
  std::uint32_t number = 0;  // as the extractor numbers pages, from 1
  std::string text;
  friend bool operator==(const ExtractedPdfPage&, const ExtractedPdfPage&) = default;
};

[[nodiscard]] std::string encode_pdf_pages_reply(const std::vector<ExtractedPdfPage>& pages);
[[nodiscard]] std::string encode_pdf_status_reply(PdfReplyStatus status);
// The message cut to at most 4,096 bytes on a character boundary.
[[nodiscard]] std::string encode_pdf_error_reply(std::string_view message);

// What a reply decodes to: the pages, or one of the failures.
struct PdfTextLimitHit {};
struct PdfPageLimitHit {};
using PdfWorkerOutcome =
    std::variant<std::vector<ExtractedPdfPage>, PdfTextLimitHit, PdfPageLimitHit, std::string>;

// Strict decoding of a reply; a std::string alternative is the message
// ("PDF 解析进程返回了无效协议", ..., or the worker's own).
[[nodiscard]] PdfWorkerOutcome decode_pdf_worker_response(std::string_view reply);

}  // namespace orvo::desktop::source_ingest
