/*
 * Tests how a resource workspace is built from loaded documents and source files, and how a
 * finished one is validated, searched and rebuilt. Inputs holds the loaded data and derives a task
 * scope and a selection from it; the build turns these into items, units and fragments with a
 * manifest beside them. Scope and selection act as a frozen view, so many failure tests take them
 * first and edit the loaded data afterwards. Validation tests instead edit a finished workspace,
 * refresh its hashes where the edit would otherwise be caught too early, and expect one exact
 * message.
 */
#include "core/resource_workspace/resource_workspace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "core/json/canonical_json.h"
#include "tests/core/resource_workspace/resource_fixtures.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::resource_workspace {
namespace {

using namespace testing;
using source::SourceParseStatus;

// Bundle of loaded data that a test edits field by field. Nothing derived is cached: scope() and
// selection() are computed from the current fields at each call. An edit made before build()
// therefore reaches both, and a test that wants them frozen has to store them before it edits.
struct Inputs {
  std::vector<model::Document> documents;
  std::vector<LoadedSource> sources;
  std::vector<ResourceSelectionReference> references;
  ResourceRetrievalPolicy policy = ResourceRetrievalPolicy::SearchFirst;
  // The batch parser can pack several Blocks into one unit. one_block() defaults to the other
  // parser, which makes one unit per Block.
  std::string parser{kDocumentBlockBatchesParser};

  scope::TaskScope scope() const { return scope_over(documents, sources); }
  // The first document is the target, so the vector must not be empty. A schema is passed under
  // CoverageFirst and nullopt otherwise. Opening the result with value() stops a test at once when
  // the selection itself is rejected, before that can be mistaken for a build error.
  ResourceSelection selection() const {
    return ResourceSelection::create(
               scope(), documents.front().id, policy,
               policy == ResourceRetrievalPolicy::CoverageFirst ? qa_schema() : std::nullopt, references,
               held())
        .value();
  }
  // Hands back the result unopened, so failure tests can read the error while success tests call
  // value().
  DomainResult<ResourceWorkspace> build() const {
    return ResourceWorkspace::build_with_document_parser(scope(), selection(), documents, sources, parser,
                                                         held());
  }
};

Inputs one_block(std::string text, std::string parser = std::string(kDocumentBlocksParser)) {
  Inputs in;
  in.documents = {doc_of("d", {std::move(text)})};
  in.parser = std::move(parser);
  return in;
}

// Ranges are half-open, [start, end), and count bytes within the unit's text. Adjoining fragments
// share a boundary, as in {0, 4096} and {4096, 8192}.
std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges(const ResourceUnit& unit) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& f : unit.fragments) out.emplace_back(f.byte_start, f.byte_end);
  return out;
}

// Measures the canonical JSON of the whole fragment payload, not the raw text. The ids are inputs
// to that payload, so a caller must pass those of the unit under test to get the size the limit
// applies to.
std::size_t payload_bytes(std::string_view resource_id, std::string_view unit_id, const ResourceFragment& f) {
  return canonical_json::canonical_json_v1_bytes(fragment_payload_value(resource_id, unit_id, f))
      .value()
      .size();
}

// Recomputes the fragment, unit and manifest hashes and counts after an edit,
// so that validation reaches the rule a test aims at.
void rehash(ResourceWorkspace& w) {
  // Item i is paired with manifest resource i, so the manifest needs at least as many resources as
  // there are items.
  for (std::size_t i = 0; i < w.items.size(); ++i) {
    auto& item = w.items[i];
    std::uint64_t fragments = 0;
    for (auto& unit : item.units) {
      for (auto& f : unit.fragments) {
        f.fragment_hash = canonical_json::domain_hash_v1(
                              "orvo-fragment-v1", fragment_payload_value(item.resource_id, unit.unit_id, f))
                              .value();
      }
      // Has to follow the fragment loop, so that the unit is hashed with its refreshed fragments
      // and not with stale hashes.
      unit.unit_hash = compute_unit_hash(item.resource_id, unit).value();
      fragments += unit.fragments.size();
    }
    w.manifest.resources[i].structure.unit_count = item.units.size();
    w.manifest.resources[i].structure.fragment_count = fragments;
  }
  // Comes last because the counts written in the loop belong to the manifest that is hashed here.
  w.manifest.manifest_hash = w.manifest.compute_hash().value();
}

