// Each builder's transcript block stays within its budget in whole lines,
// with the marker of its mode.
#include <gtest/gtest.h>

#include <functional>

#include "core/prompts.h"
#include "core/tests/lines.h"

using namespace brindlemark;
using namespace brindlemark::testing;
namespace p = brindlemark::prompts;

namespace {

// The transcript block between `open` and `close` in the user message.
std::string block(const std::string& user, std::string_view open, std::string_view close) {
  size_t b = user.find(open);
  if (b == std::string::npos) return {};
  b += open.size();
  size_t e = close.empty() ? user.size() : user.find(close, b);
  return user.substr(b, e - b);
}

}  // namespace

TEST(Budgets, TranscriptBlocksKeepWholeLinesWithinBudget) {
  // About 150 KB of lines of varied lengths, with multi-byte text, so that no
  // budget falls on a line boundary by chance.
  std::vector<TranscriptLine> lines;
  std::vector<std::string> rendered;
  for (int i = 0; i < 2500; ++i) {
    std::string text = "Line " + std::to_string(i) + " \u00e9t\u00e9 " + std::string(size_t(i % 37), 'x');
    lines.push_back(i % 3 ? others(uint64_t(i) * 1500, text) : me(uint64_t(i) * 1500, text));
    if (i % 7 == 0) lines.push_back(partial(me(uint64_t(i) * 1500 + 1, "partial")));
    rendered.push_back(p::format_line(lines[lines.size() - (i % 7 == 0 ? 2 : 1)]));
  }
  const std::vector<SearchHit> hits = {{Uuid{}, "Plan", "", "Ship.", 0.5f}};
  struct Case {
    const char* name;
    std::function<GenerationRequest()> build;
    std::string_view open, close;
    uint32_t budget;
    bool keep_head;
  } cases[] = {
      {"summary", [&] { return p::summary_prompt(lines, "", {}); }, "Transcript:\n", "\n\nMy notes:", 48000, true},
      {"live question", [&] { return p::live_question_prompt("recap", lines); }, "Transcript so far:\n",
       "\n\nRequest:", 48000, true},
      {"meeting title", [&] { return p::meeting_title_prompt(lines, "", {}); }, "Transcript:\n", "", 12000, true},
      {"answer", [&] { return p::answer_prompt("why?", hits, lines); }, "Transcript so far:\n", "\n\nQuestion:", 24000,
       false},
      {"live assist", [&] { return p::live_assist_prompt("why?", hits, lines); }, "Transcript so far:\n",
       "\n\nQuestion asked:", 12000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = split(block(user_text(c.build()), c.open, c.close));
    const std::string_view marker = c.keep_head ? p::MIDDLE_LEFT_OUT : p::EARLIER_LEFT_OUT;
    const auto at = std::find(got.begin(), got.end(), std::string(marker));
    ASSERT_NE(at, got.end());
    EXPECT_EQ(std::count(got.begin(), got.end(), std::string(marker)), 1);
    const size_t head = size_t(at - got.begin());
    if (!c.keep_head) {
      EXPECT_EQ(head, 0u);
    }
    const size_t tail = got.size() - head - 1;
    size_t head_bytes = 0, bytes = 0;
    for (size_t i = 0; i < head; ++i) {
      EXPECT_EQ(got[i], rendered[i]);  // the head is the start, uncut
      head_bytes += got[i].size() + 1;
    }
    for (size_t i = 0; i < tail; ++i)  // the tail is the end, uncut
      EXPECT_EQ(got[head + 1 + i], rendered[rendered.size() - tail + i]);
    for (size_t i = 0; i < got.size(); ++i)
      if (i != head) bytes += got[i].size() + 1;
    EXPECT_LE(head_bytes, c.budget / 3);
    EXPECT_LE(bytes, c.budget);
    // Whole lines fill the budget: one more line at the tail would not fit.
    EXPECT_GT(bytes + rendered[rendered.size() - tail - 1].size() + 1, c.budget);
    if (c.keep_head) {
      EXPECT_GT(head_bytes + rendered[head].size() + 1, c.budget / 3);
    }
  }
}
