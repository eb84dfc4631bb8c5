// The names-and-terms list and respelling of generated text.
#include <gtest/gtest.h>

#include "core/prompts.h"

namespace p = brindlemark::prompts;
using Terms = std::vector<std::string>;

// Pieces end at commas, semicolons and line breaks, runs of blanks inside a piece shrink to one,
// and empty pieces vanish. Of terms that differ only in ASCII case, the first spelling stays.
TEST(Terms, ParseTable) {
  const std::string sixty(60, 'x'), sixty_one(61, 'y');
  std::string sixty_chars;
  // At 120 bytes this piece must survive, so the limit of 60 counts characters. The 61-letter
  // piece before it is dropped whole, not cut short.
  for (int i = 0; i < 60; ++i) sixty_chars += "\u00fc";  // 60 characters, 120 bytes
  struct Case {
    std::string text;
    Terms terms;
  } cases[] = {
      {"Kubernetes, Grafana; PostgreSQL\nkubernetes", {"Kubernetes", "Grafana", "PostgreSQL"}},
      {"  Ana \t  Lima \u00a0,   ,;\n\n", {"Ana Lima"}},
      {sixty + "," + sixty_one + "," + sixty_chars, {sixty, sixty_chars}},
      {"\u00c4RGER, \u00e4rger, \u00c4rger", {"\u00c4RGER", "\u00e4rger"}},  // ASCII case folding only
      {"", {}},
      {"a\r\nb", {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(p::parse_terms(c.text), c.terms) << c.text;

  std::string many;
  // The "t1" after T50 repeats T1 and must not use up one of the 100 places; if it did, the list
  // would end at T99.
  for (int i = 1; i <= 105; ++i) many += "T" + std::to_string(i) + (i == 50 ? ",t1," : ",");
  const Terms parsed = p::parse_terms(many);
  // An ASSERT, because front() and back() on an empty vector are undefined.
  ASSERT_EQ(parsed.size(), 100u);
  EXPECT_EQ(parsed.front(), "T1");
  EXPECT_EQ(parsed.back(), "T100");
}

TEST(Terms, CandidateWords) {
  // Quotes, brackets and full stops around a word go, while an inner apostrophe or hyphen stays.
  // Words of two or three letters are left out; the shortest kept here have four.
  EXPECT_EQ(p::term_words({"O'Brien", "AI", "UX", "Ana Lima-Souza", "\"Acme Corp.\"", "(Grafana)", "abc"}),
            (Terms{"O'Brien", "Lima-Souza", "Acme", "Corp", "Grafana"}));
}

TEST(Terms, EditDistance) {
  EXPECT_EQ(p::edit_distance("", "abc"), 3u);
  EXPECT_EQ(p::edit_distance("kitten", "sitting"), 3u);
  // Two substitutions. Counted in bytes it would be 4, since each accented letter takes two.
  EXPECT_EQ(p::edit_distance("\u00e9t\u00e9", "ete"), 2u);  // characters, not bytes
  EXPECT_EQ(p::edit_distance("same", "same"), 0u);
}

TEST(Terms, ApplyTable) {
  struct Case {
    const char* text;
    // A capitalised word may differ from an eight-letter term by two edits, from a seven-letter
    // one by one: Abcdexy needs x to f and y to g, so it stays.
    Terms terms;
    const char* respelled;
  } cases[] = {
      {"We moved Kubernets to Grafanna.", {"Kubernetes", "Grafana"}, "We moved Kubernetes to Grafana."},
      {"kubernets and Kube and Kub", {"Kubernetes"}, "kubernets and Kube and Kub"},
      {"Cubernetes", {"Kubernetes"}, "Cubernetes"},  // must start with the same letter
      {"Grafanna", {"Granafa", "Grafana"}, "Grafana"},
      {"Abcdefx Abcdexy", {"Abcdefg"}, "Abcdefg Abcdexy"},       // 7 characters: one edit only
      {"Abcdefgx Abcdefxy", {"Abcdefgh"}, "Abcdefgh Abcdefgh"},  // 8 characters: two edits
      {"Tessa", {"Tesla", "Tessy"}, "Tesla"},                    // equally close: the first listed
      {"GRAFANA grafana", {"Grafana"}, "Grafana grafana"},       // distance 0 takes the spelling
      {"Kubernets's  \u2014 Kubernets!", {"Kubernetes"}, "Kubernetes's  \u2014 Kubernetes!"},
      {"Obrien", {"O'Brien"}, "O'Brien"},
      {"\u00c4rgr", {"\u00c4rger"}, "\u00c4rger"},
      {"Anything Here", {}, "Anything Here"},
      {"Anything Here", {"AI", "UX"}, "Anything Here"},
      {"Bad \xff byte Grafanna", {"Grafana"}, "Bad \xff byte Grafana"},
  };
  for (const auto& c : cases) EXPECT_EQ(p::apply_terms(c.text, c.terms), c.respelled) << c.text;
}
