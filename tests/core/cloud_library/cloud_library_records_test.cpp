/*
 * Checks how the cloud library's JSON records are read, written and refused. Text goes through
 * json::parse, then an envelope reader turns the tree into records, and the writers turn documents
 * and organizations back into text that is compared byte for byte. The refusal cases are mostly
 * made by editing one valid document in one place, so a failure points at a single rule. One test
 * also runs python3 through the shell, as an independent reader of the written JSON.
 */
#include "core/cloud_library/cloud_library_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "tests/support/command_output.h"

namespace orvo::core::cloud_library {
namespace {

// Key order and the lack of spaces matter, because the written output is compared with this exact
// text. The values are deliberately odd: a size of -1 and an updatedAt of "yesterday" must still
// be read, so the reader is held to the shape of a record and not to the sense of its values.
constexpr const char* kDocument =
    R"({"id":"d1","title":"Plan","originalFilename":"plan.pdf","mimeType":"application/pdf",)"
    R"("sizeBytes":-1,"sha256":"x","status":"ready","updatedAt":"yesterday","source":null})";

// A parse error and a reader error come back through the same result, so a refusal test passes
// whichever of the two stages rejects the text.
json::JsonResult<std::vector<CloudDocumentReference>> documents_of(const std::string& text) {
  auto tree = json::parse(text);
  if (!tree) return std::unexpected(tree.error());
  return read_documents_envelope(*tree);
}

json::JsonResult<std::vector<CloudOrganization>> organizations_of(const std::string& text) {
  auto tree = json::parse(text);
  if (!tree) return std::unexpected(tree.error());
  return read_organizations_envelope(*tree);
}

// The new member goes in front of the last character, so the record must end in its closing brace
// and already hold a member, or the comma would stand alone.
std::string with_member(std::string record, const std::string& member) {
  record.insert(record.size() - 1, "," + member);
  return record;
}

// Only the first match changes, and the text must occur: for a missing one, find gives npos and
// replace throws std::out_of_range.
std::string replaced(std::string record, const std::string& from, const std::string& to) {
  record.replace(record.find(from), from.size(), to);
  return record;
}

TEST(CloudLibraryRecords, DocumentsAreReadStrictlyAndWrittenInDeclaredOrder) {
  auto read = documents_of(std::string(R"({"documents":[)") + kDocument + "]}");
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->size(), 1U);
  EXPECT_EQ((*read)[0].size_bytes, -1);
  // A null source is kept as the JSON text "null", which sets it apart from a missing source key,
  // refused below.
  EXPECT_EQ((*read)[0].source, "null");
  EXPECT_EQ(cloud_documents_json(*read), std::string("[") + kDocument + "]");
  EXPECT_EQ(cloud_documents_json({}), "[]");

