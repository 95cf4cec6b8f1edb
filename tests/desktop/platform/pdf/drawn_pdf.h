#pragma once
// PDFs drawn with cairo for the paginated-PDF and PDF-export tests.

#include <cairo-pdf.h>
#include <cairo.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orvo::testing {

struct DrawnPage {
  double width;
  double height;
};

// A PDF of `pages`, "P1" drawn at x 100 and "P2" at x 700 on each; answers its bytes.
inline std::string drawn_pdf(const std::filesystem::path& path, const std::vector<DrawnPage>& pages) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), pages.at(0).width, pages.at(0).height);
  cairo_t* context = cairo_create(surface);
  for (const DrawnPage& page : pages) {
    cairo_pdf_surface_set_size(surface, page.width, page.height);
    cairo_select_font_face(context, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(context, 24);
    cairo_move_to(context, 100, 100);
    cairo_show_text(context, "P1");
    cairo_move_to(context, 700, 100);
    cairo_show_text(context, "P2");
    cairo_show_page(context);
  }
  cairo_destroy(context);
  cairo_surface_destroy(surface);
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace orvo::testing
