#include "desktop/platform/pdf/paginated_pdf.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fcntl.h>
#include <poppler.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <new>

#include "core/text/utf8.h"
#include "desktop/platform/pdf/repeated_entries.h"

namespace orvo::desktop::platform::pdf {
namespace {

struct GObjectRelease {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Document = std::unique_ptr<PopplerDocument, GObjectRelease>;
using Page = std::unique_ptr<PopplerPage, GObjectRelease>;
struct SurfaceRelease {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextRelease {
  void operator()(cairo_t* context) const { cairo_destroy(context); }
};

std::string errno_text(int error) { return std::strerror(error); }

// Cairo's output, gathered in memory.
cairo_status_t append_output(void* closure, const unsigned char* data, unsigned int length) {
  try {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  } catch (const std::bad_alloc&) {
    return CAIRO_STATUS_NO_MEMORY;
  }
}

// Opens, flushes to stable storage and closes the file.
std::expected<void, std::string> sync_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  int synced = ::fsync(fd);
  int sync_error = errno;
  if (::close(fd) != 0 && synced == 0) return std::unexpected(errno_text(errno));
  if (synced != 0) return std::unexpected(errno_text(sync_error));
  return {};
}

}  // namespace

long page_count_for_width(double width) {
  double pages = std::ceil(width / kPageWidth);
  if (!(pages < static_cast<double>(std::numeric_limits<long>::max())))
    return std::numeric_limits<long>::max();
  return static_cast<long>(pages);
}

std::expected<bool, std::string> path_is_non_empty(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::unexpected(errno_text(errno));
  return S_ISREG(status.st_mode) && status.st_size > 0;
}

std::expected<void, std::string> write_paginated_pdf(std::string_view data,
                                                     const std::filesystem::path& temp_path) {
  if (!core::text::is_valid_utf8(temp_path.native()))
    return std::unexpected(std::string("PDF temporary path is not UTF-8"));

  GBytes* bytes = g_bytes_new(data.data(), data.size());
  Document document(poppler_document_new_from_bytes(bytes, nullptr, nullptr));
  g_bytes_unref(bytes);
  if (!document) return std::unexpected(std::string("WKWebView returned malformed PDF data"));
  if (poppler_document_get_n_pages(document.get()) != 1)
    return std::unexpected(std::string("WKWebView returned an unexpected PDF page count"));
  Page source(poppler_document_get_page(document.get(), 0));
  if (!source) return std::unexpected(std::string("WKWebView PDF has no source page"));

  double width = 0;
  double height = 0;
  poppler_page_get_size(source.get(), &width, &height);
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0)
    return std::unexpected(std::string("WKWebView returned invalid PDF dimensions"));
  if (height > kMaxSourceHeight)
    return std::unexpected(std::string("PDF renderer exceeded the A4 page height"));
  long count = page_count_for_width(width);
  if (count < 1 || count > kMaxPages)
    return std::unexpected(std::string("PDF page count is outside the supported range"));

  // Cairo writes into memory: the repeats it puts into page resources are
  // dropped before the file is written (see repeated_entries.h). A failed
  // write leaves a partial temporary file, which the export removes.
  std::string cut;
  std::unique_ptr<cairo_surface_t, SurfaceRelease> surface(
      cairo_pdf_surface_create_for_stream(append_output, &cut, kPageWidth, kPageHeight));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return std::unexpected(std::string("PDFKit could not serialize the paginated PDF"));
  {
    std::unique_ptr<cairo_t, ContextRelease> context(cairo_create(surface.get()));
    for (long page = 0; page < count; ++page) {
      cairo_save(context.get());
      cairo_rectangle(context.get(), 0, 0, kPageWidth, kPageHeight);
      cairo_clip(context.get());
      cairo_translate(context.get(), -static_cast<double>(page) * kPageWidth, 0);
      poppler_page_render_for_printing(source.get(), context.get());
      cairo_restore(context.get());
      cairo_show_page(context.get());
    }
    if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS)
      return std::unexpected(std::string("PDFKit could not serialize the paginated PDF"));
  }
  cairo_surface_finish(surface.get());
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return std::unexpected(std::string("PDFKit could not serialize the paginated PDF"));
  surface.reset();
  (void)drop_repeated_entries(cut);
  {
    std::ofstream out(temp_path, std::ios::binary | std::ios::trunc);
    out.write(cut.data(), static_cast<std::streamsize>(cut.size()));
    out.close();
    if (!out) return std::unexpected(std::string("PDFKit could not write the PDF file"));
  }

  auto written = path_is_non_empty(temp_path);
  if (!written) return std::unexpected(written.error());
  if (!*written) return std::unexpected(std::string("PDFKit did not create a PDF file"));
  return sync_file(temp_path);
}

}  // namespace orvo::desktop::platform::pdf
