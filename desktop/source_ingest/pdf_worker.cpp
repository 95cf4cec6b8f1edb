#include "desktop/source_ingest/pdf_worker.h"

#include <Catalog.h>
#include <Error.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Page.h>
#include <Stream.h>
#include <TextOutputDev.h>
#include <goo/GooString.h>
#include <malloc.h>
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

void keep_poppler_message(ErrorCategory, Goffset position, const char* message) {
  g_last_poppler_message = position >= 0 ? "error (" + std::to_string(position) + "): " : "error: ";
  g_last_poppler_message += message;
}

std::string reader_text(std::string_view fallback) {
  if (g_last_poppler_message.empty()) return std::string(fallback);
  return std::string(fallback) + ": " + g_last_poppler_message;
}

// A box kept as a corner plus a size, the way the page geometry has always
// been measured here: the far corner is recomputed from the size, so widths
// and edges round exactly as they did.
struct SizedBox {
  double left = 0, top = 0, right = 0, bottom = 0;
  static SizedBox of_corners(double x1, double y1, double x2, double y2) {
    const double width = x2 - x1;
    const double height = y2 - y1;
    return {x1, y1, x1 + width, y1 + height};
  }
  double width() const { return right - left; }
  double height() const { return bottom - top; }
  bool is_zero() const { return width() == 0 && height() == 0 && left == 0 && top == 0; }
};

// Whether a word's text goes on past this character: a NUL or a surrogate
// code point ends it (neither has a place in UTF-8 text); a code point above
// U+10FFFF has no UTF-8 form and is left out.
bool ends_word(Unicode unit) { return unit == 0 || (unit >= 0xD800 && unit <= 0xDFFF); }

// A glyph's matrix on the page as shown (y up, `page_height` high): its
// baseline's direction by the quarter turn poppler gives its word (0 left to
// right, 1 top to bottom, 2 right to left, 3 bottom to top) and its origin,
// where the baseline begins; the advance is the box's extent along the
// baseline.
struct PlacedGlyph {
  BoundedPdfTextOutput::Matrix matrix;
  double advance = 0;
};

PlacedGlyph placed_glyph(int rotation, const SizedBox& glyph, double page_height) {
  PlacedGlyph placed;
  BoundedPdfTextOutput::Matrix& m = placed.matrix;
  switch (rotation) {
    case 1:
      m = {0, -1, 1, 0, glyph.left, page_height - glyph.top};
      placed.advance = glyph.height();
      break;
    case 2:
      m = {-1, 0, 0, -1, glyph.right, page_height - glyph.top};
      placed.advance = glyph.width();
      break;
    case 3:
      m = {0, 1, -1, 0, glyph.right, page_height - glyph.bottom};
      placed.advance = glyph.height();
      break;
    default:
      m = {1, 0, 0, 1, glyph.left, page_height - glyph.bottom};
      placed.advance = glyph.width();
      break;
  }
  return placed;
}

// Feeds one page's words into the sink: one begin-word per word, and for each
// character its box as the origin of a matrix turned as its word runs and
// scaled by nothing (so the font size is the glyph's size), and its advance
// in font-size units. Boxes are in poppler's device space: the page as shown,
// top-down, `page_height` high.
std::expected<void, std::string> output_words(BoundedPdfTextOutput& sink, TextWordList& words,
                                              double page_height) {
  std::string character;
  for (int w = 0; w < words.getLength(); ++w) {
    const TextWord& word = *words.get(w);
    sink.begin_word();
    double x1, y1, x2, y2;
    word.getBBox(&x1, &y1, &x2, &y2);
    const SizedBox box = SizedBox::of_corners(x1, y1, x2, y2);
    double font_size = word.getFontSize();
    if (!(font_size > 0)) {
      const double thickness = word.getRotation() % 2 == 0 ? box.height() : box.width();
      font_size = thickness > 0 ? thickness : 1.0;
    }
    int written_index = 0;
    for (int index = 0; index < word.getLength(); ++index) {
      const Unicode unit = *word.getChar(index);
      if (ends_word(unit)) break;
      if (unit > 0x10FFFF) continue;
      word.getCharBBox(written_index, &x1, &y1, &x2, &y2);
      SizedBox glyph = SizedBox::of_corners(x1, y1, x2, y2);
      if (glyph.is_zero()) glyph = box;
      const PlacedGlyph placed = placed_glyph(word.getRotation(), glyph, page_height);
      character.clear();
      core::text::append_utf8(character, static_cast<char32_t>(unit));
      if (auto written =
              sink.output_character(placed.matrix, placed.advance / font_size, 0, font_size, character);
          !written)
        return written;
      ++written_index;
    }
  }
  return {};
}

// The box the words are measured in: the crop box, its sides swapped when
// the page is shown turned by a quarter (poppler applies a /Rotate of 90,
// 180 or 270 and shows any other value unturned).
SizedBox shown_box(const Page& page) {
  const PDFRectangle& crop = *page.getCropBox();
  const SizedBox box = SizedBox::of_corners(crop.x1, crop.y1, crop.x2, crop.y2);
  if (page.getRotate() != 90 && page.getRotate() != 270) return box;
  return SizedBox::of_corners(0, 0, box.height(), box.width());
}