TEST(ResourceWorkspaceBuild, CutsFragmentsAtTheWindowAndCharacterBoundaries) {
  const auto cut = [](std::string text) {
    // The lambda returns the unit by value. The workspace is a temporary that dies with this
    // statement, so a reference into it would dangle.
    return one_block(std::move(text)).build().value().items[0].units[0];
  };
  using R = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // Plain ASCII fills each window: 10000 = 4096 + 4096 + 1808.
  EXPECT_EQ(ranges(cut(std::string(10000, 'a'))), (R{{0, 4096}, {4096, 8192}, {8192, 10000}}));
  // The Chinese character takes three bytes, 4095 to 4098. A cut at 4096 would split it, so the
  // first fragment stops one byte short and the second holds the character plus "b", four bytes in
  // all.
  EXPECT_EQ(ranges(cut(std::string(4095, 'a') + "文" + "b")), (R{{0, 4095}, {4095, 4099}}));
  // Empty text still produces one fragment of zero length, so the unit is never left without
  // fragments.
  EXPECT_EQ(ranges(cut("")), (R{{0, 0}}));
  EXPECT_EQ(cut("").fragments[0].fragment_id, "f:000:000:000");
}

TEST(ResourceWorkspaceBuild, ControlCharactersGetTheLongestFragmentThatFits) {
  // JSON has to write this control character as a six-character escape, so 4096 raw bytes become
  // 24576 in the payload. The text would fit one window by raw size, which means that the
  // canonical limit is what forces the cuts here.
  const std::string text(4096, '\x01');
  const ResourceUnit unit = one_block(text).build().value().items[0].units[0];
  ASSERT_GT(unit.fragments.size(), 1U);
  EXPECT_EQ(unit.text(), text);
  for (std::size_t j = 0; j < unit.fragments.size(); ++j) {
    const ResourceFragment& f = unit.fragments[j];
    EXPECT_LE(payload_bytes("r:000", unit.unit_id, f), kMaxFragmentCanonicalBytes);
    // The last fragment ends because the text ends, not because a limit was met, so it is checked
    // for size but not for being the longest possible.
    if (j + 1 == unit.fragments.size()) break;
    ResourceFragment longer = f;
    // The end offset moves together with the text, since both belong to the fragment whose payload
    // is measured.
    longer.byte_end += 1;
    longer.text += '\x01';
    EXPECT_GT(payload_bytes("r:000", unit.unit_id, longer), kMaxFragmentCanonicalBytes) << j;
  }
}

TEST(ResourceWorkspaceBuild, MixedEscapesMatchTheAttemptByAttemptRule) {
  // Quotes, backslashes, control characters and multi-byte characters in one
  // long text: every fragment is the longest whose payload fits.
  std::string text;
  const std::vector<std::string> pieces = {"a", "\"", "\\", "\x1f", "文", "😀", "\n", "é"};
  // The i / 3 term makes the step from one index to the next 7 or 8 modulo 8, so a piece repeats
  // at each third step: the text begins a, é, newline, newline, 😀. Characters of one to four bytes
  // and escapes of different lengths thus meet the cuts in varying order.
  for (int i = 0; i < 20000; ++i) text += pieces[(i * 7 + i / 3) % pieces.size()];
  const ResourceUnit unit = one_block(text).build().value().items[0].units[0];
  EXPECT_EQ(unit.text(), text);
  // Stops before the last fragment, which may be short simply because the text ran out. It also
  // guarantees that a further character exists after byte_end.
  for (std::size_t j = 0; j + 1 < unit.fragments.size(); ++j) {
    const ResourceFragment& f = unit.fragments[j];
    EXPECT_LE(payload_bytes("r:000", unit.unit_id, f), kMaxFragmentCanonicalBytes);
    EXPECT_LE(f.text.size(), kMaxFragmentUtf8Bytes);
    // One more character would break a limit.
    std::size_t next = f.byte_end + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    // By now next has skipped the UTF-8 continuation bytes (binary 10xxxxxx), so the candidate
    // grows by one whole character: one byte for "a", three for "文", four for "😀". Adding a single
    // byte could produce invalid UTF-8 instead of a fair longer fragment.
    ResourceFragment longer = f;
    longer.byte_end = next;
    longer.text = text.substr(f.byte_start, next - f.byte_start);
    // Either limit may be the one that stops a fragment: many escapes use up the canonical size
    // first, plain text the raw size. Requiring one particular limit would fail on valid cuts.
    EXPECT_TRUE(longer.text.size() > kMaxFragmentUtf8Bytes ||
                payload_bytes("r:000", unit.unit_id, longer) > kMaxFragmentCanonicalBytes)
        << j;
  }
}

// The canonical size of the budget payload of a batch of these texts.
std::size_t budget_bytes(const std::string& note_id, const std::vector<std::string>& texts) {
  nlohmann::json spans = nlohmann::json::array();
  std::string text;
  std::uint64_t ordinal = 0;
  for (const auto& t : texts) {
    // A later Block starts two bytes after the text so far, because the separator is appended
    // below. The ordinal decides this, not emptiness alone: for the texts "" and "abc" the second
    // span starts at 2, although the text is still empty at that point.
    const std::uint64_t start = text.empty() && ordinal == 0 ? 0 : text.size() + 2;
    if (ordinal > 0) text += "\n\n";
    text += t;
    spans.push_back(
        evidence_span_value(ResourceBlockEvidenceSpan{note_id + "-b" + std::to_string(ordinal), ordinal,
                                                      hex64('c'), start, start + t.size(), 0, t.size()}));
    ++ordinal;
  }
  const nlohmann::json payload = {
      {"parserVersion", kDocumentBlockBatchesParser}, {"noteId", note_id}, {"text", text}, {"spans", spans}};
  return canonical_json::canonical_json_v1_bytes(payload).value().size();
}

