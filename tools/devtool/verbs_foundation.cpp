// Verbs over the core value toolkit: canonical JSON, hashes, ids, timestamps.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <thread>
#include <vector>

#include "core/hash/content_hash.h"
#include "core/id/new_id.h"
#include "core/json/canonical_json.h"
#include "core/json/json_reader.h"
#include "core/time/timestamp.h"
#include "tools/devtool/devtool.h"

namespace orvo::devtool {
namespace {

using core::canonical_json::canonical_json_errc_name;

// Registers small verbs that each turn standard input or arguments into text through one core
// function. Each lambda checks its arguments, runs the core call and fills the output string, or
// returns the failure as a message. The two canonical JSON verbs share one error wording, and the
// id verb reads both of its numbers through one helper. Only the id verb starts threads; the
// others work straight through their input.
std::string canonical_failure(core::canonical_json::CanonicalJsonError error) {
  return fmt::format("canonical JSON failed: {}", canonical_json_errc_name(error.kind));
}

const VerbRegistration kCanonical{
    {"canonical", "", "JSON value in, canonical JSON v1 out",
     [](std::span<const std::string_view>, std::string_view input, std::string& out) -> VerbResult {
       auto value = core::json::parse_value(input);
       if (!value) return std::unexpected(value.error().message);
       auto bytes = core::canonical_json::canonical_json_v1_bytes(*value);
       if (!bytes) return std::unexpected(canonical_failure(bytes.error()));
       // The bytes go out exactly as produced, with no line feed added, unlike the hash verbs
       // below.
       out = std::move(*bytes);
       return {};
     }}};

const VerbRegistration kDomainHash{
    {"domain-hash", "TAG", "JSON payload in, domain hash out",
     [](std::span<const std::string_view> args, std::string_view input, std::string& out) -> VerbResult {
       if (args.size() != 1) return std::unexpected(std::string("domain-hash takes one TAG"));
       auto value = core::json::parse_value(input);
       if (!value) return std::unexpected(value.error().message);
       auto hash = core::canonical_json::domain_hash_v1(args[0], *value);
       if (!hash) return std::unexpected(canonical_failure(hash.error()));
       out = *hash + "\n";
       return {};
     }}};

const VerbRegistration kContentHash{
    {"content-hash", "", "text in, content hash out",
     [](std::span<const std::string_view>, std::string_view input, std::string& out) -> VerbResult {
       out = core::hash::content_hash(input) + "\n";
       return {};
     }}};

// The caller passes the argument's name in `what`, so the message says which number was wrong.
std::expected<std::size_t, std::string> whole_number(std::string_view text, std::string_view what) {
  const std::optional<std::size_t> value = parse_decimal<std::size_t>(text);
  if (!value) return std::unexpected(fmt::format("{} must be a whole number", what));
  return *value;
}

constexpr std::size_t kMaxNewIds = 10'000'000;

// With THREADS, the ids are made concurrently and printed per thread, in the
// order each thread made them, groups separated by a blank line.
const VerbRegistration kNewId{
    {"new-id", "N [THREADS]", "N new identifiers, one per line",
     [](std::span<const std::string_view> args, std::string_view, std::string& out) -> VerbResult {
       if (args.size() > 2) return std::unexpected(std::string("new-id takes N and an optional THREADS"));
       // Without arguments one id is made. N may be 0, which gives no ids.
       auto count = args.empty() ? std::expected<std::size_t, std::string>(1) : whole_number(args[0], "N");
       if (!count) return std::unexpected(count.error());
       // The output is held whole before it is printed: bound it.
       if (*count > kMaxNewIds) return std::unexpected(fmt::format("N must be at most {}", kMaxNewIds));
       auto threads =
           args.size() < 2 ? std::expected<std::size_t, std::string>(1) : whole_number(args[1], "THREADS");
       if (!threads) return std::unexpected(threads.error());
       // Zero has to be refused here because the share computation below divides by this number.
       if (*threads == 0 || *threads > 64) return std::unexpected(std::string("THREADS must be 1 to 64"));

       // Sized in full before any worker starts and never resized, so the reference each worker
       // holds stays valid. Each worker appends only to its own string, so no lock is needed.
       std::vector<std::string> groups(*threads);
       {
         // The inner scope matters: leaving it destroys the jthreads, which joins them, so every
         // group is complete before the loop below reads it.
         std::vector<std::jthread> workers;
         for (std::size_t t = 0; t < *threads; ++t) {
           // The remainder is spread one id each over the first threads, so the shares add up to
           // N. With N 10 and THREADS 4 the quotient is 2 and the remainder 2, giving 3, 3, 2 and
           // 2.
           const std::size_t share = *count / *threads + (t < *count % *threads ? 1 : 0);
           workers.emplace_back([&group = groups[t], share] {
             group.reserve(share * 37);
             for (std::size_t i = 0; i < share; ++i) group += core::new_id() + "\n";
           });
         }
       }
       // Groups follow thread index, not finishing order. A thread with no ids still gets its
       // separator, so N 1 with THREADS 3 prints one id followed by two blank lines.
       for (std::size_t t = 0; t < groups.size(); ++t) {
         if (t > 0) out += "\n";
         out += groups[t];
       }
       return {};
     }}};

const VerbRegistration kTimestamp{
    {"timestamp", "", "RFC 3339 texts in (one per line), normalised UTC form out",
     [](std::span<const std::string_view>, std::string_view input, std::string& out) -> VerbResult {
       std::size_t line_number = 0;
       while (!input.empty()) {
         const std::size_t nl = input.find('\n');
         std::string_view line = input.substr(0, nl);
         // The last line may lack a line feed. That case is handled apart because npos + 1 wraps
         // to 0, which would leave the input unchanged and the loop endless.
         input = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);
         ++line_number;
         if (line.ends_with('\r')) line.remove_suffix(1);
         // Blank lines print nothing but have already been counted, so an error after one still
         // names the line's true position in the input.
         if (line.empty()) continue;
         auto parsed = core::Timestamp::parse_rfc3339(line);
         if (!parsed) return std::unexpected(fmt::format("line {}: {}", line_number, parsed.error().message));
         out += parsed->to_rfc3339() + "\n";
       }
       return {};
     }}};

}  // namespace
}  // namespace orvo::devtool
