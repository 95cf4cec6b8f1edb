/*
 * Checks the JSON form in which a notebook change is recorded and the row that stores it. The
 * first tests fix the exact text that is written and show that reading it gives back an equal
 * value. The next ones pin down what the reader accepts and refuses, for records written as
 * objects and as positional arrays, down to parts of the error messages. The last test writes
 * records through `insert_notebook_mutation` into an in-memory store and compares the stored
 * payload with the text from `notebook_mutation_json`.
 */
#include "storage/notebooks/notebook_mutation.h"
#include "storage/store_handle/store_handle_internal.h"

#include <gtest/gtest.h>

#include "core/id/new_id.h"
#include "storage/notebooks/notebook_rows.h"
#include "storage/profile_store/profile_store.h"
#include "storage/repository/row_readers.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

using core::model::Notebook;

// 2025-03-01T08:30:00Z, a whole second.
const core::Timestamp kWhole = core::Timestamp::from_unix(1740817800);

// The move time has a fraction of 250 milliseconds while the creation time is a whole second, so
// one record exercises both ways of writing a time.
NotebookMutation sample_move(std::optional<std::string> target) {
  return NotebookMutation{
      1,
      "m1",
      "w1",
      "dev1",
      kWhole,
      DocumentsMoved{{"a", "b"}, std::move(target), core::Timestamp::from_unix(1740817800, 250'000'000)}};
}

TEST(NotebookMutationJson, WritesTheFixedKeyOrder) {
  // The text is compared to the character, so a reordered key fails. A move out of any notebook
  // writes `notebookId` as null instead of leaving it out, and a time has a fraction only when it
  // is not a whole second: `08:30:00Z` beside `08:30:00.250Z`.
  EXPECT_EQ(notebook_mutation_json(sample_move(std::nullopt)),
            "{\"schemaVersion\":1,\"mutationId\":\"m1\",\"workspaceId\":\"w1\",\"deviceId\":\"dev1\","
            "\"createdAt\":\"2025-03-01T08:30:00Z\",\"operation\":{\"kind\":\"moveDocuments\","
            "\"documentIds\":[\"a\",\"b\"],\"notebookId\":null,\"movedAt\":\"2025-03-01T08:30:00.250Z\"}}");
  const Notebook deleted{"n1", "w1", "Name", kWhole, kWhole, kWhole};
  const NotebookMutation del{1, "m2", "w1", "dev1", kWhole, NotebookDeleted{deleted}};
  EXPECT_EQ(
      notebook_mutation_json(del),
      "{\"schemaVersion\":1,\"mutationId\":\"m2\",\"workspaceId\":\"w1\",\"deviceId\":\"dev1\","
      "\"createdAt\":\"2025-03-01T08:30:00Z\",\"operation\":{\"kind\":\"delete\",\"notebook\":{\"id\":\"n1\","
      "\"workspaceId\":\"w1\",\"name\":\"Name\",\"createdAt\":\"2025-03-01T08:30:00Z\","
      "\"updatedAt\":\"2025-03-01T08:30:00Z\",\"deletedAt\":\"2025-03-01T08:30:00Z\"}}}");
}

TEST(NotebookMutationJson, ReadsBackWhatItWrites) {
  // Covers a move with and without a target, a creation and a rename. Comparing whole values
  // catches a field that is written but not read back.
  for (const NotebookMutation& mutation :
       {sample_move(std::nullopt), sample_move("nb"),
        NotebookMutation{1, "m", "w", "d", kWhole,
                         NotebookCreated{Notebook{"n", "w", "N", kWhole, kWhole, {}}}},
        NotebookMutation{1, "m", "w", "d", kWhole,
                         NotebookRenamed{Notebook{"n", "w", "N2", kWhole, kWhole, {}}}}}) {
    EXPECT_EQ(VALUE_OR_FAIL(parse_notebook_mutation(notebook_mutation_json(mutation))), mutation);
  }
  // An absent notebookId means no notebook; key order does not matter; an
  // offset reads as UTC.
  const auto read = VALUE_OR_FAIL(parse_notebook_mutation(
      "{\"operation\":{\"movedAt\":\"2025-03-01T16:30:00.25+08:00\",\"documentIds\":[\"a\",\"b\"],"
      "\"kind\":\"moveDocuments\"},\"schemaVersion\":1,\"mutationId\":\"m1\",\"workspaceId\":\"w1\","
      "\"deviceId\":\"dev1\",\"createdAt\":\"2025-03-01T08:30:00Z\"}"));
  EXPECT_EQ(read, sample_move(std::nullopt));
}

