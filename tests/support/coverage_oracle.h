#pragma once
// The oracle of the scripted document-agent model: it reads the coverage
// phase message a full-coverage request ends with and answers it correctly
// (a fragment is relevant exactly when it holds a deterministic name match,
// its evidence the whole text, in two ranges when it holds several
// matches), or, with a fault, makes one mistake on purpose: a reply that
// does not answer the phase, or a submission the frozen fragments or the
// stored digests refuse.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_protocol/model_request.h"
#include "tests/support/scripted_document_agent_model.h"

namespace orvo::testing {

enum class CoverageOracleFault : std::uint8_t {
  None,
  // Replies that do not answer the phase (the run fails).
  TwoCalls,
  OtherTool,
  BrokenArgumentRule,
  MapsOutOfOrder,
  // Submissions that answer the phase but are refused (a failed tool call).
  RangePastText,
  RangeInsideCharacter,
  MatchOnlyOverlapped,
  ExclusionOtherCase,
  DigestIdsOutOfOrder,
  StatusAgainstRelevance,
  AnswerWithoutCitations,
};

// The phase JSON of the request's last message, or none.
inline std::optional<nlohmann::json> coverage_phase_of_text(const std::string& text);

inline std::optional<nlohmann::json> coverage_phase_of(
    const core::agent_protocol::DocumentAgentModelRequest& request) {
  if (request.messages.empty() || !request.messages.back().content) return std::nullopt;
  return coverage_phase_of_text(*request.messages.back().content);
}

namespace coverage_oracle_detail {

inline nlohmann::json map_of(const nlohmann::json& fragment) {
  const std::string text = fragment["text"].get<std::string>();
  const auto& matches = fragment["deterministicNameMatches"];
  nlohmann::json map = {{"resourceId", fragment["resourceId"]},
                        {"unitId", fragment["unitId"]},
                        {"fragmentId", fragment["fragmentId"]},
                        {"expectedFragmentHash", fragment["expectedFragmentHash"]},
                        {"relevance", "no_match"},
                        {"claims", nlohmann::json::array()},
                        {"entities", nlohmann::json::array()},
                        {"stances", nlohmann::json::array()},
                        {"classificationSignals", nlohmann::json::array()},
                        {"counterEvidence", nlohmann::json::array()},
                        {"exclusions", nlohmann::json::array()},
                        {"evidence", nlohmann::json::array()}};
  if (!matches.empty()) {
    map["relevance"] = "relevant";
    map["claims"] = {"The fragment names the asked term."};
    // Cut after the first match when that splits no later match: the answer
    // then cites one fragment with two ranges.
    const std::uint64_t cut = matches[0]["byteEnd"];
    const bool split =
        matches.size() >= 2 && std::all_of(matches.begin() + 1, matches.end(), [&](const auto& m) {
          return m["byteStart"].template get<std::uint64_t>() >= cut;
        });
    if (split && cut < text.size()) {
      map["evidence"] = {{{"byteStart", 0}, {"byteEnd", cut}},
                         {{"byteStart", cut}, {"byteEnd", text.size()}}};
    } else {
      map["evidence"] = {{{"byteStart", 0}, {"byteEnd", text.size()}}};
    }
  }
  return map;
}

// The first multi-byte character's inner offset, or none.
inline std::optional<std::size_t> inside_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0U) == 0x80U) return i;
  }
  return std::nullopt;
}

// Breaks the first map that can show `fault`; false when none can.
inline bool break_maps(nlohmann::json& maps, const nlohmann::json& fragments, CoverageOracleFault fault) {
  for (std::size_t i = 0; i < maps.size(); ++i) {
    auto& map = maps[i];
    const std::string text = fragments[i]["text"].get<std::string>();
    const auto& matches = fragments[i]["deterministicNameMatches"];
    switch (fault) {
      case CoverageOracleFault::RangePastText:
        map["relevance"] = "relevant";
        map["evidence"] = {{{"byteStart", 0}, {"byteEnd", text.size() + 1}}};
        return true;
      case CoverageOracleFault::RangeInsideCharacter:
        if (const auto inside = inside_character(text)) {
          map["relevance"] = "relevant";
          map["evidence"] = {{{"byteStart", *inside}, {"byteEnd", text.size()}}};
          return true;
        }
        break;
      case CoverageOracleFault::MatchOnlyOverlapped:
        if (!matches.empty()) {
          const std::uint64_t start = matches[0]["byteStart"];
          const std::uint64_t end = matches[0]["byteEnd"];
          // Ends inside the match, on a boundary: the match's own start plus its first character.
          std::uint64_t cut = start + 1;
          while (cut < end && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) ++cut;
          if (cut >= end) break;
          map["evidence"] = {{{"byteStart", 0}, {"byteEnd", cut}}};
          return true;
        }
        break;
      case CoverageOracleFault::ExclusionOtherCase:
        if (!matches.empty()) {
          std::string term = matches[0]["term"];
          bool changed = false;
          for (char& c : term) {
            if (c >= 'a' && c <= 'z') {
              c = static_cast<char>(c - 'a' + 'A');
              changed = true;
            } else if (c >= 'A' && c <= 'Z') {
              c = static_cast<char>(c - 'A' + 'a');
              changed = true;
            }
          }
          if (!changed) break;
          map["relevance"] = "no_match";
          map["claims"] = nlohmann::json::array();
          map["evidence"] = nlohmann::json::array();
          map["exclusions"] = {term};
          return true;
        }
        break;
      default: return false;
    }
  }
  return false;
}

}  // namespace coverage_oracle_detail

