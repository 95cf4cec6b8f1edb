/*
 * Reads the gateway's account overview from JSON into structs, checks it against the user and
 * organization the caller expects, and writes it back as JSON. Reading settles only the form:
 * known keys, required members and value types. Ranges, permitted words and agreement between
 * fields are settled by check_gateway_overview(), so a parsed overview has to pass that second
 * step before its values can be relied on. The readers share a small helper that remembers the
 * first failure, which lets each one list its members in sequence and test the outcome once at the
 * end. The functions keep no state between calls apart from constant lookup sets.
 */
#include "core/gateway/gateway_overview.h"

#include <limits>
#include <set>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/text/utf8.h"
#include "core/time/timestamp.h"

namespace orvo::core::gateway {
namespace {

namespace json = core::json;

// Upper bound for the counters and large limits below: up to here every integer is exact in a
// double, which is how many JSON consumers hold numbers.
constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1
constexpr std::uint64_t kMillion = 1'000'000;

// A record read member by member; any failure leaves `ok` false.
class Fields {
 public:
  // If the node cannot be opened as an object, the reader stays empty and ok() is false from the
  // start. The member functions then return default values without touching it.
  Fields(const json::Node& node, std::string_view name) {
    auto reader = json::ObjectReader::open(node, name, json::UnknownKeys::Refuse);
    if (reader) m_reader.emplace(*std::move(reader));
  }
  // Both parts are needed: the reader exists, and no member read so far has failed. Testing the
  // reader first also protects every dereference of it.
  bool ok() const { return m_reader.has_value() && m_ok; }
  // Call this after the last member has been read, and use the record only if it returns true.
  // Members read after a failure hold defaults such as 0 or an empty string, which look like real
  // values.
  bool finish() { return ok() && m_reader->finish().has_value(); }

  // Once the record has failed, this and the other member functions return a default at once, so
  // one bad member costs nothing more than the remaining cheap calls.
  std::string text(std::string_view key) {
    if (!ok()) return {};
    auto value = m_reader->required_string(key);
    if (!value) return fail(std::string());
    return *std::move(value);
  }
  // A zero can mean a real zero, a missing member or a wrong type; only ok() or finish() tells
  // these apart.
  std::uint64_t u64(std::string_view key) {
    const json::Node* node = required(key);
    if (node == nullptr) return 0;
    auto value = json::read_u64(*node);
    if (!value) return fail(std::uint64_t{0});
    return *value;
  }
  // Refuses values that do not fit instead of cutting them: 4294967296 would become 0 in a plain
  // cast, but here it fails the record. If u64() has already failed, its 0 passes through and the
  // failure stays recorded.
  std::uint32_t u32(std::string_view key) {
    std::uint64_t value = u64(key);
    if (value > std::numeric_limits<std::uint32_t>::max()) return fail(std::uint32_t{0});
    return static_cast<std::uint32_t>(value);
  }
  bool boolean(std::string_view key) {
    const json::Node* node = required(key);
    if (node == nullptr) return false;
    auto value = json::read_bool(*node);
    if (!value) return fail(false);
    return *value;
  }
  // Each entry must be a string. An empty list is accepted here; the limits on count, length and
  // content belong to valid_capability_versions().
  std::vector<std::string> labels(std::string_view key) {
    const json::Node* node = required(key);
    if (node == nullptr) return {};
    auto value = json::read_list(*node, [](const json::Node& n) { return json::read_string(n); });
    if (!value) return fail(std::vector<std::string>());
    return *std::move(value);
  }
  // An optional record: absent or null is none.
  const json::Node* optional(std::string_view key) {
    // A null result means either that there is no such record or that reading failed. Callers skip
    // the nested part in both cases, and the later finish() reports the failure.
    if (!ok()) return nullptr;
    auto node = m_reader->optional(key);
    if (!node) return fail(static_cast<const json::Node*>(nullptr));
    return *node;
  }
  // Returns its argument so that a caller can note the failure and leave in one statement.
  template <class T>
  T fail(T value) {
    m_ok = false;
    return value;
  }
  void fail() { m_ok = false; }