TEST(ResourceWorkspaceBuild, BatchesJoinAtTheBudgetAndCloseAboveIt) {
  const std::string first(3000, 'a');
  std::string second(5000, 'b');
  while (budget_bytes("d", {first, second}) < kBlockBatchBudgetBytes) second += 'b';
  // The loop stops at the first size that is not below the budget, which could also lie above it.
  // This assertion establishes that the pair lands exactly on the budget; both halves of the test
  // depend on that.
  ASSERT_EQ(budget_bytes("d", {first, second}), kBlockBatchBudgetBytes);
  Inputs joined;
  joined.documents = {doc_of("d", {first, second})};
  const auto w = joined.build().value();
  ASSERT_EQ(w.items[0].units.size(), 1U);
  const auto& spans = std::get<DocumentBlockBatchLocator>(w.items[0].units[0].locator).spans;
  ASSERT_EQ(spans.size(), 2U);
  // The second Block begins after the first and its two-byte separator, at 3000 + 2 = 3002.
  EXPECT_EQ(spans[1].unit_byte_start, first.size() + 2);

  Inputs split;
  // One more byte pushes the pair over the budget, so the second Block is moved to a unit of its
  // own.
  split.documents = {doc_of("d", {first, second + "b"})};
  const auto w2 = split.build().value();
  ASSERT_EQ(w2.items[0].units.size(), 2U);
  const auto& second_spans = std::get<DocumentBlockBatchLocator>(w2.items[0].units[1].locator).spans;
  // Offsets restart at 0 in the new batch, whereas the ordinal stays the Block's position in the
  // document, 1.
  EXPECT_EQ(second_spans[0].unit_byte_start, 0U);
  EXPECT_EQ(second_spans[0].block_ordinal, 1U);
  EXPECT_EQ(w2.items[0].units[1].unit_id, "u:000:001");
}

TEST(ResourceWorkspaceBuild, SpansTileTheBatchAndCountHiddenBlocks) {
  Inputs in;
  in.documents = {doc_of("d", {"", "abc", "hidden", "z"})};
  // The scope is edited by hand and passed to build directly, because Inputs::build() would derive
  // a fresh scope in which all four Blocks are readable. The id has to leave both lists below, or
  // they would disagree about the Block.
  scope::TaskScope scope = in.scope();
  // Only Blocks 0, 1 and 3 are readable.
  std::erase(scope.read_scope.block_ids, "d-b2");
  std::erase_if(scope.read_scope.frozen_blocks, [](const auto& b) { return b.block_id == "d-b2"; });
  const auto selection =
      ResourceSelection::create(scope, "d", ResourceRetrievalPolicy::SearchFirst, std::nullopt, {}, held())
          .value();
  const auto w = ResourceWorkspace::build(scope, selection, in.documents, in.sources, held()).value();
  const ResourceUnit& unit = w.items[0].units[0];
  // The empty first Block still gets a span, 0 to 0, and is followed by its separator. "abc" then
  // covers 2 to 5 and "z" 7 to 8. The hidden Block adds neither text nor separator, but "z" keeps
  // ordinal 3, so ordinals may have gaps.
  EXPECT_EQ(unit.text(), "\n\nabc\n\nz");
  const auto& spans = std::get<DocumentBlockBatchLocator>(unit.locator).spans;
  ASSERT_EQ(spans.size(), 3U);
  EXPECT_EQ(spans[0].unit_byte_start, 0U);
  EXPECT_EQ(spans[0].unit_byte_end, 0U);
  EXPECT_EQ(spans[1].unit_byte_start, 2U);
  EXPECT_EQ(spans[1].unit_byte_end, 5U);
  EXPECT_EQ(spans[2].unit_byte_start, 7U);
  EXPECT_EQ(spans[2].block_ordinal, 3U);
  EXPECT_EQ(spans[2].block_byte_end, 1U);
}

