/*
 * Checks which diagram pictures supplied for a document are accepted for its export, and how
 * strictly one such argument is read from JSON. Helpers build real PNG bytes, alter them at chunk
 * level and wrap them in an input that agrees with the document, so that a case can spoil one
 * property and leave the rest right. The inputs go with a freshly built document through
 * validate_diagram_assets, and the ids that survive are compared. In the size test the order of
 * the inputs matters, because accepted files use up a shared total.
 */
#include "desktop/document_export/diagram_assets.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/hash/sha256.h"
#include "core/json/json_reader.h"
#include "desktop/document_assets/base64.h"
#include "desktop/document_assets/image_codec.h"

namespace orvo::desktop::document_export {
namespace {

using core::model::Block;
using core::model::BlockKind;

// The CRLF is part of the hashed source: asset() hashes these exact bytes, so normalizing line
// ends on one side alone would make the hashes differ.
constexpr std::string_view kSource = "flowchart TD\r\n  A --> B\n";

std::uint32_t crc_of(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    // Zero minus the low bit is either all ones or zero, so the polynomial is mixed in only when
    // the bit shifted out was 1.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG chunk is a big-endian length, a four-letter type, the data and a CRC. The length counts
// the data alone, while the CRC covers type and data.
std::string chunk(std::string_view type, std::string_view data) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((data.size() >> shift) & 0xFF);
  std::string body = std::string(type) + std::string(data);
  out += body;
  std::uint32_t crc = crc_of(body);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((crc >> shift) & 0xFF);
  return out;
}

std::string png(std::uint32_t width, std::uint32_t height) {
  std::string pixels(std::size_t{width} * height * 3, '\x7f');
  return *document_assets::encode_png(pixels, width, height, 3, 1 << 26);
}

// The PNG with a private ancillary chunk after its header, padded to `size` bytes.
std::string png_of_size(std::uint32_t width, std::uint32_t height, std::size_t size) {
  std::string plain = png(width, height);
  // The signature takes 8 bytes and the header chunk 25 (4 length, 4 type, 13 data, 4 CRC), so a
  // chunk inserted at offset 33 directly follows the header.
  std::size_t header_end = 8 + 25;
  // The inserted chunk costs 12 bytes besides its data. `size` must be at least the plain size
  // plus 12, or this unsigned subtraction wraps round to a huge padding.
  std::size_t padding = size - plain.size() - 12;
  return plain.substr(0, header_end) + chunk("prVt", std::string(padding, 'p')) + plain.substr(header_end);
}

// An animation control chunk before the image data.
std::string animated_png(std::uint32_t width, std::uint32_t height) {
  std::string plain = png(width, height);
  // The explicit length keeps the zero bytes; without it the string would end before the first of
  // them.
  std::string actl("\0\0\0\1\0\0\0\0", 8);
  return plain.substr(0, 33) + chunk("acTL", actl) + plain.substr(33);
}

Block code_block(std::string id, std::string language, std::string_view text) {
  Block block;
  block.id = std::move(id);
  block.kind = BlockKind::CodeBlock;
  block.content = std::string(text);
  block.body = core::rich_text::CodeContent{std::string(text), std::move(language)};
  return block;
}

core::model::Document document() {
  core::model::Document doc;
  doc.blocks.push_back(code_block("m1", "mermaid", kSource));
  doc.blocks.push_back(code_block("m2", " Mermaid ", kSource));
  doc.blocks.push_back(code_block("js", "mermaid-js", kSource));
  Block bare;
  bare.id = "bare";
  bare.kind = BlockKind::CodeBlock;
  bare.content = std::string(kSource);
  // This block gets no CodeContent body, so its language can come only from the property.
  bare.properties.mutable_value()["language"] = "MERMAID";
  doc.blocks.push_back(bare);
  for (int i = 0; i < 6; ++i) doc.blocks.push_back(code_block("b" + std::to_string(i), "mermaid", kSource));
  return doc;
}

// The hash and media type are right by default. Width and height are claims that need not match
// the bytes, which lets a case state a wrong size.
DiagramAssetInput asset(std::string block_id, const std::string& bytes, std::uint32_t width,
                        std::uint32_t height) {
  return {std::move(block_id),
          core::hash::sha256_hex(kSource),
          "image/png",
          document_assets::base64_encode(bytes),
          width,
          height};
}

TEST(DiagramAssets, EdgeCases) {
  const std::string good = png(8, 6);
  struct Case {
    std::string_view name;
    std::vector<DiagramAssetInput> assets;
    std::vector<std::string> accepted;
  };
  DiagramAssetInput stale = asset("m1", good, 8, 6);
  stale.source_hash = core::hash::sha256_hex("flowchart TD\n  A --> C\n");
  DiagramAssetInput upper = asset("m1", good, 8, 6);
  for (char& c : upper.source_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  DiagramAssetInput jpeg = asset("m1", good, 8, 6);
  jpeg.media_type = "image/jpeg";
  DiagramAssetInput padded = asset("m1", good, 8, 6);
  padded.data_base64 += "\n";
  DiagramAssetInput too_wide = asset("m1", png(4097, 1), 4097, 1);
  // Each of the 64 claims width 9 for a picture 8 pixels wide and is refused. The 65th is valid,
  // so its absence shows that refused assets count towards the limit too.
  std::vector<DiagramAssetInput> sixty_five(64, asset("m1", good, 9, 6));
  sixty_five.push_back(asset("m2", good, 8, 6));
  // The closing IEND chunk carries no data and is 12 bytes long, so this cuts off exactly that
  // chunk.
  std::string truncated = good.substr(0, good.size() - 12);
  const Case cases[] = {
      {"first valid wins",
       {asset("m1", "junk", 8, 6), asset("m1", good, 8, 6), asset("m1", png(3, 3), 3, 3)},
       {"m1"}},
      {"stale source hash", {stale}, {}},
      {"upper-case hash", {upper}, {}},
      {"language trimmed and case-folded",
       {asset("m2", good, 8, 6), asset("bare", good, 8, 6)},
       {"bare", "m2"}},
      {"mermaid-js", {asset("js", good, 8, 6)}, {}},
      {"no such block", {asset("nope", good, 8, 6)}, {}},
      {"width off by one", {asset("m1", good, 9, 6)}, {}},
      {"media type", {jpeg}, {}},
      {"non-canonical base64", {padded}, {}},
      {"animated", {asset("m1", animated_png(8, 6), 8, 6)}, {}},
      {"missing end", {asset("m1", truncated, 8, 6)}, {}},
      {"wider than 4096", {too_wide}, {}},
      {"a 65th asset is never examined", sixty_five, {}},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    DiagramAssets accepted = validate_diagram_assets(document(), item.assets);
    std::vector<std::string> ids;
    // The ids come in the container's own order, which is why the table expects bare before m2
    // although m2 is sent first.
    for (const auto& [id, value] : accepted) ids.push_back(id);
    EXPECT_EQ(ids, item.accepted);
  }
}

TEST(DiagramAssets, FileSizesCountAgainstTheirLimits) {
  const std::string big = png_of_size(8, 6, 4'900'000);
  ASSERT_EQ(big.size(), 4'900'000u);
  // The padded picture has to decode, so that the refusals below can be put down to size alone:
  // 5,000,000 bytes pass and 5,000,001 do not.
  ASSERT_TRUE(decoded_png_dimensions(big).has_value());
  DiagramAssets one_too_big =
      validate_diagram_assets(document(), {asset("m1", png_of_size(8, 6, 5'000'001), 8, 6)});
  EXPECT_TRUE(one_too_big.empty());
  EXPECT_EQ(validate_diagram_assets(document(), {asset("m1", png_of_size(8, 6, 5'000'000), 8, 6)}).size(),
            1u);

  std::vector<DiagramAssetInput> five;
  for (int i = 0; i < 4; ++i) five.push_back(asset("b" + std::to_string(i), big, 8, 6));
  // The four files before it make 19,600,000 bytes. This one would bring 20,000,001 and is refused
  // without using up the total, so b5 still fits.
  five.push_back(asset("b4", png_of_size(8, 6, 400'001), 8, 6));
  five.push_back(asset("b5", png_of_size(8, 6, 400'000), 8, 6));
  DiagramAssets accepted = validate_diagram_assets(document(), five);
  EXPECT_EQ(accepted.size(), 5u);
  EXPECT_FALSE(accepted.contains("b4"));
  EXPECT_TRUE(accepted.contains("b5"));  // exactly 20,000,000 bytes in all
  EXPECT_EQ(accepted.at("b0").bytes, big);
}

TEST(DiagramAssets, TheArgumentElementIsStrict) {
  // The parsed node is dereferenced unchecked, so each text passed in has to be valid JSON; a
  // refusal then comes from read_diagram_asset.
  auto read = [](std::string_view text) {
    auto node = core::json::parse(text);
    return read_diagram_asset(*node);
  };
  // "h" is no real hash and is still accepted: reading checks keys and types, and judging the
  // contents is left to the validation.
  const std::string ok =
      R"({"blockId":"a","sourceHash":"h","mediaType":"image/png","dataBase64":"","width":1,"height":2})";
  ASSERT_TRUE(read(ok).has_value());
  EXPECT_EQ(read(ok)->height, 2u);
  // A missing, extra or repeated key is refused, as is a wrong type. 4294967296 is one more than
  // 32 unsigned bits can hold, and 1.0 fails for its written form although its value is whole.
  for (
      std::string_view bad : {
          R"({"blockId":"a","sourceHash":"h","mediaType":"image/png","dataBase64":"","width":1})",
          R"({"blockId":"a","sourceHash":"h","mediaType":"image/png","dataBase64":"","width":1,"height":2,"x":0})",
          R"({"blockId":"a","blockId":"b","sourceHash":"h","mediaType":"image/png","dataBase64":"","width":1,"height":2})",
          R"({"blockId":1,"sourceHash":"h","mediaType":"image/png","dataBase64":"","width":1,"height":2})",
          R"({"blockId":"a","sourceHash":"h","mediaType":"image/png","dataBase64":"","width":-1,"height":2})",
          R"({"blockId":"a","sourceHash":"h","mediaType":"image/png","dataBase64":"","width":4294967296,"height":2})",
          R"({"blockId":"a","sourceHash":"h","mediaType":"image/png","dataBase64":"","width":1.0,"height":2})",
          R"([])",
      })
    EXPECT_FALSE(read(bad).has_value()) << bad;
}

}  // namespace
}  // namespace orvo::desktop::document_export
