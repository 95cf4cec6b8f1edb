#include "desktop/document_assets/image_codec.h"

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <zlib.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "desktop/document_assets/image_texts.h"

namespace orvo::desktop::document_assets {
namespace {

// ---- PNG ----------------------------------------------------------------
//
// libpng reports an error by longjmp to the png_jmpbuf of the read or write
// struct. Each function below that calls setjmp keeps its own C++ objects
// outside the jumped-over range: everything that lives across the jump is
// reached through a plain pointer to a struct owned by the caller, and no
// object with a destructor is created between setjmp and the libpng calls.

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool has_png_signature(std::string_view bytes) {
  return bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0;
}

std::uint32_t big_endian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Calls `visit(type, payload)` for each whole chunk after the signature, in
// order, until it answers false. The walk stops at the first chunk whose
// length runs past the end; libpng then refuses the stream on its own.
template <class Visit>
void for_each_chunk(std::string_view bytes, Visit visit) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t at = 8;
  while (at + 8 <= bytes.size()) {
    const std::uint32_t length = big_endian32(data + at);
    const std::uint64_t next = std::uint64_t{at} + 12 + length;
    if (next > bytes.size()) return;
    if (!visit(bytes.substr(at + 4, 4), bytes.substr(at + 8, length))) return;
    at = static_cast<std::size_t>(next);
  }
}

// True when an animation control chunk ("acTL") comes before the first
// "IDAT".
bool declares_animation(std::string_view bytes) {
  bool animated = false;
  for_each_chunk(bytes, [&animated](std::string_view type, std::string_view) {
    animated = type == "acTL";
    return !animated && type != "IDAT";
  });
  return animated;
}

// The bytes the image data inflate to when they hold exactly the picture's
// rows: every row of every pass, each behind its filter-type byte.
std::uint64_t filtered_image_bytes(std::uint32_t width, std::uint32_t height, std::uint64_t bits_per_pixel,
                                   bool interlaced) {
  const auto row = [bits_per_pixel](std::uint64_t columns) { return 1 + (columns * bits_per_pixel + 7) / 8; };
  if (!interlaced) return std::uint64_t{height} * row(width);
  std::uint64_t total = 0;
  for (int pass = 0; pass < 7; ++pass) {
    const std::uint64_t columns = PNG_PASS_COLS(width, pass);
    const std::uint64_t rows = PNG_PASS_ROWS(height, pass);
    if (columns != 0 && rows != 0) total += rows * row(columns);
  }
  return total;
}

// True when the image data (the payloads of the "IDAT" chunks that follow
// one another from the first) inflate to more than `rows` bytes: data after
// the picture's rows. Inflating stops at the first such byte, so a stream
// that goes on for gigabytes past a small picture costs what the picture
// does. libpng itself would inflate all of it before it finished the image,
// and only warn. Data that are damaged or end early answer false: the
// decoder refuses those on its own.
bool inflates_past_rows(std::string_view bytes, std::uint64_t rows) {
  constexpr std::size_t kScratch = std::size_t{1} << 16;
  const std::unique_ptr<unsigned char[]> scratch(new (std::nothrow) unsigned char[kScratch]);
  z_stream stream{};
  if (scratch == nullptr || inflateInit(&stream) != Z_OK) return true;
  std::uint64_t produced = 0;
  bool in_image_data = false;
  bool past_rows = false;
  for_each_chunk(bytes, [&](std::string_view type, std::string_view payload) {
    if (type != "IDAT") return !in_image_data;
    in_image_data = true;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
    stream.avail_in = static_cast<uInt>(payload.size());
    while (stream.avail_in > 0) {
      const auto room = static_cast<uInt>(std::min<std::uint64_t>(kScratch, rows + 1 - produced));
      stream.next_out = scratch.get();
      stream.avail_out = room;
      const int status = inflate(&stream, Z_NO_FLUSH);
      produced += room - stream.avail_out;
      if (produced > rows) {
        past_rows = true;
        return false;
      }
      if (status != Z_OK) return false;  // the end of the stream, or damage
    }
    return true;
  });
  inflateEnd(&stream);
  return past_rows;
}

struct PngSource {
  const unsigned char* data;
  std::size_t size;
  std::size_t at;
};

void read_from_source(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (count > source->size - source->at) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, source->data + source->at, count);
  source->at += count;
}

