/*
 * Feeds tables of pushes to TokenDecoder and StopFilter and checks what came out after each push,
 * then what is still kept back. One decoder or filter serves all the pushes of a case, because the
 * behaviour under test is what it carries from one push to the next. The two are tested apart: no
 * case sends decoder output into the filter.
 */
#include "inference/text/token_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlemark {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

// The number of U+FFFD depends on how many bytes are taken as one invalid sequence: E2 82 before
// "A" gives one for both bytes, while the surrogate ED A0 80 gives three, one per byte.
TEST(TokenDecoder, ReleasesOnlyWholeCharacters) {
  struct Case {
    const char* what;
    std::vector<std::string> pushes;
    std::vector<std::string> outputs;
    std::string pending;
  };
  const Case cases[] = {
      {"euro byte by byte", {"\xE2", "\x82", "\xAC"}, {"", "", "\xE2\x82\xAC"}, ""},
      {"0xFF then text",
       {"\xFF"
        "ab"},
       {kReplacement + "ab"},
       ""},
      {"cut sequence then ASCII", {"\xE2\x82", "A"}, {"", kReplacement + "A"}, ""},
      {"plain text", {"hello ", "world"}, {"hello ", "world"}, ""},
      {"surrogate is invalid", {"\xED\xA0\x80x"}, {kReplacement + kReplacement + kReplacement + "x"}, ""},
      {"four bytes in two pushes", {"a\xF0\x9F", "\x98\x80"}, {"a", "\xF0\x9F\x98\x80"}, ""},
      {"unfinished at the end", {"ok\xF0\x9F\x98"}, {"ok"}, "\xF0\x9F\x98"},
      {"lone continuation bytes", {"\x80\x80z"}, {kReplacement + kReplacement + "z"}, ""},
  };
  for (const auto& c : cases) {
    TokenDecoder d;
    for (size_t i = 0; i < c.pushes.size(); ++i) EXPECT_EQ(d.push(c.pushes[i]), c.outputs[i]) << c.what << " #" << i;
    EXPECT_EQ(d.pending(), c.pending) << c.what;
  }
}

// With the ChatML markers, "a <" releases "a " and holds "<"; the "b" that follows rules a marker
// out, so both come out together as "<b".
TEST(StopFilter, HoldsBackWhatMayBecomeAMarker) {
  const std::vector<std::string> chatml = {"<|im_end|>", "<|im_start|>"};
  const std::vector<std::string> gemma = {"<turn|>", "<|turn>"};
  struct Step {
    std::string push;
    bool stopped;
    std::string released;
  };
  struct Case {
    const char* what;
    std::vector<std::string> markers;
    std::vector<Step> steps;
    std::string held_at_end;
  };
  const Case cases[] = {
      {"marker split over pushes", chatml, {{"Hello <|im", false, "Hello "}, {"_end|> more", true, ""}}, ""},
      {"a lone < is held, then released", chatml, {{"a <", false, "a "}, {"b", false, "<b"}}, ""},
      {"first of two markers wins", gemma, {{"abc<turn|>x<|turn>", true, "abc"}}, ""},
      {"marker at the very start", gemma, {{"<turn|>", true, ""}}, ""},
      {"stream ends while a beginning is held", chatml, {{"so <|im", false, "so "}}, "<|im"},
      {"no markers: everything at once", {}, {{"<|im_end|>", false, "<|im_end|>"}}, ""},
      {"empty markers are dropped", {"", "<x>"}, {{"a<x>b", true, "a"}}, ""},
      {"text that only looks alike", gemma, {{"<tur", false, ""}, {"n> ok", false, "<turn> ok"}}, ""},
      {"multi-byte marker held whole characters", {"\xC3\xA9nd"}, {{"caf\xC3\xA9", false, "caf"}}, "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    StopFilter f(c.markers);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const StopPush r = f.push(c.steps[i].push);
      EXPECT_EQ(r.stopped, c.steps[i].stopped) << c.what << " #" << i;
      EXPECT_EQ(r.released, c.steps[i].released) << c.what << " #" << i;
    }
    // After a stop nothing is held: text behind the marker, such as " more" in the first case,
    // appears neither here nor in what was released.
    EXPECT_EQ(f.held_back(), c.held_at_end) << c.what;
  }
}

}  // namespace
}  // namespace brindlemark