// Poppler's settings (encodings, tables of names) are built once per process;
// a worker started ahead builds them before its input arrives.
void make_poppler_globals() {
  if (!globalParams) globalParams = std::make_unique<GlobalParams>();
}

// Poppler's text output allocates and frees a few small objects per glyph and
// a short-lived process never gives memory back, so the worker trades glibc's
// fast bins (whose merging ran on every larger request) and its trimming for
// speed: about a tenth of an extraction's processor time. Buffers up to 32 MiB
// stay below the mmap threshold, so they are reused rather than mapped anew.
void tune_worker_allocator() {
  (void)::mallopt(M_MXFAST, 0);
  (void)::mallopt(M_TOP_PAD, 64 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  (void)::mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

}  // namespace

void BoundedPdfTextOutput::begin_page(std::uint32_t number, Box page_box) {
  m_pages.push_back(ExtractedPdfPage{number, {}});
  m_page_width = page_box.x2 - page_box.x1;
  m_page_height = page_box.y2 - page_box.y1;
  m_flip = Matrix{1, 0, 0, -1, 0, m_page_height};
  m_last_end = 100000.0;
  m_last_y = 0.0;
  m_word_start = false;
}

std::pair<double, double> BoundedPdfTextOutput::upright_position(const Matrix& matrix, double x,
                                                                 double y) const {
  // The baseline's direction on the page (top-down), to the nearest quarter
  // turn; a degenerate matrix counts as upright.
  const double along_x = matrix.a * m_flip.a + matrix.b * m_flip.c;
  const double along_y = matrix.a * m_flip.b + matrix.b * m_flip.d;
  if (std::fabs(along_x) >= std::fabs(along_y)) {
    if (!(along_x < 0)) return {x, y};             // left to right
    return {m_page_width - x, m_page_height - y};  // upside down
  }
  if (along_y > 0) return {y, m_page_width - x};  // top to bottom: lines step leftwards
  return {m_page_height - y, x};                  // bottom to top: lines step rightwards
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
  const double page_x = matrix.e * m_flip.a + matrix.f * m_flip.c + m_flip.e;
  const double page_y = matrix.e * m_flip.b + matrix.f * m_flip.d + m_flip.f;
  const auto [x, y] = upright_position(matrix, page_x, page_y);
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
    // A word that starts left of where the last glyph ended, on the same
    // line, is a new word all the same: table cells and columns come in an
    // order that steps back along a line, and "3.4" then "4.9" must not
    // read as "3.44.9". The first word of a page has no glyph before it.
    if (m_last_end > x && rise <= 0.5 * size && !m_pages.empty() && !m_pages.back().text.empty()) {
      if (auto done = append(" "); !done) return done;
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
  make_poppler_globals();
  setErrorCallback(keep_poppler_message);
  // Too short to hold a header and a trailer: refused before poppler sees it.
  if (pdf.size() < 10) return encode_pdf_error_reply("the PDF document could not be loaded");
  try {
    // The stream reads the caller's bytes in place; the document owns only the stream.
    PDFDoc document(new MemStream(pdf.data(), 0, static_cast<Goffset>(pdf.size()), Object(objNull)),
                    GooString(), GooString());
    if (!document.isOk()) {
      if (document.getErrorCode() == errEncrypted)
        return encode_pdf_error_reply(reader_text("the PDF document is encrypted and needs a password"));
      return encode_pdf_error_reply(reader_text("the PDF document could not be loaded"));
    }
    const int count = document.getNumPages();
    if (count < 0) return encode_pdf_error_reply(reader_text("the PDF document has no readable page map"));
    if (static_cast<std::size_t>(count) > kMaxPdfPages)
      return encode_pdf_status_reply(PdfReplyStatus::PageLimit);
    BoundedPdfTextOutput sink;
    for (int index = 0; index < count; ++index) {
      const Page* page = document.getCatalog()->getPage(index + 1);
      if (!page)
        return encode_pdf_error_reply(
            reader_text("page " + std::to_string(index + 1) + " could not be read"));
      // Words in the order the page draws them (poppler's raw order, which
      // `pdftotext -raw` reads too), from the crop box at 72 dpi on the page
      // as shown (its rotation applied). Poppler's reading order regroups a
      // table's cells by column, so a row's cells no longer follow one another.
      const SizedBox shown = shown_box(*page);
      sink.begin_page(static_cast<std::uint32_t>(index + 1),
                      {shown.left, shown.top, shown.right, shown.bottom});
      TextOutputDev text(nullptr, false, 0, true, false);
      document.displayPageSlice(&text, index + 1, 72, 72, 0, false, false, false, -1, -1, -1, -1, nullptr,
                                nullptr, nullptr, nullptr, true);
      const std::unique_ptr<TextWordList> words = text.makeWordList();
      if (!words) continue;
      if (auto written = output_words(sink, *words, shown.height()); !written) {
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
  tune_worker_allocator();
  make_poppler_globals();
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
