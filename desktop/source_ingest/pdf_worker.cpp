#include "desktop/source_ingest/pdf_worker.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>

#include "core/text/utf8.h"

namespace orvo::desktop::source_ingest {
namespace {

// Poppler reports its errors through one process-wide hook; the worker is a
// process of its own, so the last message is simply kept here.
std::string g_last_poppler_message;

void keep_poppler_message(const std::string& message, void*) { g_last_poppler_message = message; }

std::string reader_text(std::string_view fallback) {
  if (g_last_poppler_message.empty()) return std::string(fallback);
  return std::string(fallback) + ": " + g_last_poppler_message;
}

// UTF-16 to UTF-8 without iconv (ustring::to_utf8 opens a converter per
// call, which dominated the worker's time); an unpaired surrogate becomes
// U+FFFD.
std::string utf8_of(const poppler::ustring& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      unit = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      unit = 0xFFFD;
    }
    core::text::append_utf8(out, unit);
  }
  return out;
}

// Feeds one page's words into the sink: one begin-word per text box, and for
// each character its box as the translation of a matrix scaled by nothing
// (so the font size is the glyph's size) and its width in font-size units.
std::expected<void, std::string> output_page(BoundedPdfTextOutput& sink, const poppler::page& page,
                                             double page_height) {
  for (const poppler::text_box& box : page.text_list(poppler::page::text_list_include_font)) {
    sink.begin_word();
    const std::string utf8 = utf8_of(box.text());
    const std::string_view text(utf8);
    const poppler::rectf word = box.bbox();
    double font_size = box.get_font_size();
    if (!(font_size > 0)) font_size = word.height() > 0 ? word.height() : 1.0;
    std::size_t offset = 0;
    std::size_t index = 0;
    while (offset < text.size()) {
      const auto decoded = core::text::decode_utf8_at(text, offset);
      const std::size_t length = decoded ? decoded->length : 1;
      poppler::rectf glyph = box.char_bbox(index);
      if (glyph.width() == 0 && glyph.height() == 0 && glyph.x() == 0 && glyph.y() == 0) glyph = word;
      BoundedPdfTextOutput::Matrix matrix;
      matrix.e = glyph.left();
      matrix.f = page_height - glyph.bottom();
      const std::string_view character =
          decoded ? text.substr(offset, length) : std::string_view("\xEF\xBF\xBD");
      if (auto written = sink.output_character(matrix, glyph.width() / font_size, 0, font_size, character);
          !written)
        return written;
      offset += length;
      ++index;
    }
  }
  return {};
}

}  // namespace

void BoundedPdfTextOutput::begin_page(std::uint32_t number, Box media_box) {
  m_pages.push_back(ExtractedPdfPage{number, {}});
  m_flip = Matrix{1, 0, 0, -1, 0, media_box.y2 - media_box.y1};
  m_last_end = 100000.0;
  m_last_y = 0.0;
  m_word_start = false;
}

std::expected<void, std::string> BoundedPdfTextOutput::append(std::string_view text) {
  const std::uint64_t added = text.size();
  if (added > std::numeric_limits<std::uint64_t>::max() - m_used || m_used + added > m_limit) {
    m_limit_hit = true;
    return std::unexpected(std::string("PDF extracted-text budget exceeded"));
  }
  if (m_pages.empty()) return std::unexpected(std::string("PDF emitted text before beginning a page"));
  m_pages.back().text.append(text);
  m_used += added;
  return {};
}

std::expected<void, std::string> BoundedPdfTextOutput::output_character(const Matrix& matrix, double width,
                                                                        double, double font_size,
                                                                        std::string_view text) {
  const double x = matrix.e * m_flip.a + matrix.f * m_flip.c + m_flip.e;
  const double y = matrix.e * m_flip.b + matrix.f * m_flip.d + m_flip.f;
  const double size =
      std::sqrt(std::fabs(((matrix.a + matrix.c) * font_size) * ((matrix.b + matrix.d) * font_size)));
  if (m_word_start) {
    const double rise = std::fabs(y - m_last_y);
    if (rise > 1.5 * size) {
      if (auto done = append("\n"); !done) return done;
    }
    if (m_last_end > x && rise > 0.5 * size) {
      if (auto done = append("\n"); !done) return done;
    }
    if (x > m_last_end + 0.1 * size) {
      if (auto done = append(" "); !done) return done;
    }
  }
  if (auto done = append(text); !done) return done;
  m_word_start = false;
  m_last_y = y;
  m_last_end = x + width * size;
  return {};
}

std::string pdf_worker_reply(std::string_view pdf) {
  if (pdf.size() > kMaxPdfInputBytes) return encode_pdf_error_reply("PDF 文件超过 50 MiB 限制");
  g_last_poppler_message.clear();
  poppler::set_debug_error_function(keep_poppler_message, nullptr);
  try {
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
    if (!document) return encode_pdf_error_reply(reader_text("the PDF document could not be loaded"));
    if (document->is_locked() && document->unlock("", ""))
      return encode_pdf_error_reply(reader_text("the PDF document is encrypted and needs a password"));
    const int count = document->pages();
    if (count < 0) return encode_pdf_error_reply(reader_text("the PDF document has no readable page map"));
    if (static_cast<std::size_t>(count) > kMaxPdfPages)
      return encode_pdf_status_reply(PdfReplyStatus::PageLimit);
    BoundedPdfTextOutput sink;
    for (int index = 0; index < count; ++index) {
      std::unique_ptr<poppler::page> page(document->create_page(index));
      if (!page)
        return encode_pdf_error_reply(
            reader_text("page " + std::to_string(index + 1) + " could not be read"));
      const poppler::rectf media = page->page_rect(poppler::media_box);
      sink.begin_page(static_cast<std::uint32_t>(index + 1),
                      {media.left(), media.top(), media.right(), media.bottom()});
      if (auto written = output_page(sink, *page, media.height()); !written) {
        if (sink.limit_hit()) return encode_pdf_status_reply(PdfReplyStatus::TextLimit);
        return encode_pdf_error_reply(written.error());
      }
    }
    return encode_pdf_pages_reply(sink.pages());
  } catch (const std::exception& error) {
    return encode_pdf_error_reply(error.what());
  }
}

int run_pdf_worker() {
  std::string input;
  std::string reply;
  bool read_failed = false;
  while (input.size() <= kMaxPdfInputBytes) {
    const std::size_t old_size = input.size();
    const std::size_t step = std::min<std::size_t>(1 << 20, kMaxPdfInputBytes + 1 - old_size);
    input.resize(old_size + step);
    const ssize_t got = ::read(STDIN_FILENO, input.data() + old_size, step);
    if (got < 0 && errno == EINTR) {
      input.resize(old_size);
      continue;
    }
    if (got < 0) {
      reply = encode_pdf_error_reply(std::string("读取 PDF worker 输入失败：") + std::strerror(errno));
      read_failed = true;
      break;
    }
    input.resize(old_size + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  if (!read_failed) reply = pdf_worker_reply(input);
  std::size_t written = 0;
  while (written < reply.size()) {
    const ssize_t put = ::write(STDOUT_FILENO, reply.data() + written, reply.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return 1;
    written += static_cast<std::size_t>(put);
  }
  return 0;
}

}  // namespace orvo::desktop::source_ingest