TEST(ResourceWorkspaceBuild, ResourcesKeepTheirPositions) {
  Inputs in;
  in.documents = {doc_of("d", {"x"}), doc_of("e", {})};
  in.sources = {source_of("s", {}, SourceParseStatus::Failed), source_of("t", {"second", "first"})};
  // The text "second" belongs to chunk 0 and "first" to chunk 1, whatever the words suggest. After
  // the swap the build has to restore the order by ordinal, so unit 0 reads "second" and unit 1
  // points to t-c1.
  std::swap(in.sources[1].chunks[0], in.sources[1].chunks[1]);  // loaded out of order
  in.references = {source_ref("s"), source_ref("t"), doc_ref("e")};
  const auto w = in.build().value();
  ASSERT_EQ(w.items.size(), 4U);
  // A failed source keeps its item and its place in the manifest with no units at all. The next
  // source is therefore still r:002, and ids stay aligned with the order of the references.
  EXPECT_EQ(w.items[1].units.size(), 0U);
  EXPECT_EQ(w.manifest.resources[1].structure.fragment_count, 0U);
  EXPECT_EQ(w.manifest.resources[1].parse_state, ResourceParseState::Failed);
  EXPECT_EQ(w.items[2].resource_id, "r:002");
  ASSERT_EQ(w.items[2].units.size(), 2U);
  EXPECT_EQ(w.items[2].units[0].unit_id, "u:002:000");
  EXPECT_EQ(w.items[2].units[0].fragments[0].text, "second");
  EXPECT_EQ(std::get<SourceChunkLocator>(w.items[2].units[1].locator).chunk_id, "t-c1");
  EXPECT_EQ(w.manifest.resources[2].version, hex64('b'));
  EXPECT_EQ(w.manifest.resources[2].media_type, ResourceMediaType::Markdown);
  // A document without readable Blocks: one synthetic empty unit.
  EXPECT_TRUE(std::holds_alternative<SyntheticEmptyLocator>(w.items[3].units[0].locator));
  EXPECT_EQ(w.items[3].units[0].fragments[0].fragment_id, "f:003:000:000");
  EXPECT_EQ(w.manifest.resources[0].version, "revision:3");
}