 private:
  // Shared by the number, boolean and list readers. A null result means the failure is already
  // recorded, so they only have to return their default.
  const json::Node* required(std::string_view key) {
    if (!ok()) return nullptr;
    auto node = m_reader->required(key);
    if (!node) return fail(static_cast<const json::Node*>(nullptr));
    return *node;
  }
  // Optional because opening can fail and the constructor cannot report that itself.
  std::optional<json::ObjectReader> m_reader;
  bool m_ok = true;
};

// The struct is filled before success is known, but it leaves the function only if finish()
// agrees; otherwise the partial values are thrown away. The other record readers follow the same
// pattern.
std::optional<GatewayCoverageLimits> read_coverage(const json::Node& node) {
  Fields f(node, "struct GatewayCoverageLimits");
  GatewayCoverageLimits out;
  out.max_resources = f.u64("maxResources");
  out.max_units = f.u64("maxUnits");
  out.max_fragments = f.u64("maxFragments");
  out.max_text_utf8_bytes = f.u64("maxTextUtf8Bytes");
  out.max_model_calls = f.u64("maxModelCalls");
  out.max_active_ms = f.u64("maxActiveMs");
  if (!f.finish()) return std::nullopt;
  return out;
}

std::optional<GatewayAgentCapabilities> read_capabilities(const json::Node& node) {
  Fields f(node, "struct GatewayAgentCapabilities");
  GatewayAgentCapabilities out;
  out.client_tool_loop_versions = f.labels("clientToolLoopVersions");
  out.resource_workspace_versions = f.labels("resourceWorkspaceVersions");
  out.coverage_execution_versions = f.labels("coverageExecutionVersions");
  out.max_tools = f.u64("maxTools");
  out.max_tool_calls_per_turn = f.u64("maxToolCallsPerTurn");
  out.max_request_bytes = f.u64("maxRequestBytes");
  out.max_messages = f.u64("maxMessages");
  out.max_input_tokens = f.u64("maxInputTokens");
  out.max_output_tokens = f.u64("maxOutputTokens");
  out.supports_tool_call_streaming = f.boolean("supportsToolCallStreaming");
  out.input_token_estimation = f.text("inputTokenEstimation");
  if (const json::Node* limits = f.optional("coverageLimits")) {
    out.coverage_limits = read_coverage(*limits);
    // A coverageLimits member that is present but unreadable fails the whole record. Without this
    // line it would look the same as an absent one, and the validation would judge the wrong case.
    if (!out.coverage_limits) f.fail();
  }
  if (!f.finish()) return std::nullopt;
  return out;
}

std::optional<GatewayPersonalOverview> read_personal(const json::Node& node) {
  Fields f(node, "struct GatewayPersonalOverview");
  GatewayPersonalOverview out;
  // Both members are required objects: missing or null is unreadable.
  const json::Node* entitlements = f.optional("entitlements");
  const json::Node* usage = f.optional("usage");
  // The outer record is finished before the inner ones are opened. The null tests turn the two
  // members, fetched as optional, into required ones.
  if (!f.finish() || entitlements == nullptr || usage == nullptr) return std::nullopt;
  Fields e(*entitlements, "struct GatewayPersonalEntitlements");
  out.entitlements.plan_code = e.text("planCode");
  out.entitlements.model = e.text("model");
  out.entitlements.daily_request_limit = e.u64("dailyRequestLimit");
  out.entitlements.requests_per_minute = e.u32("requestsPerMinute");
  out.entitlements.max_output_tokens = e.u32("maxOutputTokens");
  if (!e.finish()) return std::nullopt;
  Fields u(*usage, "struct GatewayPersonalUsage");
  out.usage.usage_date = u.text("usageDate");
  out.usage.request_count = u.u64("requestCount");
  // The same limit also appears in the entitlements. Both copies are kept here, and
  // valid_personal_usage() later insists that they are equal.
  out.usage.daily_request_limit = u.u64("dailyRequestLimit");
  out.usage.reset_at = u.text("resetAt");
  if (!u.finish()) return std::nullopt;
  return out;
}

// Differs from the personal entitlements in its limit: tokens per month here, requests per day
// there.
std::optional<GatewayEntitlements> read_entitlements(const json::Node& node) {
  Fields e(node, "struct GatewayEntitlements");
  GatewayEntitlements out;
  out.plan_code = e.text("planCode");
  out.model = e.text("model");
  out.monthly_token_limit = e.u64("monthlyTokenLimit");
  out.requests_per_minute = e.u32("requestsPerMinute");
  out.max_output_tokens = e.u32("maxOutputTokens");
  if (!e.finish()) return std::nullopt;
  return out;
}

std::optional<GatewayUsage> read_usage(const json::Node& node) {
  Fields u(node, "struct GatewayUsage");
  GatewayUsage out;
  out.organization_id = u.text("organizationId");
  out.usage_month = u.text("usageMonth");
  out.request_count = u.u64("requestCount");
  out.input_tokens = u.u64("inputTokens");
  out.output_tokens = u.u64("outputTokens");
  out.estimated_cost_micros = u.u64("estimatedCostMicros");
  out.reserved_tokens = u.u64("reservedTokens");
  out.monthly_token_limit = u.u64("monthlyTokenLimit");
  if (!u.finish()) return std::nullopt;
  return out;
}

// Entitlements and usage may be absent at this stage. Whether they may be depends on the two
// status texts, which check_gateway_overview() weighs together.
std::optional<GatewayOrganizationOverview> read_organization(const json::Node& node) {
  Fields f(node, "struct GatewayOrganizationOverview");
  GatewayOrganizationOverview out;
  out.organization_id = f.text("organizationId");
  out.organization_name = f.text("organizationName");
  out.product_status = f.text("productStatus");
  out.access_status = f.text("accessStatus");
  if (const json::Node* e = f.optional("entitlements")) {
    out.entitlements = read_entitlements(*e);
    if (!out.entitlements) f.fail();
  }
  if (const json::Node* u = f.optional("usage")) {
    out.usage = read_usage(*u);
    // As with the entitlements above, unreadable usage must not pass for missing usage, because
    // some statuses are valid only without it.
    if (!out.usage) f.fail();
  }
  if (!f.finish()) return std::nullopt;
  return out;
}

// Accepts 1 to 128 ASCII letters, digits, underscores and hyphens. The ranges are spelled out, so
// the result does not depend on the locale.
bool identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Both ends are included. If high is below low, nothing matches, so a token entitlement of 0 used
// as the upper end refuses every value.
bool in_range(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
  return value >= low && value <= high;
}

// Serves both modes: the personal caller passes its daily request limit, the organization caller
// its monthly token limit. Zero is refused for each of the three numbers.
bool valid_entitlements(std::string_view plan, std::string_view model, std::uint64_t limit, std::uint32_t rpm,
                        std::uint32_t max_output) {
  return valid_display_text(plan, 120) && valid_display_text(model, 256) &&
         in_range(limit, 1, kMaxSafeInteger) && in_range(rpm, 1, kMillion) &&
         in_range(max_output, 1, kMillion);
}

// The limit reported with the usage must repeat the one from the entitlements. The request count
// is not compared with that limit, so a count above it still passes.
bool valid_personal_usage(const GatewayPersonalUsage& usage, std::uint64_t daily_limit) {
  return valid_calendar_date(usage.usage_date) && Timestamp::parse_rfc3339(usage.reset_at).has_value() &&
         usage.request_count <= kMaxSafeInteger && in_range(usage.daily_request_limit, 1, kMaxSafeInteger) &&
         usage.daily_request_limit == daily_limit;
}

// A month is written as its first day, such as "2024-03-01"; "2024-03-15" is refused. The length
// test comes first, so the fixed positions read after it exist.
bool valid_usage_month(std::string_view month) {
  if (month.size() != 10 || month[4] != '-' || month[7] != '-' || month.substr(8) != "01") return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u}) {
    if (month[i] < '0' || month[i] > '9') return false;
  }
  // Computed only after both characters are known to be digits. "2024-13-01" gives 1 * 10 + 3 = 13
  // and is refused.
  int m = (month[5] - '0') * 10 + (month[6] - '0');
  return m >= 1 && m <= 12;
}

