/*
 * Builds the JSON body for a batch of diagnostic events, hashes an installation id into the key
 * sent with it, and turns the service's reply into settled ids and waiting times. No state is kept
 * between calls: the encoder and the readers work from their arguments and report unusable input
 * as an empty optional. The reply reader walks a parsed JSON tree and refuses the whole answer at
 * the first misshapen list. Retry-After text is tried as an integer, then as a mail date, which a
 * small scanner takes apart and the RFC 3339 parser evaluates.
 */
#include "desktop/diagnostics/diagnostic_upload.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/hash/sha256.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/time/timestamp.h"
#include "desktop/diagnostics/diagnostic_event_json.h"

namespace orvo::desktop::diagnostics {
namespace {

using core::json::Node;
using core::json::NodeType;

// The label is assembled here rather than kept as one literal; it is hashed,
// never sent.
std::string installation_key_label() {
  std::string label = "orvo-plen";
  label += "-diagnostics";
  label += "-install-1";
  return label;
}

// ---- the answer ----

// A list of strings; nothing for anything else.
std::optional<std::vector<std::string>> string_list(const Node& node) {
  // One element of another type, null included, voids the whole list, so part of an answer is not
  // mistaken for all of it. An empty array is a valid, empty list.
  if (node.type != NodeType::Array) return std::nullopt;
  std::vector<std::string> ids;
  for (const Node& element : node.elements) {
    if (element.type != NodeType::String) return std::nullopt;
    ids.push_back(element.text);
  }
  return ids;
}

// One rejected entry: its id when present and not null; an error (nothing
// in the outer optional) when the entry is unreadable.
std::optional<std::optional<std::string>> rejected_entry(const Node& node) {
  // The object form is read by key and the array form by position: {"diagnosticId":"a"} and ["a"]
  // both give "a", {} and [] give an entry without an id, and ["a","b"] is an error.
  const Node* id = nullptr;
  if (node.type == NodeType::Object) {
    for (const auto& member : node.members) {
      if (member.key != "diagnosticId") continue;
      if (id != nullptr) return std::nullopt;  // the key twice
      id = &member.value;
    }
  } else if (node.type == NodeType::Array) {
    if (node.elements.size() > 1) return std::nullopt;
    if (!node.elements.empty()) id = &node.elements.front();
  } else {
    return std::nullopt;
  }
  // The outer optional is set and the inner one empty. Returning std::nullopt instead would mark
  // the entry unreadable, and rejected_ids would then refuse the entire list.
  if (id == nullptr || id->is_null()) return std::optional<std::string>();
  if (id->type != NodeType::String) return std::nullopt;
  return std::optional<std::string>(id->text);
}

// Unwraps both layers of rejected_entry: an unreadable entry fails the list, while an entry
// without an id is only left out.
std::optional<std::vector<std::string>> rejected_ids(const Node& node) {
  if (node.type != NodeType::Array) return std::nullopt;
  std::vector<std::string> ids;
  for (const Node& element : node.elements) {
    auto entry = rejected_entry(element);
    if (!entry) return std::nullopt;
    if (*entry) ids.push_back(**entry);
  }
  return ids;
}

// ---- RFC 2822 date-time ----

class DateScanner {
 public:
  // The text is borrowed, so its characters must outlive the scanner and the views word() returns.
  // The position only moves forward; a parser that fails midway gives up instead of trying another
  // reading.
  explicit DateScanner(std::string_view text) : m_text(text) {}
  bool blanks() {  // one or more
    const std::size_t start = m_at;
    while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t')) ++m_at;
    return m_at > start;
  }
  void optional_blanks() { (void)blanks(); }
  // A mismatch leaves the position where it was. That lets zone_minutes try '+', then '-', then a
  // name, and lets the seconds be optional.
  bool literal(char c) {
    if (m_at >= m_text.size() || m_text[m_at] != c) return false;
    ++m_at;
    return true;
  }
  // min..max ASCII digits.
  std::optional<int> digits(std::size_t min, std::size_t max) {
    // Reading stops at max even when more digits follow, which makes the next step fail: with
    // digits(1, 2), "123" gives 12 and the left-over '3' is no blank. Callers ask for at most four
    // digits, so value cannot overflow.
    std::size_t n = 0;
    int value = 0;
    while (m_at < m_text.size() && n < max && m_text[m_at] >= '0' && m_text[m_at] <= '9') {
      value = value * 10 + (m_text[m_at] - '0');
      ++m_at;
      ++n;
    }
    if (n < min) return std::nullopt;
    return value;
  }
  // Takes the full run of letters, so "Sunday" is not cut to "Sun" and is refused. The result may
  // be empty, which matches no name in the tables.
  std::string_view word() {
    const std::size_t start = m_at;
    while (m_at < m_text.size() &&
           ((m_text[m_at] >= 'A' && m_text[m_at] <= 'Z') || (m_text[m_at] >= 'a' && m_text[m_at] <= 'z'))) {
      ++m_at;
    }
    return m_text.substr(start, m_at - start);
  }
  bool peek_digit() const { return m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9'; }
  bool done() const { return m_at == m_text.size(); }

 private:
  std::string_view m_text;
  std::size_t m_at = 0;
};

// The order matters: the index is the weekday number with Sunday as 0, as the check in
// parse_rfc2822_date_time computes it.
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Minutes east of UTC of a zone; nothing for an unknown one.
std::optional<int> zone_minutes(DateScanner& scan) {
  if (scan.literal('+')) {
    auto hhmm = scan.digits(4, 4);
    // The four digits are read as one number and then split: "+0130" gives 130, so 1 * 60 + 30 =
    // 90. Only the minutes are bounded here; the hours go on into the RFC 3339 text.
    if (!hhmm || *hhmm % 100 > 59) return std::nullopt;
    return (*hhmm / 100) * 60 + *hhmm % 100;
  }
  if (scan.literal('-')) {
    auto hhmm = scan.digits(4, 4);
    if (!hhmm || *hhmm % 100 > 59) return std::nullopt;
    return -((*hhmm / 100) * 60 + *hhmm % 100);
  }
  const std::string_view name = scan.word();
  constexpr std::array<std::pair<std::string_view, int>, 10> kZones = {{{"UT", 0},
                                                                        {"GMT", 0},
                                                                        {"EST", -300},
                                                                        {"EDT", -240},
                                                                        {"CST", -360},
                                                                        {"CDT", -300},
                                                                        {"MST", -420},
                                                                        {"MDT", -360},
                                                                        {"PST", -480},
                                                                        {"PDT", -420}}};
  for (const auto& [zone, minutes] : kZones) {
    if (name == zone) return minutes;
  }
  return std::nullopt;
}

}  // namespace

std::string installation_key(std::string_view installation_id) {
  std::string material = installation_key_label();
  // The label holds no zero byte, so this one marks where it ends and the id begins. It is hashed
  // too: leaving it out would change every key.
  material.push_back('\0');
  material.append(installation_id);
  return "sha256:" + core::hash::sha256_hex(material);
}

// An empty text from to_json stands for an event that cannot be written, and the whole envelope is
// then given up. next_batch measures the body size with this function, so a batch must encode the
// same way when it is sent.
std::optional<std::string> encode_upload_envelope(std::string_view key,
                                                  const std::vector<DiagnosticEvent>& events) {
  core::json::JsonWriter json;
  json.begin_object();
  json.key("schemaVersion").integer(1);
  json.key("installationKey").string(key);
  json.key("events").begin_array();
  for (const DiagnosticEvent& event : events) {
    const std::string text = to_json(event);
    if (text.empty()) return std::nullopt;
    json.raw(text);
  }
  json.end_array();
  json.end_object();
  return json.take();
}

std::optional<std::vector<std::string>> read_upload_answer(std::string_view body) {
  auto root = core::json::parse(body);
  if (!root) return std::nullopt;
  std::vector<std::string> accepted;
  std::vector<std::string> rejected;
  if (root->type == NodeType::Object) {
    bool seen_accepted = false;
    bool seen_rejected = false;
    // Other keys are passed over and an absent list counts as empty, so {} is a readable answer
    // that settles nothing.
    for (const auto& member : root->members) {
      if (member.key == "acceptedDiagnosticIds") {
        // std::exchange sets the flag and returns its old value, so a second occurrence is caught
        // even when the first list was empty.
        if (std::exchange(seen_accepted, true)) return std::nullopt;
        auto ids = string_list(member.value);
        if (!ids) return std::nullopt;
        accepted = *std::move(ids);
      } else if (member.key == "rejected") {
        if (std::exchange(seen_rejected, true)) return std::nullopt;
        auto ids = rejected_ids(member.value);
        if (!ids) return std::nullopt;
        rejected = *std::move(ids);
      }
    }
  } else if (root->type == NodeType::Array) {
    // Position decides the meaning: accepted ids first, rejected entries second.
    if (root->elements.size() > 2) return std::nullopt;
    if (!root->elements.empty()) {
      auto ids = string_list(root->elements[0]);
      if (!ids) return std::nullopt;
      accepted = *std::move(ids);
    }
    if (root->elements.size() == 2) {
      auto ids = rejected_ids(root->elements[1]);
      if (!ids) return std::nullopt;
      rejected = *std::move(ids);
    }
  } else {
    return std::nullopt;
  }
  accepted.insert(accepted.end(), std::make_move_iterator(rejected.begin()),
                  std::make_move_iterator(rejected.end()));
  // std::unique drops only neighbouring equals, so the sort must come first; upload_once_to also
  // needs the order for its binary search. Accepted "b", "a" and rejected "b" become "a", "b".
  std::ranges::sort(accepted);
  accepted.erase(std::unique(accepted.begin(), accepted.end()), accepted.end());
  return accepted;
}

std::optional<std::int64_t> parse_rfc2822_date_time(std::string_view text) {
  DateScanner scan(text);
  scan.optional_blanks();
  std::optional<std::size_t> weekday;
  // A leading digit means the day name was left out. Otherwise a known name, in this exact case,
  // and a comma must follow.
  if (!scan.peek_digit()) {
    const std::string_view name = scan.word();
    auto it = std::ranges::find(kDayNames, name);
    if (it == kDayNames.end()) return std::nullopt;
    weekday = static_cast<std::size_t>(it - kDayNames.begin());
    scan.optional_blanks();
    if (!scan.literal(',')) return std::nullopt;
    scan.optional_blanks();
  }
  const auto day = scan.digits(1, 2);
  if (!day || !scan.blanks()) return std::nullopt;
  const std::string_view month_name = scan.word();
  auto month_it = std::ranges::find(kMonthNames, month_name);
  if (month_it == kMonthNames.end() || !scan.blanks()) return std::nullopt;
  const int month = static_cast<int>(month_it - kMonthNames.begin()) + 1;
  const auto year = scan.digits(4, 4);
  if (!year || *year < 1900 || !scan.blanks()) return std::nullopt;
  const auto hour = scan.digits(2, 2);
  if (!hour || !scan.literal(':')) return std::nullopt;
  const auto minute = scan.digits(2, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  if (scan.literal(':')) {
    const auto s = scan.digits(2, 2);
    if (!s) return std::nullopt;
    second = *s;
  }
  if (!scan.blanks()) return std::nullopt;
  const auto zone = zone_minutes(scan);
  if (!zone) return std::nullopt;
  scan.optional_blanks();
  if (!scan.done()) return std::nullopt;
  // The calendar checks and the arithmetic are the RFC 3339 reader's.
  const int offset = std::abs(*zone);
  // The offset is split from its absolute value, because dividing a negative number would put a
  // sign in both fields: -210 becomes 210 and then "-03:30".
  const auto moment = core::Timestamp::parse_rfc3339(
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{:02d}:{:02d}", *year, month, *day, *hour,
                  *minute, second, *zone < 0 ? '-' : '+', offset / 60, offset % 60));
  if (!moment) return std::nullopt;
  const std::int64_t seconds = moment->unix_seconds();
  // 1970-01-01 was a Thursday.
  const std::int64_t local = seconds + static_cast<std::int64_t>(*zone) * 60;
  // Division rounds toward zero, so negative times are rounded down by hand: local = -1 gives -((1
  // + 86,399) / 86,400) = -1, the day before the epoch. The local time is used because the day
  // name belongs to the date as written.
  const std::int64_t days = local >= 0 ? local / 86'400 : -((-local + 86'399) / 86'400);
  // Day 0 gives 11 % 7 = 4, Thursday in kDayNames. The extra 7 inside 11 keeps the sum positive
  // for negative days: day -1 gives 10 % 7 = 3, Wednesday.
  if (weekday && static_cast<std::size_t>(((days % 7) + 11) % 7) != *weekday) return std::nullopt;
  return seconds;
}

std::optional<std::int64_t> parse_retry_after(std::string_view text, std::int64_t now) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const bool integer =
      !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  if (integer) {
    // The sign belongs to the value: "-9223372036854775808" is in range.
    std::int64_t value = 0;
    // std::from_chars accepts a minus but no plus, so only the minus is put back: "+5" is parsed
    // as "5".
    const std::string signed_text = (negative ? "-" : "") + std::string(digits);
    const auto [end, error] =
        std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (error == std::errc() && end == signed_text.data() + signed_text.size()) {
      // "-5" ends here without a result, while "-0" is 0 and is returned.
      if (value < 0) return std::nullopt;
      return value;
    }
    // Out of range: not an integer; try a date (which cannot match digits).
  }
  const auto moment = parse_rfc2822_date_time(text);
  if (!moment) return std::nullopt;
  // Zero is a usable delay, unlike no result. Past this point the difference is positive, and it
  // can overflow only when now is negative.
  if (*moment <= now) return std::int64_t{0};
  // Saturating subtraction.
  if (now < 0 && *moment > std::numeric_limits<std::int64_t>::max() + now)
    return std::numeric_limits<std::int64_t>::max();
  return *moment - now;
}

}  // namespace orvo::desktop::diagnostics
