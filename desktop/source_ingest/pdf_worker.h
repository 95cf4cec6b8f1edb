#pragma once
// The PDF text-extraction worker: the mode "--orvo-plen-internal-pdf-worker-v1"
// of the executable. It reads at most 50 MiB of PDF from standard input,
// extracts the text of every page (poppler's text output device) into a bounded sink and
// writes one framed reply to standard output, and nothing else:
// the reply of pdf_reply.h. Poppler's own messages never reach standard error; the last
//   one becomes the display text of a load failure.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/source_ingest/pdf_reply.h"

namespace orvo::desktop::source_ingest {

inline constexpr std::string_view kPdfWorkerSwitch = "--orvo-plen-internal-pdf-worker-v1";
inline constexpr std::size_t kMaxPdfInputBytes = 52'428'800;

// The sink the extractor writes into: pages in the order begun, a text budget
// over all of them counted on every append (separators included), and the
// placement rule that turns glyph positions into spaces and line breaks.
// Glyphs are placed in their own text's upright frame: a glyph whose
// baseline runs down, leftwards or up the page (a page turned by its
// rotation, or text drawn turned) is measured as if its page were turned
// back, so a turned page reads in the same lines as the page unturned.
class BoundedPdfTextOutput {
 public:
  struct Matrix {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  };
  struct Box {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // lower-left and upper-right corners
  };

  explicit BoundedPdfTextOutput(std::uint64_t limit = kPdfTextBudget) : m_limit(limit) {}

  // `page_box`: the page as shown, its box turned by the page's rotation;
  // the glyphs' matrices are in its space (y up).
  void begin_page(std::uint32_t number, Box page_box);
  void begin_word() { m_word_start = true; }
  // Fails with "PDF extracted-text budget exceeded" (limit_hit set) or "PDF
  // emitted text before beginning a page"; nothing is appended then.
  [[nodiscard]] std::expected<void, std::string> output_character(const Matrix& matrix, double width,
                                                                  double spacing, double font_size,
                                                                  std::string_view text);

  bool limit_hit() const { return m_limit_hit; }
  std::vector<ExtractedPdfPage>& pages() { return m_pages; }

 private:
  [[nodiscard]] std::expected<void, std::string> append(std::string_view text);
  // A glyph's position (x, y top-down on the page as shown) in the frame of
  // its text turned upright on the page turned with it.
  [[nodiscard]] std::pair<double, double> upright_position(const Matrix& matrix, double x, double y) const;

  std::vector<ExtractedPdfPage> m_pages;
  std::uint64_t m_limit;
  std::uint64_t m_used = 0;
  Matrix m_flip;
  double m_page_width = 0;
  double m_page_height = 0;
  double m_last_end = 100000.0;
  double m_last_y = 0.0;
  bool m_limit_hit = false;
  bool m_word_start = false;
};

// The worker's reply for `pdf` (the bytes read from standard input, at most
// one byte over the limit). Pure but for poppler's process-wide hooks.
[[nodiscard]] std::string pdf_worker_reply(std::string_view pdf);

// The worker mode: reads standard input, writes the reply to standard output.
// 0 when the whole reply was written, 1 when it could not be.
[[nodiscard]] int run_pdf_worker();

}  // namespace orvo::desktop::source_ingest
