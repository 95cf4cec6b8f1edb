#pragma once
// PDFs drawn with cairo, or assembled object by object, for the paginated-PDF
// and PDF-export tests.

#include <cairo-pdf.h>
#include <cairo.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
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

// A PDF of `objects` (numbered from 1; object 1 is the catalog) with a
// cross-reference table of their offsets.
inline std::string assembled_pdf(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t index = 0; index < objects.size(); ++index) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(index + 1) + " 0 obj\n" + objects[index] + "\nendobj\n";
  }
  std::size_t table = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    std::string digits = std::to_string(offset);
    pdf += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(table) + "\n%%EOF\n";
  return pdf;
}

inline std::string stream_object(std::string_view dictionary, std::string_view data) {
  return "<< " + std::string(dictionary) + " /Length " + std::to_string(data.size()) + " >>\nstream\n" +
         std::string(data) + "\nendstream";
}

// A page two columns wide (1190 × 842) that draws one 4 × 4 picture twice in
// its first column and once in its second, as the web view prints a picture
// a document holds twice.
inline std::string picture_twice_pdf() {
  std::string pixels;
  for (int pixel = 0; pixel < 16; ++pixel) pixels += "\xc8\x3c\x3c";
  return assembled_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1190 842] /Resources << /XObject << /Im1 5 0 R >> >> "
      "/Contents 4 0 R >>",
      stream_object("",
                    "q 100 0 0 100 50 600 cm /Im1 Do Q q 100 0 0 100 300 600 cm /Im1 Do Q "
                    "q 100 0 0 100 700 600 cm /Im1 Do Q"),
      stream_object(
          "/Type /XObject /Subtype /Image /Width 4 /Height 4 /ColorSpace /DeviceRGB /BitsPerComponent 8",
          pixels),
  });
}

}  // namespace orvo::testing
