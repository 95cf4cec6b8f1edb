#pragma once
// Helpers shared by the diagnostics tests: private temporary directories,
// files, external commands and direct reads of the outbox database.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "desktop/diagnostics/diagnostic_event.h"
#include "storage/sqlite/database.h"

#include "tests/support/command_output.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::diagnostics::testing {

using TempDir = orvo::testing::TempDirectory;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using orvo::testing::CommandOutput;
using orvo::testing::run_command;
using orvo::testing::shell_quote;

// One connection for inspecting the outbox in tests, through the store's
// Database wrapper.
class OutboxReader {
 public:
  explicit OutboxReader(const std::filesystem::path& path) {
    auto opened = storage::Database::open(path, storage::OpenMode::ReadWrite);
    if (!opened) {
      ADD_FAILURE() << "cannot open " << path << ": " << opened.error().message();
      return;
    }
    m_db.emplace(std::move(*opened));
    if (!m_db->execute("PRAGMA busy_timeout = 5000")) ADD_FAILURE() << "busy timeout";
  }

  // The first column of every row of `sql`, as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql) const {
    std::vector<std::string> values;
    if (!m_db) return values;
    auto statement = m_db->prepare(sql);
    if (!statement) {
      ADD_FAILURE() << sql << ": " << statement.error().message();
      return values;
    }
    while (statement->step().value_or(false)) {
      if (statement->column_is_null(0)) {
        values.emplace_back("NULL");
      } else if (auto text = statement->column_text(0)) {
        values.push_back(*std::move(text));
      } else if (auto number = statement->column_int64(0)) {
        values.push_back(std::to_string(*number));
      } else {
        values.emplace_back("?");
      }
    }
    return values;
  }

  std::int64_t number(const std::string& sql) const {
    const auto values = column(sql);
    return values.empty() ? -1 : std::stoll(values.front());
  }

  void exec(const std::string& sql) const {
    if (!m_db) return;
    if (auto done = m_db->execute(sql); !done) ADD_FAILURE() << sql << ": " << done.error().message();
  }

 private:
  mutable std::optional<storage::Database> m_db;
};

inline DiagnosticEvent sample_event(std::string_view event_code = "sample_failure") {
  return new_event("test_area", event_code, DiagnosticSource::NativeBackground, DiagnosticSeverity::Error,
                   {});
}

}  // namespace orvo::desktop::diagnostics::testing
