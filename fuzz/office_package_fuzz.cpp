// DOCX and PPTX extraction (libzip and expat under our caps) and the XML
// paragraph reader on their own: any bytes give chunks or a coded error
// without fault, and every chunk keeps the chunk rules.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/source/source_chunking.h"
#include "desktop/source_ingest/office_package.h"

namespace {

using orvo::core::source::ExtractedChunk;

void check(const orvo::desktop::source_ingest::IngestResult<std::vector<ExtractedChunk>>& chunks) {
  if (!chunks) return;
  for (const ExtractedChunk& chunk : *chunks)
    if (chunk.text.size() > 4 * orvo::core::source::kMaxChunkCharacters) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo::desktop::source_ingest;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(extract_docx(bytes));
  check(extract_pptx(bytes));
  auto paragraphs = extract_xml_paragraphs(bytes, "pStyle");
  if (paragraphs)
    for (const XmlParagraph& paragraph : *paragraphs)
      if (paragraph.text.empty()) std::abort();
  return 0;
}