// The usage must belong to the organization it is nested in and repeat the monthly limit of its
// entitlements.
bool valid_usage(const GatewayUsage& usage, std::string_view organization_id, std::uint64_t monthly_limit) {
  bool ok = usage.organization_id == organization_id && valid_usage_month(usage.usage_month);
  // The bound on each counter has to be established before the sum below is formed. The result is
  // gathered in `ok`, and its short-circuit keeps the sum from being computed on values that are
  // too large.
  for (std::uint64_t counter :
       {usage.request_count, usage.input_tokens, usage.output_tokens, usage.estimated_cost_micros,
        usage.reserved_tokens, usage.monthly_token_limit}) {
    ok = ok && counter <= kMaxSafeInteger;
  }
  // Each is at most 2^53 - 1 here, so the sum cannot overflow 64 bits.
  ok = ok && usage.input_tokens + usage.output_tokens + usage.reserved_tokens <= kMaxSafeInteger;
  // Tokens used and reserved are not compared with the monthly limit, so usage beyond it is still
  // a valid overview.
  return ok && usage.monthly_token_limit >= 1 && usage.monthly_token_limit == monthly_limit;
}

// An empty list is written as an empty array and not left out, because read_capabilities()
// requires the member.
void write_labels(json::JsonWriter& w, std::string_view key, const std::vector<std::string>& labels) {
  w.key(key).begin_array();
  for (const std::string& label : labels) w.string(label);
  w.end_array();
}

