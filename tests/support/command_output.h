#pragma once
// Runs a shell command line for a test and answers its standard output and
// exit status. For independent references (node, python3, secret-tool,
// sqlite3) that tests compare against; the caller quotes its arguments.

#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <string_view>

namespace orvo::testing {

struct CommandOutput {
  std::string out;
  int status = -1;  // the exit status, -1 when it did not exit normally
};

inline CommandOutput run_command(const std::string& command_line) {
  CommandOutput result;
  FILE* pipe = ::popen(command_line.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  int raw = ::pclose(pipe);
  if (raw != -1 && WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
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

}  // namespace orvo::testing
