#include "core/patch/apply.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <set>

#include "core/result.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::patch {
namespace {

using model::Block;
using model::BlockContent;
using model::Document;
using model::DocumentStatus;

BlockContent paragraph(std::string text) {
  BlockContent c;
  c.content = std::move(text);
  return c;
}

Block text_block(std::string id, std::string text) {
  return Block::with_id(std::move(id), paragraph(std::move(text))).value();
}

// Blocks a, b, c with texts A, B, C; title "T"; not a favourite; active; no parent.
Document sample() {
  Document d = Document::create("w", "T", {text_block("a", "A"), text_block("b", "B"), text_block("c", "C")});
  d.revision = 5;
  return d;
}

std::string hash_of(const Document& d, std::string_view id) { return d.block(id)->content_hash; }

std::vector<std::string> ids_of(const Document& d) {
  std::vector<std::string> ids;
  for (const Block& b : d.blocks) ids.push_back(b.id);
  return ids;
}

TEST(ApplyOperations, EveryRefusal) {
  const Document d = sample();
  const std::string ha = hash_of(d, "a"), hb = hash_of(d, "b"), hc = hash_of(d, "c");
  Block fresh = text_block("n", "new");
  Block zero_version = fresh;
  zero_version.version = 0;
  Block blank_id = fresh;
  blank_id.id = " \t";
  Block wrong_hash = fresh;
  wrong_hash.content_hash = std::string(64, '0');
  Block invalid_content = fresh;
  invalid_content.content = std::string(model::kMaxBlockContentBytes + 1, 'x');
  invalid_content.recompute_hash();
  Document duplicate_ids = d;
  duplicate_ids.blocks.push_back(text_block("a", "A2"));
  Document single = Document::create("w", "T", {text_block("only", "x")});
  Document at_max = d;
  at_max.revision = std::numeric_limits<std::int64_t>::max();
  Document version_max = d;
  version_max.blocks[1].version = std::numeric_limits<std::int64_t>::max();

  const std::string anchor_form = "anchor ID and expected Hash must either both be present or both be absent";
  struct Case {
    std::string name;
    Document document;
    PatchOperations operations;
    DomainError expected;
  };
  const Case cases[] = {
      {"empty patch", d, {}, DomainError::make(DomainErrc::EmptyPatch)},
      {"duplicate target",
       d,
       {ReplaceBlock{"a", ha, paragraph("x")}, MoveBlock{"a", ha, "c", hc}},
       DomainError::make(DomainErrc::DuplicateTarget, "a")},
      {"duplicate delete",
       d,
       {DeleteBlock{"b", hb}, ReplaceBlock{"b", hb, paragraph("x")}},
       DomainError::make(DomainErrc::DuplicateTarget, "b")},
      {"duplicate metadata",
       d,
       {RenameDocument{"T", "U"}, SetDocumentFavorite{false, true}},
       DomainError::make(DomainErrc::DuplicateDocumentMetadata)},
      {"anchor without hash",
       d,
       {InsertBlock{"a", std::nullopt, fresh}},
       DomainError::make(DomainErrc::InvalidBlockAnchor, anchor_form)},
      {"anchor hash blank",
       d,
       {InsertBlock{"a", "  ", fresh}},
       DomainError::make(DomainErrc::InvalidBlockAnchor, anchor_form)},
      {"hash without anchor",
       d,
       {MoveBlock{"a", ha, std::nullopt, hb}},
       DomainError::make(DomainErrc::InvalidBlockAnchor, anchor_form)},
      {"move after itself",
       d,
       {MoveBlock{"a", ha, "a", ha}},
       DomainError::make(DomainErrc::InvalidBlockAnchor, "a Block cannot be positioned after itself")},
      {"blank inserted id",
       d,
       {InsertBlock{std::nullopt, std::nullopt, blank_id}},
       DomainError::invalid_block("inserted Block ID must not be empty")},
      {"zero version",
       d,
       {InsertBlock{std::nullopt, std::nullopt, zero_version}},
       DomainError::invalid_block("inserted Block version must be positive")},
      {"invalid inserted content",
       d,
       {InsertBlock{std::nullopt, std::nullopt, invalid_content}},
       DomainError::invalid_block("content exceeds the one MiB block limit")},
      {"wrong inserted hash",
       d,
       {InsertBlock{std::nullopt, std::nullopt, wrong_hash}},
       DomainError::invalid_block("inserted Block Hash does not match its content")},
      {"inserted id exists",
       d,
       {InsertBlock{std::nullopt, std::nullopt, text_block("b", "B")}},
       DomainError::make(DomainErrc::BlockAlreadyExists, "b")},
      {"invalid replacement",
       d,
       {ReplaceBlock{"a", ha, paragraph(std::string(model::kMaxBlockContentBytes + 1, 'x'))}},
       DomainError::invalid_block("content exceeds the one MiB block limit")},
      {"duplicate source ids",
       duplicate_ids,
       {RenameDocument{"T", "U"}},
       DomainError::make(DomainErrc::NonTargetChanged, "the source document contains duplicate Block IDs")},
      {"block not found", d, {DeleteBlock{"zz", ha}}, DomainError::make(DomainErrc::BlockNotFound, "zz")},
      {"replaced block not found",
       d,
       {ReplaceBlock{"zz", ha, paragraph("x")}},
       DomainError::make(DomainErrc::BlockNotFound, "zz")},
      {"stale hash", d, {DeleteBlock{"a", hb}}, DomainError::stale_block_hash("a", hb, ha)},
      {"stale anchor", d, {InsertBlock{"a", hb, fresh}}, DomainError::stale_block_hash("a", hb, ha)},
      {"anchor on replaced block needs the new hash",
       d,
       {ReplaceBlock{"a", ha, paragraph("A2")}, InsertBlock{"a", ha, fresh}},
       DomainError::stale_block_hash("a", ha, paragraph("A2").content_hash())},
      {"no-op move first",
       d,
       {MoveBlock{"a", ha, std::nullopt, std::nullopt}},
       DomainError::make(DomainErrc::NoOpBlockMove, "a")},
      {"no-op move after predecessor",
       d,
       {MoveBlock{"b", hb, "a", ha}},
       DomainError::make(DomainErrc::NoOpBlockMove, "b")},
      {"stale hash before no-op",
       d,
       {MoveBlock{"b", hb, "a", hc}},
       DomainError::stale_block_hash("a", hc, ha)},
      {"version overflow",
       version_max,
       {ReplaceBlock{"b", hb, paragraph("x")}},
       DomainError::make(DomainErrc::BlockVersionOverflow, "b")},
      {"stale title", d, {RenameDocument{" T ", "U"}}, DomainError::make(DomainErrc::StaleDocumentTitle)},
      {"blank title",
       d,
       {RenameDocument{"T", " \u3000 "}},
       DomainError::make(DomainErrc::InvalidDocumentTitle)},
      {"stale favourite",
       d,
       {SetDocumentFavorite{true, false}},
       DomainError::make(DomainErrc::StaleDocumentFavorite)},
      {"no-op favourite",
       d,
       {SetDocumentFavorite{false, false}},
       DomainError::make(DomainErrc::NoOpDocumentFavorite)},
      {"stale status",
       d,
       {SetDocumentStatus{DocumentStatus::Archived, DocumentStatus::Deleted}},
       DomainError::make(DomainErrc::StaleDocumentStatus)},
      {"no-op status",
       d,
       {SetDocumentStatus{DocumentStatus::Active, DocumentStatus::Active}},
       DomainError::make(DomainErrc::NoOpDocumentStatus)},
      {"stale parent", d, {MoveDocument{"p", "q"}}, DomainError::make(DomainErrc::StaleDocumentParent)},
      {"no-op move document",
       d,
       {MoveDocument{std::nullopt, std::nullopt}},
       DomainError::make(DomainErrc::NoOpDocumentMove)},
      {"empty document",
       single,
       {DeleteBlock{"only", hash_of(single, "only")}},
       DomainError::make(DomainErrc::EmptyDocument)},
      {"revision overflow",
       at_max,
       {RenameDocument{"T", "U"}},
       DomainError::make(DomainErrc::RevisionOverflow)},
  };
  for (const Case& c : cases) {
    auto applied = apply_operations(c.document, c.operations);
    ASSERT_FALSE(applied) << c.name;
    EXPECT_EQ(applied.error(), c.expected) << c.name << ": " << applied.error().debug_string();
  }
}

TEST(ApplyChangeSet, IdentityAndRevisionComeFirst) {
  const Document d = sample();
  ChangeSet change;
  change.document_id = d.id;
  change.workspace_id = "other";
  change.base_revision = 4;
  EXPECT_EQ(apply_change_set(d, change).error(), DomainError::make(DomainErrc::ChangeSetDocumentMismatch));
  change.workspace_id = "w";
  EXPECT_EQ(apply_change_set(d, change).error(), DomainError::revision_conflict(4, 5));
  change.base_revision = 5;
  EXPECT_EQ(apply_change_set(d, change).error(), DomainError::make(DomainErrc::EmptyPatch));
  change.operations = {RenameDocument{"T", "  New  "}};
  change.created_at = Timestamp::from_unix(42);
  auto applied = apply_change_set(d, change);
  ASSERT_OK(applied);
  EXPECT_EQ(applied->document.revision, 6);
  EXPECT_EQ(applied->document.updated_at, Timestamp::from_unix(42));
  EXPECT_EQ(applied->document.title, "New");
  EXPECT_EQ(applied->inverse_operations, (PatchOperations{RenameDocument{"New", "T"}}));
  EXPECT_EQ(d.title, "T") << "the input is never modified";
}

TEST(ApplyOperations, EffectsAndInverses) {
  const Document d = sample();
  const std::string ha = hash_of(d, "a"), hb = hash_of(d, "b"), hc = hash_of(d, "c");
  Block fresh = text_block("n", "new");

  auto insert = apply_operations(d, {InsertBlock{std::nullopt, std::nullopt, fresh}});
  ASSERT_OK(insert);
  EXPECT_EQ(ids_of(insert->document), (std::vector<std::string>{"n", "a", "b", "c"}));
  EXPECT_EQ(insert->inverse_operations, (PatchOperations{DeleteBlock{"n", fresh.content_hash}}));

  auto remove_first = apply_operations(d, {DeleteBlock{"a", ha}});
  ASSERT_OK(remove_first);
  EXPECT_EQ(remove_first->inverse_operations,
            (PatchOperations{InsertBlock{std::nullopt, std::nullopt, d.blocks[0]}}));

  auto move = apply_operations(d, {MoveBlock{"a", ha, "c", hc}});
  ASSERT_OK(move);
  EXPECT_EQ(ids_of(move->document), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(move->document.block("a")->version, 2);
  EXPECT_EQ(move->document.block("a")->content_hash, ha);

  auto same = apply_operations(d, {ReplaceBlock{"b", hb, paragraph("B")}});
  ASSERT_OK(same);
  EXPECT_EQ(same->document.block("b")->version, 2);
  EXPECT_EQ(same->document.block("b")->content_hash, hb);
  EXPECT_EQ(same->document.revision, 6);

  // Replace b, then delete a: targets sorted, inverses reversed.
  auto both = apply_operations(d, {ReplaceBlock{"b", hb, paragraph("B2")}, DeleteBlock{"a", ha}});
  ASSERT_OK(both);
  EXPECT_EQ(both->targeted_block_ids, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(both->inverse_operations.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<InsertBlock>(both->inverse_operations[0]));
  EXPECT_TRUE(std::holds_alternative<ReplaceBlock>(both->inverse_operations[1]));

  // An anchor on a block inserted earlier in the same patch uses its hash.
  Block second = text_block("m", "more");
  auto chained =
      apply_operations(d, {InsertBlock{"c", hc, fresh}, InsertBlock{"n", fresh.content_hash, second}});
  ASSERT_OK(chained);
  EXPECT_EQ(ids_of(chained->document), (std::vector<std::string>{"a", "b", "c", "n", "m"}));
}

TEST(ApplyOperations, InsertedParagraphHiIsCheckedAgainstItsSha256) {
  // printf '{"kind":"paragraph","content":"hi","properties":{}}' | sha256sum
  const std::string sha256 = "796f563e8232a2a03ffd3ad0f6290197cea9df25dd007e14dcb6ead94f4ba1b1";
  Block hi = text_block("h", "hi");
  hi.content_hash = sha256;
  ASSERT_OK(apply_operations(sample(), {InsertBlock{std::nullopt, std::nullopt, hi}}));
  hi.content_hash.back() = hi.content_hash.back() == '0' ? '1' : '0';
  EXPECT_EQ(apply_operations(sample(), {InsertBlock{std::nullopt, std::nullopt, hi}}).error(),
            DomainError::invalid_block("inserted Block Hash does not match its content"));
}

// Random valid patches on random documents: the inverse always restores the
// block list and the document's metadata.
TEST(ApplyOperations, InversesRestoreTheDocument) {
  std::mt19937 rng(20261213);
  const auto pick = [&rng](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  int applied_count = 0;
  for (int round = 0; round < 1000; ++round) {
    Document d = Document::create("w", "Title " + std::to_string(round), {});
    const std::size_t block_count = 1 + pick(6);
    for (std::size_t i = 0; i < block_count; ++i) {
      d.blocks.push_back(text_block("b" + std::to_string(i), "text " + std::to_string(pick(4))));
    }
    d.is_favorite = pick(2) == 1;
    if (pick(2) == 1) d.parent_document_id = "parent";

    PatchOperations ops;
    std::set<std::string> touched;
    Document shadow = d;  // tracks hashes as operations are planned
    bool document_level = false;
    const std::size_t op_count = 1 + pick(4);
    for (std::size_t k = 0; k < op_count; ++k) {
      const std::size_t choice = pick(6);
      const Block& target = shadow.blocks[pick(shadow.blocks.size())];
      if (choice == 0 && !touched.contains(target.id)) {
        BlockContent replacement = paragraph("new " + std::to_string(pick(100)));
        ops.push_back(ReplaceBlock{target.id, target.content_hash, replacement});
        touched.insert(target.id);
        Block* t = shadow.block(target.id);
        t->content = replacement.content;
        t->recompute_hash();
      } else if (choice == 1) {
        Block inserted = text_block("i" + std::to_string(k), "ins");
        const bool anchored = pick(2) == 1;
        const Block anchor = target;
        ops.push_back(InsertBlock{anchored ? std::optional(anchor.id) : std::nullopt,
                                  anchored ? std::optional(anchor.content_hash) : std::nullopt, inserted});
        touched.insert(inserted.id);
        auto at = anchored ? std::find_if(shadow.blocks.begin(), shadow.blocks.end(),
                                          [&](const Block& b) { return b.id == anchor.id; }) +
                                 1
                           : shadow.blocks.begin();
        shadow.blocks.insert(at, inserted);
      } else if (choice == 2 && !touched.contains(target.id) && shadow.blocks.size() > 1) {
        ops.push_back(DeleteBlock{target.id, target.content_hash});
        touched.insert(target.id);
        const std::string gone = target.id;
        std::erase_if(shadow.blocks, [&](const Block& b) { return b.id == gone; });
      } else if (choice == 3 && !document_level) {
        ops.push_back(RenameDocument{shadow.title, "Renamed " + std::to_string(k)});
        document_level = true;
      } else if (choice == 4 && !document_level) {
        ops.push_back(SetDocumentFavorite{shadow.is_favorite, !shadow.is_favorite});
        document_level = true;
      } else if (choice == 5 && !document_level) {
        ops.push_back(shadow.parent_document_id ? MoveDocument{"parent", std::nullopt}
                                                : MoveDocument{std::nullopt, "p2"});
        document_level = true;
      }
    }
    if (ops.empty()) continue;
    auto applied = apply_operations(d, ops);
    if (!applied) continue;  // e.g. a planned anchor that a later operation moved; refusals are covered above
    ++applied_count;
    auto restored = apply_operations(applied->document, applied->inverse_operations);
    ASSERT_OK(restored);
    const Document& r = restored->document;
    ASSERT_EQ(ids_of(r), ids_of(d)) << "round " << round;
    for (std::size_t i = 0; i < d.blocks.size(); ++i) {
      EXPECT_EQ(r.blocks[i].content, d.blocks[i].content);
      EXPECT_EQ(r.blocks[i].content_hash, d.blocks[i].content_hash);
    }
    EXPECT_EQ(r.title, d.title);
    EXPECT_EQ(r.is_favorite, d.is_favorite);
    EXPECT_EQ(r.status, d.status);
    EXPECT_EQ(r.parent_document_id, d.parent_document_id);
  }
  EXPECT_GT(applied_count, 900);
}

// The blocks as a plain list, changed one operation at a time the way the
// operations read (a block found by its id and hash, put right after its
// anchor or first, its predecessor named by its inverse): what the engine
// answers for a patch of block operations, found without an index.
struct ListModel {
  model::Blocks blocks;
  PatchOperations inverses;  // in the order of the operations

  std::optional<std::size_t> find(std::string_view id) const {
    for (std::size_t i = 0; i < blocks.size(); ++i)
      if (blocks[i].id == id) return i;
    return std::nullopt;
  }
  DomainResult<std::size_t> find_with_hash(const std::string& id, const std::string& hash) const {
    const auto at = find(id);
    if (!at) return std::unexpected(DomainError::make(DomainErrc::BlockNotFound, id));
    if (blocks[*at].content_hash != hash)
      return std::unexpected(DomainError::stale_block_hash(id, hash, blocks[*at].content_hash));
    return *at;
  }
  std::pair<std::optional<std::string>, std::optional<std::string>> predecessor(std::size_t at) const {
    if (at == 0) return {};
    return {blocks[at - 1].id, blocks[at - 1].content_hash};
  }
  DomainResult<std::size_t> insertion_point(const std::optional<std::string>& id,
                                            const std::optional<std::string>& hash) const {
    if (!id) return std::size_t{0};
    return TRY(find_with_hash(*id, *hash)) + 1;
  }

  DomainResult<void> apply(const PatchOperation& op) {
    if (const auto* replace = std::get_if<ReplaceBlock>(&op)) {
      const std::size_t at = TRY(find_with_hash(replace->block_id, replace->expected_hash));
      Block& block = blocks[at];
      BlockContent previous = block.as_content();
      block.kind = replace->replacement.kind;
      block.content = replace->replacement.content;
      block.properties = replace->replacement.properties;
      block.original_markdown = replace->replacement.original_markdown;
      block.markdown_source = replace->replacement.markdown_source;
      block.body = replace->replacement.body;
      block.version += 1;
      block.recompute_hash();
      inverses.push_back(ReplaceBlock{block.id, block.content_hash, std::move(previous)});
    } else if (const auto* insert = std::get_if<InsertBlock>(&op)) {
      const std::size_t at = TRY(insertion_point(insert->after_block_id, insert->expected_after_hash));
      blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(at), insert->block);
      inverses.push_back(DeleteBlock{insert->block.id, insert->block.content_hash});
    } else if (const auto* remove = std::get_if<DeleteBlock>(&op)) {
      const std::size_t at = TRY(find_with_hash(remove->block_id, remove->expected_hash));
      auto [id, hash] = predecessor(at);
      Block removed = blocks[at];
      blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(at));
      inverses.push_back(InsertBlock{std::move(id), std::move(hash), std::move(removed)});
    } else {
      const auto& move = std::get<MoveBlock>(op);
      const std::size_t at = TRY(find_with_hash(move.block_id, move.expected_hash));
      if (move.after_block_id) TRY(find_with_hash(*move.after_block_id, *move.expected_after_hash));
      auto [id, hash] = predecessor(at);
      if (id == move.after_block_id)
        return std::unexpected(DomainError::make(DomainErrc::NoOpBlockMove, move.block_id));
      Block moved = blocks[at];
      moved.version += 1;
      blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(at));
      const std::size_t to = TRY(insertion_point(move.after_block_id, move.expected_after_hash));
      inverses.push_back(MoveBlock{moved.id, moved.content_hash, std::move(id), std::move(hash)});
      blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(to), std::move(moved));
    }
    return {};
  }
};