// The phase JSON of a coverage phase message's text (a header line, then
// the phase object), or none.
inline std::optional<nlohmann::json> coverage_phase_of_text(const std::string& text) {
  const auto newline = text.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  nlohmann::json phase = nlohmann::json::parse(text.substr(newline + 1), nullptr, false);
  if (phase.is_discarded() || !phase.is_object() || !phase.contains("phase")) return std::nullopt;
  return phase;
}

// The oracle's reply to a request whose last message holds `phase`: none
// when `fault` cannot be shown in this phase (the caller then answers plainly).
inline std::optional<std::vector<ScriptedToolCall>> coverage_oracle_phase_calls(
    const std::optional<nlohmann::json>& phase, CoverageOracleFault fault, const std::string& call_id) {
  namespace detail = coverage_oracle_detail;
  using Fault = CoverageOracleFault;
  if (!phase) return std::nullopt;
  const std::string kind = (*phase)["phase"];
  std::vector<ScriptedToolCall> calls;
  if (fault == Fault::OtherTool) {
    const std::string other = kind == "answer" ? "submit_fragment_maps" : "submit_answer";
    return std::vector<ScriptedToolCall>{
        {call_id, other, {{"answer", "x"}, {"citations", nlohmann::json::array()}}}};
  }
  if (kind == "fragment_map") {
    const auto& fragments = (*phase)["fragments"];
    nlohmann::json maps = nlohmann::json::array();
    for (const auto& fragment : fragments) maps.push_back(detail::map_of(fragment));
    if (fault == Fault::MapsOutOfOrder) {
      if (maps.size() < 2) return std::nullopt;
      std::swap(maps[0], maps[1]);
    } else if (fault == Fault::BrokenArgumentRule) {
      maps[0]["relevance"] = "relevant";
      maps[0]["evidence"] = nlohmann::json::array();
    } else if (fault != Fault::None && fault != Fault::TwoCalls) {
      if (!detail::break_maps(maps, fragments, fault)) return std::nullopt;
    }
    calls.push_back({call_id, "submit_fragment_maps", {{"results", maps}}});
  } else if (kind == "unit_finalize") {
    nlohmann::json results = nlohmann::json::array();
    for (const auto& unit : (*phase)["units"]) {
      nlohmann::json ids = nlohmann::json::array();
      bool relevant = false;
      for (const auto& digest : unit["fragmentDigests"]) {
        ids.push_back(digest["digestId"]);
        relevant = relevant || digest["relevance"] == "relevant";
      }
      results.push_back(
          {{"resourceId", unit["resourceId"]},
           {"unitId", unit["unitId"]},
           {"status", relevant ? "relevant" : "no_match"},
           {"summary", relevant ? "The unit names the asked term." : "Nothing on the question."},
           {"fragmentDigestIds", ids}});
    }
    if (fault == Fault::DigestIdsOutOfOrder) {
      auto found = std::find_if(results.begin(), results.end(),
                                [](const auto& r) { return r["fragmentDigestIds"].size() >= 2; });
      if (found == results.end()) return std::nullopt;
      auto& ids = (*found)["fragmentDigestIds"];
      std::swap(ids[0], ids[1]);
    } else if (fault == Fault::StatusAgainstRelevance) {
      results[0]["status"] = results[0]["status"] == "relevant" ? "no_match" : "relevant";
    } else if (fault == Fault::BrokenArgumentRule) {
      results[0]["summary"] = " leading blank";
    } else if (fault != Fault::None && fault != Fault::TwoCalls) {
      return std::nullopt;
    }
    calls.push_back({call_id, "finalize_coverage_units", {{"results", results}}});
  } else if (kind == "answer") {
    nlohmann::json citations = nlohmann::json::array();
    for (const auto& entry : (*phase)["evidenceCatalog"])
      citations.push_back({{"fragmentDigestId", entry[1]}});
    if (fault == Fault::AnswerWithoutCitations) {
      if (citations.empty()) return std::nullopt;
      citations = nlohmann::json::array();
    } else if (fault != Fault::None && fault != Fault::TwoCalls) {
      return std::nullopt;
    }
    calls.push_back({call_id, "submit_answer", {{"answer", "The answer."}, {"citations", citations}}});
  } else {
    return std::nullopt;
  }
  if (fault == Fault::TwoCalls)
    calls.push_back({call_id + "-b", calls.front().name, calls.front().arguments});
  return calls;
}

// The oracle's reply to `request`: none when it ends with no phase message
// or `fault` cannot be shown in this phase (the caller then answers plainly).
inline std::optional<std::vector<ScriptedToolCall>> coverage_oracle_calls(
    const core::agent_protocol::DocumentAgentModelRequest& request, CoverageOracleFault fault,
    const std::string& call_id) {
  return coverage_oracle_phase_calls(coverage_phase_of(request), fault, call_id);
}

}  // namespace orvo::testing
