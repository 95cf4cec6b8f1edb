#include "core/time/timestamp.h"

#include <fmt/format.h>

#include <chrono>

#include "core/result.h"

namespace orvo::core {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

constexpr bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Floor division that rounds towards negative infinity.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : m_text(text) {}

  // Reads exactly `n` ASCII digits.
  bool digits(int n, int& out) {
    if (m_pos + static_cast<std::size_t>(n) > m_text.size()) return false;
    int value = 0;
    for (int i = 0; i < n; ++i) {
      const char c = m_text[m_pos + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    m_pos += static_cast<std::size_t>(n);
    out = value;
    return true;
  }
  bool literal(char c) {
    if (m_pos < m_text.size() && m_text[m_pos] == c) {
      ++m_pos;
      return true;
    }
    return false;
  }
  bool at_end() const { return m_pos == m_text.size(); }
  char peek() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }
  void advance() { ++m_pos; }

 private:
  std::string_view m_text;
  std::size_t m_pos = 0;
};

std::unexpected<TimestampError> fail(std::string_view what) {
  return std::unexpected(TimestampError{fmt::format("invalid RFC 3339 date-time: {}", what)});
}

}  // namespace

Timestamp Timestamp::from_unix(std::int64_t seconds, std::uint32_t nanos) {
  if (nanos >= 1'000'000'000u) broken_invariant("Timestamp nanoseconds out of range");
  return Timestamp(seconds, nanos);
}

Timestamp Timestamp::from_unix_millis(std::int64_t millis) {
  const std::int64_t seconds = floor_div(millis, 1000);
  return Timestamp(seconds, static_cast<std::uint32_t>((millis - seconds * 1000) * 1'000'000));
}

Timestamp Timestamp::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const std::int64_t seconds = floor_div(ns, 1'000'000'000);
  return Timestamp(seconds, static_cast<std::uint32_t>(ns - seconds * 1'000'000'000));
}

std::int64_t Timestamp::unix_millis() const { return m_seconds * 1000 + m_nanos / 1'000'000; }

std::expected<Timestamp, TimestampError> Timestamp::parse_rfc3339(std::string_view text) {
  Cursor in(text);
  int year, month, day, hour, minute, second;
  if (!in.digits(4, year) || !in.literal('-') || !in.digits(2, month) || !in.literal('-') ||
      !in.digits(2, day)) {
    return fail("expected a date as YYYY-MM-DD");
  }
  if (!(in.literal('T') || in.literal('t') || in.literal(' '))) {
    return fail("expected 'T' between date and time");
  }
  if (!in.digits(2, hour) || !in.literal(':') || !in.digits(2, minute) || !in.literal(':') ||
      !in.digits(2, second)) {
    return fail("expected a time as HH:MM:SS");
  }
  std::uint32_t nanos = 0;
  if (in.literal('.')) {
    int count = 0;
    while (in.peek() >= '0' && in.peek() <= '9') {
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(in.peek() - '0');
      ++count;
      in.advance();
    }
    if (count == 0) return fail("expected digits after the decimal point");
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  int offset_seconds = 0;
  if (in.literal('Z') || in.literal('z')) {
    // UTC
  } else if (in.peek() == '+' || in.peek() == '-') {
    const int sign = in.peek() == '-' ? -1 : 1;
    in.advance();
    int oh, om;
    if (!in.digits(2, oh) || !in.literal(':') || !in.digits(2, om)) {
      return fail("expected an offset as +HH:MM or -HH:MM");
    }
    if (oh > 23 || om > 59) return fail("offset out of range");
    offset_seconds = sign * (oh * 3600 + om * 60);
  } else {
    return fail("expected an offset ('Z' or +HH:MM)");
  }
  if (!in.at_end()) return fail("trailing characters");

  if (year < 1) return fail("year out of range");
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) {
    return fail("day out of range");
  }
  if (hour > 23 || minute > 59 || second > 59) return fail("time out of range");

  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset_seconds;
  return Timestamp(seconds, nanos);
}

std::string Timestamp::to_rfc3339() const {
  const std::int64_t days = floor_div(m_seconds, kSecondsPerDay);
  const std::int64_t secs_of_day = m_seconds - days * kSecondsPerDay;
  const CivilDate date = civil_from_days(days);

  std::string out;
  if (date.year >= 0 && date.year <= 9999) {
    out = fmt::format("{:04}", date.year);
  } else {
    out = fmt::format("{:+06}", date.year);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, secs_of_day / 3600,
                     secs_of_day / 60 % 60, secs_of_day % 60);
  if (m_nanos != 0) {
    if (m_nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", m_nanos / 1'000'000);
    } else if (m_nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", m_nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", m_nanos);
    }
  }
  out += 'Z';
  return out;
}

}  // namespace orvo::core
