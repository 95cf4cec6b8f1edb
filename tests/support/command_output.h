#pragma once
// Runs a shell command line for a test and answers its standard output and
// exit status: the one helper the tests use for independent references
// (node, python3, jq, secret-tool, sqlite3); the caller quotes arguments.

#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <string_view>

namespace orvo::testing {

struct CommandOutput {
  int exit_code = -1;  // 128 + the signal when a signal ended it
  std::string out;
};

inline CommandOutput run_command(const std::string& command_line) {
  CommandOutput result;
  FILE* pipe = ::popen(command_line.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status != -1) result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Single-quotes `text` for a POSIX shell.
inline std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The sqlite3 CLI's answer to `query` over the database file at `path`, its
// trailing line breaks trimmed.
inline CommandOutput sqlite3_answer(const std::string& path, std::string_view query) {
  CommandOutput result = run_command("sqlite3 " + shell_quote(path) + " " + shell_quote(query));
  while (!result.out.empty() && (result.out.back() == '\n' || result.out.back() == '\r'))
    result.out.pop_back();
  return result;
}

}  // namespace orvo::testing
