// Choosing the library passages an answer may cite from the store's search
// hits: good enough against an absolute floor and against the best hit, not
// too many from one source, not too many in all.
//
//   auto hits = store.search(vector, 32);   // best first
//   auto passages = prepare::select_passages(std::move(*hits), 6, {3, 0.3f, 0.5f});
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/search_hit.h"

namespace brindlemark::prepare {

struct PassageOptions {
  uint64_t max_per_source = 0;  // 0: no cap
  float min_score = 0.0f;       // the absolute floor
  float relative = 0.0f;        // the fraction of the first hit's score a hit must reach
};

// A subsequence of `hits` in their order. Only the first hit's score sets the
// relative bar (the store sorts best first); a hit below the bar, or whose
// score is not a number, is skipped without ending the walk.
std::vector<SearchHit> select_passages(std::vector<SearchHit> hits, size_t limit, const PassageOptions& options);

}  // namespace brindlemark::prepare
