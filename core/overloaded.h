#pragma once

// One call operator per alternative, for std::visit over a variant: a branch
// missing for an alternative does not compile.
//
//   std::visit(orvo::core::Overloaded{[](const A& a) { ... }, [](const B& b) { ... }}, value);

namespace orvo::core {

template <class... Branches>
struct Overloaded : Branches... {
  using Branches::operator()...;
};
// Deduced from the branches; C++20 deduces aggregates without it, clang 16
// does not yet.
template <class... Branches>
Overloaded(Branches...) -> Overloaded<Branches...>;

}  // namespace orvo::core