// The key names must stay the same as in read_capabilities(), which refuses a record with a key
// missing or unknown.
void write_capabilities(json::JsonWriter& w, const GatewayAgentCapabilities& c) {
  w.begin_object();
  write_labels(w, "clientToolLoopVersions", c.client_tool_loop_versions);
  write_labels(w, "resourceWorkspaceVersions", c.resource_workspace_versions);
  write_labels(w, "coverageExecutionVersions", c.coverage_execution_versions);
  w.key("maxTools").unsigned_integer(c.max_tools);
  w.key("maxToolCallsPerTurn").unsigned_integer(c.max_tool_calls_per_turn);
  w.key("maxRequestBytes").unsigned_integer(c.max_request_bytes);
  w.key("maxMessages").unsigned_integer(c.max_messages);
  w.key("maxInputTokens").unsigned_integer(c.max_input_tokens);
  w.key("maxOutputTokens").unsigned_integer(c.max_output_tokens);
  w.key("supportsToolCallStreaming").boolean(c.supports_tool_call_streaming);
  w.key("inputTokenEstimation").string(c.input_token_estimation);
  // Without limits the key is left out altogether, which the reader takes as none.
  if (c.coverage_limits) {
    const GatewayCoverageLimits& l = *c.coverage_limits;
    w.key("coverageLimits").begin_object();
    w.key("maxResources").unsigned_integer(l.max_resources);
    w.key("maxUnits").unsigned_integer(l.max_units);
    w.key("maxFragments").unsigned_integer(l.max_fragments);
    w.key("maxTextUtf8Bytes").unsigned_integer(l.max_text_utf8_bytes);
    w.key("maxModelCalls").unsigned_integer(l.max_model_calls);
    w.key("maxActiveMs").unsigned_integer(l.max_active_ms);
    w.end_object();
  }
  w.end_object();
}

}  // namespace

// The limit counts bytes, not characters: a name of 100 characters at three bytes each takes 300
// and exceeds a limit of 256. Tabs and line breaks are refused along with the other control
// characters.
bool valid_display_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes || !text::is_valid_utf8(text) || text::is_blank(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The UTF-8 check above is what makes the byte tests reliable: in valid text 0xC2 occurs only
    // as the first byte of a pair, and its second byte is at least 0x80, so the upper bound alone
    // is enough. C2 85 is refused, while C2 A0, the no-break space, is accepted.
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
  }
  return true;
}

