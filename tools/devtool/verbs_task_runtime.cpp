// Task-runtime text verbs: `task-source-text MODE` reads a JSON array of
// strings and answers a JSON array with one entry per string: "lower" (the
// full lower-case form), "excerpt" (a citation's excerpt), "terms" (the query
// terms, an array each) or "pages" (the explicit pages, an array each).

#include <nlohmann/json.hpp>

#include "core/task_runtime/query_terms.h"
#include "core/task_runtime/task_citations.h"
#include "core/text/unicode_case.h"
#include "tools/devtool/devtool.h"

namespace orvo::devtool {
namespace {

nlohmann::json task_text_answer(std::string_view mode, const std::string& text) {
  if (mode == "lower") return core::text::to_lower_full(text);
  if (mode == "excerpt") return core::task_runtime::citation_excerpt(text);
  if (mode == "terms") return core::task_runtime::query_terms(text);
  return core::task_runtime::explicit_pages(text);
}

const VerbRegistration kTaskSourceText{
    {"task-source-text", "lower|excerpt|terms|pages",
     "a JSON array of strings in; a JSON array of their lower-case forms, excerpts, query terms or pages out",
     [](std::span<const std::string_view> args, std::string_view input, std::string& out) -> VerbResult {
       if (args.size() != 1 ||
           (args[0] != "lower" && args[0] != "excerpt" && args[0] != "terms" && args[0] != "pages")) {
         return std::unexpected(std::string("task-source-text takes lower, excerpt, terms or pages"));
       }
       const nlohmann::json texts = nlohmann::json::parse(input, nullptr, false);
       if (!texts.is_array()) return std::unexpected(std::string("the input is not a JSON array"));
       nlohmann::json answers = nlohmann::json::array();
       for (const nlohmann::json& text : texts) {
         if (!text.is_string()) return std::unexpected(std::string("every entry must be a string"));
         answers.push_back(task_text_answer(args[0], text.get<std::string>()));
       }
       out += answers.dump() + "\n";
       return {};
     }}};

}  // namespace
}  // namespace orvo::devtool
