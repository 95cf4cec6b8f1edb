#pragma once
// Every row of a query as one line, its columns joined by '|' (NULL as
// "NULL", numbers as their digits), for comparing what the store holds with
// an expectation or with another query.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite/database.h"

namespace orvo::storage::testing {

inline std::vector<std::string> query_rows(Database& db, std::string_view sql) {
  std::vector<std::string> out;
  auto query = db.prepare(sql);
  EXPECT_TRUE(query.has_value()) << sql;
  if (!query) return out;
  while (query->step().value_or(false)) {
    std::string row;
    for (int c = 0; c < query->column_count(); ++c) {
      if (c > 0) row += '|';
      if (query->column_is_null(c)) {
        row += "NULL";
      } else if (auto text = query->column_text(c)) {
        row += *text;
      } else {
        row += std::to_string(query->column_int64(c).value_or(-1));
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace orvo::storage::testing
