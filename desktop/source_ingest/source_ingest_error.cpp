/*
 * Each error kind has a fixed Chinese message, and three of them append the stored text of the
 * reader or worker that failed; the limits are written out in the strings, so changing a limit
 * constant means changing its message too.
 */
#include "desktop/source_ingest/source_ingest_error.h"

namespace orvo::desktop::source_ingest {

std::string SourceIngestError::display_text() const {
  switch (kind) {
    case SourceIngestErrc::UnsupportedFormat:
      return "不支持的文件格式；请选择 PDF、DOCX、PPTX、TXT 或 Markdown";
    case SourceIngestErrc::FileTooLarge: return "文件超过 50 MiB 限制";
    case SourceIngestErrc::InvalidUtf8: return "文件不是有效的 UTF-8 文本";
    case SourceIngestErrc::ArchiveTooLarge: return "压缩文档展开后超过安全限制";
    case SourceIngestErrc::InvalidArchive: return "压缩文档结构无效：" + message;
    case SourceIngestErrc::InvalidXml: return "文档 XML 无效：" + message;
    case SourceIngestErrc::PdfExtraction: return "PDF 文本提取失败：" + message;
    case SourceIngestErrc::PdfTextLimit: return "PDF 提取文本超过 16 MiB 限制";
    case SourceIngestErrc::PdfPageLimit: return "PDF 页数超过 10000 页限制";
    case SourceIngestErrc::NoExtractableText: return "文件中没有可提取的文本";
  }
  // Reached only by a value that is no enumerator.
  return {};
}

}  // namespace orvo::desktop::source_ingest