TEST(ResourceWorkspaceBuild, FailureTable) {
  struct Case {
    std::string name;
    std::function<DomainResult<ResourceWorkspace>()> run;
    std::string expected;
  };
  Inputs base;
  base.documents = {doc_of("d", {"x"})};
  base.sources = {source_of("s", {"c1", "c2"})};
  base.references = {source_ref("s")};
  // Edits a copy before anything is derived from it, so scope and selection agree with the edit.
  const auto with = [&](std::function<void(Inputs&)> edit) {
    Inputs in = base;
    edit(in);
    return in;
  };
  // Builds with the inputs' scope and selection, then changes what is loaded.
  const auto loaded = [&](std::function<void(Inputs&)> edit) {
    // The edit is captured by value because the returned function runs long after this call has
    // ended. base is captured by reference and outlives the table.
    return [&base, edit] {
      Inputs in = base;
      const auto scope = in.scope();
      const auto selection = in.selection();
      edit(in);
      return ResourceWorkspace::build(scope, selection, in.documents, in.sources, held());
    };
  };
  const std::vector<Case> cases = {
      {"parser suffix", [&] { return with([](auto& in) { in.parser = "document-blocks-v3"; }).build(); },
       ws("Document Resource parser version is unsupported")},
      {"duplicate document", loaded([](auto& in) {
         // Neither copy of "z" is selected. Uniqueness is required of the whole loaded set, not
         // just of the documents in use.
         in.documents.push_back(doc_of("z", {}));
         in.documents.push_back(doc_of("z", {}));
       }),
       ws("loaded documents must be unique")},
      {"duplicate source", loaded([](auto& in) { in.sources.push_back(in.sources[0]); }),
       ws("loaded source files must be unique")},
      {"missing document", loaded([](auto& in) { in.documents[0].id = "other"; }),
       "document d was not found"},
      {"missing source", loaded([](auto& in) { in.sources.clear(); }),
       ws("selected source file content was not loaded")},
      {"changed document", loaded([](auto& in) { in.documents[0].revision = 4; }),
       "document d changed after the task scope froze: expected revision 3, found 4"},
      {"blank title", loaded([](auto& in) { in.documents[0].title = " "; }), ws("Resource title is invalid")},
      {"NUL in a title", loaded([](auto& in) { in.documents[0].title = std::string("a\0", 2); }),
       ws("Resource title is invalid")},
      {"blank file name", loaded([](auto& in) { in.sources[0].file.file_name = "\t"; }),
       ws("Resource title is invalid")},
      {"chunk count differs", loaded([](auto& in) { in.sources[0].chunks.pop_back(); }),
       ws("source chunks do not match the frozen source count")},
      {"chunk of another file", loaded([](auto& in) { in.sources[0].chunks[1].source_file_id = "q"; }),
       ws("source chunk snapshot is invalid")},
      {"repeated ordinal", loaded([](auto& in) {
         // Replacing the chunk keeps the count at two, which matches the frozen count, so the
         // build gets past that check and meets ordinal 0 twice.
         auto& c = in.sources[0].chunks[1];
         c = source::SourceChunk::create("s", 0, std::nullopt, std::nullopt, "dup").value();
       }),
       ws("source chunk snapshot is invalid")},
      {"NUL in a batch", loaded([](auto& in) { in.documents[0].blocks[0].content = std::string("a\0", 2); }),
       ws("Document Block batch cannot be canonicalized")},
      {"NUL in a Block",
       [&] {
         // Needs with() and not loaded(), since loaded() calls the build that takes no parser
         // name. The same NUL gives a different message for each parser: a batch fails when it is
         // canonicalized, a single Block on its text.
         return with([](auto& in) {
                  in.parser = std::string(kDocumentBlocksParser);
                  in.documents[0].blocks[0].content = std::string("a\0", 2);
                })
             .build();
       },
       ws("Resource text must not contain NUL")},
  };
  for (const Case& c : cases) {
    try {
      // An exception, for example from value() on an unexpected error, is reported below under the
      // case's name, so the remaining rows still run.
      EXPECT_EQ(error_of(c.run()), c.expected) << c.name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }

  // A source that is not ready (a frozen scope holds only ready and failed
  // ones) but comes with chunks.
  Inputs pending = base;
  pending.sources = {source_of("s", {}, SourceParseStatus::Failed)};
  const auto scope = pending.scope();
  const auto selection = pending.selection();
  // The chunks are added after the scope froze the source as failed, so the loaded content
  // contradicts the frozen state.
  pending.sources[0].chunks = source_of("s", {"c"}).chunks;
  EXPECT_EQ(error_of(ResourceWorkspace::build(scope, selection, pending.documents, pending.sources, held())),
            ws("an unavailable source cannot expose parsed chunks"));
}

TEST(ResourceWorkspaceBuild, CoverageFirstProfileBounds) {
  const auto coverage = [](std::vector<std::string> chunks,
                           ResourceRequirement requirement = ResourceRequirement::Required) {
    Inputs in;
    in.documents = {doc_of("d", {})};
    in.sources = {source_of("s", chunks)};
    in.references = {source_ref("s", requirement)};
    in.policy = ResourceRetrievalPolicy::CoverageFirst;
    return in;
  };
  const std::string profile = ws("CoverageFirst Resource Workspace exceeds its bounded profile");
  // The target's synthetic unit adds one unit and one fragment to the chunks'.
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string expected;
  };
  std::vector<std::string> units31(31, "u");
  std::vector<std::string> units32(32, "u");
  // Each text of 12289 bytes is 3 * 4096 + 1 and so takes four fragments. Eight of them with three
  // short chunks give 35 fragments but few units, which keeps the unit limit out of play.
  std::vector<std::string> fragments35(8, std::string(12289, 'f'));
  fragments35.insert(fragments35.end(), 3, "x");  // 8*4 + 3 + the target's 1 = 36
  std::vector<std::string> fragments36 = fragments35;
  fragments36.push_back("y");
  const std::vector<Case> cases = {
      {"32 units", units31, "ok"},
      {"33 units", units32, profile},
      {"36 fragments", fragments35, "ok"},
      {"37 fragments", fragments36, profile},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(coverage(c.chunks).build()), c.expected) << c.name;

  // 147,456 unit text bytes are 36 full fragments: only a target without a
  // synthetic unit beside it reaches them.
  const auto target_only = [](std::size_t bytes) {
    Inputs in;
    in.documents = {doc_of("d", {})};
    // Blocks of 16384 bytes take exactly four fragments, the most a required unit may hold here.
    // 147456 bytes make nine such Blocks, 36 fragments. One byte more adds a tenth Block and a
    // 37th fragment.
    for (std::size_t i = 0; i * 16384 < bytes; ++i) {
      in.documents[0].blocks.push_back(raw_block(
          "d-b" + std::to_string(i), std::string(std::min<std::size_t>(16384, bytes - i * 16384), 'c')));
    }
    in.parser = std::string(kDocumentBlocksParser);
    in.policy = ResourceRetrievalPolicy::CoverageFirst;
    return in;
  };
  EXPECT_EQ(error_of(target_only(147456).build()), "ok");
  EXPECT_EQ(error_of(target_only(147457).build()), profile);

  // Under coverageFirst a required resource's unit holds at most 4 fragments; an optional one's may hold
  // more.
  EXPECT_EQ(error_of(coverage({std::string(16385, 'q')}).build()), ws("Resource Unit is invalid"));
  EXPECT_EQ(error_of(coverage({std::string(16385, 'q')}, ResourceRequirement::Optional).build()), "ok");
  Inputs search = coverage({std::string(16385, 'q')});
  search.policy = ResourceRetrievalPolicy::SearchFirst;
  EXPECT_EQ(error_of(search.build()), "ok");
}