TEST(NotebookMutationJson, RefusesRecordsThatAreNotExactlyTheFormat) {
  // Ends in a comma and leaves the object open, so each case adds its own keys and the closing
  // brace. `head.substr(head.find(','))` drops everything before the first comma, which lets a
  // case put another `schemaVersion` in front of the same remaining keys.
  const std::string head =
      "{\"schemaVersion\":1,\"mutationId\":\"m\",\"workspaceId\":\"w\",\"deviceId\":\"d\","
      "\"createdAt\":\"2025-03-01T08:30:00Z\",";
  const std::string notebook =
      "{\"id\":\"n\",\"workspaceId\":\"w\",\"name\":\"N\",\"createdAt\":\"2025-03-01T08:30:00Z\","
      "\"updatedAt\":\"2025-03-01T08:30:00Z\"}";
  const std::string move_op =
      "{\"kind\":\"moveDocuments\",\"documentIds\":[\"a\"],\"notebookId\":null,\"movedAt\":\"2025-03-01T08:"
      "30:00Z\"}";
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view message_part;
  };
  // Only a part of each message is compared, because the full text may say more, such as a
  // position. The case with missing keys lacks several at once, so it does not depend on which of
  // them is reported first.
  const Case cases[] = {
      {"repeated key", head + "\"mutationId\":\"x\",\"operation\":" + move_op + "}",
       "duplicate field `mutationId`"},
      {"unknown key", head + "\"extra\":1,\"operation\":" + move_op + "}", "unknown field `extra`"},
      {"missing key", "{\"schemaVersion\":1,\"operation\":" + move_op + "}", "missing field"},
      {"unknown kind", head + "\"operation\":{\"kind\":\"archive\",\"notebook\":" + notebook + "}}",
       "unknown variant `archive`"},
      {"key of another variant",
       head + "\"operation\":{\"kind\":\"create\",\"notebook\":" + notebook + ",\"documentIds\":[]}}",
       "unknown field `documentIds`"},
      {"repeated operation key",
       head + "\"operation\":{\"kind\":\"create\",\"notebook\":" + notebook + ",\"notebook\":" + notebook +
           "}}",
       "duplicate field `notebook`"},
      {"version out of range",
       "{\"schemaVersion\":4294967296" + head.substr(head.find(',')) + "\"operation\":" + move_op + "}",
       "expected u32"},
      {"negative version",
       "{\"schemaVersion\":-1" + head.substr(head.find(',')) + "\"operation\":" + move_op + "}", "invalid"},
  };
  for (const Case& c : cases) {
    auto read = parse_notebook_mutation(c.text);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_NE(read.error().message.find(c.message_part), std::string::npos)
        << c.name << ": " << read.error().message;
  }
  // 4294967295 is the largest value of 32 unsigned bits and is accepted, while the case above with
  // one more is refused. The reader thus checks only that the version fits its type, not that it
  // is a version it knows.
  EXPECT_TRUE(parse_notebook_mutation("{\"schemaVersion\":4294967295" + head.substr(head.find(',')) +
                                      "\"operation\":" + move_op + "}")
                  .has_value());
}

