#pragma once
// Documents, Blocks and clocks for the task-scope tests.

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/domain_error.h"
#include "core/model/block.h"
#include "core/model/document.h"
#include "core/scope/task_scope.h"
#include "core/time/utc_clock.h"

namespace orvo::core::scope::testing {

inline const Timestamp kT0 = Timestamp::from_unix(1'800'000'000, 500);

// A valid Block of `kind` whose Markdown source is `markdown`.
inline model::Block block(std::string id, std::string markdown,
                          model::BlockKind kind = model::BlockKind::Paragraph) {
  return model::Block::with_id(std::move(id),
                               model::BlockContent::from_inline_markdown(kind, std::move(markdown)).value())
      .value();
}

// An active document "d" of workspace "w" at revision 7 with Blocks b1..bn.
inline model::Document document(int blocks, std::string id = "d") {
  model::Blocks list;
  for (int i = 1; i <= blocks; ++i)
    list.push_back(block("b" + std::to_string(i), "text " + std::to_string(i)));
  model::Document d = model::Document::create("w", "T", std::move(list));
  d.id = std::move(id);
  d.revision = 7;
  return d;
}

inline UtcClock held(Timestamp t = kT0) {
  return [t] { return t; };
}

// Answers the given readings in order, then the last one again; counts reads.
struct SteppingClock {
  std::shared_ptr<std::deque<Timestamp>> readings;
  std::shared_ptr<int> reads = std::make_shared<int>(0);
  explicit SteppingClock(std::vector<Timestamp> times)
      : readings(std::make_shared<std::deque<Timestamp>>(times.begin(), times.end())) {}
  UtcClock clock() const {
    return [r = readings, n = reads] {
      ++*n;
      const Timestamp t = r->front();
      if (r->size() > 1) r->pop_front();
      return t;
    };
  }
};

inline std::string scope_error(const DomainResult<void>& result) {
  return result ? std::string("ok") : result.error().message();
}
template <class T>
std::string scope_error(const DomainResult<T>& result) {
  return result ? std::string("ok") : result.error().message();
}

inline std::string invalid_text(std::string_view message) {
  return "task scope is invalid: " + std::string(message);
}

}  // namespace orvo::core::scope::testing
