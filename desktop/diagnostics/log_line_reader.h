#pragma once
// LogLineReader: reads a diagnostics log line by line through an 8 KiB buffer,
// for the start-up import and the crash look-up. A line ends at LF or at the
// end of the file, and a CR right before the LF is dropped. A line longer than
// kMaxLogLineBytes is skipped without being kept in memory: no event line comes
// near that size, so such a line is damage, and reading it whole would let one
// bad file exhaust memory at every start. One reader per thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/diagnostics/diagnostics_error.h"

namespace orvo::desktop::diagnostics {

inline constexpr std::size_t kMaxLogLineBytes = 64 * 1024;

enum class LogLineStatus : std::uint8_t {
  Line,        // line() holds the next line
  Oversized,   // a line longer than kMaxLogLineBytes was passed over
  End,         // no more lines
  ReadFailed,  // the file could not be read further
};

class LogLineReader {
 public:
  // nullopt when the file does not exist. Errors: Io (any other open failure,
  // and anything that is not a regular file: a FIFO is never waited on).
  [[nodiscard]] static DiagnosticsResult<std::optional<LogLineReader>> open(
      const std::filesystem::path& path);

  LogLineReader(LogLineReader&& other) noexcept;
  LogLineReader& operator=(LogLineReader&&) = delete;
  LogLineReader(const LogLineReader&) = delete;
  LogLineReader& operator=(const LogLineReader&) = delete;
  ~LogLineReader();

  [[nodiscard]] LogLineStatus next();
  const std::string& line() const { return m_line; }

 private:
  explicit LogLineReader(int fd) : m_fd(fd) {}
  // Refills the buffer; false at the end of the file or on a read failure.
  bool refill();

  int m_fd = -1;
  std::string m_buffer;
  std::size_t m_pos = 0;
  bool m_eof = false;
  bool m_failed = false;
  std::string m_line;
};

}  // namespace orvo::desktop::diagnostics
