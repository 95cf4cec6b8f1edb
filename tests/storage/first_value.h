#pragma once
// The first column of the first row of a query as text, whatever its storage
// class ("<none>" without a row, "<null>" for NULL), for assertions on what
// the store wrote.

#include <string>
#include <string_view>

#include "storage/sqlite/database.h"

namespace orvo::storage::testing {

inline std::string first_value(Database& db, std::string_view sql) {
  auto statement = db.prepare(sql);
  if (!statement) return "<error: " + statement.error().message() + ">";
  auto row = statement->step();
  if (!row) return "<error: " + row.error().message() + ">";
  if (!*row) return "<none>";
  if (statement->column_is_null(0)) return "<null>";
  if (auto number = statement->column_int64(0)) return std::to_string(*number);
  auto text = statement->column_text(0);
  return text ? *text : "<error: " + text.error().message() + ">";
}

}  // namespace orvo::storage::testing
