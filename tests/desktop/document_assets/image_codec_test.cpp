/*
 * Checks image inspection, JPEG and PNG decoding, PNG encoding under a byte limit, canonical
 * Base64, and the naming and path rules of stored attachments. Test images are made by the helpers
 * with libjpeg and zlib directly, then cut or patched, so the decoders also face input that the
 * project's own encoder did not write. RowCounter stands in as the receiver of decoded rows and
 * lets a test compare delivered pixels with declared ones. The order of the C headers matters:
 * jpeglib.h uses FILE and size_t without declaring them, so cstdio has to come first.
 */
#include "desktop/document_assets/image_codec.h"

#include <gtest/gtest.h>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <zlib.h>
// clang-format on

#include "desktop/document_assets/attachment_files.h"
#include "desktop/document_assets/base64.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::document_assets {
namespace {

// One byte per pixel in a repeatable pattern: pixel 9 is 279 % 251 = 28. Widening width before the
// multiplication keeps the product out of 32-bit arithmetic.
std::string gray_pixels(std::uint32_t width, std::uint32_t height) {
  std::string pixels(std::size_t{width} * height, '\0');
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i * 31 % 251);
  return pixels;
}

// A JPEG written by libjpeg itself: gray (1 component) or YCbCr 4:2:0 (3),
// baseline or progressive.
std::string encode_jpeg(std::uint32_t width, std::uint32_t height, int components, bool progressive) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  // The error manager has to be in place before jpeg_create_compress, which may already report
  // through it. The standard one exits the process on a fatal error, so a broken helper ends the
  // test run.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0, libjpeg allocates the output itself and grows it as needed. The
  // caller owns the result and must release it with free.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = components;
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Picks its settings from in_color_space, so that must be set first. For RGB input it chooses
  // YCbCr with chroma halved both ways. Quality and progression come afterwards because this call
  // would overwrite them.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  std::string row(std::size_t{width} * static_cast<std::size_t>(components), '\0');
  // jpeg_write_scanlines advances next_scanline, so the loop ends without a counter of its own,
  // and the pattern shifts by 13 from row to row.
  while (info.next_scanline < height) {
    for (std::size_t i = 0; i < row.size(); ++i)
      row[i] = static_cast<char>((i * 7 + info.next_scanline * 13) % 256);
    JSAMPROW pointer = reinterpret_cast<JSAMPROW>(row.data());
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // Buffer and size are final only after jpeg_finish_compress. The bytes are copied out before the
  // buffer is freed.
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

// The same stream with the frame header declaring another size.
std::string declaring(std::string jpeg, std::uint16_t width, std::uint16_t height) {
  // Starts behind the two-byte start-of-image marker and looks for a baseline (C0) or progressive
  // (C2) frame header. The bound keeps every byte patched below inside the string.
  for (std::size_t at = 2; at + 9 < jpeg.size(); ++at) {
    const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
    if (static_cast<unsigned char>(jpeg[at]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
      // After the marker come two length bytes and one precision byte, then height before width,
      // both high byte first. A width of 12,000 is 0x2EE0 and is stored as 2E E0.
      jpeg[at + 5] = static_cast<char>(height >> 8);
      jpeg[at + 6] = static_cast<char>(height & 0xFF);
      jpeg[at + 7] = static_cast<char>(width >> 8);
      jpeg[at + 8] = static_cast<char>(width & 0xFF);
      return jpeg;
    }
  }
  // Records a failure but lets the test go on with the unpatched stream, so a missing header
  // cannot pass unnoticed.
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// The stream ended by an end-of-image marker halfway through its first scan's data.
std::string ended_inside_scan(const std::string& jpeg) {
  const std::size_t scan = jpeg.find("\xFF\xDA");
  // The scan header's length counts its own two bytes but not the marker, hence the extra 2 below.
  // With three components it is 12, so the compressed data start 14 bytes after the marker's first
  // byte.
  const std::size_t header =
      (static_cast<unsigned char>(jpeg[scan + 2]) << 8) | static_cast<unsigned char>(jpeg[scan + 3]);
  const std::size_t data = scan + 2 + header;
  // Half of everything that follows the scan header, measured to the end of the stream.
  const std::size_t middle = data + (jpeg.size() - data) / 2;
  return jpeg.substr(0, middle) + "\xFF\xD9";
}

// Counts what a JPEG decode hands over; stops after `stop_after` rows.
struct RowCounter final : JpegRowSink {
  std::uint32_t width = 0;
  std::uint32_t rows = 0;
  int samples = 0;
  std::size_t bytes = 0;
  // The default is never reached by these small images, so a plain RowCounter takes every row.
  std::uint32_t stop_after = UINT32_MAX;
  // The declared height is ignored on purpose of the comparison: tests check it against the number
  // of rows that really arrive.
  bool begin(std::uint32_t w, std::uint32_t, int s) override {
    width = w;
    samples = s;
    return true;
  }
  bool row(std::string_view pixels) override {
    bytes += pixels.size();
    // The row that reaches the limit is counted and then refused. With stop_after = 5 the fifth
    // call returns false and rows stays at 5.
    return ++rows < stop_after;
  }
};

// Runs inspection and full decoding on the same bytes and expects them to agree. A stream whose
// header is intact but whose pixel data are incomplete must fail in both, so reading the header
// alone would not be enough.
TEST(ImageCodec, JpegsAreDecodedWholeOrRefused) {
  const std::string rgb = encode_jpeg(64, 48, 3, false);
  const std::string progressive = encode_jpeg(64, 48, 3, true);
  const std::string gray = encode_jpeg(40, 24, 1, false);
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> accepted;
  };
  // The declaring rows keep the small compressed data and change only the header. The first of
  // them claims 48,000,000 pixels over data written for 64 x 48 = 3,072.
  const std::vector<Case> cases{
      {"baseline RGB", rgb, std::pair{64u, 48u}},
      {"progressive RGB", progressive, std::pair{64u, 48u}},
      {"baseline gray", gray, std::pair{40u, 24u}},
      {"cut to a tenth", rgb.substr(0, rgb.size() / 10), std::nullopt},
      {"progressive cut to a tenth", progressive.substr(0, progressive.size() / 10), std::nullopt},
      {"cut in half", rgb.substr(0, rgb.size() / 2), std::nullopt},
      {"without its end-of-image marker", rgb.substr(0, rgb.size() - 2), std::nullopt},
      {"ended inside its scan", ended_inside_scan(rgb), std::nullopt},
      {"progressive ended inside its first scan", ended_inside_scan(progressive), std::nullopt},
      {"small data declaring 12,000 x 4,000", declaring(rgb, 12'000, 4'000), std::nullopt},
      {"progressive declaring 8,000 x 8,000", declaring(progressive, 8'000, 8'000), std::nullopt},
      {"declaring 12,001 wide", declaring(gray, 12'001, 10), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto facts = inspect_image(c.bytes);
    RowCounter rows;
    auto decoded = decode_jpeg(c.bytes, &rows);
    if (c.accepted) {
      ASSERT_TRUE(facts.has_value());
      EXPECT_EQ(facts->media_type, kJpegMediaType);
      EXPECT_EQ(std::pair(facts->width, facts->height), *c.accepted);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(std::pair(rows.width, rows.rows), *c.accepted);
      // Rows are tightly packed, with no padding at their ends: 64 x 48 x 3 = 9,216 bytes for the
      // RGB images and 40 x 24 = 960 for the gray one.
      EXPECT_EQ(rows.bytes, std::size_t{rows.width} * rows.rows * static_cast<std::size_t>(rows.samples));
      continue;
    }
    ASSERT_FALSE(facts.has_value());
    EXPECT_EQ(facts.error().code(), "IMAGE_FORMAT_UNSUPPORTED");
    EXPECT_EQ(facts.error().message(), "暂时只支持有效的 PNG 或 JPEG 图片。");
    EXPECT_FALSE(decoded.has_value());
  }
}

// A sink stopping the decode refuses the image; one that takes every row gets
// the frame the header declares, row by row.
TEST(ImageCodec, AJpegSinkThatStopsRefusesTheImage) {
  const std::string jpeg = encode_jpeg(16, 12, 3, true);
  RowCounter all;
  ASSERT_TRUE(decode_jpeg(jpeg, &all).has_value());
  EXPECT_EQ(all.samples, 3);
  EXPECT_EQ(all.rows, 12u);
  RowCounter stopping;
  // Five of the twelve rows. The count checked below also shows that no further row is delivered
  // after the sink has refused one.
  stopping.stop_after = 5;
  EXPECT_FALSE(decode_jpeg(jpeg, &stopping).has_value());
  EXPECT_EQ(stopping.rows, 5u);
}

// A JPEG re-encoded for a DOCX holds the decoded pixels; a PNG past the limit
// is none, never a partial one.
TEST(ImageCodec, AJpegReEncodedForDocxIsThePngOfItsPixels) {
  const std::string gray = encode_jpeg(40, 24, 1, false);
  auto png = png_bytes_for_docx(gray, kJpegMediaType);
  ASSERT_TRUE(png.has_value());
  auto decoded = decode_png(*png, PngLimits{});
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::pair(decoded->width, decoded->height), std::pair(40u, 24u));
  // 960 bytes is one per pixel, so a gray JPEG stays gray and is not widened to RGB on the way.
  EXPECT_EQ(decoded->raster_bytes, 40u * 24u);

  // The signature and the IHDR, IDAT and IEND framing take 8 + 25 + 12 + 12 = 57 bytes of a PNG,
  // which leaves 7 for 9,216 bytes of pixels. The encoder stops the decode as its sink, and finish
  // must then give nothing.
  PngRowEncoder small(64);
  EXPECT_FALSE(decode_jpeg(encode_jpeg(64, 48, 3, false), &small).has_value());
  EXPECT_FALSE(small.finish().has_value());

  // A row without a preceding begin is refused, and the encoder stays failed: finish gives nothing
  // although the byte limit is far away.
  PngRowEncoder out_of_order(1 << 20);
  EXPECT_FALSE(out_of_order.row(std::string(3, '\0')));
  EXPECT_FALSE(out_of_order.finish().has_value());
}

TEST(ImageCodec, AJpegCutAnywhereIsRefused) {
  const std::string jpeg = encode_jpeg(32, 32, 3, true);
  // Steps of 7 put cuts in markers, tables and scan data without trying each length. The bound
  // excludes the whole stream, which would be valid.
  for (std::size_t cut = 4; cut < jpeg.size(); cut += 7) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(jpeg_info(jpeg.substr(0, cut)).has_value());
  }
}

TEST(ImageCodec, AnEncodedPngDecodesToItsSizeAndItsRaster) {
  auto png = encode_png(gray_pixels(37, 23), 37, 23, 1, 1 << 20);
  ASSERT_TRUE(png.has_value());
  auto decoded = decode_png(*png, PngLimits{});
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 37u);
  EXPECT_EQ(decoded->height, 23u);
  // 851 bytes: the raster size counts pixels only, not the filter byte that a PNG stores in front
  // of each row.
  EXPECT_EQ(decoded->raster_bytes, 37u * 23u);
  EXPECT_EQ(inspect_image(*png)->media_type, kPngMediaType);
}

TEST(ImageCodec, APngCutAnywhereIsRefused) {
  std::string png = *encode_png(gray_pixels(16, 16), 16, 16, 1, 1 << 20);
  // In order: inside the 8-byte signature, inside the IHDR chunk, halfway, without the 12-byte
  // IEND chunk, and without the last byte of its checksum.
  for (std::size_t cut : {std::size_t{7}, std::size_t{20}, png.size() / 2, png.size() - 12, png.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(png_info(png.substr(0, cut)).has_value());
  }
}

// Lays out length, type, data and checksum, 12 bytes more than the data. The length counts the
// data alone.
std::string png_chunk(std::string_view type, std::string_view data) {
  std::string out;
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((data.size() >> shift) & 0xFF);
  const std::string typed = std::string(type) + std::string(data);
  out += typed;
  // The checksum covers type and data but not the length, which is why the two are joined first.
  // An empty chunk such as IEND still has a checksum over its type.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((crc >> shift) & 0xFF);
  return out;
}

// A gray 8-bit PNG written byte by byte: rows of zeros behind filter type 0,
// every row of every Adam7 pass when interlaced, then `after` more bytes
// (negative: that many fewer) in the same zlib stream, the compressed stream
// cut into IDAT chunks of at most `idat_bytes` bytes.
std::string handmade_png(std::uint32_t width, std::uint32_t height, bool interlaced, std::int64_t after,
                         std::size_t idat_bytes) {
  std::uint64_t filtered = 0;
  if (!interlaced) {
    // Each row has one filter byte in front of its pixels, so 100 x 100 needs 100 x 101 = 10,100
    // bytes.
    filtered = std::uint64_t{height} * (1 + width);
  } else {
    // First column, column step, first row and row step of the seven Adam7 passes.
    const std::uint32_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
    const std::uint32_t y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    for (int pass = 0; pass < 7; ++pass) {
      // Rounds the number of columns up: for width 100 the first pass has (100 + 7) / 8 = 13. The
      // comparison in front keeps a narrow image from wrapping the unsigned subtraction.
      const std::uint64_t columns = width > x0[pass] ? (width - x0[pass] + dx[pass] - 1) / dx[pass] : 0;
      const std::uint64_t rows = height > y0[pass] ? (height - y0[pass] + dy[pass] - 1) / dy[pass] : 0;
      // A pass without columns has no rows in the stream either, hence no filter bytes.
      // Interlaced, 100 x 100 comes to 10,188 bytes, because its passes have 188 rows in all.
      if (columns != 0) filtered += rows * (1 + columns);
    }
  }
  // A negative value converts to unsigned and wraps to the right sum, 10,100 - 1 = 10,099, as long
  // as it does not exceed the rows' bytes.
  std::uint64_t total = filtered + after;
  z_stream stream{};
  EXPECT_EQ(deflateInit(&stream, 9), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string compressed;
  std::string out(1 << 16, '\0');
  int flush = Z_NO_FLUSH;
  // Feeds the zeros in pieces of at most 1 MiB, so the 64 MiB case never needs one buffer of that
  // size. The last piece carries Z_FINISH, which closes the zlib stream.
  while (flush != Z_FINISH) {
    const std::uint64_t piece = std::min<std::uint64_t>(total, zeros.size());
    total -= piece;
    flush = total == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(piece);
    // A completely filled output buffer may mean that more is waiting, so deflate is called again
    // until it leaves room.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(out.data());
      stream.avail_out = static_cast<uInt>(out.size());
      deflate(&stream, flush);
      compressed.append(out.data(), out.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);

  std::string header;
  for (std::uint32_t side : {width, height})
    for (int shift : {24, 16, 8, 0}) header += static_cast<char>((side >> shift) & 0xFF);
  // The length is given explicitly because the literal contains zero bytes, at which a plain C
  // string would end.
  header += std::string("\x08\x00\x00\x00", 4);
  header += static_cast<char>(interlaced ? 1 : 0);
  std::string png = "\x89PNG\r\n\x1A\n" + png_chunk("IHDR", header);
  for (std::size_t at = 0; at < compressed.size(); at += idat_bytes)
    png += png_chunk("IDAT", std::string_view(compressed).substr(at, idat_bytes));
  return png + png_chunk("IEND", "");
}

// Image data that go on after the picture's rows are refused, however little
// or much they hold and however the chunks cut them; data that end with the
// rows pass, also when the last chunk holds only the end of the stream.
TEST(ImageCodec, APngWhoseImageDataGoOnAfterItsRowsIsRefused) {
  struct Case {
    std::string name;
    bool interlaced;
    std::int64_t after;
    std::size_t idat_bytes;
    bool accepted;
  };
  const Case cases[] = {
      {"exactly the rows", false, 0, 1 << 16, true},
      {"exactly the rows, interlaced", true, 0, 1 << 16, true},
      {"exactly the rows in chunks of 7 bytes", false, 0, 7, true},
      {"one byte short", false, -1, 1 << 16, false},
      {"one byte after", false, 1, 1 << 16, false},
      {"one byte after, interlaced", true, 1, 1 << 16, false},
      {"one byte after, in chunks of 7 bytes", false, 1, 7, false},
      {"64 MiB after, in chunks of 8 KiB", false, std::int64_t{64} << 20, 8192, false},
  };
  // png_info, inspect_image and png_bytes_for_docx must reach the same verdict on the same bytes,
  // so a file accepted at one step cannot be refused at a later one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string png = handmade_png(100, 100, c.interlaced, c.after, c.idat_bytes);
    EXPECT_EQ(png_info(png).has_value(), c.accepted);
    const auto inspected = inspect_image(png);
    if (c.accepted) {
      ASSERT_TRUE(inspected.has_value());
      EXPECT_EQ(inspected->width, 100u);
    } else {
      ASSERT_FALSE(inspected.has_value());
      EXPECT_EQ(inspected.error().code(), "IMAGE_FORMAT_UNSUPPORTED");
      EXPECT_EQ(inspected.error().message(), "暂时只支持有效的 PNG 或 JPEG 图片。");
    }
    EXPECT_EQ(png_bytes_for_docx(png, kPngMediaType).has_value(), c.accepted);
  }
}

// The limit is inclusive: exactly the finished size passes and one byte less fails. This relies on
// the encoder giving the same bytes for the same pixels.
TEST(ImageCodec, TheEncoderRefusesToPassItsByteLimit) {
  std::string pixels = gray_pixels(64, 64);
  auto whole = encode_png(pixels, 64, 64, 1, 1 << 20);
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(encode_png(pixels, 64, 64, 1, whole->size()).has_value());
  EXPECT_FALSE(encode_png(pixels, 64, 64, 1, whole->size() - 1).has_value());
}

// write returns an error message, so an empty optional means success. After "abc", three more
// bytes would make 6 of 5 and none are kept; the two bytes of "de" then still fit exactly.
TEST(BoundedBytes, AWritePastTheLimitAppendsNothing) {
  BoundedBytes sink(5);
  EXPECT_FALSE(sink.write("abc").has_value());
  EXPECT_EQ(sink.write("def"), std::optional<std::string_view>("encoded image exceeds its byte limit"));
  EXPECT_EQ(sink.bytes(), "abc");
  EXPECT_FALSE(sink.write("de").has_value());
  EXPECT_EQ(sink.bytes(), "abcde");
}

// Each of the first three values is scaled by the fourth over 255: 0x80 x 0x80 / 255 is 64, or
// 0x40. A fourth value of 0 gives black. Input that is not made of whole groups of four is
// refused.
TEST(ImageCodec, CmykSamplesBecomeRgbByTheFourthValue) {
  struct Case {
    std::string samples;
    std::optional<std::string> rgb;
  };
  const Case cases[] = {
      {std::string("\xFF\xFF\xFF\xFF", 4), std::string("\xFF\xFF\xFF", 3)},
      {std::string("\xFF\xFF\xFF\x00", 4), std::string("\x00\x00\x00", 3)},
      {std::string("\x80\x40\x10\x80", 4), std::string("\x40\x20\x08", 3)},
      {std::string("\x01\x02\x03", 3), std::nullopt},
  };
  for (const Case& item : cases) EXPECT_EQ(decoder_cmyk_to_rgb(item.samples), item.rgb);
}

TEST(ImageCodec, NeitherPngNorJpegIsUnsupported) {
  // The second text starts like a JPEG and then breaks off. The letter g ends the hex escape
  // before it; a word starting with a to f would be swallowed by it.
  for (std::string_view bytes : {std::string_view("GIF89a......"),
                                 std::string_view("\xFF\xD8\xFF\xE0garbage"), std::string_view("")}) {
    auto facts = inspect_image(bytes);
    ASSERT_FALSE(facts.has_value());
    EXPECT_EQ(facts.error().code(), "IMAGE_FORMAT_UNSUPPORTED");
    EXPECT_EQ(facts.error().message(), "暂时只支持有效的 PNG 或 JPEG 图片。");
  }
}

// Each byte string has a single accepted spelling. In "Zh==" the h is 33, whose low four bits
// belong to no byte and must be zero, so only g, 32, is right. "Zm9=" fails likewise, as 9 is 61
// where 8 is 60.
TEST(Base64, CanonicalTextsOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", std::string()},          {"Zg==", std::string("f")}, {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")}, {"Zh==", std::nullopt},                              // trailing bits set
      {"Zm9=", std::nullopt},                                                            // trailing bits set
      {"Zg", std::nullopt},                                                              // padding missing
      {"Zg=", std::nullopt},                                                             // padding short
      {"Zg===", std::nullopt},                                                           // too long
      {"Z===", std::nullopt},       {"Zm9v\n", std::nullopt},   {"Zm-v", std::nullopt},  // URL alphabet
      {"Zg==Zm9v", std::nullopt},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.text);
    EXPECT_EQ(base64_decode_canonical(item.text), item.bytes);
  }
  // Lengths zero to four go through no padding, two signs, one sign, none and two again.
  for (std::string_view bytes : {"", "f", "fo", "foo", "foob", "\xFF\x00\x80"})
    EXPECT_EQ(base64_decode_canonical(base64_encode(bytes)), std::string(bytes));
}

