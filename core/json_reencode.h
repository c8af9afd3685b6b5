#pragma once
// Re-encoding one JSON value with sorted keys, for bodies the host passes on in a canonical form. Kept
// apart from json.h, which every unit includes.
#include "core/json.h"

namespace zv::json {

// How reencode writes numbers.
enum class Numbers {
  ViaDouble,     // every number as the nearest double: 9007199254740993 becomes 9007199254740992
  KeepIntegers,  // as the generic value writes them, but an integer keeps every digit, also beyond 64 bits
};

// Reads one value from r and writes it compactly to w: object keys ascending at every level (the last of a
// repeated key kept, repaired keys as Writer::object writes them), strings under the writer's UTF-8 policy,
// numbers as `numbers` says. Nesting deeper than maxDepth fails rather than recursing on.
Result<void> reencode(Reader& r, Writer& w, Numbers numbers, int maxDepth);

}  // namespace zv::json