// Accepts exactly YYYY-MM-DD for a day that exists in the Gregorian calendar.
bool valid_calendar_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int digits[8];
  int n = 0;
  // Positions 4 and 7 are skipped because they were already found to be hyphens; the eight digits
  // land in the array without gaps.
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (text[i] < '0' || text[i] > '9') return false;
    digits[n++] = text[i] - '0';
  }
  int year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
  int month = digits[4] * 10 + digits[5];
  int day = digits[6] * 10 + digits[7];
  // The month has to be in range before it is used as an index into the table of days.
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // For 2024-02-29, 2024 divides by 4 and not by 100, so the last day is 28 + 1 = 29 and the date
  // passes. 1900 divides by 100 but not by 400, so 1900-02-29 is refused.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= last;
}

// An empty list is valid. Otherwise there may be up to 16 distinct labels of at most 64 bytes
// each, in printable ASCII and not blank.
bool valid_capability_versions(const std::vector<std::string>& labels) {
  if (labels.size() > 16) return false;
  std::set<std::string> seen;
  for (const std::string& label : labels) {
    if (label.size() > 64 || text::is_blank(label)) return false;
    for (char c : label) {
      auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x80 || byte < 0x20 || byte == 0x7F) return false;
    }
    // insert() reports false in `second` when the label is already in the set, so a repeated label
    // refuses the whole list.
    if (!seen.insert(label).second) return false;
  }
  return true;
}