TEST(ResourceWorkspaceValidate, StructuralLimitsHaveTheirOwnMessage) {
  // Built under searchFirst, then checked against a coverageFirst selection of the same objects.
  const auto check = [](std::size_t chunk_count, std::size_t chunk_bytes) {
    Inputs in;
    in.documents = {doc_of("d", {})};
    in.sources = {source_of("s", std::vector<std::string>(chunk_count, std::string(chunk_bytes, 'k')))};
    // Optional, so that units of five fragments get past the limit of four per required unit and
    // the totals alone are tested.
    in.references = {source_ref("s", ResourceRequirement::Optional)};
    ResourceWorkspace w = in.build().value();
    in.policy = ResourceRetrievalPolicy::CoverageFirst;
    const ResourceSelection coverage = in.selection();
    // The workspace still carries the hash of its SearchFirst selection. It is replaced, and the
    // manifest hashed again, so that validation gets as far as the limits.
    w.manifest.selection_hash = coverage.selection_hash;
    w.manifest.manifest_hash = w.manifest.compute_hash().value();
    return error_of(w.validate(in.scope(), coverage, held()));
  };
  const std::string limits = ws("CoverageFirst Resource Workspace exceeds its structural limits");
  EXPECT_EQ(check(31, 1), "ok");
  EXPECT_EQ(check(32, 1), limits);
  EXPECT_EQ(check(7, 16385), "ok");    // 7 * 5 + 1 = 36 fragments of an optional resource
  EXPECT_EQ(check(9, 12289), limits);  // 9 * 4 + 1 = 37
}

TEST(ResourceWorkspaceBuild, TitlesLongerThanTheRuleAreCut) {
  std::string wen;
  for (int i = 0; i < 100; ++i) wen += "文";
  Inputs in;
  in.documents = {doc("d", {}, wen)};
  const auto w = in.build().value();
  // The title is 300 bytes long. The cut falls at 255, which is 85 whole characters, because 256
  // would split the next one. The title of 255 + 1 = 256 bytes below is kept whole.
  EXPECT_EQ(w.manifest.resources[0].title, wen.substr(0, 255));
  const std::string exact = wen.substr(0, 255) + "a";
  in.documents = {doc("d", {}, exact)};
  EXPECT_EQ(in.build().value().manifest.resources[0].title, exact);
}

TEST(ResourceWorkspaceBuild, DeterministicAndRebuiltForItsManifest) {
  Inputs in;
  in.documents = {doc_of("d", {"one", "two"}), doc_of("unused", {"u"})};
  in.sources = {source_of("s", {"c"})};
  in.references = {source_ref("s")};
  const auto first = in.build().value();
  EXPECT_EQ(in.build().value(), first);
  // Unselected documents change nothing.
  EXPECT_EQ(ResourceWorkspace::build(in.scope(), in.selection(), std::span(in.documents).first(1), in.sources,
                                     held())
                .value(),
            first);
  in.documents.pop_back();

  Inputs blocks = in;
  blocks.parser = std::string(kDocumentBlocksParser);
  const auto per_block = blocks.build().value();
  // The inputs still name the batch parser, under which "one" and "two" would share a unit. The
  // two units checked below show that the parser is taken from the manifest's target resource.
  const auto rebuilt = ResourceWorkspace::build_for_manifest(in.scope(), in.selection(), in.documents,
                                                             in.sources, per_block.manifest, held())
                           .value();
  EXPECT_EQ(rebuilt, per_block);
  EXPECT_EQ(rebuilt.items[0].units.size(), 2U);
  ResourceManifest no_target = per_block.manifest;
  no_target.resources[0].role = ResourceRole::Reference;
  EXPECT_EQ(error_of(ResourceWorkspace::build_for_manifest(in.scope(), in.selection(), in.documents,
                                                           in.sources, no_target, held())),
            ws("Resource Manifest has no target parser"));
}

