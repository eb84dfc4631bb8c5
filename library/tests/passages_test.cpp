// Which search hits become an answer's passages.
#include "library/passages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brindlemark::prepare {
namespace {

// In order: at most 3 hits per source, a floor of 0.3 for the score, and a bar at 0.5 of the best
// score. The higher of floor and bar decides.
const PassageOptions kApp{3, 0.3f, 0.5f};

// Each Src draws a fresh id, so hits share a source only when made from the same Src.
struct Src {
  Uuid id = Uuid::new_v4();
};

SearchHit hit(const Src& s, float score) { return SearchHit{s.id, "t", "loc", std::to_string(score), score}; }

std::vector<float> scores(const std::vector<SearchHit>& hits) {
  std::vector<float> out;
  for (const SearchHit& h : hits) out.push_back(h.score);
  return out;
}

TEST(SelectPassages, TheApplicationsOptions) {
  Src a, b, c;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<SearchHit> hits;
    std::vector<float> kept;
  };
  // In the first row the bar is 0.8 * 0.5 = 0.4, so 0.35 falls and 0.4 stays. In the second it is
  // 0.45: 0.6 is the fourth hit from `a` and is skipped, but 0.5 from `c` still gets in.
  std::vector<Case> cases = {
      {"half the best wins over the floor; exactly the bar is kept",
       {hit(a, 0.8f), hit(b, 0.45f), hit(c, 0.35f), hit(c, 0.4f)},
       {0.8f, 0.45f, 0.4f}},
      {"cap per source, then a later hit of another source",
       {hit(a, 0.9f), hit(a, 0.85f), hit(b, 0.8f), hit(a, 0.7f), hit(a, 0.6f), hit(c, 0.5f), hit(b, 0.44f)},
       {0.9f, 0.85f, 0.8f, 0.7f, 0.5f}},
      {"the floor wins over a low best", {hit(a, 0.5f), hit(b, 0.31f), hit(c, 0.29f)}, {0.5f, 0.31f}},
      {"all below the floor", {hit(a, 0.29f), hit(b, 0.2f)}, {}},
      {"seven from one source", std::vector<SearchHit>(7, hit(a, 0.9f)), {0.9f, 0.9f, 0.9f}},
      {"a NaN first score falls back to the floor and is itself skipped",
       {hit(a, nan), hit(b, 0.31f), hit(c, 0.2f)},
       {0.31f}},
      {"no hits", {}, {}},
  };
  for (auto& c : cases) EXPECT_EQ(scores(select_passages(c.hits, 6, kApp)), c.kept) << c.name;

  std::vector<SearchHit> seven;
  // A new source per hit keeps the cap out of play, and the lowest score, 0.84, clears the bar of
  // 0.45. Only the limit of six can cut.
  for (int i = 0; i < 7; ++i) seven.push_back(hit(Src{}, 0.9f - 0.01f * float(i)));
  auto six = select_passages(seven, 6, kApp);
  ASSERT_EQ(six.size(), 6u);
  EXPECT_EQ(six[5].source_id, seven[5].source_id);
}

TEST(SelectPassages, NoCapAndNoLimit) {
  Src a;
  std::vector<SearchHit> six(6, hit(a, 0.9f));
  // A cap of 0 means no cap, whereas a limit of 0 means no passages.
  EXPECT_EQ(select_passages(six, 6, {0, 0.3f, 0.5f}).size(), 6u);
  EXPECT_TRUE(select_passages(six, 0, kApp).empty());
}

}  // namespace
}  // namespace brindlemark::prepare
