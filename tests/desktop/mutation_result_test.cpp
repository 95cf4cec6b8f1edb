// The JSON of MutationResult and BatchMutationResult: keys in order, and
// "focusBlockId" only when present.

#include "desktop/mutation_result.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/model/document.h"
#include "storage/change_log/change_log.h"

namespace orvo::desktop {
namespace {

// Returns the outermost keys alone, not those inside the document. A plain nlohmann::json sorts
// its keys, which would put changeId before document and hide the order under test.
std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> keys;
  // ordered_json keeps the order in which the writer put the keys.
  const auto parsed = nlohmann::ordered_json::parse(text);
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  return keys;
}

TEST(MutationResult, FocusBlockIdIsWrittenOnlyWhenPresent) {
  struct Case {
    std::optional<std::string> focus;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {std::nullopt, {"document", "changeId"}},
      {"block-1", {"document", "changeId", "focusBlockId"}},
  };
  for (const Case& c : cases) {
    const MutationResult result{core::model::Document{}, "change-1", c.focus};
    const std::string text = mutation_result_json(result);
    EXPECT_EQ(keys_of(text), c.keys) << text;
    EXPECT_EQ(nlohmann::json::parse(text)["changeId"], "change-1");
    // An absent focus must leave the key out, not write it as null. The search covers the whole
    // text, the empty document included.
    EXPECT_EQ(text.find(':' + std::string("null")), std::string::npos) << text;
  }
}

TEST(MutationResult, TheBatchKeepsItsOrderAndWritesEachResultAlike) {
  storage::ApplyOutcome first;
  first.change_set.id = "c1";
  first.document.id = "d1";
  storage::ApplyOutcome second;
  second.change_set.id = "c2";
  second.document.id = "d2";
  std::vector<storage::ApplyOutcome> outcomes;
  outcomes.push_back(std::move(first));
  outcomes.push_back(std::move(second));
  // The outcomes carry no focus block, so the results must come without that key, as a single
  // result does.
  const BatchMutationResult batch = batch_mutation_result(std::move(outcomes));
  const auto json = nlohmann::ordered_json::parse(batch_mutation_result_json(batch));
  EXPECT_EQ(keys_of(batch_mutation_result_json(batch)), std::vector<std::string>{"results"});
  // Has to stop the test on a wrong size, because indexing a const JSON array past its end is
  // undefined.
  ASSERT_EQ(json["results"].size(), 2u);
  EXPECT_EQ(json["results"][0]["changeId"], "c1");
  EXPECT_EQ(json["results"][0]["document"]["id"], "d1");
  EXPECT_EQ(json["results"][1]["changeId"], "c2");
  // Asks with contains because looking up a missing key with [] on a const object is undefined.
  EXPECT_FALSE(json["results"][1].contains("focusBlockId"));
  // An empty batch still writes its key, with an empty array.
  EXPECT_EQ(batch_mutation_result_json(BatchMutationResult{}), R"({"results":[]})");
}

}  // namespace
}  // namespace orvo::desktop
