#pragma once
// The JSON strings of the scope enumerations, in declared order (internal to
// core/scope).

#include <array>
#include <string_view>

namespace orvo::core::scope {

inline constexpr std::array<std::string_view, 4> kScopeLevelTexts = {"blocks", "document", "collection",
                                                                     "workspace"};
inline constexpr std::array<std::string_view, 2> kReadModeTexts = {"relevant", "full-coverage"};
inline constexpr std::array<std::string_view, 3> kDocumentWriteModeTexts = {"replaceSelection", "editBlocks",
                                                                            "insertAfterAnchor"};

}  // namespace orvo::core::scope
