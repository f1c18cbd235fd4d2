// Answers from outside services are parsed into document trees; a tree's cost
// grows with its nesting, and a few megabytes of "[" cost hundreds of
// megabytes once built. The nesting is checked on the raw text first, with
// nothing allocated, so that a hostile answer is refused before any tree
// exists.
#pragma once

#include <string_view>

#include "core/error.h"

namespace korvanta::core {

// Deeper than any answer our services give; shallow enough to cost nothing.
inline constexpr int kMaxJSONDepth = 64;

// Whether the arrays and objects of text (taken as JSON, strings skipped)
// nest no deeper than maxDepth. Malformed text is left to the parser.
bool jsonDepthWithin(std::string_view text, int maxDepth = kMaxJSONDepth);

// jsonDepthWithin with the default depth as a status: "answer nested deeper
// than 64 levels" when it is not.
Status checkJSONDepth(std::string_view text);

}  // namespace korvanta::core