TEST(ResourceWorkspaceValidate, EditTable) {
  Inputs in;
  in.documents = {doc_of("d", {"alpha", "beta"})};
  in.sources = {source_of("s", {std::string(5000, 's')})};
  in.references = {source_ref("s")};
  // The target unit holds "alpha", a separator and "beta", 11 bytes with spans 0 to 5 and 7 to 11.
  // The source unit has two fragments, 0 to 4096 and 4096 to 5000. The edits below rely on this
  // layout.
  const ResourceWorkspace built = in.build().value();
  const auto scope = in.scope();
  const auto selection = in.selection();
  ASSERT_OK(built.validate(scope, selection, held()));
  struct Case {
    std::string name;
    std::function<void(ResourceWorkspace&)> edit;
    // Set when stale hashes would hide the rule under test. It must stay false where the mismatch
    // is itself the point: rehash() would write the reduced fragment count into the manifest and
    // make that case agree again.
    bool rehash;
    std::string expected;
  };
  const auto batch = [](ResourceWorkspace& w) -> DocumentBlockBatchLocator& {
    return std::get<DocumentBlockBatchLocator>(w.items[0].units[0].locator);
  };
  const std::vector<Case> cases = {
      {"tampered letter", [](auto& w) { w.items[0].units[0].fragments[0].text[0] = 'A'; }, false,
       ws("Resource Fragment is invalid")},
      {"one item too few", [](auto& w) { w.items.pop_back(); }, false,
       ws("Resource Workspace and Manifest do not match")},
      {"wrong ordinal", [](auto& w) { w.items[1].ordinal = 5; }, false,
       ws("Resource Workspace structure does not match its Manifest")},
      {"fragment count differs", [](auto& w) { w.items[1].units[0].fragments.pop_back(); }, false,
       ws("Resource Workspace structure does not match its Manifest")},
      {"unit ordinal", [](auto& w) { w.items[0].units[0].ordinal = 1; }, true,
       ws("Resource Unit is invalid")},
      {"unit id outside the token rule", [](auto& w) { w.items[0].units[0].unit_id = "u 0"; }, true,
       ws("Resource Unit is invalid")},
      {"unit hash", [](auto& w) { w.items[0].units[0].unit_hash = "sha256:" + hex64('0'); }, false,
       ws("Resource Unit is invalid")},
      {"gap between fragments",
       [](auto& w) {
         // Both ends move by one, to 4097 and 5001, so the length still matches the text of 904
         // bytes. The missing byte between the fragments is the single thing wrong.
         auto& f = w.items[1].units[0].fragments[1];
         f.byte_start += 1;
         f.byte_end += 1;
       },
       true, ws("Resource Fragment is invalid")},
      {"fragment of 4097 bytes",
       [](auto& w) {
         // Moves one byte from the second fragment to the first. The ranges still join at 4097 and
         // the text is unchanged, so the first fragment's length is what breaks the rule.
         auto& fs = w.items[1].units[0].fragments;
         fs[0].text += fs[1].text.substr(0, 1);
         fs[0].byte_end += 1;
         fs[1].text.erase(0, 1);
         fs[1].byte_start += 1;
       },
       true, ws("Resource Fragment is invalid")},
      {"synthetic empty unit under a source file",
       [](auto& w) {
         // validate() receives no documents or sources, so it judges the unit by its own shape: an
         // empty locator with one empty fragment is accepted, though the chunk had 5000 bytes. The
         // blank hash is filled in by rehash().
         w.items[1].units[0].locator = SyntheticEmptyLocator{};
         w.items[1].units[0].fragments = {ResourceFragment{"f:001:000:000", 0, 0, 0, "", ""}};
       },
       true, "ok"},
      {"synthetic locator with text", [](auto& w) { w.items[1].units[0].locator = SyntheticEmptyLocator{}; },
       true, ws("Resource Unit locator is invalid")},
      {"block locator under the batch parser",
       [](auto& w) {
         w.items[0].units[0].locator = DocumentBlockLocator{"d", "d-b0"};
       },
       true, ws("Resource Unit locator is invalid")},
      {"chunk locator under a document",
       [](auto& w) {
         w.items[0].units[0].locator = SourceChunkLocator{"s", "s-c0"};
       },
       true, ws("Resource Unit locator is invalid")},
      {"chunk locator of another file",
       [](auto& w) { std::get<SourceChunkLocator>(w.items[1].units[0].locator).source_file_id = "t"; }, true,
       ws("Resource Unit locator is invalid")},
      {"extra byte after the last Block",
       [](auto& w) {
         // The text grows to 12 bytes while the last span still ends at 11. This is reported with
         // the budget message, not with the one about spans.
         auto& f = w.items[0].units[0].fragments[0];
         f.text += "!";
         f.byte_end += 1;
       },
       true, ws("Document Block batch exceeds its canonical budget")},
      {"repeated blockId", [&](auto& w) { batch(w).spans[1].block_id = "d-b0"; }, true,
       ws("Document Block batch evidence spans are invalid")},
      {"equal ordinals", [&](auto& w) { batch(w).spans[1].block_ordinal = 0; }, true,
       ws("Document Block batch evidence spans are invalid")},
      {"short content hash", [&](auto& w) { batch(w).spans[0].content_hash = "abc"; }, true,
       ws("Document Block batch evidence spans are invalid")},
      {"upper-case content hash", [&](auto& w) { batch(w).spans[0].content_hash = hex64('C'); }, true, "ok"},
      {"separator of one byte",
       [&](auto& w) {
         // The span becomes 6 to 11 in the unit and 0 to 5 in the Block. Both lengths are five, so
         // they still agree, and the one-byte gap after "alpha" is left as the error.
         auto& s = batch(w).spans[1];
         s.unit_byte_start -= 1;
         s.block_byte_end += 1;
       },
       true, ws("Document Block batch evidence spans are invalid")},
      {"no spans", [&](auto& w) { batch(w).spans.clear(); }, true, ws("Resource Unit locator is invalid")},
  };
  for (const Case& c : cases) {
    // Starts from a fresh copy, so edits do not pile up from row to row.
    ResourceWorkspace w = built;
    c.edit(w);
    if (c.rehash) rehash(w);
    EXPECT_EQ(error_of(w.validate(scope, selection, held())), c.expected) << c.name;
  }
}