void png_quiet_warning(png_structp, png_const_charp) {}
void png_error_jump(png_structp png, png_const_charp) { png_longjmp(png, 1); }

struct PngDecode {
  PngSource source;
  PngLimits limits;
  PngDimensions result;
  std::unique_ptr<unsigned char[]> row;
  int passes = 1;
  bool ok = false;
};

std::uint64_t png_samples(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_PALETTE: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 0;
  }
}

// Runs the whole decode on `job`; all state lives in `job` (caller-owned).
void run_png_decode(PngDecode* job) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_jump, png_quiet_warning);
  if (png == nullptr) return;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return;
  }
  png_set_user_limits(png, job->limits.max_side, job->limits.max_side);
  png_set_chunk_malloc_max(png, kPngDecoderMemoryLimit);
  png_set_read_fn(png, &job->source, read_from_source);
  png_read_info(png, info);

  png_uint_32 width = png_get_image_width(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  if (width < 1 || height < 1 || width > job->limits.max_side || height > job->limits.max_side ||
      std::uint64_t{width} * height > job->limits.max_pixels)
    png_error(png, "size");
  job->passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  std::uint64_t samples = png_samples(png_get_color_type(png, info));
  std::uint64_t depth = png_get_bit_depth(png, info);
  if (samples == 0) png_error(png, "colour type");
  std::uint64_t row_bytes = (std::uint64_t{width} * samples * depth + 7) / 8;
  if (row_bytes != png_get_rowbytes(png, info)) png_error(png, "row size");
  std::uint64_t raster = row_bytes * height;  // at most 12,000 × 12,000 × 8 bytes: no overflow
  if (raster == 0 || raster > job->limits.max_raster_bytes) png_error(png, "raster size");
  const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  if (inflates_past_rows(std::string_view(reinterpret_cast<const char*>(job->source.data), job->source.size),
                         filtered_image_bytes(width, height, samples * depth, interlaced)))
    png_error(png, "data after the image");

  // The frame is decoded in full, row by row into one row: every row is
  // checked, and memory stays one row however large the frame is.
  job->row.reset(new (std::nothrow) unsigned char[row_bytes]());
  if (!job->row) png_error(png, "memory");
  for (int pass = 0; pass < job->passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, job->row.get(), nullptr);
  }
  png_read_end(png, nullptr);
  job->result = PngDimensions{width, height, raster};
  job->ok = true;
  png_destroy_read_struct(&png, &info, nullptr);
}

// ---- JPEG ---------------------------------------------------------------
//
// libjpeg's error_exit is replaced by a longjmp back to run_jpeg_decode;
// the same rule as for PNG holds: all state sits in the caller's struct.

struct JpegErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void jpeg_error_jump(j_common_ptr info) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
  std::longjmp(manager->jump, 1);
}
void jpeg_quiet_message(j_common_ptr) {}

// The decoder goes on after damage it can step over: it fills a cut file's
// missing rows with gray and resynchronises after a bad code. A picture that
// damaged is refused, so these warnings end the decode as errors do. Warnings
// about metadata (an unknown JFIF revision or Adobe transform, a bad ICC
// marker) and stray bytes between segments, which leave every pixel intact,
// are let through.
bool is_damage(int code) {
  switch (code) {
    case JWRN_ARITH_BAD_CODE:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_JPEG_EOF:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_TOO_MUCH_DATA: return true;
    default: return false;
  }
}

void jpeg_watch_message(j_common_ptr info, int level) {
  if (level < 0 && is_damage(info->err->msg_code)) jpeg_error_jump(info);
}

struct JpegDecode {
  const unsigned char* data;
  std::size_t size;
  JpegRowSink* sink;  // none: every row decoded into one row and dropped
  jpeg_decompress_struct info;
  JpegErrorManager errors;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string row;
  int stored_samples = 0;  // 1, 2 (16-bit gray), 3 or 4
  bool ok = false;
};

