#pragma once
// Decoding and encoding of the two picture formats documents hold, PNG and
// JPEG, with every size checked before the step it protects: the file's
// header before any pixel is decoded, the decoded size before the buffer is
// allocated. Every image that is accepted was decoded completely once, so a
// file with only a valid header is refused. The C libraries report errors by
// longjmp; that never crosses a C++ frame with live objects (see the .cpp).

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Receives a JPEG's pixels row by row as they are decoded: `begin` once with
// the frame's size and samples per pixel (1 gray, 3 RGB; CMYK arrives as
// RGB), then every row from the top, 8 bits per sample. An answer of false
// stops the decode, and the image counts as refused.
class JpegRowSink {
 public:
  [[nodiscard]] virtual bool begin(std::uint32_t width, std::uint32_t height, int samples) = 0;
  [[nodiscard]] virtual bool row(std::string_view pixels) = 0;

 protected:
  ~JpegRowSink() = default;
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
// before the image data, the sides and the raster within the limits, image
// data that end with the picture's rows (checked before any row is decoded,
// inflating no further than one byte past them), the first frame and the
// rest of the stream read without error. The frame is
// decoded row by row into one row, so memory stays one row.
[[nodiscard]] std::optional<PngDimensions> decode_png(std::string_view bytes, const PngLimits& limits);
// decode_png under the document-image limits, as image facts.
[[nodiscard]] std::optional<ImageFacts> png_info(std::string_view bytes);
// A complete JPEG decode: 8-bit gray, RGB, or CMYK turned into RGB, each row
// handed to `sink` (none: decoded into one row and dropped). Refused: a
// damaged stream (cut short, bad codes, lost synchronisation), and a decode
// whose row, coefficient buffer (of an image coded in several scans) and the
// decoder's working memory together would pass kMaxDecodedImageBytes (checked
// from the header, before allocating). No pixels are kept, so checking a
// picture and re-encoding it for an export decide alike: what one accepts,
// the other can use.
[[nodiscard]] std::optional<ImageFacts> decode_jpeg(std::string_view bytes, JpegRowSink* sink);
// decode_jpeg with no sink.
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

// A PNG written row by row through the encoder's streaming writer into a
// BoundedBytes: gray (samples 1) or RGB (samples 3), 8 bits per sample. A
// row past the byte limit, or a call out of order, fails the encoding.
class PngRowEncoder final : public JpegRowSink {
 public:
  explicit PngRowEncoder(std::size_t limit);
  ~PngRowEncoder();
  PngRowEncoder(const PngRowEncoder&) = delete;
  PngRowEncoder& operator=(const PngRowEncoder&) = delete;

  [[nodiscard]] bool begin(std::uint32_t width, std::uint32_t height, int samples) override;
  [[nodiscard]] bool row(std::string_view pixels) override;
  // The PNG once every row was written; nullopt after any failure.
  [[nodiscard]] std::optional<std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// Gray (samples 1) or RGB (samples 3) 8-bit pixels, top row first, as a PNG
// of at most `limit` bytes.
[[nodiscard]] std::optional<std::string> encode_png(std::string_view pixels, std::uint32_t width,
                                                    std::uint32_t height, int samples, std::size_t limit);

// The PNG the DOCX writer embeds: a valid PNG as it is, a JPEG re-encoded
// row by row as it is decoded (at most kMaxDocxPngBytes), nothing for
// anything else.
[[nodiscard]] std::optional<std::string> png_bytes_for_docx(std::string_view bytes,
                                                            std::string_view media_type);

}  // namespace orvo::desktop::document_assets
