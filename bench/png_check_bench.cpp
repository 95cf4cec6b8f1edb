// The picture check every inserted, read and exported PNG goes through
// (png_info: the header, the image data, every row decoded), on two files
// made here:
//  - a hostile one: 100 x 100 RGB pixels whose zlib stream goes on after the
//    rows with about 15 GB of zeros, 14.7 MB on disk (built from one
//    compressed megabyte of zeros repeated, with the stream's true checksum);
//  - an ordinary large one: a 4,000 x 3,000 RGB photograph-like gradient
//    with noise, as the encoder writes it.
// Results: docs/benchmarks.md.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/document_assets/image_codec.h"

namespace {

using namespace orvo::desktop::document_assets;

std::string chunk(std::string_view type, std::string_view data) {
  std::string out;
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((data.size() >> shift) & 0xFF);
  const std::string typed = std::string(type) + std::string(data);
  out += typed;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((crc >> shift) & 0xFF);
  return out;
}

// Deflates `input` into `out` with `flush`, on `stream`.
void deflate_into(z_stream& stream, std::string_view input, int flush, std::string& out) {
  std::string buffer(1 << 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    deflate(&stream, flush);
    out.append(buffer.data(), buffer.size() - stream.avail_out);
  } while (stream.avail_out == 0);
}

std::string hostile_png() {
  constexpr std::uint32_t kSide = 100;
  constexpr std::size_t kZerosPerSegment = std::size_t{1} << 20;
  constexpr std::size_t kSegments = 14'270;
  const std::string rows(kSide * (1 + 3 * kSide), '\0');
  const std::string zeros(kZerosPerSegment, '\0');
  z_stream stream{};
  if (deflateInit(&stream, 9) != Z_OK) std::abort();
  std::string head;
  deflate_into(stream, rows, Z_NO_FLUSH, head);
  deflate_into(stream, zeros, Z_SYNC_FLUSH, head);
  // With a window of zeros behind it, one more flushed megabyte is all
  // back-references: the same bytes inflate to a megabyte of zeros wherever
  // they are repeated after it.
  std::string segment;
  deflate_into(stream, zeros, Z_SYNC_FLUSH, segment);
  deflateEnd(&stream);
  const uLong rows_sum =
      adler32(1, reinterpret_cast<const Bytef*>(rows.data()), static_cast<uInt>(rows.size()));
  const uLong zeros_sum = adler32(1, reinterpret_cast<const Bytef*>(zeros.data()), kZerosPerSegment);
  uLong sum = rows_sum;
  for (std::size_t i = 0; i < kSegments + 1; ++i) sum = adler32_combine(sum, zeros_sum, kZerosPerSegment);
  std::string data = head;
  data.reserve(head.size() + kSegments * segment.size() + 6);
  for (std::size_t i = 0; i < kSegments; ++i) data += segment;
  data += std::string("\x03\x00", 2);  // an empty final block
  for (int shift : {24, 16, 8, 0}) data += static_cast<char>((sum >> shift) & 0xFF);

  std::string header;
  for (std::uint32_t side : {kSide, kSide})
    for (int shift : {24, 16, 8, 0}) header += static_cast<char>((side >> shift) & 0xFF);
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, not interlaced
  std::string png = "\x89PNG\r\n\x1A\n" + chunk("IHDR", header);
  for (std::size_t at = 0; at < data.size(); at += 1 << 16) png += chunk("IDAT", data.substr(at, 1 << 16));
  return png + chunk("IEND", "");
}

std::string photograph_png() {
  constexpr std::uint32_t kWidth = 4000;
  constexpr std::uint32_t kHeight = 3000;
  std::string pixels(std::size_t{kWidth} * kHeight * 3, '\0');
  std::uint32_t noise = 1;
  for (std::size_t y = 0; y < kHeight; ++y)
    for (std::size_t x = 0; x < kWidth; ++x)
      for (std::size_t c = 0; c < 3; ++c) {
        noise = noise * 1'664'525 + 1'013'904'223;
        pixels[(y * kWidth + x) * 3 + c] =
            static_cast<char>((x / 16 + y / 12 + c * 40 + (noise >> 29)) & 0xFF);
      }
  auto png = encode_png(pixels, kWidth, kHeight, 3, std::size_t{1} << 26);
  if (!png) std::abort();
  return *std::move(png);
}

void check(benchmark::State& state, const std::string& png) {
  bool accepted = false;
  for (auto _ : state) {
    auto facts = png_info(png);
    accepted = facts.has_value();
    benchmark::DoNotOptimize(facts);
  }
  state.counters["file_MB"] = static_cast<double>(png.size()) / 1e6;
  state.counters["accepted"] = accepted ? 1 : 0;
}

void BM_HostilePngWithDataAfterItsRows(benchmark::State& state) {
  static const std::string png = hostile_png();
  check(state, png);
}
BENCHMARK(BM_HostilePngWithDataAfterItsRows)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OrdinaryLargePng(benchmark::State& state) {
  static const std::string png = photograph_png();
  check(state, png);
}
BENCHMARK(BM_OrdinaryLargePng)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
