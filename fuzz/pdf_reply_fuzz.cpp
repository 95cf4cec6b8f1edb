// The PDF worker's reply decoder: any bytes decode to pages, a limit or a
// message without fault, and decoded pages encode back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "desktop/source_ingest/pdf_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo::desktop::source_ingest;
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const PdfWorkerOutcome outcome = decode_pdf_worker_response(reply);
  if (const auto* pages = std::get_if<std::vector<ExtractedPdfPage>>(&outcome)) {
    if (encode_pdf_pages_reply(*pages) != reply) std::abort();
  } else if (size == 9 && std::holds_alternative<PdfTextLimitHit>(outcome)) {
    if (encode_pdf_status_reply(PdfReplyStatus::TextLimit) != reply) std::abort();
  } else if (size == 9 && std::holds_alternative<PdfPageLimitHit>(outcome)) {
    if (encode_pdf_status_reply(PdfReplyStatus::PageLimit) != reply) std::abort();
  }
  return 0;
}
