/*
 * Pins the digests of a chunk, a file and a chunk set built from "abc", then checks which inputs
 * hash alike and which chunk lists are refused. The helper fills content_hash from the same
 * ordinal and text it stores, so its chunks agree with their own hash, and a refusal comes from
 * the list as a whole unless a case damages the hash. The incremental builder must end at the same
 * set digest as the one-shot function.
 */
#include "core/source/source_hash.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/source/source_records.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::source {
namespace {

constexpr std::string_view kAbcChunkHash = "2bf50470c93045ca4344b0a1fac7278dad2168223c6513feeee769d9d9036199";
constexpr std::string_view kAbcSetHash = "677668583629a4dc732ea95dc8333a9d1433c729b571dd151d65b5e5bad7cc1c";

SourceChunk chunk(std::string source, std::int64_t ordinal, std::string text) {
  SourceChunk c;
  c.id = "c" + std::to_string(ordinal);
  c.source_file_id = std::move(source);
  c.ordinal = ordinal;
  c.text = std::move(text);
  // The hash reads c.text because text has already been moved from by now. Heading and page are
  // absent both in the chunk and in the hash.
  c.content_hash = canonical_source_chunk_hash(ordinal, std::nullopt, std::nullopt, c.text);
  return c;
}

TEST(SourceHash, KnownDigests) {
  EXPECT_EQ(canonical_source_chunk_hash(0, std::nullopt, std::nullopt, "abc"), kAbcChunkHash);
  EXPECT_EQ(canonical_source_file_hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::vector<SourceChunk> one = {chunk("f", 0, "abc")};
  EXPECT_EQ(VALUE_OR_FAIL(canonical_source_chunks_hash(one)), kAbcSetHash);
}

TEST(SourceHash, WhatTheChunkHashTreatsAlike) {
  struct Pair {
    std::string name;
    std::string left;
    std::string right;
  };
  // Page 0 hashes like no page and an empty heading like no heading, so the hash cannot tell them
  // apart; SourceChunk::validate has to refuse both by a rule of its own.
  const Pair same[] = {
      {"line endings", canonical_source_chunk_hash(0, std::nullopt, std::nullopt, "a\r\nb\rc"),
       canonical_source_chunk_hash(0, std::nullopt, std::nullopt, "a\nb\nc")},
      {"heading line endings", canonical_source_chunk_hash(1, "x\r\ny", 2, "t"),
       canonical_source_chunk_hash(1, "x\ny", 2, "t")},
      {"absent and empty heading", canonical_source_chunk_hash(0, std::nullopt, std::nullopt, "t"),
       canonical_source_chunk_hash(0, "", std::nullopt, "t")},
      {"absent page and page 0", canonical_source_chunk_hash(0, std::nullopt, std::nullopt, "t"),
       canonical_source_chunk_hash(0, std::nullopt, 0, "t")},
  };
  for (const Pair& p : same) EXPECT_EQ(p.left, p.right) << p.name;
  // The length prefixes keep field boundaries apart.
  EXPECT_NE(canonical_source_chunk_hash(0, "ab", std::nullopt, "c"),
            canonical_source_chunk_hash(0, "a", std::nullopt, "bc"));
  EXPECT_NE(canonical_source_chunk_hash(0, std::nullopt, std::nullopt, "t"),
            canonical_source_chunk_hash(1, std::nullopt, std::nullopt, "t"));
}

TEST(SourceHash, SetBuilderRefusals) {
  const std::string contiguous =
      "source chunk schema is invalid: chunks must belong to one source and use contiguous ordinals";
  struct Case {
    std::string name;
    std::vector<SourceChunk> chunks;
    std::string error;  // empty: a hash
  };
  SourceChunk broken = chunk("f", 0, "a");
  broken.content_hash = std::string(64, '0');
  // Each helper chunk carries the right hash for its own ordinal, so "0, 2" fails for the gap and
  // "starts at 1" for its first ordinal, not for a hash mismatch.
  const Case cases[] = {
      {"0, 1, 2", {chunk("f", 0, "a"), chunk("f", 1, "b"), chunk("f", 2, "c")}, ""},
      {"0, 2", {chunk("f", 0, "a"), chunk("f", 2, "b")}, contiguous},
      {"starts at 1", {chunk("f", 1, "a")}, contiguous},
      {"two sources", {chunk("f", 0, "a"), chunk("g", 1, "b")}, contiguous},
      {"invalid chunk",
       {broken},
       "source chunk schema is invalid: chunk content Hash does not match its canonical content"},
      {"empty", {}, "source chunk schema is invalid: a parsed source must contain at least one chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = canonical_source_chunks_hash(c.chunks);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
    }
  }

  // The builder keeps what it had after a refused push.
  SourceChunkSetHashBuilder builder;
  ASSERT_OK(builder.push(chunk("f", 0, "abc")));
  ASSERT_ERROR(builder.push(chunk("f", 2, "b")));
  EXPECT_EQ(builder.count(), 1);
  // finish takes the builder as an rvalue, so count is read before it. With ordinal 2 refused, the
  // digest is still that of the single chunk "abc".
  EXPECT_EQ(VALUE_OR_FAIL(std::move(builder).finish()), kAbcSetHash);
}

}  // namespace
}  // namespace orvo::core::source
