// Fuzz target for the companion payload readers and the projection: any
// bytes must be read or refused with a message; a read import must project
// twice to the same document or be refused with a message, and every
// projected block must be within the limits and hold its own hash.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/json/json_reader.h"
#include "core/lirra/lirra_payload.h"
#include "core/text/utf8.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "lirra_payload_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo::core;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto tree = json::parse(input);
  if (!tree) return 0;

  if (auto notice = lirra::read_lirra_unavailable_payload(*tree)) {
    (void)lirra::validate_lirra_unavailable_payload(*notice);
  } else if (notice.error().message.empty()) {
    fail("a notice refused without a message");
  }

  auto payload = lirra::read_lirra_import_payload(*tree);
  if (!payload) {
    if (payload.error().message.empty()) fail("an import refused without a message");
    return 0;
  }
  lirra::LirraImportPayload copy = *payload;
  auto first = std::move(*payload).into_imported_document("change-1");
  auto second = std::move(copy).into_imported_document("change-1");
  if (first != second) fail("the same payload projected twice differs");
  if (!first) {
    if (first.error().message.empty()) fail("a projection refused without a message");
    return 0;
  }
  if (first->blocks.empty() || first->blocks.size() > lirra::kMaxLirraBlocks)
    fail("block count out of range");
  for (const model::Block& block : first->blocks) {
    if (block.content.size() > lirra::kMaxLirraChunkBytes && block.kind != model::BlockKind::Todo)
      fail("a block over the chunk limit");
    if (!text::is_valid_utf8(block.content)) fail("a block cut inside a character");
    if (block.content_hash != block.as_content().content_hash()) fail("a block's hash does not match");
  }
  return 0;
}