// The bytes of the whole-image coefficient buffer the decoder allocates for
// an image coded in several scans (progressive, or components in separate
// scans): one 64-coefficient block of 16-bit values per 8 × 8 samples of
// each component, rounded up to whole MCUs. Zero for one interleaved scan.
std::uint64_t coefficient_buffer_bytes(const jpeg_decompress_struct& info) {
  if (!info.progressive_mode && info.comps_in_scan >= info.num_components) return 0;
  std::uint64_t blocks = 0;
  for (int c = 0; c < info.num_components; ++c) {
    const jpeg_component_info& component = info.comp_info[c];
    const auto round_up = [](std::uint64_t value, std::uint64_t step) {
      return step == 0 ? value : (value + step - 1) / step * step;
    };
    blocks += round_up(component.width_in_blocks, static_cast<std::uint64_t>(component.h_samp_factor)) *
              round_up(component.height_in_blocks, static_cast<std::uint64_t>(component.v_samp_factor));
  }
  return blocks * DCTSIZE2 * sizeof(JCOEF);
}

// Four samples a pixel into three, in place: red = a × k ÷ 255 and so on.
void cmyk_to_rgb_in_place(unsigned char* data, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i) {
    unsigned a = data[4 * i], b = data[4 * i + 1], c = data[4 * i + 2], k = data[4 * i + 3];
    data[3 * i] = static_cast<unsigned char>(a * k / 255);
    data[3 * i + 1] = static_cast<unsigned char>(b * k / 255);
    data[3 * i + 2] = static_cast<unsigned char>(c * k / 255);
  }
}

void run_jpeg_decode(JpegDecode* job) {
  job->info.err = jpeg_std_error(&job->errors.base);
  job->errors.base.error_exit = jpeg_error_jump;
  job->errors.base.output_message = jpeg_quiet_message;
  job->errors.base.emit_message = jpeg_watch_message;
  if (setjmp(job->errors.jump)) {
    jpeg_destroy_decompress(&job->info);
    return;
  }
  jpeg_create_decompress(&job->info);
  job->info.mem->max_memory_to_use = static_cast<long>(kMaxDecodedImageBytes);
  jpeg_mem_src(&job->info, job->data, static_cast<unsigned long>(job->size));
  jpeg_read_header(&job->info, TRUE);

  jpeg_decompress_struct& info = job->info;
  if (info.num_components == 1 && info.data_precision >= 2 && info.data_precision <= 8) {
    job->stored_samples = 1;
    info.out_color_space = JCS_GRAYSCALE;
  } else if (info.num_components == 1 && info.data_precision >= 9 && info.data_precision <= 16) {
    job->stored_samples = 2;  // 16-bit gray: refused below, after the size checks
  } else if (info.num_components == 3) {
    job->stored_samples = 3;
    info.out_color_space = JCS_RGB;
  } else if (info.num_components == 4) {
    job->stored_samples = 4;
    info.out_color_space = JCS_CMYK;
  } else {
    jpeg_destroy_decompress(&info);
    return;
  }
  std::uint64_t width = info.image_width;
  std::uint64_t height = info.image_height;
  if (width * height == 0 || width * height > kMaxImagePixels || width > kMaxImageSide ||
      height > kMaxImageSide || job->stored_samples == 2) {
    jpeg_destroy_decompress(&info);
    return;
  }
  // Everything the decode holds at once shares the one decoding budget,
  // inclusive: the row it decodes into, the coefficient buffer of a
  // multi-scan image, and the decoder's own working memory, which it refuses
  // past what is left.
  const std::uint64_t samples_per_pixel = static_cast<std::uint64_t>(job->stored_samples);
  const std::uint64_t row_bytes = width * samples_per_pixel;
  if (row_bytes + coefficient_buffer_bytes(info) > kMaxDecodedImageBytes) {
    jpeg_destroy_decompress(&info);
    return;
  }
  info.mem->max_memory_to_use = static_cast<long>(kMaxDecodedImageBytes - row_bytes);
  jpeg_start_decompress(&info);
  if (static_cast<std::uint64_t>(info.output_components) != samples_per_pixel || info.output_width != width ||
      info.output_height != height) {
    jpeg_destroy_decompress(&info);
    return;
  }
  const int delivered_samples = job->stored_samples == 4 ? 3 : job->stored_samples;
  const std::size_t delivered_bytes =
      static_cast<std::size_t>(width) * static_cast<std::size_t>(delivered_samples);
  if (job->sink != nullptr && !job->sink->begin(static_cast<std::uint32_t>(width),
                                                static_cast<std::uint32_t>(height), delivered_samples)) {
    jpeg_destroy_decompress(&info);
    return;
  }
  job->row.resize(row_bytes);
  auto* row_data = reinterpret_cast<unsigned char*>(job->row.data());
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = row_data;
    if (jpeg_read_scanlines(&info, &row, 1) != 1) {
      jpeg_destroy_decompress(&info);
      return;
    }
    if (job->sink == nullptr) continue;
    if (job->stored_samples == 4) cmyk_to_rgb_in_place(row_data, static_cast<std::size_t>(width));
    if (!job->sink->row(std::string_view(job->row.data(), delivered_bytes))) {
      jpeg_destroy_decompress(&info);
      return;
    }
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  job->width = static_cast<std::uint32_t>(width);
  job->height = static_cast<std::uint32_t>(height);
  job->ok = true;
}

