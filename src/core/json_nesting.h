// A bound on the nesting depth of JSON text, checked before any parser
// builds a document from it. A parser turns every "[" or "{" into a heap
// node, so deeply nested text costs tens of times its size (and recursion
// when the document is destroyed); the documents this agent reads are a
// few levels deep.
//
// The scan only counts brackets outside string literals; it does not
// validate anything else (the parser does that). Pure function; safe from
// any thread.
#pragma once

#include <string_view>

#include "core/error.h"

namespace quorvel {

// The depth allowed for every JSON document the agent reads: its own state
// file and every answer of the service.
inline constexpr int kMaxJsonDepth = 32;

// Fails with "nested deeper than <max_depth> levels" when some array or
// object of `text` lies more than `max_depth` levels deep (a top-level
// object is level 1).
Error CheckJsonNesting(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace quorvel
