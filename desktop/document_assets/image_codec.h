#pragma once
// Decoding and encoding of the two picture formats documents hold, PNG and
// JPEG, with every size checked before the step it protects: the file's
// header before any pixel is decoded, the decoded size before the buffer is
// allocated. Every image that is accepted was decoded completely once, so a
// file with only a valid header is refused. The C libraries report errors by
// longjmp; that never crosses a C++ frame with live objects (see the .cpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/command_error.h"

namespace orvo::desktop::document_assets {

inline constexpr std::size_t kMaxImageFileBytes = 20'971'520;
inline constexpr std::uint32_t kMaxImageSide = 12'000;
inline constexpr std::uint64_t kMaxImagePixels = 48'000'000;
inline constexpr std::uint64_t kMaxDecodedImageBytes = 192'000'000;
inline constexpr std::size_t kPngDecoderMemoryLimit = 67'108'864;
inline constexpr std::size_t kMaxDocxPngBytes = 41'943'040;

inline constexpr std::string_view kPngMediaType = "image/png";
inline constexpr std::string_view kJpegMediaType = "image/jpeg";

struct ImageFacts {
  std::string_view media_type;  // kPngMediaType or kJpegMediaType
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A JPEG's pixels, 8 bits per sample: one gray or three RGB samples a pixel.
struct DecodedJpeg {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int samples = 0;  // 1 or 3
  std::string pixels;
};

// What a complete PNG decode found: the header's size and the bytes of the
// first frame in the decoder's output colour type and bit depth.
struct PngDimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t raster_bytes = 0;
};

// Bounds applied to a PNG before its first frame is decoded.
struct PngLimits {
  std::uint32_t max_side = kMaxImageSide;
  std::uint64_t max_pixels = kMaxImagePixels;
  std::uint64_t max_raster_bytes = kMaxDecodedImageBytes;
};

// The whole PNG decoded once under `limits`: no animation control chunk
// before the image data, the sides and the raster within the limits, the
// first frame and the rest of the stream read without error. The frame is
// decoded row by row into one row, so memory stays one row.
[[nodiscard]] std::optional<PngDimensions> decode_png(std::string_view bytes, const PngLimits& limits);
// decode_png under the document-image limits, as image facts.
[[nodiscard]] std::optional<ImageFacts> png_info(std::string_view bytes);
// A complete JPEG decode: 8-bit gray, RGB, or CMYK turned into RGB. Refused:
// a damaged stream (cut short, bad codes, lost synchronisation), and a decode
// whose kept pixels, coefficient buffer and working memory together would
// pass kMaxDecodedImageBytes (checked from the header, before allocating).
[[nodiscard]] std::optional<DecodedJpeg> decode_jpeg(std::string_view bytes);
// decode_jpeg without keeping the pixels: every row is decoded into one row,
// so only the coefficient buffer of a multi-scan image counts against the
// budget. The facts of an image decode_jpeg accepts whenever its pixels fit.
[[nodiscard]] std::optional<ImageFacts> jpeg_info(std::string_view bytes);
// Four samples a pixel (as the decoder delivers CMYK) into three: red =
// a × k ÷ 255 and so on; nullopt when the length is not a multiple of 4.
[[nodiscard]] std::optional<std::string> decoder_cmyk_to_rgb(std::string samples);

// PNG first, then JPEG; otherwise "IMAGE_FORMAT_UNSUPPORTED".
[[nodiscard]] CommandResult<ImageFacts> inspect_image(std::string_view bytes);

// An in-memory sink that refuses to grow past `limit`: a write that would
// pass it appends nothing and fails.
class BoundedBytes {
 public:
  explicit BoundedBytes(std::size_t limit) : m_limit(limit) {}
  // Empty on success, else "encoded image exceeds its byte limit".
  [[nodiscard]] std::optional<std::string_view> write(std::string_view data);
  [[nodiscard]] const std::string& bytes() const { return m_bytes; }
  [[nodiscard]] std::string take() { return std::move(m_bytes); }

 private:
  std::string m_bytes;
  std::size_t m_limit;
};

// Gray (samples 1) or RGB (samples 3) 8-bit pixels as a PNG, written through
// the encoder's streaming writer into a BoundedBytes of `limit`.
[[nodiscard]] std::optional<std::string> encode_png(std::string_view pixels, std::uint32_t width,
                                                    std::uint32_t height, int samples, std::size_t limit);

// The PNG the DOCX writer embeds: a valid PNG as it is, a JPEG re-encoded
// (at most kMaxDocxPngBytes), nothing for anything else.
[[nodiscard]] std::optional<std::string> png_bytes_for_docx(std::string_view bytes,
                                                            std::string_view media_type);

}  // namespace orvo::desktop::document_assets
