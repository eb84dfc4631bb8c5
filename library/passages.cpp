#include "library/passages.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace brindlemark::prepare {

std::vector<SearchHit> select_passages(std::vector<SearchHit> hits, size_t limit, const PassageOptions& options) {
  std::vector<SearchHit> out;
  if (limit == 0 || hits.empty()) return out;
  const float best = hits.front().score;
  const float scaled = best * options.relative;
  // A comparison with NaN is false, so a NaN bar falls back to the floor.
  const float threshold = std::isnan(scaled) ? options.min_score : std::max(options.min_score, scaled);
  std::map<Uuid, uint64_t> per_source;  // at most 32 hits
  for (SearchHit& hit : hits) {
    if (std::isnan(hit.score) || hit.score < threshold) continue;
    uint64_t& count = per_source[hit.source_id];
    ++count;
    if (options.max_per_source != 0 && count > options.max_per_source) continue;
    out.push_back(std::move(hit));
    if (out.size() == limit) break;
  }
  return out;
}

}  // namespace brindlemark::prepare
