#include "desktop/diagnostics/log_line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "desktop/platform/regular_file.h"

namespace orvo::desktop::diagnostics {
namespace {

constexpr std::size_t kBufferBytes = 8 * 1024;

}  // namespace

DiagnosticsResult<std::optional<LogLineReader>> LogLineReader::open(const std::filesystem::path& path) {
  auto file = platform::open_regular_file(path);
  if (!file) {
    if (file.error().kind == platform::OsErrc::NotFound) return std::optional<LogLineReader>{};
    const int error_number = file.error().error_number != 0 ? file.error().error_number : EINVAL;
    return std::unexpected(io_error("open diagnostics log for reading", error_number));
  }
  return std::optional<LogLineReader>(LogLineReader(file->release()));
}

LogLineReader::LogLineReader(LogLineReader&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_buffer(std::move(other.m_buffer)),
      m_pos(other.m_pos),
      m_eof(other.m_eof),
      m_failed(other.m_failed),
      m_line(std::move(other.m_line)) {}

LogLineReader::~LogLineReader() {
  if (m_fd >= 0) ::close(m_fd);
}

bool LogLineReader::refill() {
  if (m_eof || m_failed) return false;
  m_buffer.resize(kBufferBytes);
  m_pos = 0;
  for (;;) {
    const ssize_t got = ::read(m_fd, m_buffer.data(), kBufferBytes);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      m_failed = true;
      m_buffer.clear();
      return false;
    }
    m_buffer.resize(static_cast<std::size_t>(got));
    if (got == 0) m_eof = true;
    return got > 0;
  }
}

LogLineStatus LogLineReader::next() {
  m_line.clear();
  bool oversized = false;
  bool any = false;  // a line has started (a final line needs no LF)
  for (;;) {
    if (m_pos >= m_buffer.size() && !refill()) {
      if (m_failed) return LogLineStatus::ReadFailed;
      if (!any) return LogLineStatus::End;
      break;
    }
    any = true;
    const std::size_t lf = m_buffer.find('\n', m_pos);
    const std::size_t stop = lf == std::string::npos ? m_buffer.size() : lf;
    // Keep at most one byte more than the limit plus a CR; anything beyond is
    // passed over without being stored.
    if (!oversized) {
      const std::size_t room = kMaxLogLineBytes + 2 - m_line.size();
      const std::size_t take = std::min(room, stop - m_pos);
      m_line.append(m_buffer, m_pos, take);
      if (take < stop - m_pos || m_line.size() > kMaxLogLineBytes + 1) oversized = true;
    }
    m_pos = stop;
    if (lf != std::string::npos) {
      ++m_pos;
      break;
    }
  }
  if (!m_line.empty() && m_line.back() == '\r') m_line.pop_back();
  if (oversized || m_line.size() > kMaxLogLineBytes) {
    m_line.clear();
    return LogLineStatus::Oversized;
  }
  return LogLineStatus::Line;
}

}  // namespace orvo::desktop::diagnostics