TEST(ResourceWorkspaceValidate, BatchBudgetHoldsOnlyForTwoSpansOrMore) {
  Inputs in;
  // A single Block is allowed to pass the budget, as it cannot be spread over several batches.
  in.documents = {doc_of("d", {std::string(20000, 'w')})};
  const ResourceWorkspace one = in.build().value();
  ASSERT_OK(one.validate(in.scope(), in.selection(), held()));
  // The same text as two Blocks in one batch: over the budget.
  ResourceWorkspace two = one;
  auto& spans = std::get<DocumentBlockBatchLocator>(two.items[0].units[0].locator).spans;
  spans[0].unit_byte_end = spans[0].block_byte_end = 9000;
  // The second span covers 9002 to 20000, which is 10998 bytes, and leaves two bytes after the
  // first for the separator. The offsets are therefore consistent.
  spans.push_back({"d-b1", 1, hex64('c'), 9002, 20000, 0, 10998});
  rehash(two);
  EXPECT_EQ(error_of(two.validate(in.scope(), in.selection(), held())),
            ws("Document Block batch exceeds its canonical budget"));
}

TEST(ResourceWorkspaceValidate, FragmentOverTheCanonicalLimit) {
  Inputs in = one_block(std::string(4096, '\x02'));
  ResourceWorkspace w = in.build().value();
  // Merge the whole text into one 4096-byte fragment.
  auto& unit = w.items[0].units[0];
  // 4096 bytes are within the raw limit, but each one is escaped to six characters, 24576 in all,
  // so the canonical limit is the one exceeded. rehash() supplies the blank hash.
  unit.fragments = {ResourceFragment{"f:000:000:000", 0, 0, 4096, std::string(4096, '\x02'), ""}};
  rehash(w);
  EXPECT_EQ(error_of(w.validate(in.scope(), in.selection(), held())),
            ws("Resource Fragment canonical bytes exceed the limit"));
}

TEST(ResourceWorkspace, LookupsAndLocatorJson) {
  Inputs in;
  in.documents = {doc_of("d", {"x"})};
  in.sources = {source_of("s", {"a", "b"})};
  in.references = {source_ref("s")};
  const auto w = in.build().value();
  // Lookups return pointers into the workspace's own vectors, so addresses are compared here, and
  // a miss gives a null pointer.
  EXPECT_EQ(w.resource("r:001"), &w.items[1]);
  EXPECT_EQ(w.resource("r:009"), nullptr);
  EXPECT_EQ(w.unit("r:001", "u:001:001"), &w.items[1].units[1]);
  // The unit exists, but under r:000. A lookup follows the whole path from the resource down, so a
  // valid id under the wrong parent is a miss; the fragment lookup below behaves alike.
  EXPECT_EQ(w.unit("r:001", "u:000:000"), nullptr);
  EXPECT_EQ(w.fragment("r:001", "u:001:000", "f:001:000:000"), &w.items[1].units[0].fragments[0]);
  EXPECT_EQ(w.fragment("r:001", "u:001:000", "f:001:001:000"), nullptr);
  const ResourceWorkspace copy = w;
  EXPECT_EQ(copy, w);

  EXPECT_EQ(unit_locator_json(w.items[1].units[0].locator),
            "{\"kind\":\"sourceChunk\",\"sourceFileId\":\"s\",\"chunkId\":\"s-c0\"}");
  for (const auto& unit : {w.items[0].units[0], w.items[1].units[1]}) {
    EXPECT_EQ(parse_unit_locator(unit_locator_json(unit.locator)).value(), unit.locator);
  }
  struct Case {
    std::string text;
    bool accepted;
  };
  // Keys may come in any order, but the set must fit the kind exactly: an extra, missing or
  // repeated key, an unknown kind, or text after the object is refused.
  const std::vector<Case> cases = {
      {"{\"kind\":\"syntheticEmpty\"}", true},
      {"{\"blockId\":\"b\",\"noteId\":\"d\",\"kind\":\"documentBlock\"}", true},
      {"{\"kind\":\"documentBlock\",\"noteId\":\"d\",\"blockId\":\"b\",\"text\":\"x\"}", false},
      {"{\"kind\":\"documentBlock\",\"noteId\":\"d\"}", false},
      {"{\"kind\":\"documentBlock\",\"noteId\":\"d\",\"noteId\":\"d\",\"blockId\":\"b\"}", false},
      {"{\"noteId\":\"d\",\"blockId\":\"b\"}", false},
      {"{\"kind\":\"page\"}", false},
      {"{\"kind\":\"syntheticEmpty\"} x", false},
      {"{\"kind\":\"syntheticEmpty\",\"noteId\":\"d\"}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_unit_locator(c.text).has_value(), c.accepted) << c.text;
}

}  // namespace
}  // namespace orvo::core::resource_workspace