// ---- PNG encoding -------------------------------------------------------
//
// The encoder is driven a call at a time (header, each row, end), so each
// call arms the jump itself: libpng's longjmp lands in the frame of the call
// that failed, never in one that has returned.

void write_to_sink(png_structp png, png_bytep data, png_size_t count) {
  auto* sink = static_cast<BoundedBytes*>(png_get_io_ptr(png));
  bool refused = sink->write(std::string_view(reinterpret_cast<const char*>(data), count)).has_value();
  if (refused) png_error(png, "encoded image exceeds its byte limit");
}
void flush_sink(png_structp) {}

}  // namespace

std::optional<PngDimensions> decode_png(std::string_view bytes, const PngLimits& limits) {
  if (!has_png_signature(bytes) || declares_animation(bytes)) return std::nullopt;
  auto job = std::make_unique<PngDecode>();
  job->source = PngSource{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  job->limits = limits;
  run_png_decode(job.get());
  if (!job->ok) return std::nullopt;
  return job->result;
}

std::optional<ImageFacts> png_info(std::string_view bytes) {
  auto decoded = decode_png(bytes, PngLimits{});
  if (!decoded) return std::nullopt;
  return ImageFacts{kPngMediaType, decoded->width, decoded->height};
}

std::optional<std::string> decoder_cmyk_to_rgb(std::string samples) {
  if (samples.size() % 4 != 0) return std::nullopt;
  std::size_t pixels = samples.size() / 4;
  cmyk_to_rgb_in_place(reinterpret_cast<unsigned char*>(samples.data()), pixels);
  samples.resize(pixels * 3);
  return samples;
}

std::optional<ImageFacts> decode_jpeg(std::string_view bytes, JpegRowSink* sink) {
  if (bytes.size() < 4 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
      static_cast<unsigned char>(bytes[1]) != 0xD8)
    return std::nullopt;
  auto job = std::make_unique<JpegDecode>();
  job->data = reinterpret_cast<const unsigned char*>(bytes.data());
  job->size = bytes.size();
  job->sink = sink;
  run_jpeg_decode(job.get());
  if (!job->ok) return std::nullopt;
  return ImageFacts{kJpegMediaType, job->width, job->height};
}

std::optional<ImageFacts> jpeg_info(std::string_view bytes) { return decode_jpeg(bytes, nullptr); }

CommandResult<ImageFacts> inspect_image(std::string_view bytes) {
  if (auto png = png_info(bytes)) return *png;
  if (auto jpeg = jpeg_info(bytes)) return *jpeg;
  return std::unexpected(image_error(kImageFormatUnsupported, kImageFormatUnsupportedMessage));
}

std::optional<std::string_view> BoundedBytes::write(std::string_view data) {
  if (data.size() > m_limit || m_bytes.size() > m_limit - data.size())
    return std::string_view("encoded image exceeds its byte limit");
  m_bytes.append(data);
  return std::nullopt;
}

struct PngRowEncoder::State {
  explicit State(std::size_t limit) : sink(limit) {}
  BoundedBytes sink;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::size_t row_bytes = 0;
  std::uint32_t rows_left = 0;
  bool begun = false;
  bool failed = false;
};

PngRowEncoder::PngRowEncoder(std::size_t limit) : m_state(std::make_unique<State>(limit)) {}

PngRowEncoder::~PngRowEncoder() {
  if (m_state->png != nullptr) png_destroy_write_struct(&m_state->png, &m_state->info);
}

bool PngRowEncoder::begin(std::uint32_t width, std::uint32_t height, int samples) {
  State* state = m_state.get();
  if (state->begun || state->failed || (samples != 1 && samples != 3) || width == 0 || height == 0) {
    state->failed = true;
    return false;
  }
  state->begun = true;
  state->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_jump, png_quiet_warning);
  if (state->png != nullptr) state->info = png_create_info_struct(state->png);
  if (state->png == nullptr || state->info == nullptr) {
    state->failed = true;
    return false;
  }
  if (setjmp(png_jmpbuf(state->png))) {
    state->failed = true;
    return false;
  }
  png_set_write_fn(state->png, &state->sink, write_to_sink, flush_sink);
  png_set_compression_buffer_size(state->png, 65'536);
  png_set_IHDR(state->png, state->info, width, height, 8,
               samples == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(state->png, state->info);
  state->row_bytes = std::size_t{width} * static_cast<std::size_t>(samples);
  state->rows_left = height;
  return true;
}

bool PngRowEncoder::row(std::string_view pixels) {
  State* state = m_state.get();
  if (!state->begun || state->failed || state->rows_left == 0 || pixels.size() != state->row_bytes) {
    state->failed = true;
    return false;
  }
  if (setjmp(png_jmpbuf(state->png))) {
    state->failed = true;
    return false;
  }
  png_write_row(state->png, reinterpret_cast<png_const_bytep>(pixels.data()));
  --state->rows_left;
  return true;
}

std::optional<std::string> PngRowEncoder::finish() {
  State* state = m_state.get();
  if (!state->begun || state->failed || state->rows_left != 0) return std::nullopt;
  if (setjmp(png_jmpbuf(state->png))) {
    state->failed = true;
    return std::nullopt;
  }
  png_write_end(state->png, state->info);
  state->failed = true;  // written: no further rows
  return state->sink.take();
}

std::optional<std::string> encode_png(std::string_view pixels, std::uint32_t width, std::uint32_t height,
                                      int samples, std::size_t limit) {
  if ((samples != 1 && samples != 3) ||
      pixels.size() != std::uint64_t{width} * height * static_cast<std::uint64_t>(samples))
    return std::nullopt;
  PngRowEncoder encoder(limit);
  if (!encoder.begin(width, height, samples)) return std::nullopt;
  const std::size_t row_bytes = std::size_t{width} * static_cast<std::size_t>(samples);
  for (std::uint32_t y = 0; y < height; ++y) {
    if (!encoder.row(pixels.substr(y * row_bytes, row_bytes))) return std::nullopt;
  }
  return encoder.finish();
}

std::optional<std::string> png_bytes_for_docx(std::string_view bytes, std::string_view media_type) {
  if (media_type == kPngMediaType) {
    if (!png_info(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  if (media_type == kJpegMediaType) {
    PngRowEncoder encoder(kMaxDocxPngBytes);
    if (!decode_jpeg(bytes, &encoder)) return std::nullopt;
    return encoder.finish();
  }
  return std::nullopt;
}

}  // namespace orvo::desktop::document_assets
