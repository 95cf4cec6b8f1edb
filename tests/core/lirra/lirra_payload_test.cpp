#include "core/lirra/lirra_payload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "core/model/block.h"
#include "core/text/utf8.h"
#include "tests/support/command_output.h"
#include "tests/support/test_paths.h"

namespace orvo::core::lirra {
namespace {

std::string lirra_fixture_text(const std::string& name) {
  std::ifstream in(std::string(ORVO_SOURCE_DIR) + "/tests/reference/golden/lirra/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fixture with `find` (which must occur) replaced by `replace`.
std::string lirra_edited(const std::string& name, const std::string& find, const std::string& replace) {
  std::string text = lirra_fixture_text(name);
  if (find.empty()) return text;
  const auto at = text.find(find);
  EXPECT_NE(at, std::string::npos) << find;
  if (at != std::string::npos) text.replace(at, find.size(), replace);
  return text;
}

json::JsonResult<LirraImportPayload> lirra_read_import(const std::string& text) {
  auto tree = json::parse(text);
  if (!tree) return std::unexpected(tree.error());
  return read_lirra_import_payload(*tree);
}

json::JsonResult<LirraSourceUnavailablePayload> lirra_read_notice(const std::string& text) {
  auto tree = json::parse(text);
  if (!tree) return std::unexpected(tree.error());
  return read_lirra_unavailable_payload(*tree);
}

struct LirraReadCase {
  const char* name;
  std::string find;
  std::string replace;
  bool reads;
  std::function<void(const LirraImportPayload&)> check = {};
};

TEST(LirraPayloadReader, ImportPayloadTable) {
  const std::string todo = R"({"text": "整理纪要")";
  const std::string start = R"("start_ms": 90000)";
  const std::string summary = "\"summary\": [\n      {\"title\": \"预算\"";
  const std::string title = R"("document": {"title": "  周会记录  ")";
  const LirraReadCase cases[] = {
      {"valid", "", "", true,
       [](const LirraImportPayload& p) {
         EXPECT_EQ(p.source.task_id, "task-1");
         EXPECT_EQ(p.cloud_result.document.title, "  周会记录  ");
         ASSERT_EQ(p.cloud_result.transcript.segments.size(), 3U);
         EXPECT_EQ(p.cloud_result.transcript.segments[0].speaker, LirraCloudSpeaker{"张三"});
         EXPECT_FALSE(p.cloud_result.transcript.segments[1].speaker.has_value());  // null: none
         EXPECT_EQ(p.cloud_result.transcript.segments[2].segment_id, "");          // absent: empty
         ASSERT_TRUE(p.cloud_result.clean_transcript.has_value());
         const auto& localized = p.cloud_result.clean_transcript->localized;
         ASSERT_EQ(localized.size(), 2U);
         EXPECT_EQ(localized.begin()->first, "en");
         EXPECT_EQ(p.cloud_result.chapters.at(0).start_ms, 90000);
         EXPECT_EQ(p.cloud_result.todos.at(1).completed, true);
         EXPECT_EQ(p.cloud_result.ai_extended_analysis->sections.at(0).items.at(0).basis, "去年超支");
       }},
      {"unknown key in the payload", R"("disclaimer":)", R"("extra": 1, "disclaimer":)", false},
      {"unknown key in the source", R"("provider": "lirra-cloud",)",
       R"("provider": "lirra-cloud", "Provider": "x",)", false},
      {"unknown keys in the cloud result and its records are skipped", R"("task_id": "task-1",)",
       R"("task_id": "task-1", "Task_Id": null, "extra": [1, {"a": null}],)", true},
      {"disclaimer null",
       R"("disclaimer": "导入的是 Orvo·Lirra云端版本，可能不包含手机上的发言人改名和本地校对。")",
       R"("disclaimer": null)", false},
      {"summary null", summary, "\"summary\": null, \"x\": [\n      {\"title\": \"预算\"", false},
      {"summary absent", summary, "\"summary_old\": [\n      {\"title\": \"预算\"", true,
       [](const LirraImportPayload& p) { EXPECT_TRUE(p.cloud_result.summary.empty()); }},
      {"localized member null", R"("en": {"full_text": "Hello everyone."})", R"("en": null)", false},
      {"localized member empty", R"("en": {"full_text": "Hello everyone."})", R"("en": {})", true,
       [](const LirraImportPayload& p) {
         EXPECT_EQ(p.cloud_result.clean_transcript->localized.at("en"), LirraCloudTranscriptContent{});
       }},
      {"localized null", R"("localized": {)", R"("localized": null, "x": {)", false},
      {"Text in a to-do", todo, R"({"Text": "整理纪要")", false},
      {"to-do text empty", todo, R"({"text": "")", true},
      {"completed 1", R"("completed": false)", R"("completed": 1)", false},
      {"start_ms 90000.0", start, R"("start_ms": 90000.0)", false},
      {"start_ms 9e4", start, R"("start_ms": 9e4)", false},
      {"start_ms string", start, R"("start_ms": "90000")", false},
      {"start_ms above i64", start, R"("start_ms": 9223372036854775808)", false},
      {"start_ms -1", start, R"("start_ms": -1)", true,
       [](const LirraImportPayload& p) { EXPECT_EQ(p.cloud_result.chapters.at(0).start_ms, -1); }},
      {"end_ms absent", R"(, "end_ms": 3723000)", "", true,
       [](const LirraImportPayload& p) { EXPECT_EQ(p.cloud_result.chapters.at(0).end_ms, 0); }},
      {"repeated title reads the last", title, R"("document": {"title": "first", "title": "  周会记录  ")",
       true, [](const LirraImportPayload& p) { EXPECT_EQ(p.cloud_result.document.title, "  周会记录  "); }},
      {"repeated title reads the last, other order", title,
       R"("document": {"title": "  周会记录  ", "title": "last")", true,
       [](const LirraImportPayload& p) { EXPECT_EQ(p.cloud_result.document.title, "last"); }},
      {"repeated camelCase key reads the last", R"("applyPolicy":)", R"("applyPolicy": 5, "applyPolicy":)",
       true},
      {"document without title", R"({"title": "  周会记录  ", "folder": 7})", "{}", false},
      {"document as an array", R"({"title": "  周会记录  ", "folder": 7})", R"(["  周会记录  "])", false},
      {"transcript null", R"("transcript": {)", R"("transcript": null, "x": {)", false},
      {"transcript absent", R"("transcript": {)", R"("transcript_x": {)", false},
      {"task_id a number", R"("task_id": "task-1")", R"("task_id": 1)", false},
      {"sourceUpdatedAt a number", R"("sourceUpdatedAt": "1996-12-19T16:39:57-08:00")",
       R"("sourceUpdatedAt": 851042397)", false},
      {"bullet null", R"("下周复核"])", R"(null])", false},
      {"speaker a string", R"({"label": "张三"})", R"("张三")", false},
      {"segments null", R"("segments": [],)", R"("segments": null,)", false},
      {"clean transcript null", R"("clean_transcript": {)", R"("clean_transcript": null, "x": {)", true,
       [](const LirraImportPayload& p) { EXPECT_FALSE(p.cloud_result.clean_transcript.has_value()); }},
      {"analysis original null", R"("analysis": {"original": {)", R"("analysis": {"original": null, "x": {)",
       true,
       [](const LirraImportPayload& p) { EXPECT_FALSE(p.cloud_result.analysis->original.has_value()); }},
      {"analysis item without text", R"({"text": "人手不足", "basis": ""})", R"({"basis": ""})", false},
  };
  for (const LirraReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = lirra_read_import(lirra_edited("import_payload.json", c.find, c.replace));
    ASSERT_EQ(read.has_value(), c.reads) << (read ? std::string() : read.error().message);
    if (read && c.check) c.check(*read);
  }
}

TEST(LirraPayloadReader, UnavailablePayloadTable) {
  const std::string deleted = R"("deletedAt": "2024-05-01T08:30:00.123456789+08:00")";
  const struct {
    const char* name;
    std::string find;
    std::string replace;
    bool reads;
  } cases[] = {
      {"valid", "", "", true},
      {"cloudContentHash in the source", deleted, deleted + R"(, "cloudContentHash": "x")", false},
      {"unknown key in the payload", R"("applyPolicy":)", R"("x": null, "applyPolicy":)", false},
      {"disclaimer absent", R"("disclaimer":)", R"("disclaimer_x":)", false},
      {"deletedAt as seconds", deleted, R"("deletedAt": 1714523400)", false},
      {"source as an array", R"("source": {)", R"("source": [], "x": {)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = lirra_read_notice(lirra_edited("unavailable_payload.json", c.find, c.replace));
    ASSERT_EQ(read.has_value(), c.reads) << (read ? std::string() : read.error().message);
    if (read) {
      EXPECT_EQ(read->source.deleted_at, Timestamp::from_unix(1714523400, 123456789));
      EXPECT_TRUE(validate_lirra_unavailable_payload(*read).has_value());
    }
  }
}

TEST(LirraPayloadReader, OffsetTimesAreTheSameInstantAsPythonReadsThem) {
  auto read = lirra_read_import(lirra_fixture_text("import_payload.json"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->source.source_updated_at, read->cloud_result.updated_at);
  const auto python = orvo::testing::run_command(
      "/usr/bin/python3 -c 'import datetime; "
      "a = datetime.datetime.fromisoformat(\"1996-12-19T16:39:57-08:00\"); "
      "b = datetime.datetime.fromisoformat(\"1996-12-20T00:39:57+00:00\"); "
      "assert a == b; print(int(a.timestamp()))'");
  ASSERT_EQ(python.exit_code, 0);
  EXPECT_EQ(read->source.source_updated_at, Timestamp::from_unix(std::stoll(python.out)));
}

// --- projection ---------------------------------------------------------

nlohmann::json lirra_fixture_json() {
  return nlohmann::json::parse(lirra_fixture_text("import_payload.json"));
}

LirraResult<LirraImportedDocument> lirra_project(const nlohmann::json& payload,
                                                 const std::string& change_id = "change-1") {
  auto read = lirra_read_import(payload.dump());
  if (!read) return std::unexpected(LirraPayloadError{read.error().message});
  return std::move(*read).into_imported_document(change_id);
}

nlohmann::json lirra_projection_json(const LirraImportedDocument& document) {
  return {{"title", document.title}, {"blocks", nlohmann::json::parse(model::blocks_json(document.blocks))}};
}

// A payload whose raw transcript is one full text, no segments, no extras.
nlohmann::json lirra_plain_payload(const std::string& full_text) {
  nlohmann::json payload = lirra_fixture_json();
  nlohmann::json& result = payload["cloudResult"];
  for (const char* key :
       {"clean_transcript", "summary", "todos", "chapters", "analysis", "ai_extended_analysis"})
    result.erase(key);
  result["transcript"] = {{"full_text", full_text}};
  return payload;
}

TEST(LirraProjection, EverySectionMatchesTheGolden) {
  auto projected = lirra_project(lirra_fixture_json());
  ASSERT_TRUE(projected.has_value()) << projected.error().message;
  EXPECT_EQ(lirra_projection_json(*projected),
            nlohmann::json::parse(lirra_fixture_text("projection_golden.json")))
      << lirra_projection_json(*projected).dump(2);
  EXPECT_EQ(projected->blocks.at(0).kind, model::BlockKind::Quote);
  EXPECT_EQ(projected->blocks.at(0).content, kLirraDisclaimer);
  EXPECT_EQ(projected->title, "周会记录");
  EXPECT_EQ(projected->source_document_id, "doc-lirra-1");
  EXPECT_EQ(projected->change_id, "change-1");
  // Two runs give the same document; another content hash changes every id.
  EXPECT_EQ(lirra_project(lirra_fixture_json()), projected);
  nlohmann::json other = lirra_fixture_json();
  const std::string hash(64, '2');
  other["source"]["cloudContentHash"] = hash;
  other["cloudResult"]["cloud_content_hash"] = hash;
  auto moved = lirra_project(other);
  ASSERT_TRUE(moved.has_value());
  ASSERT_EQ(moved->blocks.size(), projected->blocks.size());
  for (std::size_t i = 0; i < moved->blocks.size(); ++i) {
    EXPECT_NE(moved->blocks[i].id, projected->blocks[i].id);
    EXPECT_EQ(moved->blocks[i].content, projected->blocks[i].content);
  }
}

TEST(LirraProjection, ChapterLineIsTheClockTextsAndTitle) {
  auto projected = lirra_project(lirra_fixture_json());
  ASSERT_TRUE(projected.has_value());
  const std::string expected =
      "01:30\xe2\x80\x93"
      "01:02:03  \xe5\xbc\x80\xe5\x9c\xba";
  bool found = false;
  for (const model::Block& block : projected->blocks) found = found || block.content == expected;
  EXPECT_TRUE(found);
  EXPECT_EQ(lirra_clock_text(307'000), "05:07");
  EXPECT_EQ(lirra_clock_text(3'599'999), "59:59");
  EXPECT_EQ(lirra_clock_text(3'600'000), "01:00:00");
  EXPECT_EQ(lirra_clock_text(360'000'000), "100:00:00");
}

TEST(LirraProjection, LongTextsAreCutAtLimitsAndLineEnds) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"600,000 ASCII bytes", std::string(600'000, 'a'), {262'144, 262'144, 75'712}},
      {"a line feed at 200,000",
       std::string(200'000, 'a') + "\n" + std::string(399'999, 'a'),
       {200'000, 262'144, 137'855}},
      {"a line feed before 131,072 is not used",
       std::string(100'000, 'a') + "\n" + std::string(199'999, 'a'),
       {262'144, 37'856}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto projected = lirra_project(lirra_plain_payload(c.text));
    ASSERT_TRUE(projected.has_value()) << projected.error().message;
    ASSERT_EQ(projected->blocks.size(), c.sizes.size() + 2);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(projected->blocks[i + 2].content.size(), c.sizes[i]) << i;
      EXPECT_EQ(projected->blocks[i + 2].kind, model::BlockKind::Paragraph);
    }
  }
  // Three-byte characters: no block ends inside one.
  std::string cjk;
  for (int i = 0; i < 200'000; ++i) cjk += "开";
  auto projected = lirra_project(lirra_plain_payload(cjk));
  ASSERT_TRUE(projected.has_value());
  std::size_t total = 0;
  for (std::size_t i = 2; i < projected->blocks.size(); ++i) {
    EXPECT_TRUE(text::is_valid_utf8(projected->blocks[i].content));
    EXPECT_LE(projected->blocks[i].content.size(), kMaxLirraChunkBytes);
    total += projected->blocks[i].content.size();
  }
  EXPECT_EQ(total, cjk.size());
}

TEST(LirraProjection, RefusedPayloads) {
  using Edit = std::function<void(nlohmann::json&)>;
  const auto bullets_of = [](std::size_t count) {
    return [count](nlohmann::json& p) {
      p["cloudResult"]["summary"] =
          nlohmann::json::array({nlohmann::json{{"bullets", std::vector<std::string>(count, "点")}}});
      for (const char* key : {"clean_transcript", "todos", "chapters", "ai_extended_analysis"})
        p["cloudResult"].erase(key);
      p["cloudResult"]["transcript"] = {{"full_text", "x"}};
    };
  };
  const struct {
    const char* name;
    Edit edit;
    bool projects;
  } cases[] = {
      {"the former disclaimer",
       [](nlohmann::json& p) { p["disclaimer"] = std::string(kLirraFormerDisclaimer); }, true},
      {"a disclaimer with a trailing blank",
       [](nlohmann::json& p) { p["disclaimer"] = std::string(kLirraDisclaimer) + " "; }, false},
      {"provider in another case", [](nlohmann::json& p) { p["source"]["provider"] = "Lirra-Cloud"; }, false},
      {"upper-case hash",
       [](nlohmann::json& p) {
         p["source"]["cloudContentHash"] = std::string(64, 'A');
         p["cloudResult"]["cloud_content_hash"] = std::string(64, 'A');
       },
       false},
      {"cloud hash differs",
       [](nlohmann::json& p) { p["cloudResult"]["cloud_content_hash"] = std::string(64, '2'); }, false},
      {"task differs", [](nlohmann::json& p) { p["cloudResult"]["task_id"] = "task-2"; }, false},
      {"a 1 ns time difference",
       [](nlohmann::json& p) { p["cloudResult"]["updated_at"] = "1996-12-20T00:39:57.000000001Z"; }, false},
      {"the same instant, other offset",
       [](nlohmann::json& p) { p["cloudResult"]["updated_at"] = "1996-12-20T08:39:57.000+08:00"; }, true},
      {"a tab in the title", [](nlohmann::json& p) { p["cloudResult"]["document"]["title"] = "周\t会"; },
       false},
      {"a blank title", [](nlohmann::json& p) { p["cloudResult"]["document"]["title"] = " \u3000 "; }, false},
      {"U+0007 in a point",
       [](nlohmann::json& p) { p["cloudResult"]["summary"][0]["bullets"][0] = "响\u0007铃"; }, false},
      {"an empty point", [](nlohmann::json& p) { p["cloudResult"]["summary"][0]["bullets"][0] = ""; }, false},
      {"a blank raw transcript beside a clean one with text",
       [](nlohmann::json& p) {
         p["cloudResult"]["transcript"] = {
             {"full_text", " "}, {"segments", nlohmann::json::array({nlohmann::json{{"text", ""}}})}};
       },
       false},
      {"a chapter ending before its start",
       [](nlohmann::json& p) { p["cloudResult"]["chapters"][0]["end_ms"] = 89'999; }, false},
      {"a negative chapter start",
       [](nlohmann::json& p) { p["cloudResult"]["chapters"][0]["start_ms"] = -1; }, false},
      {"a segment id with a leading blank",
       [](nlohmann::json& p) { p["cloudResult"]["transcript"]["segments"][0]["segment_id"] = " seg"; },
       false},
      {"a subject with a control character",
       [](nlohmann::json& p) { p["source"]["syncSubjectId"] = "s\u0085"; }, false},
      {"a task of 257 bytes",
       [](nlohmann::json& p) {
         p["source"]["taskId"] = std::string(257, 't');
         p["cloudResult"]["task_id"] = std::string(257, 't');
       },
       false},
      {"a document id with a slash", [](nlohmann::json& p) { p["suggestedUpdateDocumentId"] = "doc/1"; },
       false},
      {"another policy", [](nlohmann::json& p) { p["applyPolicy"] = "replace"; }, false},
      {"20,000 blocks", bullets_of(19'996), true},
      {"20,001 blocks", bullets_of(19'997), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json payload = lirra_fixture_json();
    c.edit(payload);
    auto projected = lirra_project(payload);
    EXPECT_EQ(projected.has_value(), c.projects) << (projected ? std::string() : projected.error().message);
  }
  EXPECT_FALSE(lirra_project(lirra_fixture_json(), "change/1").has_value());
}

TEST(LirraProjection, TextRulesAndToDoProperties) {
  nlohmann::json payload = lirra_fixture_json();
  auto projected = lirra_project(payload);
  ASSERT_TRUE(projected.has_value());
  std::vector<const model::Block*> todos;
  for (const model::Block& block : projected->blocks) {
    if (block.kind == model::BlockKind::Todo) todos.push_back(&block);
    EXPECT_EQ(block.content.find('\r'), std::string::npos);
  }
  ASSERT_EQ(todos.size(), 2U);
  EXPECT_EQ(todos[0]->properties.value().dump(), R"({"checked":false,"owner":"李四"})");
  EXPECT_EQ(todos[1]->properties.value().dump(), R"({"checked":true})");
  EXPECT_EQ(normalized_lirra_text(" a\r\nb\rc "), "a\nb\nc");
  EXPECT_FALSE(normalized_lirra_text("a\x07").has_value());
  EXPECT_FALSE(normalized_lirra_text(" \t ").has_value());
}

}  // namespace
}  // namespace orvo::core::lirra