// The positional form: each record as the array of its values in declared
// order, an operation as its kind followed by the variant's values.
TEST(NotebookMutationJson, ReadsThePositionalArrayForm) {
  // The quotes are part of the string, so it can be put into JSON text as a complete value.
  const std::string at = "\"2025-03-01T08:30:00Z\"";
  // Holds the first five of the six values and leaves the array open; a case supplies the
  // operation and the closing bracket.
  const std::string head = "[1,\"m1\",\"w1\",\"dev1\"," + at + ",";
  // Has five values, without the optional `deletedAt` at the end, and so reads as a live notebook.
  const std::string notebook_array = "[\"n\",\"w1\",\"N\"," + at + "," + at + "]";
  const Notebook live{"n", "w1", "N", kWhole, kWhole, {}};
  const Notebook deleted{"n", "w1", "N", kWhole, kWhole, kWhole};
  auto with = [](NotebookMutationOperation operation) {
    return NotebookMutation{1, "m1", "w1", "dev1", kWhole, std::move(operation)};
  };
  struct Accepted {
    std::string_view name;
    std::string text;
    NotebookMutation expected;
  };
  // The two forms may be mixed at each level: an object inside an array, an array inside an
  // object, or an object record with a positional operation. A null `deletedAt` means the same as
  // leaving it out.
  const Accepted accepted[] = {
      {"move without a notebook",
       head + "[\"moveDocuments\",[\"a\",\"b\"],null,\"2025-03-01T08:30:00.250Z\"]]",
       sample_move(std::nullopt)},
      {"move into a notebook",
       head + "[\"moveDocuments\",[\"a\",\"b\"],\"nb\",\"2025-03-01T08:30:00.250Z\"]]", sample_move("nb")},
      {"positional operation, notebook as an object",
       head + "[\"create\",{\"id\":\"n\",\"workspaceId\":\"w1\",\"name\":\"N\",\"createdAt\":" + at +
           ",\"updatedAt\":" + at + "}]]",
       with(NotebookCreated{live})},
      {"positional notebook inside an object operation",
       head + "{\"kind\":\"rename\",\"notebook\":" + notebook_array + "}]", with(NotebookRenamed{live})},
      {"positional notebook with a null deletedAt",
       head + "[\"create\",[\"n\",\"w1\",\"N\"," + at + "," + at + ",null]]]", with(NotebookCreated{live})},
      {"deleted notebook", head + "[\"delete\",[\"n\",\"w1\",\"N\"," + at + "," + at + "," + at + "]]]",
       with(NotebookDeleted{deleted})},
      {"object mutation, positional operation",
       "{\"schemaVersion\":1,\"mutationId\":\"m1\",\"workspaceId\":\"w1\",\"deviceId\":\"dev1\","
       "\"createdAt\":" +
           at + ",\"operation\":[\"create\"," + notebook_array + "]}",
       with(NotebookCreated{live})},
  };
  for (const Accepted& c : accepted) {
    auto read = parse_notebook_mutation(c.text);
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message;
    EXPECT_EQ(*read, c.expected) << c.name;
  }

  struct Refused {
    std::string_view name;
    std::string text;
    std::string_view message;
  };
  const std::string move_op = "[\"moveDocuments\",[\"a\"],null," + at + "]";
  // The counts in the messages include the kind, so `create` has 2 elements and `moveDocuments`
  // has 4. A position cannot be skipped: a move with three values is too short, whereas the object
  // form may leave `notebookId` out. A notebook takes 5 or 6 values because `deletedAt` is
  // optional, so one that is too short is told 5 and one that is too long is told 6.
  const Refused refused[] = {
      {"empty mutation", "[]", "invalid length 0, expected struct NotebookMutation with 6 elements"},
      {"five values", "[1,\"m1\",\"w1\",\"dev1\"," + at + "]",
       "invalid length 5, expected struct NotebookMutation with 6 elements"},
      {"seven values", head + move_op + ",1]",
       "invalid length 7, expected struct NotebookMutation with 6 elements"},
      {"version as text", "[\"1\",\"m1\",\"w1\",\"dev1\"," + at + "," + move_op + "]",
       "invalid type: string \"1\", expected"},
      {"version out of range", "[4294967296,\"m1\",\"w1\",\"dev1\"," + at + "," + move_op + "]",
       "expected u32"},
      {"mutation id as a number", "[1,7,\"w1\",\"dev1\"," + at + "," + move_op + "]",
       "invalid type: integer `7`, expected a string"},
      {"created at not a date-time", "[1,\"m1\",\"w1\",\"dev1\",\"soon\"," + move_op + "]", "invalid"},
      {"operation as a string", head + "\"create\"]", "invalid type: string \"create\", expected"},
      {"empty operation", head + "[]]",
       "invalid length 0, expected internally tagged enum NotebookMutationOperation with 1 element"},
      {"kind as a number", head + "[3]]", "invalid type: integer `3`, expected a string"},
      {"unknown kind", head + "[\"archive\"," + notebook_array + "]]", "unknown variant `archive`"},
      {"create without its notebook", head + "[\"create\"]]",
       "invalid length 1, expected struct variant NotebookMutationOperation::create with 2 elements"},
      {"create with an extra value", head + "[\"create\"," + notebook_array + ",1]]",
       "invalid length 3, expected struct variant NotebookMutationOperation::create with 2 elements"},
      {"move without its notebook id", head + "[\"moveDocuments\",[\"a\"]," + at + "]]",
       "invalid length 3, expected struct variant NotebookMutationOperation::moveDocuments with 4 elements"},
      {"move ids not a list", head + "[\"moveDocuments\",\"a\",null," + at + "]]",
       "invalid type: string \"a\", expected a sequence"},
      {"move notebook id as a number", head + "[\"moveDocuments\",[\"a\"],5," + at + "]]",
       "invalid type: integer `5`, expected a string"},
      {"notebook of four values", head + "[\"create\",[\"n\",\"w1\",\"N\"," + at + "]]]",
       "invalid length 4, expected struct Notebook with 5 elements"},
      {"notebook of seven values",
       head + "[\"create\",[\"n\",\"w1\",\"N\"," + at + "," + at + "," + at + ",1]]]",
       "invalid length 7, expected struct Notebook with 6 elements"},
      {"notebook name as null", head + "[\"create\",[\"n\",\"w1\",null," + at + "," + at + "]]]",
       "invalid type: null, expected a string"},
      {"mutation as a number", "12", "invalid type: integer `12`, expected struct NotebookMutation"},
  };
  for (const Refused& c : refused) {
    auto read = parse_notebook_mutation(c.text);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_NE(read.error().message.find(c.message), std::string::npos)
        << c.name << ": " << read.error().message;
  }
}