TEST(AttachmentFiles, AltTextEscapesBracketsAndBackslashes) {
  struct Case {
    std::string_view path;
    std::string_view alt;
  };
  // Only the last extension is dropped, and a name that is nothing but a leading dot and letters
  // is kept whole. A name that is not valid UTF-8 falls back to a fixed text.
  const Case cases[] = {
      {"/tmp/Plan A.final.png", "Plan A.final"},
      {"/tmp/a]b\\c.png", "a\\]b\\\\c"},
      {"/tmp/a[b.png", "a\\[b"},
      {"/tmp/.hidden", ".hidden"},
      {"/tmp/\xFF\xFE.png", "图片"},
  };
  for (const Case& item : cases) EXPECT_EQ(alt_text(item.path), item.alt) << item.path;
  // 150 characters are cut to 120, without any mark that something is missing.
  std::string long_name(150, 'x');
  EXPECT_EQ(alt_text("/tmp/" + long_name + ".png"), std::string(120, 'x'));
}

// Case, missing hyphens, braces and the urn prefix all lead to one lower-case hyphenated form, so
// an id has a single file name. One digit too few or a letter outside a to f is refused.
TEST(AttachmentFiles, UuidsInEveryStandardFormAreCanonical) {
  const std::string canonical = "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b";
  for (std::string_view form :
       {"0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b", "0190A5B2-7C3D-7E4F-8A9B-0C1D2E3F4A5B",
        "0190a5b27c3d7e4f8a9b0c1d2e3f4a5b", "{0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b}",
        "urn:uuid:0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b"})
    EXPECT_EQ(canonical_uuid(form), canonical) << form;
  for (std::string_view bad :
       {"", "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5", "../etc/passwd", "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5g"})
    EXPECT_FALSE(canonical_uuid(bad).has_value()) << bad;
}