  struct Case {
    const char* what;
    std::string body;
  };
  // The number cases turn on spelling and range: 1e3 equals 1000 but is refused for its exponent,
  // and 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
  const std::vector<Case> refused = {
      {"no source", replaced(kDocument, R"(,"source":null)", "")},
      {"an extra key", with_member(kDocument, R"("thumbnailUrl":"https://x")")},
      {"a key twice", with_member(kDocument, R"("id":"d2")")},
      {"a fraction", replaced(kDocument, "-1", "1.5")},
      {"an exponent", replaced(kDocument, "-1", "1e3")},
      {"above i64", replaced(kDocument, "-1", "9223372036854775808")},
      {"a number title", replaced(kDocument, R"("Plan")", "7")},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(documents_of(std::string(R"({"documents":[)") + c.body + "]}")) << c.what;
  }
  EXPECT_FALSE(documents_of(R"({"documents":[],"next":null})")) << "an envelope key it does not list";
  auto empty = documents_of(R"({"documents":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(CloudLibraryRecords, SourceIsAnyValueWithMembersSortedAtEveryDepth) {
  // Each pair holds the source as sent and as it must be written: object members are sorted, while
  // array elements keep their order.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"b":1,"a":{"d":0,"c":0}})", R"({"a":{"c":0,"d":0},"b":1})"},
      {R"([{"z":true,"y":null},"s",2.5])", R"([{"y":null,"z":true},"s",2.5])"},
      {R"("text")", R"("text")"},
      {R"(false)", R"(false)"},
  };
  for (const auto& [source, written] : cases) {
    auto read = documents_of(std::string(R"({"documents":[)") +
                             replaced(kDocument, R"("source":null)", "\"source\":" + source) + "]}");
    ASSERT_TRUE(read) << source;
    const std::string json = cloud_documents_json(*read);
    EXPECT_EQ(json,
              std::string("[") + replaced(kDocument, R"("source":null)", "\"source\":" + written) + "]");
    // Python reads the same value back.
    auto same = orvo::testing::run_command(
        "python3 -c 'import json,sys; a=json.loads(sys.argv[1]); b=json.loads(sys.argv[2]); "
        "print(a==b[0][\"source\"])' " +
        orvo::testing::shell_quote(source) + " " + orvo::testing::shell_quote(json));
    // Python compares dicts without regard to key order, so this shows that the sorting changed no
    // value. The newline comes from print.
    EXPECT_EQ(same.out, "True\n") << source;
  }
}

TEST(CloudLibraryRecords, OrganizationsNeedEveryKeyAndNoOther) {
  auto read = organizations_of(
      R"({"organizations":[{"id":"o1","name":"A","role":"x"},{"id":"o2","name":"B","role":""}]})");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2U);
  EXPECT_EQ((*read)[1].id, "o2");
  json::JsonWriter out;
  write_cloud_organizations(out, *read);
  EXPECT_EQ(out.take(), R"([{"id":"o1","name":"A","role":"x"},{"id":"o2","name":"B","role":""}])");
  // In turn: a missing key, an extra key in a record, an extra key in the envelope, and null where
  // the array belongs.
  for (const char* body : {
           R"({"organizations":[{"id":"o1","name":"A"}]})",
           R"({"organizations":[{"id":"o1","name":"A","role":"x","plan":"pro"}]})",
           R"({"organizations":[],"extra":1})",
           R"({"organizations":null})",
       }) {
    EXPECT_FALSE(organizations_of(body)) << body;
  }
}

TEST(CloudLibraryRecords, EnvelopesThatSkipOrRefuseUnknownKeys) {
  // The unknown keys sit at both levels here, "status" inside the document and "extra" beside it,
  // and both must be skipped.
  auto mirror = json::parse(R"({"document":{"id":"c1","contentVersion":3,"status":"ready"},"extra":1})");
  auto wire = read_mirror_envelope(*mirror);
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, (MirrorDocumentWire{"c1", 3}));
  auto error = json::parse(R"({"error":null,"message":"m","details":[]})");
  auto envelope = read_error_envelope(*error);
  ASSERT_TRUE(envelope);
  EXPECT_FALSE(envelope->error);
  EXPECT_EQ(envelope->message, "m");
  auto session = json::parse(R"({"session":{"token":"t","tokenType":"Bearer","expiresAt":"x","scope":"a"}})");
  EXPECT_FALSE(read_session_envelope(*session));
  auto provision = json::parse(R"({"organizations":[],"created":true})");
  auto provisioned = read_provision_envelope(*provision);
  ASSERT_TRUE(provisioned);
  EXPECT_TRUE(provisioned->created);
}

TEST(CloudLibraryRecords, PathIdentifiers) {
  // 200 characters is the longest accepted length, and one more is refused below. "..." passes
  // although "." and ".." do not, since only those two have a special meaning as path segments.
  const std::string longest(200, 'a');
  for (const std::string& good : {std::string("org-1"), std::string("a.b:c_d"), longest, std::string("...")})
    EXPECT_TRUE(is_cloud_path_identifier(good)) << good;
  for (const std::string& bad : {std::string(), longest + "a", std::string("a/b"), std::string("a b"),
                                 std::string("."), std::string(".."), std::string("é")})
    EXPECT_FALSE(is_cloud_path_identifier(bad)) << bad;
}

}  // namespace
}  // namespace orvo::core::cloud_library