TEST(NotebookMutationRow, IsWrittenWithBothTimestampForms) {
  auto store = VALUE_OR_FAIL(ProfileStore::in_memory());
  Database& db = store_database(store);
  const BootstrapState state = store.bootstrap_state();
  const Notebook created{"n1", state.workspace_id, "Notes", kWhole, kWhole, {}};
  ASSERT_OK(insert_notebook(db, created));
  const NotebookMutation mutation =
      VALUE_OR_FAIL(insert_notebook_mutation(db, state.device_id, NotebookCreated{created}, kWhole));
  EXPECT_TRUE(core::is_uuid_text(mutation.mutation_id));
  EXPECT_EQ(mutation.workspace_id, state.workspace_id);
  // The column has nine fraction digits even for a whole second, unlike the JSON, so that stored
  // times have equal length and sort as text in order of time. Joining the two columns lets a
  // single string query check both; the stored text ends in `Z` and the status is `local`.
  EXPECT_EQ(
      VALUE_OR_FAIL(query_optional_string(db, "SELECT created_at || sync_status FROM notebook_mutations")),
      "2025-03-01T08:30:00.000000000Zlocal");
  // The payload column holds the same text that the writer gives for the returned value, so the
  // caller and the stored row describe one and the same change.
  EXPECT_EQ(VALUE_OR_FAIL(query_optional_string(db, "SELECT payload_json FROM notebook_mutations")),
            notebook_mutation_json(mutation));
  EXPECT_EQ(VALUE_OR_FAIL(query_optional_string(db,
                                                "SELECT payload_json ->> '$.operation.notebook.id' "
                                                "FROM notebook_mutations")),
            "n1");

  // A move names only documents and carries no workspace of its own, so the workspace of the
  // record has to be found through them; the inbox belongs to the workspace of this store.
  const NotebookMutation moved = VALUE_OR_FAIL(insert_notebook_mutation(
      db, state.device_id, DocumentsMoved{{state.inbox_document_id}, std::nullopt, kWhole}, kWhole));
  EXPECT_EQ(moved.workspace_id, state.workspace_id);

  auto missing =
      insert_notebook_mutation(db, state.device_id, DocumentsMoved{{"ghost"}, "n1", kWhole}, kWhole);
  ASSERT_ERROR(missing);
  EXPECT_EQ(missing.error().code(), StorageErrc::Sqlite);
  // An empty list is refused with an error of its own, since without a document there is nothing
  // to take the workspace from. The unknown document and the unknown device come back as SQLite
  // errors instead.
  auto empty = insert_notebook_mutation(db, state.device_id, DocumentsMoved{{}, "n1", kWhole}, kWhole);
  EXPECT_EQ(empty.error(), StorageError::invalid_data("at least one document is required"));
  auto unknown_device = insert_notebook_mutation(db, "no-device", NotebookCreated{created}, kWhole);
  ASSERT_ERROR(unknown_device);
  EXPECT_EQ(unknown_device.error().code(), StorageErrc::Sqlite);
  // Two rows, the creation and the move, so none of the three refused calls left a record behind.
  // Appending an empty string turns the count into text, which is what this query helper reads.
  EXPECT_EQ(VALUE_OR_FAIL(query_optional_string(db, "SELECT count(*) || '' FROM notebook_mutations")), "2");
}

}  // namespace
}  // namespace orvo::storage