TEST(AttachmentFiles, StoredPathsCompareByComponent) {
  orvo::testing::TempDirectory directory;
  // The test does not create this directory itself; storing the file has to manage without it.
  const std::filesystem::path root = directory.path() / "sources";
  const std::string id = "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b";
  std::string png = *encode_png(gray_pixels(4, 4), 4, 4, 1, 1 << 20);
  auto stored = persist_attachment_file(root, id, png);
  ASSERT_TRUE(stored.has_value());
  // Exactly read and write for the owner: masking with all and comparing for equality also rules
  // out any group or other bits.
  EXPECT_EQ(std::filesystem::status(*stored).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string name = id + ".attachment";
  struct Case {
    std::string stored;
    std::string_view code;  // empty: accepted
  };
  // A bare name is taken relative to the root, and "." or a doubled slash makes no difference. A
  // path through ".." is refused even though it leads back to the same file, and so is the right
  // name in another directory.
  const Case cases[] = {
      {name, ""},
      {(root / name).string(), ""},
      {(root / "." / name).string(), ""},
      {root.string() + "//" + name, ""},
      {(directory.path() / name).string(), "IMAGE_PATH_INVALID"},
      {(root / "other.attachment").string(), "IMAGE_PATH_INVALID"},
      {(root / ".." / "sources" / name).string(), "IMAGE_PATH_INVALID"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.stored);
    auto checked = checked_stored_path(root, item.stored, id);
    if (item.code.empty())
      EXPECT_TRUE(checked.has_value());
    else
      EXPECT_EQ(checked.error().code(), item.code);
  }
  // The file still exists here, so the error comes from the id alone.
  EXPECT_EQ(checked_stored_path(root, name, "not-a-uuid").error().code(), "IMAGE_ID_INVALID");
  // Removed only now, since the accepted rows above need the file. A well-formed path then reports
  // the missing file, and whatever remained in the root would be a leftover of storing it.
  std::filesystem::remove(*stored);
  EXPECT_EQ(checked_stored_path(root, name, id).error().code(), "IMAGE_NOT_FOUND");
  // Nothing pending is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(root));
}

}  // namespace
}  // namespace orvo::desktop::document_assets