bool validate_gateway_agent_capabilities(const std::optional<GatewayAgentCapabilities>& capabilities,
                                         std::uint32_t entitled_max_output_tokens) {
  // Capabilities are optional for the gateway; leaving them out is valid and skips every rule
  // below.
  if (!capabilities) return true;
  const GatewayAgentCapabilities& c = *capabilities;
  if (!valid_capability_versions(c.client_tool_loop_versions) ||
      !valid_capability_versions(c.resource_workspace_versions) ||
      !valid_capability_versions(c.coverage_execution_versions)) {
    return false;
  }
  // The output limit is bounded by the caller's entitlement, not by a constant: with an
  // entitlement of 4096, a capability of 8192 is refused.
  if (!in_range(c.max_tools, 1, kMillion) || !in_range(c.max_tool_calls_per_turn, 1, kMillion) ||
      !in_range(c.max_messages, 1, kMillion) || !in_range(c.max_request_bytes, 1, kMaxSafeInteger) ||
      !in_range(c.max_input_tokens, 1, kMaxSafeInteger) ||
      !in_range(c.max_output_tokens, 1, entitled_max_output_tokens)) {
    return false;
  }
  if (!valid_display_text(c.input_token_estimation, 128)) return false;
  // Looks for an exact match, so "document-loop-v1" does not count as "document-loop-v1.1".
  auto lists = [](const std::vector<std::string>& list, std::string_view label) {
    for (const std::string& entry : list) {
      if (entry == label) return true;
    }
    return false;
  };
  // The versions build on one another: coverage-first-v1 needs resource-workspace-v1, which in
  // turn needs document-loop-v1.1. The else branch runs only when the workspace version is absent,
  // and there a coverage version has nothing to stand on. Labels other than these three are
  // accepted without a dependency.
  if (lists(c.resource_workspace_versions, "resource-workspace-v1")) {
    if (!lists(c.client_tool_loop_versions, "document-loop-v1.1")) return false;
  } else if (lists(c.coverage_execution_versions, "coverage-first-v1")) {
    return false;
  }
  // Limits must be present exactly when at least one coverage version is listed. Limits with an
  // empty list make both sides true, and a filled list without limits makes both false; either way
  // they are equal and the capabilities are refused.
  if (c.coverage_limits.has_value() == c.coverage_execution_versions.empty()) return false;
  if (c.coverage_limits) {
    // These ceilings are fixed here and do not depend on the entitlement. Each value must also be
    // at least 1.
    const GatewayCoverageLimits& l = *c.coverage_limits;
    return in_range(l.max_resources, 1, 17) && in_range(l.max_units, 1, 32) &&
           in_range(l.max_fragments, 1, 36) && in_range(l.max_text_utf8_bytes, 1, 147'456) &&
           in_range(l.max_model_calls, 1, 80) && in_range(l.max_active_ms, 1, 1'800'000);
  }
  return true;
}

// Any failure, from broken JSON to one wrong member deep inside, gives none without saying which.
// The strings are copied into the result, so it does not depend on the parsed tree, which ends
// with this function.
std::optional<GatewayOverview> read_gateway_overview(std::string_view body) {
  auto tree = json::parse(body);
  if (!tree) return std::nullopt;
  Fields f(*tree, "struct GatewayOverview");
  GatewayOverview out;
  out.mode = f.text("mode");
  out.user_id = f.text("userId");
  if (const json::Node* personal = f.optional("personal")) {
    out.personal = read_personal(*personal);
    // An unreadable section fails the overview here, since the mode check would otherwise see it
    // as merely absent.
    if (!out.personal) f.fail();
  }
  if (const json::Node* organization = f.optional("organization")) {
    out.organization = read_organization(*organization);
    if (!out.organization) f.fail();
  }
  if (const json::Node* capabilities = f.optional("agentCapabilities")) {
    out.agent_capabilities = read_capabilities(*capabilities);
    if (!out.agent_capabilities) f.fail();
  }
  // Last, so that failures noted by the nested sections above are covered as well.
  if (!f.finish()) return std::nullopt;
  return out;
}

// Decides whether the overview answers the caller's own question and is consistent in itself. The
// mode picks the rules, and in personal mode the requested organization is not consulted.
bool check_gateway_overview(const GatewayOverview& overview, std::string_view user_id,
                            const std::optional<std::string>& organization_id) {
  if (!identifier(overview.user_id) || overview.user_id != user_id) return false;
  if (overview.mode == "personal") {
    // Each mode demands its own section and refuses the other's, so an overview cannot describe
    // both at once.
    if (overview.organization || !overview.personal) return false;
    const GatewayPersonalEntitlements& e = overview.personal->entitlements;
    if (!valid_entitlements(e.plan_code, e.model, e.daily_request_limit, e.requests_per_minute,
                            e.max_output_tokens)) {
      return false;
    }
    if (!valid_personal_usage(overview.personal->usage, e.daily_request_limit)) return false;
    return validate_gateway_agent_capabilities(overview.agent_capabilities, e.max_output_tokens);
  }
  // Any mode other than the two known words is refused here.
  if (overview.mode != "organization" || overview.personal) return false;
  // An organization overview without an organization is valid only if the caller named none and no
  // capabilities are offered.
  if (!overview.organization) return !organization_id && !overview.agent_capabilities;
  const GatewayOrganizationOverview& o = *overview.organization;
  // The presence test must come first, because the next comparison dereferences the requested
  // identifier.
  if (!organization_id || o.organization_id != *organization_id || !identifier(o.organization_id) ||
      !valid_display_text(o.organization_name, 256)) {
    return false;
  }
  static const std::set<std::string_view> kProduct = {"not_provisioned", "suspended", "active", "closed"};
  static const std::set<std::string_view> kAccess = {"active", "revoked", "inactive", "suspended"};
  if (!kProduct.contains(o.product_status) || !kAccess.contains(o.access_status)) return false;
  // Entitlements are checked whenever they are present, whatever the status; the branches below
  // then decide whether they may or must be there.
  if (o.entitlements) {
    const GatewayEntitlements& e = *o.entitlements;
    if (!valid_entitlements(e.plan_code, e.model, e.monthly_token_limit, e.requests_per_minute,
                            e.max_output_tokens)) {
      return false;
    }
  }
  const bool caps = overview.agent_capabilities.has_value();
  // With no product set up there is nothing to be entitled to, so access must be inactive and all
  // three optional parts absent.
  if (o.product_status == "not_provisioned") {
    return o.access_status == "inactive" && !o.entitlements && !o.usage && !caps;
  }
  // Only this pair of statuses carries usage, and only here may capabilities appear. An active
  // product with revoked access falls to the last return, which needs entitlements and refuses
  // both usage and capabilities.
  if (o.product_status == "active" && o.access_status == "active") {
    if (!o.entitlements || !o.usage) return false;
    // Runs after the presence test above, since both optionals are dereferenced. It ties the usage
    // to this organization and to the limit in its entitlements.
    if (!valid_usage(*o.usage, o.organization_id, o.entitlements->monthly_token_limit)) return false;
    return validate_gateway_agent_capabilities(overview.agent_capabilities,
                                               o.entitlements->max_output_tokens);
  }
  // "active" with another access status, "closed" and "suspended".
  return o.entitlements && !o.usage && !caps;
}

// Writes the values as they are, without checking them. The keys match those
// read_gateway_overview() accepts, so the output can be read back.
std::string write_gateway_overview(const GatewayOverview& overview) {
  json::JsonWriter w;
  w.begin_object();
  w.key("mode").string(overview.mode);
  w.key("userId").string(overview.user_id);
  // The key is written in either case, followed by an object or null. The reader treats null as
  // none.
  w.key("personal");
  if (overview.personal) {
    const GatewayPersonalEntitlements& e = overview.personal->entitlements;
    const GatewayPersonalUsage& u = overview.personal->usage;
    w.begin_object().key("entitlements").begin_object();
    w.key("planCode").string(e.plan_code).key("model").string(e.model);
    w.key("dailyRequestLimit").unsigned_integer(e.daily_request_limit);
    w.key("requestsPerMinute").unsigned_integer(e.requests_per_minute);
    w.key("maxOutputTokens").unsigned_integer(e.max_output_tokens);
    w.end_object().key("usage").begin_object();
    w.key("usageDate").string(u.usage_date).key("requestCount").unsigned_integer(u.request_count);
    w.key("dailyRequestLimit").unsigned_integer(u.daily_request_limit).key("resetAt").string(u.reset_at);
    // Closes the usage object and then the personal object around it.
    w.end_object().end_object();
  } else {
    w.null();
  }
  w.key("organization");
  if (overview.organization) {
    const GatewayOrganizationOverview& o = *overview.organization;
    w.begin_object();
    w.key("organizationId").string(o.organization_id).key("organizationName").string(o.organization_name);
    w.key("productStatus").string(o.product_status).key("accessStatus").string(o.access_status);
    w.key("entitlements");
    // Missing entitlements and usage are written as null, each on its own, because an organization
    // may have the first without the second.
    if (o.entitlements) {
      const GatewayEntitlements& e = *o.entitlements;
      w.begin_object().key("planCode").string(e.plan_code).key("model").string(e.model);
      w.key("monthlyTokenLimit").unsigned_integer(e.monthly_token_limit);
      w.key("requestsPerMinute").unsigned_integer(e.requests_per_minute);
      w.key("maxOutputTokens").unsigned_integer(e.max_output_tokens).end_object();
    } else {
      w.null();
    }
    w.key("usage");
    if (o.usage) {
      const GatewayUsage& u = *o.usage;
      w.begin_object()
          .key("organizationId")
          .string(u.organization_id)
          .key("usageMonth")
          .string(u.usage_month);
      w.key("requestCount")
          .unsigned_integer(u.request_count)
          .key("inputTokens")
          .unsigned_integer(u.input_tokens);
      w.key("outputTokens").unsigned_integer(u.output_tokens);
      w.key("estimatedCostMicros").unsigned_integer(u.estimated_cost_micros);
      w.key("reservedTokens").unsigned_integer(u.reserved_tokens);
      w.key("monthlyTokenLimit").unsigned_integer(u.monthly_token_limit).end_object();
    } else {
      w.null();
    }
    w.end_object();
  } else {
    w.null();
  }
  // Unlike the two sections above, absent capabilities leave out the key instead of writing null.
  // The reader takes both forms as none.
  if (overview.agent_capabilities) {
    w.key("agentCapabilities");
    write_capabilities(w, *overview.agent_capabilities);
  }
  w.end_object();
  return w.take();
}

}  // namespace orvo::core::gateway
