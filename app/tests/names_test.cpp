#include "app/names.h"

#include <gtest/gtest.h>

#include "app/views/source_preview.h"

namespace brindlemark {
namespace {

TEST(Names, ShortTitle) {
  const std::string sixty = "Could you tell me what we agreed about the budget for spring";  // 60 characters
  ASSERT_EQ(sixty.size(), 60u);
  // 47 characters of a Japanese question, written without spaces.
  const std::string cjk47 =
      "\u4F1A\u8B70\u306E\u8B70\u4E8B\u9332\u3092\u4F5C\u308B\u306B\u306F\u4F55\u304C\u5FC5\u8981\u3067\u3059"
      "\u304B\u4F1A\u8B70\u306E\u8B70\u4E8B\u9332\u3092\u4F5C\u308B\u306B\u306F\u4F55\u304C\u5FC5\u8981\u3067"
      "\u3059\u304B\u4F1A\u8B70\u306E\u8B70\u4E8B\u9332\u3092\u4F5C\u308B\u306B\u306F";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  What   did we\tdecide?? ", "What did we decide"},
      {"Really!?.", "Really"},
      {"???", ""},
      {"", ""},
      {sixty, "Could you tell me what we agreed about the…"},
      {std::string(48, 'x'), std::string(48, 'x')},
      // A first word as long as the whole is cut at a character, never to "…".
      {std::string(48, 'x') + " more", std::string(47, 'x') + "…"},
      {cjk47 + cjk47, cjk47 + "…"},
      {std::string(47, 'x') + " y", std::string(47, 'x') + "…"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(short_title(in), out) << in;
  std::string accented;
  for (int i = 0; i < 30; ++i) accented += "\xc3\xa9";  // 30 characters, 60 bytes
  EXPECT_EQ(short_title(accented + " and more words here to pass"), accented + " and more words…");
}

TEST(Names, NormalizeQuestion) {
  EXPECT_EQ(normalize_question("What's   the PLAN,\tthen?"), "whats the plan then");
  EXPECT_EQ(normalize_question("whats the plan then"), "whats the plan then");
  EXPECT_EQ(normalize_question("  \xc3\x89T\xc3\x89 2026 \xe2\x80\x94 ok  "), "\xc3\xa9t\xc3\xa9 2026 ok");
  EXPECT_EQ(normalize_question("?!"), "");
}

TEST(Names, DefaultMeetingTitle) {
  EXPECT_EQ(default_meeting_title({2026, 3, 5, 9, 7}), "Meeting on 5 Mar at 09:07");
  EXPECT_EQ(default_meeting_title({2026, 12, 31, 23, 59}), "Meeting on 31 Dec at 23:59");
  EXPECT_EQ(default_meeting_title({2026, 1, 1, 0, 0}), "Meeting on 1 Jan at 00:00");
}

TEST(Names, PathDisplayName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/me/notes/plan.md", "plan.md"},
      {"/", "/"},
      {"/home/me/..", "/home/me/.."},
      {"/home/me/../", "/home/me/../"},
      {"report.pdf", "report.pdf"},
      // A pasted folder path often ends in a separator; it still has a name.
      {"/home/me/docs/", "docs"},
      {"/home/me/docs//", "docs"},
      {"/home/me/docs/.", "docs"},
      {".", "."},
      // Bytes that are not UTF-8 show as themselves, so names differing
      // only there look different.
      {"/home/me/caf\xe9.txt", "caf\\xE9.txt"},
      {"/bad\xff/..", "/bad\\xFF/.."},
      {"/d/bad\xfe.txt", "bad\\xFE.txt"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(path_display_name(in), out) << in;
}

// The library's rows show a file's place as its path's bytes.
TEST(Names, LocationText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/w/wdir\xff/budget.md", "/w/wdir\\xFF/budget.md"},
      {"/w/bad\xfe.txt", "/w/bad\\xFE.txt"},
      {"/w/caf\xc3\xa9.txt", "/w/caf\xc3\xa9.txt"},
      {"meeting:0b1e", "Recorded in Brindlemark"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(views::location_text(in), out) << in;
}

TEST(Names, ExportFileName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Plan: Q3/Q4?", "Plan- Q3-Q4-"},
      {"a\"b*c<d>e\\f|g", "a-b-c-d-e-f-g"},
      {"Tab\there", "Tab-here"},
      {"Weekly sync. ", "Weekly sync"},
      {"Done...", "Done"},
      {" . . ", "meeting"},
      {"", "meeting"},
      {"caf\xc3\xa9 \xc2\x85", "caf\xc3\xa9 -"},
      {"a/b:c*?\"<>|x", "a-b-c------x"},
      {" ... ", "meeting"},
      {".NET migration", "NET migration"},
      {" . .hidden. ", "hidden"},
      {"..", "meeting"},
      {"\xc4\x80rsts", "\xc4\x80rsts"},  // its second byte is 0x80, the letter stays
  };
  // With ".docx" a name fits 255 bytes, cut at a character.
  std::string e300, e125;
  for (int i = 0; i < 300; ++i) e300 += "\xc3\xa9";
  for (int i = 0; i < 125; ++i) e125 += "\xc3\xa9";
  EXPECT_EQ(export_file_name(e300), e125);
  EXPECT_EQ(export_file_name("a" + e300), "a" + e125.substr(2));
  for (const auto& [in, out] : cases) EXPECT_EQ(export_file_name(in), out) << in;

  // The cut falls where a character as the user sees it ends: a flag, a
  // letter with its mark, a family emoji stay whole or go whole.
  const std::string flag = "\U0001F1EB\U0001F1F7";                          // 8 bytes
  const std::string accented = "e\u0301";                                   // 3 bytes
  const std::string family = "\U0001F469\u200D\U0001F469\u200D\U0001F467";  // 18 bytes
  struct Cut {
    std::string title, name;
  };
  const std::string a246(246, 'a'), a247(247, 'a'), a240(240, 'a');
  const Cut cuts[] = {
      {a246 + flag, a246},                                           // 254 bytes: the flag would end at 254
      {std::string(242, 'a') + flag, std::string(242, 'a') + flag},  // 250 bytes: fits
      {std::string(248, 'a') + accented, std::string(248, 'a')},     // the mark would be cut off its letter
      {a247 + accented, a247 + accented},                            // 250 bytes: fits
      {a240 + family, a240},                                         // cut inside the joined sequence
  };
  for (const Cut& c : cuts) EXPECT_EQ(export_file_name(c.title), c.name) << c.title.size();
}

}  // namespace
}  // namespace brindlemark