// Random patches of inserts, deletes, moves and replacements, each naming a
// block by its current hash and sometimes by a stale one or an anchor that an
// earlier operation deleted: the engine gives the model's list, versions,
// inverses and refusals.
TEST(ApplyOperations, BlockOperationsGiveWhatTheListModelGives) {
  std::mt19937 rng(20261219);
  const auto pick = [&rng](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  int refused = 0;
  for (int round = 0; round < 2000; ++round) {
    Document d = Document::create("w", "T", {});
    const std::size_t block_count = 1 + pick(8);
    for (std::size_t i = 0; i < block_count; ++i)
      d.blocks.push_back(text_block("b" + std::to_string(i), "text " + std::to_string(i)));
    ListModel model{d.blocks, {}};
    std::set<std::string> targets;
    std::vector<std::string> gone;  // deleted ids, still usable as (missing) anchors
    PatchOperations ops;
    std::optional<DomainError> model_error;
    const std::size_t op_count = 1 + pick(12);
    for (std::size_t k = 0; k < op_count && !model_error && !model.blocks.empty(); ++k) {
      const Block& target = model.blocks[pick(model.blocks.size())];
      // An anchor: none, a current block, or now and then a deleted one or a stale hash.
      std::optional<std::string> anchor_id, anchor_hash;
      const std::size_t anchor_choice = pick(10);
      if (anchor_choice >= 2) {
        const Block& anchor = model.blocks[pick(model.blocks.size())];
        anchor_id = anchor.id;
        anchor_hash = anchor_choice == 9 ? std::string(64, 'f') : anchor.content_hash;
      } else if (anchor_choice == 1 && !gone.empty()) {
        anchor_id = gone[pick(gone.size())];
        anchor_hash = std::string(64, 'e');
      }
      PatchOperation op;
      const std::size_t choice = pick(4);
      if (choice == 0) {
        op = InsertBlock{anchor_id, anchor_hash,
                         text_block("n" + std::to_string(k), "new " + std::to_string(k))};
        targets.insert("n" + std::to_string(k));
      } else if (targets.contains(target.id)) {
        continue;
      } else if (choice == 1) {
        op = DeleteBlock{target.id, target.content_hash};
        gone.push_back(target.id);
      } else if (choice == 2) {
        if (anchor_id == target.id) continue;
        op = MoveBlock{target.id, target.content_hash, anchor_id, anchor_hash};
      } else {
        op = ReplaceBlock{target.id, target.content_hash, paragraph("replaced " + std::to_string(k))};
      }
      if (!std::holds_alternative<InsertBlock>(op)) targets.insert(target.id);
      ops.push_back(op);
      if (auto applied = model.apply(op); !applied) model_error = applied.error();
    }
    if (ops.empty()) continue;
    if (!model_error && model.blocks.empty()) model_error = DomainError::make(DomainErrc::EmptyDocument);

    auto applied = apply_operations(d, ops);
    if (model_error) {
      ++refused;
      ASSERT_FALSE(applied.has_value()) << "round " << round;
      EXPECT_EQ(applied.error(), *model_error) << "round " << round;
      continue;
    }
    ASSERT_OK(applied);
    EXPECT_EQ(applied->document.blocks, model.blocks) << "round " << round;
    std::reverse(model.inverses.begin(), model.inverses.end());
    EXPECT_EQ(applied->inverse_operations, model.inverses) << "round " << round;
  }
  // Both kinds of outcome are well represented.
  EXPECT_GT(refused, 200);
  EXPECT_LT(refused, 1800);
}

TEST(PatchHelpers, PositionAndWriteScope) {
  const Document d = sample();
  auto found = block_position_with_hash(d.blocks, "b", hash_of(d, "b"));
  ASSERT_OK(found);
  EXPECT_EQ(*found, 1u);
  ASSERT_OK(require_write_block({"a", "b"}, "b"));
  EXPECT_EQ(require_write_block({"a"}, "b").error(), DomainError::make(DomainErrc::BlockOutOfScope, "b"));
}

}  // namespace
}  // namespace orvo::core::patch
